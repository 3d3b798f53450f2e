#include "patch/patch.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "bsdiff/bspatch_window.h"
#include "internal/bz2/bz2_reader.h"
#include "internal/bz2/threaded_bz2_reader.h"
#include "internal/log/logger.h"
#include "internal/magic.h"
#include "internal/native/call.h"

namespace vorn::patch {

const Status ErrTooLarge = Status::Make(Status::Code::kTooLarge,
                                        "the new file is larger than allowed");

namespace {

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

// An old file read at offsets, never held whole.
class ReaderOld : public OldSource {
 public:
  explicit ReaderOld(Reader& reader)
      : reader_(reader), size_(reader.SizeHint()) {}
  int64_t size() const override { return size_; }
  Status ReadAt(int64_t offset, std::span<uint8_t> dst) override {
    size_t done = 0;
    while (done < dst.size()) {
      size_t n = 0;
      Status s = reader_.ReadAt(static_cast<uint64_t>(offset) + done,
                                dst.subspan(done), &n);
      if (s == ErrEOF) {
        return Status::SystemError("the old file shrank while it was read",
                                   EIO);
      }
      if (s) return s;
      done += n;
    }
    return Status();
  }

 private:
  Reader& reader_;
  int64_t size_;
};

// An old file read whole, for a reader that cannot be read at offsets.
class WholeOld : public OldSource {
 public:
  std::vector<uint8_t> bytes;
  int64_t size() const override { return static_cast<int64_t>(bytes.size()); }
  Status ReadAt(int64_t offset, std::span<uint8_t> dst) override {
    return MemoryOld(bytes).ReadAt(offset, dst);
  }
};

Status CannotAllocate(uint64_t newLen) {
  return Status::OutOfMemory("cannot allocate " + std::to_string(newLen) +
                             " bytes for the new file");
}

// The engine's view of the old file; the first error is kept.
struct OldState {
  OldSource* source;
  Status error;

  static int32_t ReadAt(const bspatch_old* old, uint8_t* buffer, int64_t offset,
                        int64_t length) {
    auto* self = static_cast<OldState*>(old->opaque);
    Status s = self->source->ReadAt(
        offset, std::span<uint8_t>(buffer, static_cast<size_t>(length)));
    if (s && !self->error) self->error = s;
    return s ? 1 : 0;
  }
};

// The engine's view of the output; the first error is kept. With progress,
// each write reports the new bytes rebuilt, and a stop ends the run.
struct OutState {
  Writer* writer;
  OnWriteError on_error;
  Progress* progress;
  uint64_t total;
  Status error;
  uint64_t done = 0;

  // Writes unless a write has failed; false once one has. The report comes
  // first, so that a stop writes nothing more.
  bool Put(const uint8_t* data, size_t length) {
    if (error) return false;
    if (progress != nullptr &&
        !progress->Report(kStageApplying, done + length, total)) {
      error = ErrCancelled;
      return false;
    }
    size_t n = 0;
    error = writer->Write(std::span<const uint8_t>(data, length), &n);
    if (error) return false;
    done += length;
    return true;
  }

  static int32_t Write(const bspatch_new* out, const uint8_t* data,
                       int64_t length) {
    auto* self = static_cast<OutState*>(out->opaque);
    if (self->Put(data, static_cast<size_t>(length))) return 0;
    return self->on_error == OnWriteError::kStop || self->cancelled() ? 1 : 0;
  }
  bool cancelled() const {
    return progress != nullptr && progress->cancelled();
  }
};

// The records as the engine reads them, reporting the new bytes rebuilt: a
// read into the new file ends where the file is rebuilt up to, as the
// engine fills it in order (the record integers go elsewhere).
class ApplyProgress : public Reader {
 public:
  static constexpr size_t kPiece = 1 << 20;

