// The patch driver: old file + patch file -> new file.
#ifndef PATCH_PATCH_H_
#define PATCH_PATCH_H_

#include "internal/base/status.h"
#include "internal/base/stream.h"

namespace vorn::patch {

// Reads the old file whole and the patch header, logs "Going to create a file
// of N bytes.", rebuilds the new file in memory from the bzip2-compressed
// records that follow the header, and writes it to newWriter with one write
// call, even when the records fail part way. After the last record the
// bzip2 stream is read on (not applied) far enough to verify the checksum of
// the block that held it. Returns the engine's or the stream's error, else the write's.
// Nothing is written, and nothing is logged, when the old file, the header or
// the new file's allocation fails.
Status Patch(Reader& oldReader, Writer& newWriter, Reader& patchReader);

}  // namespace vorn::patch

#endif  // PATCH_PATCH_H_
