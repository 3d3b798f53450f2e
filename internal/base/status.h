// The error value passed up through every layer above the engines.
#ifndef INTERNAL_BASE_STATUS_H_
#define INTERNAL_BASE_STATUS_H_

#include <memory>
#include <string>

namespace vorn {

// Empty on success (no allocation); otherwise carries a message. Copies share
// their message, and == compares identity, so a shared error such as ErrEOF
// is recognised wherever it travels.
class [[nodiscard]] Status {
 public:
  Status() = default;

  static Status Error(std::string message) {
    return Status(std::make_shared<const Rep>(Rep{std::move(message), 0}));
  }
  // An error of a system call, which keeps the call's error number.
  static Status SystemError(std::string message, int errnum) {
    return Status(std::make_shared<const Rep>(Rep{std::move(message), errnum}));
  }

  // True for an error.
  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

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
  };
  explicit Status(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}

  std::shared_ptr<const Rep> rep_;
};

// End of input: the source has no more bytes. Text "EOF".
extern const Status ErrEOF;
// The source ended in the middle of something that needed more bytes.
// Text "unexpected EOF".
extern const Status ErrUnexpectedEOF;

// The error of a failed file operation, worded as "OP PATH: description",
// the description being the system's text for `errnum` in lower case; it
// keeps `errnum`.
Status ErrnoError(const char* op, const std::string& path, int errnum);

}  // namespace vorn

#endif  // INTERNAL_BASE_STATUS_H_
