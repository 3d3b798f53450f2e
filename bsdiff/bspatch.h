// The patch engine: replays a record stream against the old bytes.
//
// The engine is plain C-style code: it prints nothing, keeps no state between
// calls, allocates nothing and reaches its input only through the stream
// record.
#ifndef BSDIFF_BSPATCH_H_
#define BSDIFF_BSPATCH_H_

#include <cstdint>

// The engine's view of its input. `read` must place exactly `length` bytes at
// `buffer` and return 0, or return non-zero. `opaque` belongs to whoever built
// the record; the engine hands the record back to `read` unchanged.
struct bspatch_stream {
  void* opaque;
  int32_t (*read)(const struct bspatch_stream* stream, void* buffer,
                  int32_t length);
};

// Rebuilds `newsize` bytes into `new_bytes` from `old` and the records read
// through `stream`. Returns 0 when `new_bytes` holds the rebuilt file, -1 on a
// failed read or a malformed record. Reads nothing when `newsize` <= 0 and
// nothing after the record that fills `new_bytes`.
// REQUIRES: `old` readable for `oldsize` bytes, `new_bytes` writable for
// `newsize` bytes.
int32_t bspatch(const uint8_t* old, int64_t oldsize, uint8_t* new_bytes,
                int64_t newsize, struct bspatch_stream* stream);

#endif  // BSDIFF_BSPATCH_H_
