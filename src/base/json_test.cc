#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace hlsfetch {
namespace {

TEST(JsonTest, StringEscapes) {
  static const struct {
    std::string text;
    const char* want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("nul\0here", 8), R"("nul\u0000here")"},
      {"\x01\x1b[2J\x1f\x7f", R"("\u0001\u001b[2J\u001f\u007f")"},
      // Valid UTF-8 stays as it is, up to the last code point.
      {"Fran\xc3\xa7" "ais \xe2\x82\xac \xf4\x8f\xbf\xbf", "\"Fran\xc3\xa7" "ais \xe2\x82\xac \xf4\x8f\xbf\xbf\""},
      // Each byte of what is not UTF-8 becomes one replacement character:
      // a stray continuation byte, a cut sequence, an overlong "/", a
      // surrogate, a code point past U+10FFFF, a byte that never starts one.
      {"a\x80z", R"("a\ufffdz")"},
      {"cut\xe2\x82", R"("cut\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xff", R"("\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonString(c.text), c.want) << c.text;
}

TEST(JsonTest, WriterPlacesCommasAndColons) {
  JsonWriter w;
  w.BeginObject()
      .Key("n").Int(-3)
      .Key("list").BeginArray().String("a").Bool(true).Null().BeginObject().EndObject().EndArray()
      .Key("empty").BeginArray().EndArray()
      .Key("inner").BeginObject().Key("x").Number(2.5).Key("y").Number(0.1).EndObject()
      .Key("bad\"key").Number(std::nan(""))
      .EndObject();
  EXPECT_EQ(w.text(),
            R"({"n":-3,"list":["a",true,null,{}],"empty":[],"inner":{"x":2.5,"y":0.1},)"
            R"("bad\"key":null})");
}

}  // namespace
}  // namespace hlsfetch
