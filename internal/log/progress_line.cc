/*
 * Turns progress reports into a status line on standard error. Report is the callback: it tracks
 * when the current stage began, drops reports that come too early or too soon after the last
 * drawing, and passes the rest through Format to ShowStatus. The destructor clears the line, so
 * the object has to outlive the run that reports to it.
 */
#include "internal/log/progress_line.h"

#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace vorn::log {

namespace {

constexpr int64_t kSecond = 1'000'000'000;
// The line appears once a run has lasted this long, and is redrawn at most
// this often.
constexpr int64_t kShowAfterNs = kSecond;
constexpr int64_t kRedrawNs = kSecond / 10;

int64_t NowNs() {
  struct timespec ts;
  // The monotonic clock keeps intervals right when the system time is changed.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * kSecond + ts.tv_nsec;
}

}  // namespace

std::unique_ptr<ProgressLine> ProgressLine::ForStandardError() {
  if (!isatty(STDERR_FILENO)) return nullptr;
  return std::unique_ptr<ProgressLine>(new ProgressLine());
}

// The callback gets `this`, so the object must stay at its address while reports can come.
ProgressLine::ProgressLine()
    : progress_(&ProgressLine::Report, this), start_ns_(NowNs()) {}

ProgressLine::~ProgressLine() { ClearStatus(); }

int ProgressLine::Width() {
  if (const char* columns = std::getenv("COLUMNS")) {
    char* end = nullptr;
    long n = std::strtol(columns, &end, 10);
    // The whole value must be a number: "80x" and "0" fall through to the terminal's own width.
    if (end != columns && *end == '\0' && n > 0 && n < 100000) {
      return static_cast<int>(n);
    }
  }
  struct winsize ws;
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
    return ws.ws_col;
  }
  return 80;
}

std::string ProgressLine::Format(int stage, uint64_t done, uint64_t total,
                                 double bytes_per_second, int width) {
  // The product is formed in 128 bits because done * 100 can overflow 64. The division rounds
  // down, so 999 of 1000 shows 99%.
  const unsigned percent =
      total == 0 ? 100
                 : static_cast<unsigned>(static_cast<unsigned __int128>(done) *
                                         100 / total);
  const char* unit = "B/s";
  double rate = bytes_per_second;
  // 85300000 is divided twice and shows as 85.3 MB/s; beyond GB/s the number just grows.
  for (const char* next : {"kB/s", "MB/s", "GB/s"}) {
    if (rate < 1000) break;
    rate /= 1000;
    unit = next;
  }
  char text[96];
  std::snprintf(text, sizeof text, "%s %3u%%  %.1f %s", StageName(stage),
                percent, rate, unit);
  std::string line(text);
  const size_t room = width > 1 ? static_cast<size_t>(width - 1) : 0;
  if (line.size() > room) line.resize(room);
  return line;
}

int ProgressLine::Report(void* user, int stage, uint64_t done, uint64_t total) {
  auto* self = static_cast<ProgressLine*>(user);
  const int64_t now = NowNs();
  if (stage != self->stage_) {
    self->stage_ = stage;
    self->stage_ns_ = now;
  }
  if (now - self->start_ns_ < kShowAfterNs) return 0;
  // A report that completes its stage is drawn even within the redraw interval, so the line can
  // reach 100%.
  if (now - self->drawn_ns_ < kRedrawNs && done < total) return 0;
  self->drawn_ns_ = now;
  const double seconds =
      static_cast<double>(now - self->stage_ns_) / static_cast<double>(kSecond);
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  ShowStatus(Format(stage, done, total, rate, Width()));
  return 0;
}

}  // namespace vorn::log
