// Timestamped log lines on standard error, and the fatal exit of the programs.
#ifndef INTERNAL_LOG_LOGGER_H_
#define INTERNAL_LOG_LOGGER_H_

#include <string_view>

#include "internal/base/status.h"

namespace vorn::log {

// Writes "YYYY/MM/DD HH:MM:SS message\n" (local time) to standard error in a
// single write, so concurrent lines do not interleave.
void Print(std::string_view message);

// Like Print, with a printf-style format.
void Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Prints the message as a log line and ends the process with status 1.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace vorn::log

namespace vorn {

// Returns when `err` is success; otherwise logs its text and exits with 1.
void must(const Status& err);

}  // namespace vorn

#endif  // INTERNAL_LOG_LOGGER_H_
