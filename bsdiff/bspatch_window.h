// The patch engine in bounded memory: replays a record stream against old
// bytes read on demand, and hands the new bytes out in order.
//
// Plain C-style code, as bspatch: it prints nothing, keeps no state between
// calls and allocates nothing; the caller lends it two work buffers.
#ifndef BSDIFF_BSPATCH_WINDOW_H_
#define BSDIFF_BSPATCH_WINDOW_H_

#include <cstdint>

#include "bsdiff/bspatch.h"

// The old bytes, read on demand. `read_at` must place exactly `length` bytes
// of the old file, from `offset` on, at `buffer` and return 0, or return
// non-zero. The engine asks only for bytes within [0, size).
struct bspatch_old {
  void* opaque;
  int64_t size;
  int32_t (*read_at)(const struct bspatch_old* old, uint8_t* buffer,
                     int64_t offset, int64_t length);
};

// Where the new bytes go, in order. `write` takes all `length` (>= 1) bytes
// and returns 0, or returns non-zero.
struct bspatch_new {
  void* opaque;
  int32_t (*write)(const struct bspatch_new* out, const uint8_t* data,
                   int64_t length);
};

// The engine's working memory, lent by the caller: the new bytes gather in
// `new_buffer` until it is full, and the old bytes the add sections need are
// kept in `old_buffer` as blocks of `old_block` bytes (the block at offset
// k * old_block, less at the old file's end) in old_size / old_block slots,
// block k in slot k modulo that count; `old_tags` (one per slot) tells which
// block a slot holds. Records that move back and forth within the slots'
// reach find their bytes there; runs of missing blocks are read at once.
struct bspatch_window {
  uint8_t* new_buffer;
  int64_t new_size;  // >= 1
  uint8_t* old_buffer;
  int64_t old_size;   // >= old_block
  int64_t old_block;  // >= 1
  int64_t* old_tags;  // old_size / old_block of them; the engine sets them
};

// What a run reports besides its result.
struct bspatch_window_result {
  // The new bytes handed to `write`: all of them after success. After a
  // failure, the records placed before it, and of the failing section what
  // the stream had delivered, with zeros after it up to the end of the
  // chunk being read; the caller may give the rest of the file as zeros.
  int64_t written;
  // Non-zero when the run ended on a failed `read_at` or `write`.
  int32_t old_failed;
  int32_t write_failed;
};

// Rebuilds `newsize` bytes from `old` and the records read through
// `stream`, as bspatch does, writing them to `out` in order in pieces of at
// most window->new_size bytes. Returns 0 when all `newsize` bytes were
// written, -1 on a failed read, read_at or write or a malformed record.
// A section longer than the buffer is read and written in pieces; the old
// bytes are added to each piece of an add section as it completes, so a run
// that fails inside a long add section has written the pieces before the
// failing one with their old bytes added. REQUIRES: a failed `stream->read`
// leaves what it delivered at the destination, and zeros after it.
int32_t bspatch_window_apply(const struct bspatch_old* old, int64_t newsize,
                             struct bspatch_stream* stream,
                             const struct bspatch_new* out,
                             const struct bspatch_window* window,
                             struct bspatch_window_result* result);

#endif  // BSDIFF_BSPATCH_WINDOW_H_
