// The patch driver: old file + patch file -> new file.
#ifndef PATCH_PATCH_H_
#define PATCH_PATCH_H_

#include <cstddef>
#include <cstdint>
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
  // the new one) on the calling thread; Patch reports the bytes rebuilt as
  // they are written, and writing as done once the last of them is. When it
  // stops the run, Patch and Apply return ErrCancelled as soon as they can,
  // and Patch writes nothing more to newWriter.
  Progress* progress = nullptr;
  // The working memory of a rebuild, 0 for the defaults (kNewBuffer,
  // kOldWindow, kOldBlock): the new bytes gathered before they are written,
  // the old bytes at hand, and the blocks they are read and kept in.
  size_t new_buffer = 0;
  size_t old_window = 0;
  size_t old_block = 0;
};

constexpr size_t kNewBuffer = size_t{2} << 20;
constexpr size_t kOldWindow = size_t{2} << 20;
constexpr size_t kOldBlock = size_t{64} << 10;

// The error of Patch for a header beyond Engine::max_new_size. Text "the new
// file is larger than allowed".
extern const Status ErrTooLarge;

// The old file as a rebuild reads it: at offsets, on demand.
class OldSource {
 public:
  virtual ~OldSource() = default;
  virtual int64_t size() const = 0;
  // Places exactly dst.size() bytes from `offset` on at dst; the range is
  // within the file.
  virtual Status ReadAt(int64_t offset, std::span<uint8_t> dst) = 0;
};

// An old file in memory.
class MemoryOld : public OldSource {
 public:
  explicit MemoryOld(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  int64_t size() const override { return static_cast<int64_t>(bytes_.size()); }
  Status ReadAt(int64_t offset, std::span<uint8_t> dst) override;

 private:
  std::span<const uint8_t> bytes_;
};

// Opens the old file behind `reader` for a rebuild: read at offsets when the
// reader can be (a regular file), its first bytes read at once so that a
// file that cannot be read fails here; otherwise read whole into memory.
// Errors: the reader's.
// Reports kStageReading to `progress` when it is not null.
Status OpenOld(Reader& reader, std::unique_ptr<OldSource>* out,
               Progress* progress = nullptr);

// Reads the old file and the patch header, logs "Going to create a file of
// N bytes.", then rebuilds the new file from the bzip2-compressed records
// that follow the header, writing it to newWriter in order as it goes
// (Rebuild). After the last record the bzip2 stream is read on (not
// applied) far enough to verify the checksum of the block that held it.
// Nothing is written, and nothing is logged, when the old file or the
// header fails, or when the declared length is 2^63 or more or beyond
// newWriter's Room ("cannot allocate N bytes for the new file"). Memory:
// the engine's working memory (Engine) and the decoder's, whatever the
// files' sizes; an old file that cannot be read at offsets is held whole.
Status Patch(Reader& oldReader, Writer& newWriter, Reader& patchReader,
             const Engine& engine = {});

// What Rebuild does after a failed write.
enum class OnWriteError {
  kGoOn,  // apply the rest without writing it, and report the records'
          // failure first, as an in-memory rebuild would
  kStop,  // stop at once with the write's error
};

// Rebuilds the `newLen` bytes of the new file from `old` and the
// bzip2-compressed records of `body` (a patch past its header), writing them
// to `out` in order, then reads on to verify the checksum of the block that
// held the last record. When the records fail, with kGoOn `out` still
// receives the file's full length: what they placed, then zeros; with kStop
// nothing more than what they placed. Returns the old file's
// error if it failed, else the engine's or the stream's, else the write's.
// A newLen of 0 is one write of no bytes.
Status Rebuild(OldSource& old, uint64_t newLen, Writer& out, Reader& body,
               const Engine& engine = {},
               OnWriteError on_write_error = OnWriteError::kGoOn);

// Rebuilds newBytes from oldBytes and the bzip2-compressed records read from
// `body` (a patch past its header), then reads on to verify the checksum of
// the block that held the last record, as Patch does. Returns the engine's
// or the stream's error.
Status Apply(std::span<const uint8_t> oldBytes, std::span<uint8_t> newBytes,
             Reader& body, const Engine& engine = {});

}  // namespace vorn::patch

#endif  // PATCH_PATCH_H_
