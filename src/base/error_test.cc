#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace hlsfetch {
namespace {

TEST(ErrorTest, EmptyIsSuccess) {
  Error ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_FALSE(ok);
  EXPECT_EQ("", ok.message());
  EXPECT_FALSE(ok.cause());
  EXPECT_FALSE(ok.Is(Error::New("x")));

  Error bad = Error::New("");
  EXPECT_TRUE(bad) << "an error with an empty text is still an error";
  EXPECT_FALSE(bad.Is(ok));
}

TEST(ErrorTest, WrapTextAndChain) {
  const Error sentinel = Error::New("bad padding");
  const Error inner = Error::Wrap("decrypt", sentinel);
  const Error outer = Error::Wrap("copy failed", inner);
  struct {
    Error err;
    const char* text;
  } cases[] = {
      {sentinel, "bad padding"},
      {inner, "decrypt: bad padding"},
      {outer, "copy failed: decrypt: bad padding"},
      {Error::Wrap("", sentinel), ": bad padding"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text, c.err.message());
    EXPECT_TRUE(c.err.Is(sentinel)) << c.text;
  }
  EXPECT_TRUE(outer.Is(inner));
  EXPECT_TRUE(outer.Is(outer));
  EXPECT_FALSE(inner.Is(outer)) << "identity looks down the chain only";
  EXPECT_TRUE(outer.cause().Is(inner));
  EXPECT_EQ("decrypt: bad padding", outer.cause().message());
  EXPECT_FALSE(sentinel.cause());
}

TEST(ErrorTest, IdentityNotText) {
  const Error a = Error::New("bad padding");
  const Error b = Error::New("bad padding");
  EXPECT_FALSE(a.Is(b));
  EXPECT_FALSE(Error::Wrap("ctx", a).Is(b));
  const Error copy = a;  // copies are the same error
  EXPECT_TRUE(copy.Is(a));
  EXPECT_TRUE(Error::Wrap("ctx", copy).Is(a));
}

TEST(ErrorTest, ErrnoErrorText) {
  EXPECT_EQ("open /x/y: No such file or directory",
            ErrnoError("open", "/x/y", ENOENT).message());
  EXPECT_EQ("read: Bad file descriptor", ErrnoError("read", "", EBADF).message());
}

}  // namespace
}  // namespace hlsfetch
