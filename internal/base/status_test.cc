#include "internal/base/status.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace vorn {
namespace {

TEST(StatusTest, SuccessIsEmpty) {
  Status s;
  EXPECT_FALSE(s);
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(s.message(), "");
  EXPECT_TRUE(s == Status());
}

TEST(StatusTest, SharedErrorsCompareByIdentity) {
  Status copy = ErrEOF;
  EXPECT_TRUE(copy == ErrEOF);
  EXPECT_EQ(copy.message(), "EOF");
  EXPECT_EQ(ErrUnexpectedEOF.message(), "unexpected EOF");
  // Same text, different error.
  EXPECT_FALSE(Status::Error("EOF") == ErrEOF);
  EXPECT_FALSE(ErrEOF == ErrUnexpectedEOF);
  EXPECT_FALSE(Status() == ErrEOF);
}

TEST(StatusTest, ErrnoErrorIsLowerCase) {
  EXPECT_EQ(ErrnoError("open", "a/b", ENOENT).message(),
            "open a/b: no such file or directory");
  EXPECT_EQ(ErrnoError("write", "/dev/full", ENOSPC).message(),
            "write /dev/full: no space left on device");
  EXPECT_EQ(ErrnoError("open", "a/b", ENOENT).errnum(), ENOENT);
  EXPECT_EQ(Status::Error("bad").errnum(), 0);
  EXPECT_EQ(Status().errnum(), 0);
}

}  // namespace
}  // namespace vorn
