/*
 * Checks that errors keep their text, identity and details through wrapping. The tests that wrap
 * build small chains with the factories and then ask the outer error, which exercises the walk
 * down the causes. Tables of cases carry a name or text into the failure message, so that a
 * failure tells its row.
 */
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

  // Success is the absence of a record, not an empty text, so New("") makes a record and converts
  // to true.
  Error bad = Error::New("");
  EXPECT_TRUE(bad) << "an error with an empty text is still an error";
  // ok has no record, so Is(ok) asks whether bad is success.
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
  // The last row shows that an empty context still gets its ": ".
  for (const auto& c : cases) {
    EXPECT_EQ(c.text, c.err.message());
    EXPECT_TRUE(c.err.Is(sentinel)) << c.text;
  }
  EXPECT_TRUE(outer.Is(inner));
  EXPECT_TRUE(outer.Is(outer));
  EXPECT_FALSE(inner.Is(outer)) << "identity looks down the chain only";
  // cause() returns an Error around the same record that inner holds, not a copy of it, so
  // identity holds.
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

// A mark says where an error came from without changing what it says:
// its text, kind and chain stay, and both the mark and the chain answer
// Is() through later wrappers.
TEST(ErrorTest, MarkedKeepsTheErrorAndAddsItsMark) {
  const Error stage = Error::New("stage");
  const Error other = Error::New("other stage");
  const Error pipe = Error::New("broken pipe");
  // Three records deep: the kind on the outside, the wrapped text, then pipe. Marked adds a fourth
  // in front, with stage beside the chain.
  const Error err = Error::OfKind(ErrorKind::kStore, Error::Wrap("write out.ts", pipe));
  const Error marked = Error::Marked(err, stage);
  EXPECT_EQ(marked.message(), "write out.ts: broken pipe");
  EXPECT_EQ(marked.kind(), ErrorKind::kStore);
  EXPECT_TRUE(marked.Is(stage));
  EXPECT_TRUE(marked.Is(pipe));
  EXPECT_TRUE(marked.Is(err));
  EXPECT_FALSE(marked.Is(other));
  EXPECT_FALSE(err.Is(stage)) << "the mark is on the new error only";
  EXPECT_FALSE(stage.Is(pipe)) << "the chain is not the mark's";
  const Error wrapped = Error::Wrap("merge failed", marked);
  // wrapped holds no mark itself; the walk reaches the marked record one step down and finds stage
  // there.
  EXPECT_TRUE(wrapped.Is(stage));
  EXPECT_TRUE(wrapped.Is(pipe));
  EXPECT_FALSE(Error::Marked(Error(), stage)) << "success stays success";
}

TEST(ErrorTest, ErrnoErrorText) {
  EXPECT_EQ("open /x/y: No such file or directory",
            ErrnoError("open", "/x/y", ENOENT).message());
  EXPECT_EQ("read: Bad file descriptor", ErrnoError("read", "", EBADF).message());
}

// The kind and its details travel through wrappers; the outermost record
// that tells a kind decides.
TEST(ErrorTest, KindThroughTheChain) {
  const Error refused = Error::Http("key server answered 503", HttpAnswer{503, "7", {}});
  // 4096 is the size of the failed write and 8192 what the file had before it. ENOSPC sits one
  // record further down, because WithWriteSizes wraps the error it is called on.
  const Error full = ErrnoError("write", "/t/1.tmp", ENOSPC).WithWriteSizes(4096, 8192);
  const Error stored = Error::OfKind(ErrorKind::kStore, full);
  const struct {
    const char* name;
    Error err;
    ErrorKind kind;
    long status;
    int errnum;
    bool noSpace;
  } cases[] = {
      {"none", Error::New("x"), ErrorKind::kOther, 0, 0, false},
      {"http", refused, ErrorKind::kHttpStatus, 503, 0, false},
      {"http, wrapped", Error::Wrap("fetch key failed", refused), ErrorKind::kHttpStatus, 503, 0,
       false},
      {"errno without a kind", full, ErrorKind::kOther, 0, ENOSPC, true},
      {"store", stored, ErrorKind::kStore, 0, ENOSPC, true},
      {"store, its line", Error::WithCause("seg 1 write error", stored), ErrorKind::kStore, 0,
       ENOSPC, true},
      {"quota", ErrnoError("write", "", EDQUOT), ErrorKind::kOther, 0, EDQUOT, true},
      {"canceled", Error::Wrap("Get \"u\"", ErrCanceled), ErrorKind::kCanceled, 0, 0, false},
      {"outer kind wins", Error::OfKind(ErrorKind::kNetwork, ErrCanceled), ErrorKind::kNetwork, 0,
       0, false},
  };
  // In the "outer kind wins" row the chain holds kNetwork first and kCanceled below it, so the
  // walk stops at kNetwork.
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.kind(), c.kind) << c.name;
    EXPECT_EQ(c.err.answer().status, c.status) << c.name;
    EXPECT_EQ(c.err.errnum(), c.errnum) << c.name;
    EXPECT_EQ(c.err.NoSpace(), c.noSpace) << c.name;
  }
  EXPECT_EQ(refused.answer().retryAfter, "7");
  EXPECT_EQ(stored.message(), "write /t/1.tmp: No space left on device");
  // stored has no sizes of its own: writing is 0 there, so the walk goes on to full and takes 4096
  // from it.
  EXPECT_EQ(stored.writing(), 4096u);
  EXPECT_EQ(stored.writtenBefore(), 8192u);
  EXPECT_TRUE(stored.Is(full));
  EXPECT_EQ(Error::New("x").writing(), 0u);
}

}  // namespace
}  // namespace hlsfetch
