// The patch driver: old file + patch file -> new file.
#ifndef PATCH_PATCH_H_
#define PATCH_PATCH_H_

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "internal/base/progress.h"
#include "internal/base/status.h"
#include "internal/base/stream.h"
#include "internal/native/call.h"

namespace vorn::patch {

// How the driver runs the engine. The defaults are the programs'.
struct Engine {
  // Non-null: the engine reports into this call (see
  // internal/native/call.h), which also says whether a failed read is
  // logged; null for a call of the programs, which logs it.
  native::PatchCall* call = nullptr;
  // Whether Patch logs the new file's length.
  bool log = true;
  // The threads that decode the bzip2 stream's blocks while the engine
  // applies the records on the calling thread: 0 for one per processor the
  // process may run on (none on a single one), 1 for none (the calling
  // thread decodes), more for that many. The bytes, errors and log lines
  // never depend on it.
  int threads = 0;
  // The longest new file Patch rebuilds: a header that declares more fails
  // with ErrTooLarge before anything is allocated, logged or written. 0 for
  // no limit.
  uint64_t max_new_size = 0;
  // Non-null: told of every stage (reading the old file, applying, writing
  // the new one) on the calling thread. When it stops the run, Patch and
  // Apply return ErrCancelled as soon as they can, and Patch writes nothing
  // more to newWriter (nothing at all when it stops before the write). The
  // new file is then written in pieces, not in one write call.
  Progress* progress = nullptr;
};

// The error of Patch for a header beyond Engine::max_new_size. Text "the new
// file is larger than allowed".
extern const Status ErrTooLarge;

// Reads the old file whole and the patch header, logs "Going to create a file
// of N bytes.", rebuilds the new file in memory from the bzip2-compressed
// records that follow the header, and writes it to newWriter with one write
// call, even when the records fail part way. After the last record the
// bzip2 stream is read on (not applied) far enough to verify the checksum of
// the block that held it. Returns the engine's or the stream's error, else the
// write's. Nothing is written, and nothing is logged, when the old file, the
// header or the new file's allocation fails.
Status Patch(Reader& oldReader, Writer& newWriter, Reader& patchReader,
             const Engine& engine = {});

struct FreeDeleter {
  void operator()(uint8_t* p) const { std::free(p); }
};

// The new file's buffer as Patch takes it: zeroed (calloc), refused for a
// length that the machine's memory and swap together could not hold.
// Errors: "cannot allocate N bytes for the new file".
Status AllocateNew(uint64_t newLen, std::unique_ptr<uint8_t, FreeDeleter>* out);

// Rebuilds newBytes from oldBytes and the bzip2-compressed records read from
// `body` (a patch past its header), then reads on to verify the checksum of
// the block that held the last record, as Patch does. Returns the engine's
// or the stream's error.
Status Apply(std::span<const uint8_t> oldBytes, std::span<uint8_t> newBytes,
             Reader& body, const Engine& engine = {});

}  // namespace vorn::patch

#endif  // PATCH_PATCH_H_
