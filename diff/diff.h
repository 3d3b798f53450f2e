// The diff driver: old file + new file -> patch file.
#ifndef DIFF_DIFF_H_
#define DIFF_DIFF_H_

#include <cstdint>
#include <span>

#include "internal/base/progress.h"
#include "internal/base/status.h"
#include "internal/base/stream.h"
#include "internal/native/call.h"

namespace vorn::diff {

// How the driver runs the engine and the compressor. The defaults are the
// programs': the engine on every processor with the heap, the compressor on
// threads of its own.
struct Engine {
  // Non-null: the engine runs with this call's threads and allocator and
  // reports into it (see internal/native/call.h); null for the defaults.
  native::DiffCall* call = nullptr;
  // The compressor runs on the calling thread (the same bytes).
  bool compress_inline = false;
  // Otherwise, on at most this many threads of its own; negative for
  // ParallelBz2Writer::DefaultThreads. One is in the need (ExactNeed); each
  // more runs only where the budget leaves room for its state and blocks.
  int compressor_threads = -1;
  // Non-null: told of every stage (reading, sorting, scanning, compressing)
  // on the calling thread; when it stops the run, the driver returns
  // ErrCancelled as soon as it can, having written no more than it had.
  // The engine then runs through a call record of its own where `call` is
  // null (the same bytes).
  Progress* progress = nullptr;
  // The memory the run may take, both inputs included; 0 for the machine's
  // (bsdiff/memory_budget.h). Where the exact engine's need (ExactNeed)
  // passes it, the bounded engine makes the patch within it instead; where
  // not even that fits, the run fails with "bsdiff failed".
  uint64_t memory_budget = 0;
  // Called once, before the bounded engine runs, with the budget and the
  // exact engine's need.
  void (*on_bounded)(uint64_t budget, uint64_t need) = nullptr;
  // The allocator arenas besides the main one that the run's threads may
  // make (memory_limits.arenas): UINT64_MAX for one each, as the C library
  // makes them; a program that caps them (M_ARENA_MAX) says so here.
  uint64_t arenas = UINT64_MAX;
};

// What ExactNeed counts for the process itself: its program and libraries
// (about 3.6 MiB resident), the threads' stacks as far as they are touched,
// and what the driver holds beside the files and the compressor.
inline constexpr uint64_t kProcessNeed = uint64_t{8} << 20;

// The budget of a run whose engine has `threads` threads: the engine's
// own, or the machine's for those threads, the compressor's and a reader's.
uint64_t Budget(const Engine& engine, int threads);

// What the exact run through `call` needs, both inputs included, and the
// process itself (kProcessNeed): the larger of the engine's peak while it
// sorts with libdivsufsort's area, and its peak while it scans with the
// compressor and its blocks on one thread (bsdiff/memory_need.h). What
// pays only on some inputs or processors is not counted: the exact run
// holds the structures the scan builds where they pay to what the budget
// leaves (native::DiffWithin), and it gives the compressor more threads
// only as far as the budget holds their state and blocks beside the scan's
// peak; the patch is the same.
uint64_t ExactNeed(uint64_t oldsize, uint64_t newsize, const Engine& engine,
                   const native::DiffCall& call);

// Whether Diff reads these inputs through the bounded engine's windows:
// both can be read at offsets (Reader::CanReadAt) and the exact engine's
// need on their sizes passes the budget.
bool ReadsThroughWindows(const Reader& oldReader, const Reader& newReader,
                         const Engine& engine = {});

// Reads both inputs whole, then DiffBytes; or, where ReadsThroughWindows,
// writes the patch of the bounded engine, which reads them at offsets
// within the budget and never holds them (the budget then leaves both files
// to the engine). A read error is then the run's error as the reader gave
// it, after the header and part of the records may have been written; a
// file that ends before its size fails the run with "the old file shrank
// while it was read" (or "the new file"). Where not even the bounded
// engine's smallest window fits, "bsdiff failed" before anything is
// written.
Status Diff(Reader& oldReader, Reader& newReader, Writer& patchWriter,
            const Engine& engine = {});

// Writes the patch header, then the records through a bzip2 compressor
// (level 6) on patchWriter. The compressor is closed in every case; the
// engine's error wins over the close's. A write that patchWriter refuses
// while the engine is still writing fails the engine ("bsdiff failed"); one
// refused after the engine's last write is the close's error.
Status DiffBytes(std::span<const uint8_t> oldBytes,
                 std::span<const uint8_t> newBytes, Writer& patchWriter,
                 const Engine& engine = {});

}  // namespace vorn::diff

#endif  // DIFF_DIFF_H_
