#pragma once

// A JSON text (RFC 8259) written in one pass: what -list -json prints.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hlsfetch {

// `text` as a JSON string, quotes included: '"' and '\' escaped, \b \f \n
// \r \t in their short forms, the other control characters (below 0x20,
// and 0x7F) as \u00XX; valid UTF-8 as it is, and each byte that is not
// part of a well-formed UTF-8 sequence (overlong forms, surrogates and
// code points past U+10FFFF included) replaced by \ufffd, so that the
// document is always valid UTF-8 whatever a playlist holds.
std::string JsonString(std::string_view text);

// Builds one JSON document. The caller pairs each Begin with its End and
// gives a Key before each value inside an object; the writer places the
// commas and colons and checks nothing else. Not thread-safe.
//
//   JsonWriter w;
//   w.BeginObject().Key("n").Int(1).Key("tags").BeginArray().String("a").EndArray();
//   w.EndObject();
//   w.text() == R"({"n":1,"tags":["a"]})"
class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view name);
  JsonWriter& String(std::string_view value);
  JsonWriter& Int(int64_t value);
  // The shortest text that reads back as `value`; null for NaN and the
  // infinities, which JSON cannot write.
  JsonWriter& Number(double value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();

  // The document so far.
  const std::string& text() const { return out_; }

 private:
  // Before a value or a key: a comma when it is not the first of its
  // container, nothing right after a key.
  void Separate();

  std::string out_;
  // One entry per open container: whether it holds something yet.
  std::vector<bool> filled_;
  bool afterKey_ = false;
};

}  // namespace hlsfetch
