#include "diff/diff.h"

#include <vector>

#include "internal/bz2/bz2_writer.h"
#include "internal/bz2/parallel_bz2_writer.h"
#include "internal/magic.h"
#include "internal/native/native_diff.h"

namespace vorn::diff {

namespace {

template <typename Compressor>
Status Compress(std::span<const uint8_t> oldBytes,
                std::span<const uint8_t> newBytes, Writer& patchWriter,
                const Engine& engine) {
  Compressor bz2Writer(patchWriter);
  Status diffErr =
      engine.call != nullptr
          ? native::Diff(oldBytes, newBytes, bz2Writer, engine.call)
          : native::Diff(oldBytes, newBytes, bz2Writer);
  Status closeErr = bz2Writer.Close();
  if (diffErr) return diffErr;
  return closeErr;
}

}  // namespace

Status Diff(Reader& oldReader, Reader& newReader, Writer& patchWriter,
            const Engine& engine) {
  std::vector<uint8_t> oldBytes;
  if (Status s = ReadAll(oldReader, &oldBytes)) return s;
  std::vector<uint8_t> newBytes;
  if (Status s = ReadAll(newReader, &newBytes)) return s;
  return DiffBytes(oldBytes, newBytes, patchWriter, engine);
}

Status DiffBytes(std::span<const uint8_t> oldBytes,
                 std::span<const uint8_t> newBytes, Writer& patchWriter,
                 const Engine& engine) {
  if (Status s = internal::WriteHeader(patchWriter, newBytes.size())) return s;
  if (engine.compress_inline) {
    return Compress<bz2::Bz2Writer>(oldBytes, newBytes, patchWriter, engine);
  }
  return Compress<bz2::ParallelBz2Writer>(oldBytes, newBytes, patchWriter,
                                          engine);
}

}  // namespace vorn::diff
