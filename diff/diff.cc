#include "diff/diff.h"

#include <algorithm>
#include <vector>

#include "bsdiff/bounded.h"
#include "bsdiff/memory_budget.h"
#include "bsdiff/memory_need.h"
#include "bsdiff/processors.h"
#include "internal/bz2/bz2_writer.h"
#include "internal/bz2/parallel_bz2_writer.h"
#include "internal/magic.h"

namespace vorn::diff {

namespace {

// The compressor's threads at most.
int CompressorThreads(const Engine& engine) {
  if (engine.compress_inline) return 0;
  return engine.compressor_threads >= 0
             ? engine.compressor_threads
             : bz2::ParallelBz2Writer::DefaultThreads(
                   bz2::Bz2Writer::kDefaultLevel);
}

// Those of them the exact need counts: one, or none where it compresses on
// the caller's thread.
int NeededCompressorThreads(const Engine& engine) {
  return std::min(CompressorThreads(engine), 1);
}

uint64_t CompressorNeed(int threads) {
  return bz2::ParallelBz2Writer::MemoryNeed(bz2::Bz2Writer::kDefaultLevel,
                                            threads);
}

// Where the bounded engine runs, the compressor takes at most this part of
// the budget (and one thread, the caller's, where it cannot have more).
constexpr uint64_t kCompressorShare = 8;

int EngineThreads(const native::DiffCall& call) {
  return call.threads > 0 ? call.threads : available_processors();
}

// How a run goes: which engine, and the compressor's threads.
struct Plan {
  uint64_t budget = 0;
  uint64_t need = 0;      // the exact engine's
  uint64_t cap = 0;       // 0: the exact engine; else the bounded one's blocks
  uint64_t sort_cap = 0;  // the exact engine's blocks while it sorts
  uint64_t scan_cap = 0;  // and from its scan on
  int compressor = 0;     // threads
};

// The exact engine's pieces for a run through `call`.
bsdiff_need EnginePieces(uint64_t oldsize, uint64_t newsize,
                         const native::DiffCall& call) {
  bsdiff_options options;
  bsdiff_default_options(&options);
  options.threads = EngineThreads(call);
  bsdiff_need need;
  bsdiff_memory_need(static_cast<int64_t>(oldsize),
                     static_cast<int64_t>(newsize), &options, &need);
  return need;
}

// `windowed`: the bounded engine reads the files through its windows and
// holds neither.
Plan MakePlan(uint64_t oldsize, uint64_t newsize, const Engine& engine,
              const native::DiffCall& call, bool windowed = false) {
  Plan plan;
  plan.budget = Budget(engine, EngineThreads(call));
  plan.need = ExactNeed(oldsize, newsize, engine, call);
  plan.compressor = CompressorThreads(engine);
  if (plan.need <= plan.budget) {
    // The optional structures (the parallel sort's area, the lcp index,
    // the filter) are held to what the budget leaves beside the rest:
    // libdivsufsort's area while the array is sorted, the compressor once
    // the scan runs. The need holds both, with one compressor thread; each
    // more comes first out of what is left beside the scan's peak.
    const uint64_t files = oldsize + newsize + kProcessNeed;
    const bsdiff_need pieces = EnginePieces(oldsize, newsize, call);
    while (plan.compressor > NeededCompressorThreads(engine) &&
           files + pieces.scan + CompressorNeed(plan.compressor) >
               plan.budget) {
      plan.compressor--;
    }
    plan.sort_cap = plan.budget - files - pieces.heap;
    plan.scan_cap = plan.budget - files - CompressorNeed(plan.compressor);
    return plan;
  }
  while (plan.compressor > 0 &&
         CompressorNeed(plan.compressor) > plan.budget / kCompressorShare) {
    plan.compressor--;
  }
  const uint64_t held = (windowed ? 0 : oldsize + newsize) + kProcessNeed +
                        CompressorNeed(plan.compressor);
  plan.cap = plan.budget > held ? plan.budget - held : 1;
  return plan;
}

// The most the compressor has held so far, where it runs on threads.
uint64_t HeldPeak(const bz2::ParallelBz2Writer& writer) {
  return writer.held_peak();
}
uint64_t HeldPeak(const bz2::Bz2Writer&) { return 0; }

// Runs the engine through `call` as planned (`engineRun(writer)`), the
// records through `bz2Writer`, and closes it. What the compressor held at
// most while the engine ran, beside the engine's peak, goes into `call`;
// what it holds as it closes sits beside the files alone.
template <typename Compressor, typename EngineRun>
Status Compress(Compressor& bz2Writer, const Engine& engine,
                native::DiffCall* call, const Plan& plan,
                const EngineRun& engineRun) {
  const auto run = [&] {
    if (plan.cap != 0 && engine.on_bounded != nullptr) {
      engine.on_bounded(plan.budget, plan.need);
    }
    return engineRun(bz2Writer);
  };
  if (engine.progress == nullptr) {
    Status diffErr = run();
    call->compressor_held = HeldPeak(bz2Writer);
    Status closeErr = bz2Writer.Close();
    if (diffErr) return diffErr;
    return closeErr;
  }
  call->progress = engine.progress;
  Status diffErr = run();
  call->compressor_held = HeldPeak(bz2Writer);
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

// Compress on the compressor the engine asks for.
template <typename EngineRun>
Status CompressWith(Writer& patchWriter, const Engine& engine,
                    native::DiffCall* call, const Plan& plan,
                    const EngineRun& engineRun) {
  if (engine.compress_inline) {
    bz2::Bz2Writer bz2Writer(patchWriter);
    return Compress(bz2Writer, engine, call, plan, engineRun);
  }
  bz2::ParallelBz2Writer bz2Writer(patchWriter, bz2::Bz2Writer::kDefaultLevel,
                                   plan.compressor);
  return Compress(bz2Writer, engine, call, plan, engineRun);
}

// The plan of a run on two files read at offsets, where the exact engine
// does not fit: the bounded engine reads them through its windows. Sets
// *windowed false where the files are to be read whole.
Plan WindowedPlan(const Reader& oldReader, const Reader& newReader,
                  const Engine& engine, const native::DiffCall& call,
                  bool* windowed) {
  *windowed = false;
  if (!oldReader.CanReadAt() || !newReader.CanReadAt()) return Plan();
  const auto oldsize = static_cast<uint64_t>(oldReader.SizeHint());
  const auto newsize = static_cast<uint64_t>(newReader.SizeHint());
  Plan plan = MakePlan(oldsize, newsize, engine, call, /*windowed=*/true);
  *windowed = plan.cap != 0;
  return plan;
}

// Whether the bounded engine's smallest window fits the plan's cap.
bool BoundedFits(uint64_t oldsize, uint64_t newsize,
                 const native::DiffCall& call, const Plan& plan) {
  bsdiff_options options;
  bsdiff_default_options(&options);
  options.threads = call.threads;
  bounded_layout layout;
  return bounded_layout_read_for(static_cast<int64_t>(oldsize),
                                 static_cast<int64_t>(newsize), &options,
                                 plan.cap, &layout) == 0;
}

// Diff on two files the bounded engine reads through its windows.
Status DiffWindowed(Reader& oldReader, Reader& newReader, Writer& patchWriter,
                    const Engine& engine, native::DiffCall* call,
                    const Plan& plan) {
  const auto oldsize = static_cast<uint64_t>(oldReader.SizeHint());
  const auto newsize = static_cast<uint64_t>(newReader.SizeHint());
  // Where not even the smallest window fits, nothing is written.
  if (!BoundedFits(oldsize, newsize, *call, plan)) {
    return Status::OutOfMemory("bsdiff failed");
  }
  if (engine.progress != nullptr) {
    // The files are read as the engine goes: their reading is no stage of
    // its own.
    const uint64_t total = oldsize + newsize;
    if (!engine.progress->Report(kStageReading, 0, total) ||
        !engine.progress->Report(kStageReading, total, total)) {
      return ErrCancelled;
    }
  }
  if (Status s = internal::WriteHeader(patchWriter, newsize)) return s;
  const auto run = [&](Writer& records) {
    return native::DiffBoundedFiles(oldReader, newReader, records, call,
                                    plan.cap);
  };
  return CompressWith(patchWriter, engine, call, plan, run);
}

}  // namespace

uint64_t Budget(const Engine& engine, int threads) {
  if (engine.memory_budget != 0) return engine.memory_budget;
  memory_limits limits;
  memory_limits_read("", &limits);
  limits.arenas = engine.arenas;
  // The engine's threads, the compressor's and a reader's.
  return memory_budget(&limits, threads + CompressorThreads(engine) + 1);
}

uint64_t ExactNeed(uint64_t oldsize, uint64_t newsize, const Engine& engine,
                   const native::DiffCall& call) {
  const bsdiff_need need = EnginePieces(oldsize, newsize, call);
  // libdivsufsort's area is taken while the array is sorted, the
  // compressor's blocks once the scan writes records. The exact run's cap
  // (MakePlan) follows the same stages, so that the parallel sort's area,
  // which 5-byte entries cannot do without, is granted wherever the need
  // fits.
  return oldsize + newsize + kProcessNeed +
         std::max(need.sort + need.heap,
                  need.scan + CompressorNeed(NeededCompressorThreads(engine)));
}

bool ReadsThroughWindows(const Reader& oldReader, const Reader& newReader,
                         const Engine& engine) {
  native::DiffCall own;
  bool windowed = false;
  WindowedPlan(oldReader, newReader, engine,
               engine.call != nullptr ? *engine.call : own, &windowed);
  return windowed;
}

Status Diff(Reader& oldReader, Reader& newReader, Writer& patchWriter,
            const Engine& engine) {
  {
    native::DiffCall own;
    native::DiffCall* call = engine.call != nullptr ? engine.call : &own;
    bool windowed = false;
    const Plan plan =
        WindowedPlan(oldReader, newReader, engine, *call, &windowed);
    if (windowed) {
      return DiffWindowed(oldReader, newReader, patchWriter, engine, call,
                          plan);
    }
  }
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
  native::DiffCall own;
  native::DiffCall* call = engine.call != nullptr ? engine.call : &own;
  const Plan plan = MakePlan(oldBytes.size(), newBytes.size(), engine, *call);
  const auto run = [&](Writer& records) {
    if (plan.cap == 0) {
      return native::DiffWithin(oldBytes, newBytes, records, call,
                                plan.sort_cap, plan.scan_cap);
    }
    return native::DiffBounded(oldBytes, newBytes, records, call, plan.cap);
  };
  return CompressWith(patchWriter, engine, call, plan, run);
}

}  // namespace vorn::diff
