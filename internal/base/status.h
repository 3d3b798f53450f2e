// The error value passed up through every layer above the engines.
#ifndef INTERNAL_BASE_STATUS_H_
#define INTERNAL_BASE_STATUS_H_

#include <cstdint>
#include <memory>
#include <string>

namespace vorn {

// Empty on success (no allocation); otherwise carries a kind and a message.
// Callers tell errors apart by their kind (or, for a shared error such as
// ErrEOF, by identity), never by their text, which is for people. Copies
// share their message, and == compares identity.
class [[nodiscard]] Status {
 public:
  enum class Code : uint8_t {
    kOk = 0,
    kEndOfInput,       // the source has no more bytes (ErrEOF)
    kCorruption,       // a patch cut short or damaged
    kBadMagic,         // not a patch at all (ErrInvalidMagic)
    kOutOfMemory,      // an allocation failed or could never succeed
    kSystem,           // a system call failed; errnum() tells why
    kWriteCallback,    // a caller's write callback reported failure
    kReadCallback,     // a caller's read callback reported failure
    kInvalidArgument,  // a command line or argument the call cannot take
    kTooLarge,         // a declared size beyond the caller's limit
    kCancelled,        // the caller's progress callback stopped the run
    kInternal,         // a fault of this program or a library it calls
  };

  Status() = default;

  static Status Corruption(std::string message) {
    return Make(Code::kCorruption, std::move(message));
  }
  static Status OutOfMemory(std::string message) {
    return Make(Code::kOutOfMemory, std::move(message));
  }
  // An error of a system call, which keeps the call's error number.
  static Status SystemError(std::string message, int errnum) {
    return Make(Code::kSystem, std::move(message), errnum);
  }
  static Status WriteCallback(std::string message) {
    return Make(Code::kWriteCallback, std::move(message));
  }
  static Status ReadCallback(std::string message) {
    return Make(Code::kReadCallback, std::move(message));
  }
  static Status InvalidArgument(std::string message) {
    return Make(Code::kInvalidArgument, std::move(message));
  }
  static Status Internal(std::string message) {
    return Make(Code::kInternal, std::move(message));
  }
  // An error of any kind; the named constructors above read better.
  static Status Make(Code code, std::string message, int errnum = 0) {
    return Status(
        std::make_shared<const Rep>(Rep{std::move(message), errnum, code}));
  }

  // True for an error.
  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The error's kind; kOk for success.
  Code code() const { return rep_ ? rep_->code : Code::kOk; }
  bool IsEndOfInput() const { return code() == Code::kEndOfInput; }
  bool IsCorruption() const { return code() == Code::kCorruption; }
  bool IsBadMagic() const { return code() == Code::kBadMagic; }
  bool IsOutOfMemory() const { return code() == Code::kOutOfMemory; }
  bool IsSystemError() const { return code() == Code::kSystem; }
  bool IsWriteCallback() const { return code() == Code::kWriteCallback; }
  bool IsReadCallback() const { return code() == Code::kReadCallback; }
  bool IsInvalidArgument() const { return code() == Code::kInvalidArgument; }
  bool IsTooLarge() const { return code() == Code::kTooLarge; }
  bool IsCancelled() const { return code() == Code::kCancelled; }
  bool IsInternal() const { return code() == Code::kInternal; }

  // The error's text; empty for success.
  const std::string& message() const;
  // The errno of the system call that failed (SystemError), else 0.
  int errnum() const { return rep_ ? rep_->errnum : 0; }

  friend bool operator==(const Status& a, const Status& b) {
    return a.rep_ == b.rep_;
  }

 private:
  struct Rep {
    std::string message;
    int errnum;
    Code code;
  };
  explicit Status(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}

  std::shared_ptr<const Rep> rep_;
};

// End of input: the source has no more bytes. Text "EOF", kind kEndOfInput.
extern const Status ErrEOF;
// The source ended in the middle of something that needed more bytes.
// Text "unexpected EOF", kind kCorruption.
extern const Status ErrUnexpectedEOF;

// The error of a failed file operation, worded as "OP PATH: description",
// the description being the system's text for `errnum` in lower case; it
// keeps `errnum`.
Status ErrnoError(const char* op, const std::string& path, int errnum);

}  // namespace vorn

#endif  // INTERNAL_BASE_STATUS_H_
