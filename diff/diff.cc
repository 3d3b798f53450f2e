#include "diff/diff.h"

#include <algorithm>
#include <vector>

#include "bsdiff/memory_budget.h"
#include "bsdiff/memory_need.h"
#include "bsdiff/processors.h"
#include "internal/bz2/bz2_writer.h"
#include "internal/bz2/parallel_bz2_writer.h"
#include "internal/magic.h"

namespace vorn::diff {

namespace {

// Beside the engine's blocks: the bzip2 compressors (about 5 MiB each, up
// to eight, fewer where they cannot start), the chunks queued for them, the
// heap's working areas.
constexpr uint64_t kOverhead = uint64_t{32} << 20;
// Threads of a run beside the engine's: the compressors' and a reader.
constexpr int kOtherThreads = 9;

// Runs the engine through `call`: exact where it fits the budget,
// otherwise bounded.
Status RunEngine(std::span<const uint8_t> oldBytes,
                 std::span<const uint8_t> newBytes, Writer& out,
                 const Engine& engine, native::DiffCall* call) {
  const int threads =
      call->threads > 0 ? call->threads : available_processors();
  uint64_t budget = engine.memory_budget;
  if (budget == 0) {
    memory_limits limits;
    memory_limits_read("", &limits);
    budget = memory_budget(&limits, threads + kOtherThreads);
  }
  const uint64_t need = ExactNeed(oldBytes.size(), newBytes.size(), threads);
  if (need <= budget) return native::Diff(oldBytes, newBytes, out, call);
  const uint64_t held = oldBytes.size() + newBytes.size() + kOverhead;
  if (engine.on_bounded != nullptr) engine.on_bounded(budget, need);
  return native::DiffBounded(oldBytes, newBytes, out, call,
                             budget > held ? budget - held : 1);
}

template <typename Compressor>
Status Compress(std::span<const uint8_t> oldBytes,
                std::span<const uint8_t> newBytes, Writer& patchWriter,
                const Engine& engine) {
  Compressor bz2Writer(patchWriter);
  native::DiffCall own;
  native::DiffCall* call = engine.call != nullptr ? engine.call : &own;
  if (engine.progress == nullptr) {
    Status diffErr = RunEngine(oldBytes, newBytes, bz2Writer, engine, call);
    Status closeErr = bz2Writer.Close();
    if (diffErr) return diffErr;
    return closeErr;
  }
  call->progress = engine.progress;
  Status diffErr = RunEngine(oldBytes, newBytes, bz2Writer, engine, call);
  call->progress = nullptr;
  // What the compressor still holds goes out as it closes: libbz2's work.
  const bool go_on =
      !diffErr && engine.progress->Report(kStageCompressing, 0, call->written);
  Status closeErr = bz2Writer.Close();
  if (diffErr) return diffErr;
  if (!go_on) return ErrCancelled;
  if (closeErr) return closeErr;
  if (!engine.progress->Report(kStageCompressing, call->written,
                               call->written)) {
    return ErrCancelled;
  }
  return Status();
}

}  // namespace

uint64_t ExactNeed(uint64_t oldsize, uint64_t newsize, int threads) {
  bsdiff_options options;
  bsdiff_default_options(&options);
  options.threads = threads;
  bsdiff_need need;
  bsdiff_memory_need(static_cast<int64_t>(oldsize),
                     static_cast<int64_t>(newsize), &options, &need);
  return oldsize + newsize + need.peak + need.heap + kOverhead;
}

Status Diff(Reader& oldReader, Reader& newReader, Writer& patchWriter,
            const Engine& engine) {
  std::vector<uint8_t> oldBytes;
  std::vector<uint8_t> newBytes;
  if (engine.progress == nullptr) {
    if (Status s = ReadAll(oldReader, &oldBytes)) return s;
    if (Status s = ReadAll(newReader, &newBytes)) return s;
    return DiffBytes(oldBytes, newBytes, patchWriter, engine);
  }
  // Both files count towards one total, as far as their sizes are known.
  const uint64_t total =
      static_cast<uint64_t>(std::max<int64_t>(oldReader.SizeHint(), 0) +
                            std::max<int64_t>(newReader.SizeHint(), 0));
  Progress& progress = *engine.progress;
  if (!progress.Report(kStageReading, 0, total)) return ErrCancelled;
  ProgressReader oldCounted(oldReader, progress, kStageReading, 0, total);
  if (Status s = ReadAll(oldCounted, &oldBytes)) return s;
  ProgressReader newCounted(newReader, progress, kStageReading,
                            oldCounted.done(), total);
  if (Status s = ReadAll(newCounted, &newBytes)) return s;
  if (!progress.Report(kStageReading, total, total)) return ErrCancelled;
  return DiffBytes(oldBytes, newBytes, patchWriter, engine);
}

Status DiffBytes(std::span<const uint8_t> oldBytes,
                 std::span<const uint8_t> newBytes, Writer& patchWriter,
                 const Engine& engine) {
  if (Status s = internal::WriteHeader(patchWriter, newBytes.size())) return s;
  if (engine.compress_inline) {
    return Compress<bz2::Bz2Writer>(oldBytes, newBytes, patchWriter, engine);
  }
  return Compress<bz2::ParallelBz2Writer>(oldBytes, newBytes, patchWriter,
                                          engine);
}

}  // namespace vorn::diff
