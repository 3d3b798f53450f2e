// The patch engine's wrapper for the C++ layer.
#ifndef INTERNAL_NATIVE_NATIVE_PATCH_H_
#define INTERNAL_NATIVE_NATIVE_PATCH_H_

#include <cstdint>
#include <span>

#include "internal/base/status.h"
#include "internal/base/stream.h"

namespace vorn::native {

// Rebuilds newbytes (whose length is the new file's) from oldbytes and the
// record stream read from `patch`. The stream is registered in `readers` for
// the rest of the process. On failure newbytes keeps what the records had
// placed, and the error reads "bspatch failed with code -1".
Status Patch(std::span<const uint8_t> oldbytes, std::span<uint8_t> newbytes,
             Reader& patch);

}  // namespace vorn::native

#endif  // INTERNAL_NATIVE_NATIVE_PATCH_H_
