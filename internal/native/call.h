// The one way into each engine: a call whose stream record points at the
// call's own state. Nothing is registered and nothing outlives the call, so
// calls may run on many threads at once, and a stream may itself run one.
#ifndef INTERNAL_NATIVE_CALL_H_
#define INTERNAL_NATIVE_CALL_H_

#include <cstdint>
#include <span>

#include "bsdiff/bspatch_window.h"
#include "internal/base/progress.h"
#include "internal/base/status.h"
#include "internal/base/stream.h"

namespace vorn::native {

// One run of the difference engine. The allocator, when set, takes every
// block the engine takes through its stream record; it is called on the
// calling thread only. Null members mean the heap.
struct DiffCall {
  int threads = 0;  // as bsdiff_options.threads
  void* (*alloc)(void* opaque, uint64_t size) = nullptr;
  void (*release)(void* opaque, void* ptr) = nullptr;
  void* opaque = nullptr;
  // Non-null: told of the sort and the scan; when it stops the run, Diff
  // returns ErrCancelled.
  Progress* progress = nullptr;

  // Filled in by the call.
  bool alloc_failed = false;  // an allocation through the record failed
  Status write_error;         // the first error of the writer, or what it threw
  Status read_error;          // the first error of an input read at offsets
  uint64_t written = 0;       // the bytes of records the engine wrote
  // Set by the diff driver: the most its compressor held at once while the
  // engine ran, where it runs on threads of its own
  // (ParallelBz2Writer::held_peak), else 0.
  uint64_t compressor_held = 0;
};

// Writes the record stream that turns oldbytes into newbytes to `patch`,
// with the engine's default options but `threads`. Each write of the engine
// is one Write of `patch`, whose count is not examined. Returns "bsdiff
// failed" when an allocation or a write failed, of the kind kOutOfMemory
// after a failed allocation, else of the write error's kind (kInternal when
// neither); `call` tells more. ErrCancelled when call->progress stopped the
// run. A std::bad_alloc or other exception thrown by the writer counts as
// its error and does not cross the engine. Nothing is logged.
Status Diff(std::span<const uint8_t> oldbytes,
            std::span<const uint8_t> newbytes, Writer& patch, DiffCall* call);

// Diff, the blocks through the record held to `sort_cap` bytes at once
// while the suffix array is sorted and to `scan_cap` from the scan on (0:
// no cap): a request past it is refused, which the engine's optional
// structures (the parallel sort's working area, the lcp index, the filter)
// do without, with the same records; a refused block the run cannot do
// without fails it as a failed allocation would. The caps count the bytes
// asked for, as bsdiff_memory_need does.
Status DiffWithin(std::span<const uint8_t> oldbytes,
                  std::span<const uint8_t> newbytes, Writer& patch,
                  DiffCall* call, uint64_t sort_cap, uint64_t scan_cap);

// Diff with the bounded engine (bsdiff/bounded.h), whose blocks through the
// record hold at most `budget` bytes at once: a request past it is refused
// (null) as a failed allocation would be, which the engine's optional
// structures survive. The allocation that fails the run sets
// call->alloc_failed; the same errors as Diff.
Status DiffBounded(std::span<const uint8_t> oldbytes,
                   std::span<const uint8_t> newbytes, Writer& patch,
                   DiffCall* call, uint64_t budget);

// DiffBounded on files read at offsets (Reader::ReadAt) through windows of
// the budget, never held whole: the old one of oldFile.SizeHint() bytes,
// the new one of newFile.SizeHint(). A read that fails is the run's error
// as the reader gave it (call->read_error), and a file that ends before
// that size gives "the old file shrank while it was read" (or "the new
// file"); else the same errors as Diff.
// REQUIRES: both readers CanReadAt.
Status DiffBoundedFiles(Reader& oldFile, Reader& newFile, Writer& patch,
                        DiffCall* call, uint64_t budget);

// One run of the patch engine.
struct PatchCall {
  // A read error of the records other than the end of input is logged as
  // "bridge_read_buffer failed: " and its text, as the programs do.
  bool log_read_error = false;

  // Filled in by the patch driver: the new file's length from the header,
  // once it has been read.
  uint64_t new_length = 0;
  // Filled in by the call: the reader's first error other than the end of
  // input, or what it threw (a std::bad_alloc reads "out of memory").
  Status read_error;
  // The engine failed: a read failed, or the records were damaged or cut
  // short.
  bool records_failed = false;
};

// Rebuilds newbytes (whose length is the new file's) from oldbytes and the
// record stream read from `patch`. On failure newbytes keeps what the
// records had placed, and the error reads "bspatch failed with code -1", of
// the kind kCorruption.
Status Patch(std::span<const uint8_t> oldbytes, std::span<uint8_t> newbytes,
             Reader& patch, PatchCall* call);

// Rebuilds `newsize` bytes from `old` and the record stream read from
// `patch` through the engine in bounded memory (bsdiff/bspatch_window.h),
// with `window` as its working memory; `*result` tells how far it came and
// whether `old` or `out` failed (the error is the engine's all the same).
// Errors as Patch's.
Status PatchWindow(const bspatch_old& old, int64_t newsize,
                   const bspatch_new& out, const bspatch_window& window,
                   Reader& patch, PatchCall* call,
                   bspatch_window_result* result);

// Fills `length` bytes at `buf` from `stream`, repeating read calls. Returns
// 0 once all have come, 1 when the input ends first (`*error` untouched) or
// the reader fails (`*error` holds its error); after a failure the bytes
// that did not arrive are zero.
int32_t FillFrom(Reader& stream, uint8_t* buf, size_t length, Status* error);

}  // namespace vorn::native

#endif  // INTERNAL_NATIVE_CALL_H_
