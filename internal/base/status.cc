/*
 * Defines the shared end-of-input errors and the out-of-line parts of Status.
 */
#include "internal/base/status.h"

#include <cctype>
#include <cstring>

namespace vorn {

const Status ErrEOF = Status::Make(Status::Code::kEndOfInput, "EOF");
const Status ErrUnexpectedEOF = Status::Corruption("unexpected EOF");

const std::string& Status::message() const {
  static const std::string kEmpty;
  // Success has no Rep to refer into, so a static string gives the returned reference something
  // that outlives the call.
  return rep_ ? rep_->message : kEmpty;
}

Status ErrnoError(const char* op, const std::string& path, int errnum) {
  std::string text = std::strerror(errnum);
  for (char& c : text) c = static_cast<char>(std::tolower(c));
  return Status::SystemError(std::string(op) + " " + path + ": " + text,
                             errnum);
}

}  // namespace vorn
