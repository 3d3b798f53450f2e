#include "diff/diff.h"

#include <algorithm>
#include <vector>

#include "internal/bz2/bz2_writer.h"
#include "internal/bz2/parallel_bz2_writer.h"
#include "internal/magic.h"

namespace vorn::diff {

namespace {

template <typename Compressor>
Status Compress(std::span<const uint8_t> oldBytes,
                std::span<const uint8_t> newBytes, Writer& patchWriter,
                const Engine& engine) {
  Compressor bz2Writer(patchWriter);
  native::DiffCall own;
  native::DiffCall* call = engine.call != nullptr ? engine.call : &own;
  if (engine.progress == nullptr) {
    Status diffErr = native::Diff(oldBytes, newBytes, bz2Writer, call);
    Status closeErr = bz2Writer.Close();
    if (diffErr) return diffErr;
    return closeErr;
  }
  call->progress = engine.progress;
  Status diffErr = native::Diff(oldBytes, newBytes, bz2Writer, call);
  call->progress = nullptr;
  // What the compressor still holds goes out as it closes: libbz2's work.
  const bool go_on =
      !diffErr && engine.progress->Report(kStageCompressing, 0, call->written);
  Status closeErr = bz2Writer.Close();
  if (diffErr) return diffErr;
  if (!go_on) return ErrCancelled;
  if (closeErr) return closeErr;
  if (!engine.progress->Report(kStageCompressing, call->written,
                               call->written)) {
    return ErrCancelled;
  }
  return Status();
}

}  // namespace

Status Diff(Reader& oldReader, Reader& newReader, Writer& patchWriter,
            const Engine& engine) {
  std::vector<uint8_t> oldBytes;
  std::vector<uint8_t> newBytes;
  if (engine.progress == nullptr) {
    if (Status s = ReadAll(oldReader, &oldBytes)) return s;
    if (Status s = ReadAll(newReader, &newBytes)) return s;
    return DiffBytes(oldBytes, newBytes, patchWriter, engine);
  }
  // Both files count towards one total, as far as their sizes are known.
  const uint64_t total =
      static_cast<uint64_t>(std::max<int64_t>(oldReader.SizeHint(), 0) +
                            std::max<int64_t>(newReader.SizeHint(), 0));
  Progress& progress = *engine.progress;
  if (!progress.Report(kStageReading, 0, total)) return ErrCancelled;
  ProgressReader oldCounted(oldReader, progress, kStageReading, 0, total);
  if (Status s = ReadAll(oldCounted, &oldBytes)) return s;
  ProgressReader newCounted(newReader, progress, kStageReading,
                            oldCounted.done(), total);
  if (Status s = ReadAll(newCounted, &newBytes)) return s;
  if (!progress.Report(kStageReading, total, total)) return ErrCancelled;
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
