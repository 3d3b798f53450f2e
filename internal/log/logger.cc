/*
 * Writes timestamped log lines and one replaceable status line to standard error. Both go through
 * the same lock and the same flag, so a log line first erases a status line that is showing, and
 * the status returns only with the next ShowStatus. Printf formats and hands over to Print, as do
 * Fatal and must on their way to ending the process.
 */
#include "internal/log/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "internal/log/progress_line.h"

namespace vorn::log {

namespace {

// Standard error as the log lines and the progress line share it.
std::mutex stderr_lock;
// Read and written only with stderr_lock held.
bool status_shown = false;  // a progress line stands at the cursor's line

void WriteAll(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t w = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    // Gives up silently, as there is nowhere left to report a failure of standard error.
    if (w <= 0) return;
    done += static_cast<size_t>(w);
  }
}

// Back to the start of the line, and the line cleared.
constexpr char kErase[] = "\r\033[K";

}  // namespace

void ShowStatus(const std::string& text) {
  std::lock_guard<std::mutex> guard(stderr_lock);
  WriteAll(kErase + text);
  status_shown = true;
}

void ClearStatus() {
  std::lock_guard<std::mutex> guard(stderr_lock);
  if (!status_shown) return;
  WriteAll(kErase);
  status_shown = false;
}

void Print(std::string_view message) {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char stamp[32];
  size_t len = strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, len);
  line.append(message);
  line.push_back('\n');
  std::lock_guard<std::mutex> guard(stderr_lock);
  if (status_shown) {
    // The erase goes in front of the message in the same string, so both leave in one write where
    // the system takes it whole.
    line.insert(0, kErase);
    status_shown = false;
  }
  WriteAll(line);
}

void Printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char small[256];
  va_list copy;
  // The first vsnprintf uses up the list it is given; the copy keeps `args` intact for a second
  // pass.
  va_copy(copy, args);
  int len = vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (len < 0) {
    va_end(args);
    return;
  }
  // `len` leaves out the terminator, so 255 characters still fit the 256 bytes and 256 need the
  // heap.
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
