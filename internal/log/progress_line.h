// The programs' progress line: on a terminal, once a run has lasted a
// second, one line on standard error (stage, percent, rate) that is
// rewritten in place, erased before every log line and at the end.
#ifndef INTERNAL_LOG_PROGRESS_LINE_H_
#define INTERNAL_LOG_PROGRESS_LINE_H_

#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/progress.h"

namespace vorn::log {

class ProgressLine {
 public:
  // A line on standard error when it is a terminal, else null: nothing is
  // then ever written but the log lines.
  static std::unique_ptr<ProgressLine> ForStandardError();
  // Erases the line.
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // What the drivers report to.
  Progress* progress() { return &progress_; }

  // The text for a report, at most `width` - 1 columns (the last column
  // would wrap on some terminals): "scanning  42%  85.3 MB/s".
  static std::string Format(int stage, uint64_t done, uint64_t total,
                            double bytes_per_second, int width);
  // The width the line may take: COLUMNS when it is a positive number, else
  // the terminal's, else 80.
  static int Width();

 private:
  ProgressLine();
  static int Report(void* user, int stage, uint64_t done, uint64_t total);

  Progress progress_;
  int64_t start_ns_;
  int64_t drawn_ns_ = 0;
  int stage_ = 0;
  int64_t stage_ns_ = 0;
};

// Shows `text` as the line under the log lines, replacing the one shown;
// Print erases it before a log line, and ClearStatus erases it.
void ShowStatus(const std::string& text);
void ClearStatus();

}  // namespace vorn::log

#endif  // INTERNAL_LOG_PROGRESS_LINE_H_
