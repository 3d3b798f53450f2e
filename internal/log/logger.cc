#include "internal/log/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace vorn::log {

void Print(std::string_view message) {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char stamp[32];
  size_t len = strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, len);
  line.append(message);
  line.push_back('\n');
  size_t done = 0;
  while (done < line.size()) {
    ssize_t w = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    done += static_cast<size_t>(w);
  }
}

void Printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char small[256];
  va_list copy;
  va_copy(copy, args);
  int len = vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (len < 0) {
    va_end(args);
    return;
  }
  if (static_cast<size_t>(len) < sizeof small) {
    va_end(args);
    Print(std::string_view(small, len));
    return;
  }
  std::string big(static_cast<size_t>(len) + 1, '\0');
  vsnprintf(big.data(), big.size(), format, args);
  va_end(args);
  big.resize(static_cast<size_t>(len));
  Print(big);
}

void Fatal(std::string_view message) {
  Print(message);
  std::exit(1);
}

}  // namespace vorn::log

namespace vorn {

void must(const Status& err) {
  if (err) log::Fatal(err.message());
}

}  // namespace vorn
