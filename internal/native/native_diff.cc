/*
 * Runs the difference engine on two byte spans, passing the output writer as a handle from the
 * writers table.
 */
#include "internal/native/native_diff.h"

#include "internal/native/bridge.h"
#include "internal/native/table.h"

namespace vorn::native {

Status Diff(std::span<const uint8_t> oldbytes,
            std::span<const uint8_t> newbytes, Writer& patch) {
  int64_t handle = writers.Add(patch);
  // The bridge takes a 32-bit handle but the table counts in 64 bits.
  if (handle > INT32_MAX) {
    return Status::Internal("bsdiff: too many streams registered");
  }
  int32_t rc = bsdiff_bridge(
      oldbytes.data(), static_cast<int64_t>(oldbytes.size()), newbytes.data(),
      static_cast<int64_t>(newbytes.size()), static_cast<int32_t>(handle));
  if (rc != 0) return Status::Internal("bsdiff failed");
  return Status();
}

}  // namespace vorn::native
