/*
 * Runs the patch engine with its record reader passed as a handle from the readers table, and
 * turns a nonzero engine code into a corruption error.
 */
#include "internal/native/native_patch.h"

#include <string>

#include "internal/native/bridge.h"
#include "internal/native/table.h"

namespace vorn::native {

Status Patch(std::span<const uint8_t> oldbytes, std::span<uint8_t> newbytes,
             Reader& patch) {
  int64_t handle = readers.Add(patch);
  // Checked before the cast below, which would change a larger handle.
  if (handle > INT32_MAX) {
    return Status::Internal("bspatch: too many streams registered");
  }
  int32_t rc = bspatch_bridge(
      oldbytes.data(), static_cast<int64_t>(oldbytes.size()), newbytes.data(),
      static_cast<int64_t>(newbytes.size()), static_cast<int32_t>(handle));
  if (rc != 0) {
    return Status::Corruption("bspatch failed with code " + std::to_string(rc));
  }
  return Status();
}

}  // namespace vorn::native
