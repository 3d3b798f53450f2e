// How far a long run is, reported to whoever started it, on the thread that
// runs it; and the way that caller stops the run.
#ifndef INTERNAL_BASE_PROGRESS_H_
#define INTERNAL_BASE_PROGRESS_H_

#include <cstdint>
#include <span>

#include "internal/base/status.h"
#include "internal/base/stream.h"

namespace vorn {

// The stages of a run, numbered as vorn.h's VORN_STAGE_* are.
enum Stage : int {
  kStageReading = 1,      // the input files, both counted together
  kStageSorting = 2,      // the old file's suffixes
  kStageScanning = 3,     // the new file against the sorted old one
  kStageCompressing = 4,  // the records the scan left to the compressor
  kStageApplying = 5,     // the new file rebuilt from the records
  kStageWriting = 6,      // the new file written out
};

// The name of a stage ("reading", ...); "" for a number that is none.
const char* StageName(int stage);

// The caller's callback and what it said. Report passes a report on when
// the stage changes, when the stage is first done and otherwise at most
// every 10 ms, so that callers may report as often as is cheap for them.
class Progress {
 public:
  // Returns non-zero to stop the run.
  using Fn = int (*)(void* user, int stage, uint64_t done, uint64_t total);

  Progress(Fn fn, void* user) : fn_(fn), user_(user) {}

  // False once the callback has asked to stop, and from then on without
  // calling it again.
  bool Report(int stage, uint64_t done, uint64_t total);
  // The last report passed on, again where 10 ms have gone by since: for
  // work that goes on within a step of a stage without knowing how far.
  bool Again() { return stage_ == 0 || Report(stage_, done_, total_); }
  bool cancelled() const { return cancelled_; }

 private:
  Fn fn_;
  void* user_;
  bool cancelled_ = false;
  int stage_ = 0;
  uint64_t done_ = 0;  // of the last report passed on
  uint64_t total_ = 0;
  int64_t last_ns_ = 0;
};

// The error of a run its caller stopped. Text "cancelled", kind kCancelled.
extern const Status ErrCancelled;

// Reads through `inner` in pieces of at most 8 MiB and reports `stage`
// after each, `done` counting from `base` against `total`; fails with
// ErrCancelled once the caller stops the run.
class ProgressReader : public Reader {
 public:
  ProgressReader(Reader& inner, Progress& progress, int stage, uint64_t base,
                 uint64_t total)
      : inner_(inner),
        progress_(progress),
        stage_(stage),
        done_(base),
        total_(total) {}
  Status Read(std::span<uint8_t> dst, size_t* n) override;
  int64_t SizeHint() const override { return inner_.SizeHint(); }
  uint64_t done() const { return done_; }

 private:
  Reader& inner_;
  Progress& progress_;
  int stage_;
  uint64_t done_;
  uint64_t total_;
};

// Writes `src` to `w` in pieces of at most 8 MiB, reporting `stage` after
// each. ErrCancelled once the caller stops the run.
Status WriteWithProgress(Writer& w, std::span<const uint8_t> src,
                         Progress& progress, int stage);

}  // namespace vorn

#endif  // INTERNAL_BASE_PROGRESS_H_