  ApplyProgress(Reader& records, std::span<uint8_t> newBytes,
                Progress& progress)
      : records_(records), new_(newBytes), progress_(progress) {}
  Status Read(std::span<uint8_t> dst, size_t* n) override {
    *n = 0;
    if (progress_.cancelled()) return ErrCancelled;
    // A long section comes in pieces, so that reports keep coming while
    // its bytes are decoded.
    Status s =
        records_.Read(dst.first(std::min<size_t>(dst.size(), kPiece)), n);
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

std::unique_ptr<uint8_t[]> Allocate(size_t size) {
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[size]);
}

}  // namespace

Status MemoryOld::ReadAt(int64_t offset, std::span<uint8_t> dst) {
  if (offset < 0 || static_cast<uint64_t>(offset) > bytes_.size() ||
      dst.size() > bytes_.size() - static_cast<uint64_t>(offset)) {
    return Status::Internal("a read past the old file's end");
  }
  if (!dst.empty()) std::memcpy(dst.data(), bytes_.data() + offset, dst.size());
  return Status();
}

Status OpenOld(Reader& reader, std::unique_ptr<OldSource>* out,
               Progress* progress) {
  const uint64_t total =
      static_cast<uint64_t>(std::max<int64_t>(reader.SizeHint(), 0));
  if (progress != nullptr && !progress->Report(kStageReading, 0, total)) {
    return ErrCancelled;
  }
  if (reader.CanReadAt()) {
    auto old = std::make_unique<ReaderOld>(reader);
    uint8_t first[4096];
    size_t n = std::min<size_t>(sizeof first, old->size());
    if (Status s = old->ReadAt(0, std::span<uint8_t>(first, n))) return s;
    *out = std::move(old);
  } else {
    auto old = std::make_unique<WholeOld>();
    if (progress != nullptr) {
      ProgressReader counted(reader, *progress, kStageReading, 0, total);
      if (Status s = ReadAll(counted, &old->bytes)) return s;
    } else if (Status s = ReadAll(reader, &old->bytes)) {
      return s;
    }
    *out = std::move(old);
  }
  if (progress != nullptr && !progress->Report(kStageReading, total, total)) {
    return ErrCancelled;
  }
  return Status();
}

Status Rebuild(OldSource& old, uint64_t newLen, Writer& out, Reader& body,
               const Engine& engine, OnWriteError on_write_error) {
  OutState outState{&out, on_write_error, engine.progress, newLen, Status()};
  if (engine.progress != nullptr &&
      !engine.progress->Report(kStageApplying, 0, newLen)) {
    return ErrCancelled;
  }
  if (newLen == 0) {
    // No record is read; the output is still written, and so cut off.
    outState.Put(nullptr, 0);
    return outState.error;
  }
  if (newLen > static_cast<uint64_t>(INT64_MAX)) return CannotAllocate(newLen);

  // No buffer is larger than the file needs.
  const size_t newBuffer = static_cast<size_t>(std::min<uint64_t>(
      engine.new_buffer != 0 ? engine.new_buffer : kNewBuffer, newLen));
  // Whole blocks, no more of them than the old file has.
  const uint64_t oldSize =
      static_cast<uint64_t>(std::max<int64_t>(old.size(), 1));
  const size_t oldBlock = static_cast<size_t>(std::min<uint64_t>(
      engine.old_block != 0 ? engine.old_block : kOldBlock, oldSize));
  const uint64_t oldBlocks = (oldSize + oldBlock - 1) / oldBlock;
  const size_t oldSlots = static_cast<size_t>(std::max<uint64_t>(
      1,
      std::min<uint64_t>(
          (engine.old_window != 0 ? engine.old_window : kOldWindow) / oldBlock,
          oldBlocks)));
  std::unique_ptr<uint8_t[]> newBytes = Allocate(newBuffer);
  std::unique_ptr<uint8_t[]> oldBytes = Allocate(oldSlots * oldBlock);
  std::unique_ptr<int64_t[]> oldTags(new (std::nothrow) int64_t[oldSlots]);
  if (newBytes == nullptr || oldBytes == nullptr || oldTags == nullptr) {
    return Status::OutOfMemory("out of memory");
  }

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
  Reader& records = *decoder;

  OldState oldState{&old, Status()};
  bspatch_old oldRecord{&oldState, old.size(), OldState::ReadAt};
  bspatch_new outRecord{&outState, OutState::Write};
  bspatch_window window{newBytes.get(),
                        static_cast<int64_t>(newBuffer),
                        oldBytes.get(),
                        static_cast<int64_t>(oldSlots * oldBlock),
                        static_cast<int64_t>(oldBlock),
                        oldTags.get()};
  bspatch_window_result result{};
  const int64_t length = static_cast<int64_t>(newLen);
  native::PatchCall programs;
  programs.log_read_error = true;
  Status patchErr = native::PatchWindow(
      oldRecord, length, outRecord, window, records,
      engine.call != nullptr ? engine.call : &programs, &result);
  if (!patchErr) patchErr = CheckLastBlock(records);
  if (outState.cancelled()) return ErrCancelled;

  // The records did not reach the end: the rest of the file reads as zeros.
  if (on_write_error == OnWriteError::kGoOn && result.written < length &&
      !result.write_failed) {
    std::memset(newBytes.get(), 0, newBuffer);
    for (int64_t at = result.written; at < length;) {
      size_t n = static_cast<size_t>(
          std::min<int64_t>(length - at, static_cast<int64_t>(newBuffer)));
      if (!outState.Put(newBytes.get(), n)) break;
      at += static_cast<int64_t>(n);
    }
  }
  if (outState.cancelled()) return ErrCancelled;
  if (oldState.error) return oldState.error;
  if (result.write_failed) return outState.error;
  if (patchErr) return patchErr;
  if (outState.error) return outState.error;
  // The bytes went out as they were rebuilt: writing is done with them.
  if (engine.progress != nullptr &&
      (!engine.progress->Report(kStageWriting, 0, newLen) ||
       !engine.progress->Report(kStageWriting, newLen, newLen))) {
    return ErrCancelled;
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
  std::unique_ptr<OldSource> old;
  if (Status s = OpenOld(oldReader, &old, engine.progress)) return s;

  uint64_t newLen = 0;
  if (Status s = internal::ReadHeader(patchReader, &newLen)) return s;
  if (engine.call != nullptr) engine.call->new_length = newLen;
  if (engine.max_new_size != 0 && newLen > engine.max_new_size) {
    return ErrTooLarge;
  }
  // A length no file could take is refused before anything is written.
  if (newLen > static_cast<uint64_t>(INT64_MAX) || newLen > newWriter.Room()) {
    return CannotAllocate(newLen);
  }

  if (engine.log) {
    log::Printf("Going to create a file of %llu bytes.",
                static_cast<unsigned long long>(newLen));
  }
  return Rebuild(*old, newLen, newWriter, patchReader, engine);
}

}  // namespace vorn::patch
