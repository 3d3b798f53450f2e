// The diff driver: old file + new file -> patch file.
#ifndef DIFF_DIFF_H_
#define DIFF_DIFF_H_

#include "internal/base/status.h"
#include "internal/base/stream.h"

namespace vorn::diff {

// Reads both inputs whole, writes the patch header, then the records through
// a bzip2 compressor (level 6) on patchWriter, which compresses on a thread
// of its own. The compressor is closed in every case; the engine's error wins
// over the close's. A write that patchWriter refuses while the engine is still
// writing fails the engine ("bsdiff failed"); one refused after the engine's
// last write is the close's error.
Status Diff(Reader& oldReader, Reader& newReader, Writer& patchWriter);

}  // namespace vorn::diff

#endif  // DIFF_DIFF_H_
