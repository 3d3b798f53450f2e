/*
 * Connects the engines' stream records to streams registered under integer handles. Each bridge
 * function puts the handle behind the record's opaque pointer and runs the engine. The engine's
 * writes and reads then come back through bridge_write and bridge_read, which unpack the handle
 * and pass the bytes to the buffer callbacks.
 */
#include "internal/native/bridge.h"

#include <cstdlib>

int32_t bsdiff_bridge(const uint8_t* oldptr, int64_t oldsize,
                      const uint8_t* newptr, int64_t newsize,
                      int32_t bufferIndex) {
  // Lives on this stack frame, so the pointer in `opaque` is valid only until the engine returns.
  buffer_table_index bufferEntry{bufferIndex};
  bsdiff_stream stream;
  stream.opaque = &bufferEntry;
  // Lambdas without captures convert to the plain function pointers the record holds.
  stream.malloc = [](uint64_t size) { return std::malloc(size); };
  stream.free = [](void* ptr) { std::free(ptr); };
  stream.write = bridge_write;
  return bsdiff(oldptr, oldsize, newptr, newsize, &stream);
}

int32_t bspatch_bridge(const uint8_t* oldptr, int64_t oldsize, uint8_t* newptr,
                       int64_t newsize, int32_t bufferIndex) {
  buffer_table_index bufferEntry{bufferIndex};
  bspatch_stream stream;
  stream.opaque = &bufferEntry;
  stream.read = bridge_read;
  return bspatch(oldptr, oldsize, newptr, newsize, &stream);
}

int32_t bridge_write(struct bsdiff_stream* stream, const void* buf,
                     int32_t size) {
  auto* entry = static_cast<const buffer_table_index*>(stream->opaque);
  return bridge_write_buffer(entry->index, static_cast<const uint8_t*>(buf),
                             size);
}

int32_t bridge_read(const struct bspatch_stream* stream, void* buf,
                    int32_t size) {
  auto* entry = static_cast<const buffer_table_index*>(stream->opaque);
  return bridge_read_buffer(entry->index, static_cast<uint8_t*>(buf), size);
}
