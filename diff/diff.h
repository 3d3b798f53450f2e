// The diff driver: old file + new file -> patch file.
#ifndef DIFF_DIFF_H_
#define DIFF_DIFF_H_

#include "internal/base/status.h"
#include "internal/base/stream.h"

namespace vorn::diff {

// Reads both inputs whole, writes the patch header, then the records through
// a bzip2 compressor (level 6) on patchWriter. The compressor is closed in
// every case; the engine's error wins over the close's.
Status Diff(Reader& oldReader, Reader& newReader, Writer& patchWriter);

}  // namespace vorn::diff

#endif  // DIFF_DIFF_H_
