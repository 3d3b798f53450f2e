// The engines' side of the binding: stream records built around a registry
// handle, and the callbacks through which the engines reach the registered
// streams. Plain C-style functions over plain records.
#ifndef INTERNAL_NATIVE_BRIDGE_H_
#define INTERNAL_NATIVE_BRIDGE_H_

#include <cstdint>

#include "bsdiff/bsdiff.h"
#include "bsdiff/bspatch.h"

// A registry handle, carried behind a stream record's `opaque` pointer.
struct buffer_table_index {
  int32_t index;
};

// Runs bsdiff with its output going to the writer registered under
// `bufferIndex`, the heap as its allocator. Returns the engine's result.
int32_t bsdiff_bridge(const uint8_t* oldptr, int64_t oldsize,
                      const uint8_t* newptr, int64_t newsize,
                      int32_t bufferIndex);

// Runs bspatch with its input read from the reader registered under
// `bufferIndex`. Returns the engine's result.
int32_t bspatch_bridge(const uint8_t* oldptr, int64_t oldsize, uint8_t* newptr,
                       int64_t newsize, int32_t bufferIndex);

// The `write` and `read` operations of the records the bridges build.
int32_t bridge_write(struct bsdiff_stream* stream, const void* buf,
                     int32_t size);
int32_t bridge_read(const struct bspatch_stream* stream, void* buf,
                    int32_t size);

// The callbacks on the caller's side. Both return 0 on success, 1 on failure.
//
// Fills `length` bytes at `bufPtr` from the registered reader, repeating read
// calls as needed. The end of input counts as success only once all bytes
// have come; any other read error is logged as one line. A length of 0 and an
// unknown handle read nothing (the first succeeds, the second fails).
int32_t bridge_read_buffer(int32_t bufferIndex, uint8_t* bufPtr,
                           int32_t length);
// Hands the `size` bytes at `dataPtr` to the registered writer in one write
// call. The count the writer reports is not examined; nothing is logged.
int32_t bridge_write_buffer(int32_t bufferIndex, const uint8_t* dataPtr,
                            int32_t size);

#endif  // INTERNAL_NATIVE_BRIDGE_H_
