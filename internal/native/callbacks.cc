// The callbacks through which the engines reach the registered streams.
#include <span>

#include "internal/log/logger.h"
#include "internal/native/bridge.h"
#include "internal/native/call.h"
#include "internal/native/table.h"

using vorn::Status;

int32_t bridge_read_buffer(int32_t bufferIndex, uint8_t* bufPtr,
                           int32_t length) {
  // An empty read succeeds before the lookup, so it returns 0 even for an unregistered index.
  if (length == 0) return 0;
  vorn::Reader* stream = vorn::native::readers.Get(bufferIndex);
  if (stream == nullptr) return 1;
  Status error;
  int32_t rc = vorn::native::FillFrom(*stream, bufPtr,
                                      static_cast<size_t>(length), &error);
  // Input that merely ends early leaves error unset, so rc is 1 with nothing logged; a reader's
  // own failure is printed.
  if (error) vorn::log::Print("bridge_read_buffer failed: " + error.message());
  return rc;
}

int32_t bridge_write_buffer(int32_t bufferIndex, const uint8_t* dataPtr,
                            int32_t size) {
  vorn::Writer* stream = vorn::native::writers.Get(bufferIndex);
  if (stream == nullptr) return 1;
  size_t n = 0;
  Status s = stream->Write(
      std::span<const uint8_t>(dataPtr, static_cast<size_t>(size)), &n);
  // The count in n is not examined: a write reporting fewer bytes without an error still returns
  // 0.
  return s ? 1 : 0;
}
