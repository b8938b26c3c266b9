#pragma once

// The head of an HTTP response as curl hands it over, one line at a time,
// and case-insensitive lookup of its fields.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hlsfetch {

// Header fields in the order received, names as sent.
using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// Equality ignoring ASCII case, for field names and tokens.
bool EqualFold(std::string_view a, std::string_view b);

// The first value of the field `name` (any case), or "".
std::string FieldValue(const HeaderFields& fields, std::string_view name);

// Gathers the status line and fields of a transfer's final response from
// its header lines. Interim (1xx) responses are dropped; a folded line
// (one that starts with a space or tab) continues the field before it,
// joined by one space; values lose the white space around them; lines
// after the head (trailers) and lines without a colon are ignored.
class ResponseHead {
 public:
  // One line as received, with or without its line end.
  void Add(std::string_view line);

  // True once the blank line that ends a final (non-1xx) head has come.
  bool done() const { return done_; }
  // The status code; 0 until a status line has come.
  long status() const { return status_; }
  // The protocol of the status line: "HTTP/1.1", "HTTP/2", ...
  const std::string& proto() const { return proto_; }
  const HeaderFields& fields() const { return fields_; }

 private:
  long status_ = 0;
  std::string proto_;
  HeaderFields fields_;
  bool done_ = false;
};

}  // namespace hlsfetch
