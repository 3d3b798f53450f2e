// The difference engine within a memory budget, for old files whose exact
// run does not fit: the same record stream format, with records that may
// seek anywhere in the old file, so that any patch reader applies it.
//
// The method is a mix of two published ones: content-defined anchors (a
// rolling gear hash over the last 64 bytes, an anchor wherever its top bits
// are zero, as in content-defined chunking) stand for the old file in a
// table of one entry per anchor, and the new file is cut into chunks of
// half a window, each diffed by the exact engine against a window made of
// the blocks of the old file (a 64th of the window each) where the most of
// the chunk's anchors point, and of the blocks next to those (windows in
// the manner of xdelta, filled by block hashes in the manner of rsync).
// The window's blocks lie side by side in a buffer of their own; the
// records of each run are rewritten into old-file positions, an add that
// crosses from one block to the next becoming one record for each, and a
// record of neither add nor copy bytes seeks from one window to the next.
// Where the window holds the whole old file, the chunks are as long as the
// budget allows and the old file is sorted once for all of them; elsewhere
// a window is sorted again only where its blocks differ from the last
// chunk's. Either file may be read in pieces (bsdiff_source), so that
// neither is ever held whole: the old one through the window's buffer, the
// new one through a buffer of one chunk.
// A run of 64 KiB of zeros or more is written as copy bytes and ends a
// chunk (the exact engine matches a run of zeros that ends its new bytes
// poorly where the old bytes end in zeros too); a chunk holding a shorter
// run gets the old file's longest run of zeros into its window.
#ifndef BSDIFF_BOUNDED_H_
#define BSDIFF_BOUNDED_H_

#include <cstdint>

#include "bsdiff/bsdiff.h"

// How a bounded run cuts its work, for given sizes, options and budget.
struct bounded_layout {
  int64_t window;          // old bytes each exact run sorts
  int64_t chunk;           // new bytes each exact run scans
  int anchor_shift;        // an anchor every 2^anchor_shift bytes, about
  uint64_t table_entries;  // slots of the anchor table (a power of two)
  uint64_t hits;           // anchors kept per chunk, at most
  // What the run takes through the stream at its peak: the exact run of
  // one window and chunk (as bsdiff_memory_need gives it, without the lcp
  // index and the filter, which it builds only where the allocator gives
  // them), the window's buffer, the chunk's buffer where the new file is
  // read in pieces, the anchor table and the chunk's anchors.
  uint64_t peak;
};

// A file the bounded engine reads: in memory where `bytes` is set (read in
// place; `read` is never called), else through `read`, which fills
// `length` bytes at `buffer` from `offset` (within `size`) and returns 0, or
// non-zero when it cannot; the run then fails.
struct bsdiff_source {
  const uint8_t* bytes;
  int64_t size;
  int32_t (*read)(const struct bsdiff_source* source, int64_t offset,
                  uint8_t* buffer, int64_t length);
  void* opaque;
};

// Fills `layout`, for a new file in memory, with the largest window whose
// peak stays within `budget`; where a window of the whole old file fits
// with chunks of at least an eighth of it (and a MiB), that one, with the
// longest chunk.
// Returns 0, or -1 when not even the smallest window fits.
int32_t bounded_layout_for(int64_t oldsize, int64_t newsize,
                           const struct bsdiff_options* options,
                           uint64_t budget, struct bounded_layout* layout);

// bounded_layout_for where the new file is read in pieces, through a buffer
// of one chunk.
int32_t bounded_layout_read_for(int64_t oldsize, int64_t newsize,
                                const struct bsdiff_options* options,
                                uint64_t budget, struct bounded_layout* layout);

// Writes records that turn `old` into `new_bytes` through `stream`, taking
// at most `budget` bytes through it at a time (the lcp index and the filter
// of the exact runs aside: those it takes only where stream->malloc gives
// them, and the caller's allocator may refuse them). Returns 0, or -1 when
// not even the smallest window fits, an allocation failed or a write did.
int32_t bsdiff_bounded(const uint8_t* old, int64_t oldsize,
                       const uint8_t* new_bytes, int64_t newsize,
                       struct bsdiff_stream* stream,
                       const struct bsdiff_options* options, uint64_t budget);

// bsdiff_bounded on files read through their sources. Returns -1 as well
// when a read failed.
int32_t bsdiff_bounded_read(const struct bsdiff_source* old,
                            const struct bsdiff_source* new_file,
                            struct bsdiff_stream* stream,
                            const struct bsdiff_options* options,
                            uint64_t budget);

// bsdiff_bounded with the given layout (its window cut to the old file, its
// chunk at least a byte, anchor_shift within 1 to 63, table_entries a power
// of two, at least 2), for tests that reach many windows on small files;
// its peak is not examined.
int32_t bsdiff_bounded_layout(const uint8_t* old, int64_t oldsize,
                              const uint8_t* new_bytes, int64_t newsize,
                              struct bsdiff_stream* stream,
                              const struct bsdiff_options* options,
                              const struct bounded_layout* layout);

// bsdiff_bounded_layout on files read through their sources.
int32_t bsdiff_bounded_read_layout(const struct bsdiff_source* old,
                                   const struct bsdiff_source* new_file,
                                   struct bsdiff_stream* stream,
                                   const struct bsdiff_options* options,
                                   const struct bounded_layout* layout);

#endif  // BSDIFF_BOUNDED_H_
