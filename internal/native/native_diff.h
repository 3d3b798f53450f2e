// The difference engine's wrapper for the C++ layer.
#ifndef INTERNAL_NATIVE_NATIVE_DIFF_H_
#define INTERNAL_NATIVE_NATIVE_DIFF_H_

#include <cstdint>
#include <span>

#include "internal/base/status.h"
#include "internal/base/stream.h"

namespace vorn::native {

// Writes the record stream that turns oldbytes into newbytes to `patch`,
// which is registered in `writers` for the rest of the process. Returns
// "bsdiff failed" when the engine could not allocate its memory or a write
// failed.
Status Diff(std::span<const uint8_t> oldbytes,
            std::span<const uint8_t> newbytes, Writer& patch);

}  // namespace vorn::native

#endif  // INTERNAL_NATIVE_NATIVE_DIFF_H_
