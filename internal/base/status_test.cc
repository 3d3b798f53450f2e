/*
 * Checks the promises callers of Status build on: success is empty, equality means the same error
 * object rather than equal text, and the kind survives copying. The shared errors serve as the
 * fixed points that freshly made ones are compared with.
 */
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
  // Two successes are equal because both hold a null pointer; there is no shared success object.
  EXPECT_TRUE(s == Status());
}

TEST(StatusTest, SharedErrorsCompareByIdentity) {
  // The copy points to the same Rep as ErrEOF, which is all that == looks at.
  Status copy = ErrEOF;
  EXPECT_TRUE(copy == ErrEOF);
  EXPECT_EQ(copy.message(), "EOF");
  EXPECT_EQ(ErrUnexpectedEOF.message(), "unexpected EOF");
  // Same text, different error.
  EXPECT_FALSE(Status::Corruption("EOF") == ErrEOF);
  EXPECT_FALSE(ErrEOF == ErrUnexpectedEOF);
  // A null pointer on one side only must compare unequal, so success is never taken for the end of
  // input.
  EXPECT_FALSE(Status() == ErrEOF);
}

// The expected texts are the C library's own messages in lower case, so this test depends on the
// platform's wording as well as on ErrnoError.
TEST(StatusTest, ErrnoErrorIsLowerCase) {
  EXPECT_EQ(ErrnoError("open", "a/b", ENOENT).message(),
            "open a/b: no such file or directory");
  EXPECT_EQ(ErrnoError("write", "/dev/full", ENOSPC).message(),
            "write /dev/full: no space left on device");
  EXPECT_EQ(ErrnoError("open", "a/b", ENOENT).errnum(), ENOENT);
  // Errors made without a system call, and success, report 0 instead of an error number.
  EXPECT_EQ(Status::Corruption("bad").errnum(), 0);
  EXPECT_EQ(Status().errnum(), 0);
}

// Callers tell errors apart by kind: each constructor gives its own, the
// shared errors have theirs, and a copy keeps it.
TEST(StatusTest, KindsTravelWithTheError) {
  using Code = Status::Code;
  // One row for each value of Code; a new kind needs a row here and a line for its predicate in
  // the loop below.
  struct Case {
    Status status;
    Code code;
  } cases[] = {
      {Status(), Code::kOk},
      {ErrEOF, Code::kEndOfInput},
      {ErrUnexpectedEOF, Code::kCorruption},
      {Status::Corruption("c"), Code::kCorruption},
      {Status::OutOfMemory("m"), Code::kOutOfMemory},
      {ErrnoError("read", "p", EIO), Code::kSystem},
      {Status::WriteCallback("w"), Code::kWriteCallback},
      {Status::ReadCallback("r"), Code::kReadCallback},
      {Status::InvalidArgument("a"), Code::kInvalidArgument},
      {Status::Internal("i"), Code::kInternal},
      {Status::Make(Code::kBadMagic, "b"), Code::kBadMagic},
      {Status::Make(Code::kTooLarge, "t"), Code::kTooLarge},
      {Status::Make(Code::kCancelled, "x"), Code::kCancelled},
  };
  for (const Case& c : cases) {
    Status copy = c.status;
    // Rows have no names, so the message tells which one failed.
    EXPECT_EQ(copy.code(), c.code) << c.status.message();
    // Each predicate is run against every row, so it must be false for the other kinds as well as
    // true for its own. The kOk row expects false from them all.
    EXPECT_EQ(copy.IsEndOfInput(), c.code == Code::kEndOfInput);
    EXPECT_EQ(copy.IsCorruption(), c.code == Code::kCorruption);
    EXPECT_EQ(copy.IsBadMagic(), c.code == Code::kBadMagic);
    EXPECT_EQ(copy.IsOutOfMemory(), c.code == Code::kOutOfMemory);
    EXPECT_EQ(copy.IsSystemError(), c.code == Code::kSystem);
    EXPECT_EQ(copy.IsWriteCallback(), c.code == Code::kWriteCallback);
    EXPECT_EQ(copy.IsReadCallback(), c.code == Code::kReadCallback);
    EXPECT_EQ(copy.IsInvalidArgument(), c.code == Code::kInvalidArgument);
    EXPECT_EQ(copy.IsTooLarge(), c.code == Code::kTooLarge);
    EXPECT_EQ(copy.IsCancelled(), c.code == Code::kCancelled);
    EXPECT_EQ(copy.IsInternal(), c.code == Code::kInternal);
    EXPECT_EQ(copy.ok(), c.code == Code::kOk);
  }
  // The kind is not the identity: a shared error stays the only one of it.
  EXPECT_FALSE(Status::Make(Code::kEndOfInput, "EOF") == ErrEOF);
}

}  // namespace
}  // namespace vorn
