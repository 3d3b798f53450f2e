/*
 * Thins out the progress reports of a long run and turns the callback's wish to stop into
 * ErrCancelled. The reader and the write loop both move data in bounded pieces and call Report
 * after each, so a stop takes effect between pieces, not inside one. The stop is a flag that
 * nothing clears, so all work sharing a Progress ends with it.
 */
#include "internal/base/progress.h"

#include <time.h>

#include <algorithm>

namespace vorn {

const Status ErrCancelled = Status::Make(Status::Code::kCancelled, "cancelled");

namespace {

constexpr int64_t kReportEveryNs = 10'000'000;
constexpr size_t kPiece = 8 << 20;

int64_t NowNs() {
  // The monotonic clock does not jump when the system time is set, which would upset the interval
  // check in Report.
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

const char* StageName(int stage) {
  switch (stage) {
    case kStageReading:
      return "reading";
    case kStageSorting:
      return "sorting";
    case kStageScanning:
      return "scanning";
    case kStageCompressing:
      return "compressing";
    case kStageApplying:
      return "applying";
    case kStageWriting:
      return "writing";
    default:
      return "";
  }
}

bool Progress::Report(int stage, uint64_t done, uint64_t total) {
  if (cancelled_) return false;
  if (fn_ == nullptr) return true;
  const int64_t now = NowNs();
  // The end of a stage is passed on at once, but once: told again (as
  // several steps reach it) it waits as any other report.
  if (stage == stage_ && now - last_ns_ < kReportEveryNs &&
      (done < total || done == done_)) {
    return true;
  }
  stage_ = stage;
  done_ = done;
  total_ = total;
  last_ns_ = now;
  if (fn_(user_, stage, done, total) != 0) cancelled_ = true;
  return !cancelled_;
}

Status ProgressReader::Read(std::span<uint8_t> dst, size_t* n) {
  *n = 0;
  if (progress_.cancelled()) return ErrCancelled;
  Status s = inner_.Read(dst.first(std::min(dst.size(), kPiece)), n);
  done_ += *n;
  // `total_` may be too low for what `inner_` delivers, so the count is capped for the callback. A
  // stop outranks `s`, even an end of input, though *n bytes are already in dst.
  if (!progress_.Report(stage_, std::min(done_, total_), total_)) {
    return ErrCancelled;
  }
  return s;
}

Status WriteWithProgress(Writer& w, std::span<const uint8_t> src,
                         Progress& progress, int stage) {
  const uint64_t total = src.size();
  if (!progress.Report(stage, 0, total)) return ErrCancelled;
  for (size_t at = 0; at < src.size();) {
    const size_t piece = std::min(src.size() - at, kPiece);
    size_t n = 0;
    if (Status s = w.Write(src.subspan(at, piece), &n)) return s;
    // Adding `piece` rather than `n` relies on Writer's rule that no error means all was written.
    at += piece;
    if (!progress.Report(stage, at, total)) return ErrCancelled;
  }
  return Status();
}

}  // namespace vorn
