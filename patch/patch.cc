#include "patch/patch.h"

#include <sys/sysinfo.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "internal/bz2/bz2_reader.h"
#include "internal/bz2/threaded_bz2_reader.h"
#include "internal/log/logger.h"
#include "internal/magic.h"
#include "internal/native/call.h"

namespace vorn::patch {

const Status ErrTooLarge = Status::Make(Status::Code::kTooLarge,
                                        "the new file is larger than allowed");

namespace {

// Every byte of the new file is written by the records before the file is
// written out, so a new file larger than the machine's memory and swap
// together can never be rebuilt.
bool MemoryCouldHold(uint64_t size) {
  struct sysinfo info;
  if (sysinfo(&info) != 0) return true;
  unsigned __int128 total =
      static_cast<unsigned __int128>(info.totalram + info.totalswap) *
      info.mem_unit;
  return size <= total;
}

// bzip2 checks a block's checksum only after it has delivered the block's
// bytes, so the engine, which stops at its last record, would never see
// damage in the last block. Reading on checks it. One block gives at most
// 900,000 bytes before its run-length stage, about 46 MB after it, so
// reading at most kCheckLimit bytes always crosses the end of the block that
// held the last record, while surplus data packed into the stream cannot
// keep the program busy for long. Whatever follows the stream in the patch
// file is not looked at.
constexpr uint64_t kCheckLimit = 64 << 20;

Status CheckLastBlock(Reader& body) {
  uint8_t scratch[64 * 1024];
  for (uint64_t seen = 0; seen < kCheckLimit;) {
    size_t n;
    Status s = body.Read(scratch, &n);
    if (s == ErrEOF) return Status();
    if (s) return s;
    seen += n;
  }
  return Status();
}

// The records as the engine reads them, reporting the new bytes rebuilt: a
// read into the new file ends where the file is rebuilt up to, as the
// engine fills it in order (the record integers go elsewhere).
class ApplyProgress : public Reader {
 public:
  ApplyProgress(Reader& records, std::span<uint8_t> newBytes,
                Progress& progress)
      : records_(records), new_(newBytes), progress_(progress) {}
  Status Read(std::span<uint8_t> dst, size_t* n) override {
    *n = 0;
    if (progress_.cancelled()) return ErrCancelled;
    Status s = records_.Read(dst, n);
    const uint8_t* end = dst.data() + *n;
    if (dst.data() >= new_.data() && end <= new_.data() + new_.size()) {
      done_ = std::max<uint64_t>(done_, end - new_.data());
    }
    if (!progress_.Report(kStageApplying, done_, new_.size())) {
      return ErrCancelled;
    }
    return s;
  }

 private:
  Reader& records_;
  std::span<uint8_t> new_;
  Progress& progress_;
  uint64_t done_ = 0;
};

}  // namespace

Status AllocateNew(uint64_t newLen,
                   std::unique_ptr<uint8_t, FreeDeleter>* out) {
  // calloc hands out zeroed pages without touching them, so a patch that
  // fails early costs little memory. Lengths past the largest signed 64-bit
  // count cannot be a buffer at all.
  out->reset();
  if (newLen <= static_cast<uint64_t>(INT64_MAX) && MemoryCouldHold(newLen)) {
    out->reset(static_cast<uint8_t*>(std::calloc(newLen > 0 ? newLen : 1, 1)));
  }
  if (*out == nullptr) {
    return Status::OutOfMemory("cannot allocate " + std::to_string(newLen) +
                               " bytes for the new file");
  }
  return Status();
}

Status Apply(std::span<const uint8_t> oldBytes, std::span<uint8_t> newBytes,
             Reader& body, const Engine& engine) {
  bz2::ThreadedBz2Reader::Options options;
  options.threads = engine.threads <= 0
                        ? bz2::ThreadedBz2Reader::DefaultThreads()
                    : engine.threads == 1 ? 0
                                          : engine.threads;
  std::unique_ptr<Reader> decoder;
  if (options.threads > 0) {
    decoder = std::make_unique<bz2::ThreadedBz2Reader>(body, options);
  } else {
    decoder = std::make_unique<bz2::Bz2Reader>(body);
  }
  std::unique_ptr<ApplyProgress> reporting;
  if (engine.progress != nullptr) {
    if (!engine.progress->Report(kStageApplying, 0, newBytes.size())) {
      return ErrCancelled;
    }
    reporting =
        std::make_unique<ApplyProgress>(*decoder, newBytes, *engine.progress);
  }
  Reader& records = reporting ? *reporting : *decoder;
  native::PatchCall programs;
  programs.log_read_error = true;
  Status patchErr =
      native::Patch(oldBytes, newBytes, records,
                    engine.call != nullptr ? engine.call : &programs);
  if (!patchErr && !newBytes.empty()) patchErr = CheckLastBlock(records);
  if (engine.progress == nullptr) return patchErr;
  if (engine.progress->cancelled()) return ErrCancelled;
  if (!patchErr && !engine.progress->Report(kStageApplying, newBytes.size(),
                                            newBytes.size())) {
    return ErrCancelled;
  }
  return patchErr;
}

Status Patch(Reader& oldReader, Writer& newWriter, Reader& patchReader,
             const Engine& engine) {
  std::vector<uint8_t> oldBytes;
  if (engine.progress == nullptr) {
    if (Status s = ReadAll(oldReader, &oldBytes)) return s;
  } else {
    const uint64_t total =
        static_cast<uint64_t>(std::max<int64_t>(oldReader.SizeHint(), 0));
    Progress& progress = *engine.progress;
    if (!progress.Report(kStageReading, 0, total)) return ErrCancelled;
    ProgressReader counted(oldReader, progress, kStageReading, 0, total);
    if (Status s = ReadAll(counted, &oldBytes)) return s;
    if (!progress.Report(kStageReading, total, total)) return ErrCancelled;
  }

  uint64_t newLen = 0;
  if (Status s = internal::ReadHeader(patchReader, &newLen)) return s;
  if (engine.call != nullptr) engine.call->new_length = newLen;
  if (engine.max_new_size != 0 && newLen > engine.max_new_size) {
    return ErrTooLarge;
  }

  std::unique_ptr<uint8_t, FreeDeleter> newBytes;
  if (Status s = AllocateNew(newLen, &newBytes)) return s;
  std::span<uint8_t> newSpan(newBytes.get(), newLen);

  if (engine.log) {
    log::Printf("Going to create a file of %llu bytes.",
                static_cast<unsigned long long>(newLen));
  }

  Status patchErr = Apply(oldBytes, newSpan, patchReader, engine);

  if (engine.progress != nullptr) {
    if (patchErr == ErrCancelled) return patchErr;
    Status writeErr =
        WriteWithProgress(newWriter, newSpan, *engine.progress, kStageWriting);
    if (patchErr) return patchErr;
    return writeErr;
  }
  size_t written = 0;
  Status writeErr = newWriter.Write(newSpan, &written);
  if (patchErr) return patchErr;
  return writeErr;
}

}  // namespace vorn::patch
