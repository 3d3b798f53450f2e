// The ground every unit of the difference engine stands on: the stream
// record through which it takes its memory and writes its records, and
// matchlen(), the comparison that every search and extension rests on.
#ifndef BSDIFF_STREAM_H_
#define BSDIFF_STREAM_H_

#include <cstdint>
#include <cstring>

// The engine's view of its caller. `malloc` returns a block of at least `size`
// bytes or null; `free` gives back a block that `malloc` returned. `write`
// appends `size` bytes (1 to INT32_MAX) to the record stream and returns 0
// when it took all of them. `opaque` belongs to whoever built the record; the
// engine never reads it and hands the whole record back to each of the three.
struct bsdiff_stream {
  void* opaque;
  void* (*malloc)(struct bsdiff_stream* stream, uint64_t size);
  void (*free)(struct bsdiff_stream* stream, void* ptr);
  int32_t (*write)(struct bsdiff_stream* stream, const void* buffer,
                   int32_t size);
};

// The stages that a run reports its progress in (bsdiff_options.progress):
// the sort, which reports from inside the parallel sort, and the scan.
enum { bsdiff_stage_sorting = 1, bsdiff_stage_scanning = 2 };

// Hands `length` bytes to `stream->write` in chunks of at most INT32_MAX
// bytes; a length of 0 makes no call. Returns 0 when every call returned 0,
// -1 as soon as a call returns -1, and 1 after all chunks were handed over
// when any call returned another non-zero value.
int64_t writedata(struct bsdiff_stream* stream, const void* buffer,
                  int64_t length);

// The thresholds that the engine's units hand each other (the scan's
// request, the lookahead) count bytes or searches before something is
// built: 0 builds it at once, and kNever never.
constexpr int64_t kNever = -1;

// How many positions ahead of itself a loop over slots, old bytes or the
// filter of old strings fetches the memory it will read: far enough to hide
// a miss behind the work on the positions in between.
constexpr int64_t kPrefetchAhead = 16;

// The number of leading bytes that the two ranges share. Kept in the header
// so that the searches' inner loops inline it.
inline int64_t matchlen(const uint8_t* old, int64_t oldsize,
                        const uint8_t* new_bytes, int64_t newsize) {
  const int64_t n = oldsize < newsize ? oldsize : newsize;
  int64_t i = 0;
  // Eight bytes at a time; the first differing byte is the lowest set byte of
  // the difference on a little-endian machine and the highest otherwise.
  for (; i + 8 <= n; i += 8) {
    uint64_t a, b;
    std::memcpy(&a, old + i, 8);
    std::memcpy(&b, new_bytes + i, 8);
    const uint64_t d = a ^ b;
    if (d != 0) {
      if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
        return i + (__builtin_ctzll(d) >> 3);
      } else {
        return i + (__builtin_clzll(d) >> 3);
      }
    }
  }
  while (i < n && old[i] == new_bytes[i]) i++;
  return i;
}

#endif  // BSDIFF_STREAM_H_
