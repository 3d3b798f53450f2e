#include "internal/native/call.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "bsdiff/bounded.h"
#include "bsdiff/bsdiff.h"
#include "bsdiff/bspatch.h"
#include "bsdiff/bspatch_window.h"
#include "internal/log/logger.h"

namespace vorn::native {

namespace {

struct DiffState {
  DiffCall* call;
  Writer* writer;
  // Non-zero: the blocks through the record hold at most this many bytes
  // at once (the bounded engine's budget); `held` is what they hold now.
  uint64_t cap = 0;
  uint64_t held = 0;
  // What each block counts beside its size: its header under the bounded
  // engine, whose budget is all the memory it takes; nothing under the
  // exact one's cap, which counts the bytes asked for.
  uint64_t overhead = 0;
  // Non-zero: the exact engine's cap from its scan on, which the first
  // report of the scan sets in place of `cap`.
  uint64_t scan_cap = 0;
};

void* Take(DiffCall* call, uint64_t size) {
  void* p = nullptr;
  if (call->alloc != nullptr) {
    p = call->alloc(call->opaque, size);
  } else if (size <= SIZE_MAX) {
    p = std::malloc(static_cast<size_t>(size));
  }
  return p;
}

void GiveBack(DiffCall* call, void* ptr) {
  if (call->release != nullptr) {
    if (ptr != nullptr) call->release(call->opaque, ptr);
  } else {
    std::free(ptr);
  }
}

// Under a cap each block starts with a header that holds its size, so that
// its free gives the bytes back to the count.
constexpr uint64_t kSizeHeader = alignof(std::max_align_t);

void* CallAlloc(struct bsdiff_stream* stream, uint64_t size) {
  auto* state = static_cast<DiffState*>(stream->opaque);
  DiffCall* call = state->call;
  if (state->cap == 0) {
    void* p = Take(call, size);
    if (p == nullptr) call->alloc_failed = true;
    return p;
  }
  // A refusal under the cap is no failed allocation unless the run fails:
  // the engine's optional structures do without.
  const uint64_t counted = state->overhead;
  if (size > state->cap - counted ||
      state->held > state->cap - counted - size) {
    return nullptr;
  }
  auto* p = static_cast<uint8_t*>(Take(call, size + kSizeHeader));
  if (p == nullptr) {
    call->alloc_failed = true;
    return nullptr;
  }
  std::memcpy(p, &size, sizeof size);
  state->held += size + counted;
  return p + kSizeHeader;
}

void CallFree(struct bsdiff_stream* stream, void* ptr) {
  auto* state = static_cast<DiffState*>(stream->opaque);
  if (state->cap == 0 || ptr == nullptr) {
    GiveBack(state->call, ptr);
    return;
  }
  uint8_t* block = static_cast<uint8_t*>(ptr) - kSizeHeader;
  uint64_t size;
  std::memcpy(&size, block, sizeof size);
  state->held -= size + state->overhead;
  GiveBack(state->call, block);
}

// Where a run reports, a long write reaches the compressor in pieces of at
// most this many bytes, the last report passed on again between them: each
// piece may cost the compression of a block (libbz2's), the whole write many.
constexpr size_t kWritePiece = size_t{256} << 10;

int32_t CallWrite(struct bsdiff_stream* stream, const void* buf, int32_t size) {
  auto* state = static_cast<DiffState*>(stream->opaque);
  Progress* progress = state->call->progress;
  Status s;
  try {
    const auto* bytes = static_cast<const uint8_t*>(buf);
    size_t left = static_cast<size_t>(size);
    while (!s && left > 0) {
      const size_t piece =
          progress == nullptr ? left : std::min(left, kWritePiece);
      size_t n = 0;
      s = state->writer->Write(std::span<const uint8_t>(bytes, piece), &n);
      bytes += piece;
      left -= piece;
      if (!s && left > 0 && progress != nullptr && !progress->Again()) {
        s = ErrCancelled;
      }
    }
  } catch (const std::bad_alloc&) {
    state->call->alloc_failed = true;
    s = Status::OutOfMemory("out of memory");
  } catch (const std::exception& e) {
    s = Status::Internal(e.what());
  } catch (...) {
    s = Status::Internal("unknown exception");
  }
  if (s && !state->call->write_error) state->call->write_error = s;
  if (!s) state->call->written += static_cast<uint64_t>(size);
  return s ? 1 : 0;
}

int32_t CallProgress(void* opaque, int32_t stage, int64_t done, int64_t total) {
  auto* progress = static_cast<Progress*>(opaque);
  const int mapped =
      stage == bsdiff_stage_sorting ? kStageSorting : kStageScanning;
  return progress->Report(mapped, static_cast<uint64_t>(done),
                          static_cast<uint64_t>(total))
             ? 0
             : 1;
}

// Where the exact engine's cap changes with its stage: sets the scan's, then
// passes the report on to the call's progress, if any.
int32_t StageProgress(void* opaque, int32_t stage, int64_t done,
                      int64_t total) {
  auto* state = static_cast<DiffState*>(opaque);
  if (stage == bsdiff_stage_scanning) state->cap = state->scan_cap;
  if (state->call->progress == nullptr) return 0;
  return CallProgress(state->call->progress, stage, done, total);
}

struct PatchState {
  PatchCall* call;
  Reader* reader;
};

int32_t CallRead(const struct bspatch_stream* stream, void* buf,
                 int32_t length) {
  auto* state = static_cast<PatchState*>(stream->opaque);
  if (length == 0) return 0;
  Status error;
  int32_t rc = 1;
  try {
    rc = FillFrom(*state->reader, static_cast<uint8_t*>(buf),
                  static_cast<size_t>(length), &error);
  } catch (const std::bad_alloc&) {
    std::memset(buf, 0, static_cast<size_t>(length));
    error = Status::OutOfMemory("out of memory");
  } catch (const std::exception& e) {
    std::memset(buf, 0, static_cast<size_t>(length));
    error = Status::Internal(e.what());
  } catch (...) {
    std::memset(buf, 0, static_cast<size_t>(length));
    error = Status::Internal("unknown exception");
  }
  if (error) {
    if (!state->call->read_error) state->call->read_error = error;
    if (state->call->log_read_error) {
      log::Print("bridge_read_buffer failed: " + error.message());
    }
  }
  return rc;
}

}  // namespace

int32_t FillFrom(Reader& stream, uint8_t* buf, size_t length, Status* error) {
  size_t offset = 0;
  while (offset < length) {
    size_t n = 0;
    Status s =
        stream.Read(std::span<uint8_t>(buf + offset, length - offset), &n);
    if (s == ErrEOF && offset + n == length) return 0;
    if (s) {
      // What did not arrive reads as zeros.
      std::memset(buf + offset + n, 0, length - offset - n);
      if (s != ErrEOF) *error = s;
      return 1;
    }
    offset += n;
  }
  return 0;
}

namespace {

// A file the bounded engine reads at offsets; the first error is kept in
// the call.
struct FileSource {
  Reader* reader;
  DiffCall* call;
  const char* shrank;  // the error where the file ends before its size
};

int32_t SourceRead(const struct bsdiff_source* source, int64_t offset,
                   uint8_t* buffer, int64_t length) {
  auto* file = static_cast<FileSource*>(source->opaque);
  Status s;
  size_t done = 0;
  const auto want = static_cast<size_t>(length);
  while (!s && done < want) {
    size_t n = 0;
    s = file->reader->ReadAt(static_cast<uint64_t>(offset) + done,
                             std::span<uint8_t>(buffer + done, want - done),
                             &n);
    if (s == ErrEOF) s = Status::SystemError(file->shrank, EIO);
    done += n;
  }
  if (s && !file->call->read_error) file->call->read_error = s;
  return s ? 1 : 0;
}

// One run of the difference engine through `call`, its blocks held to a
// non-zero `cap`: the bounded one, or the exact one (to `scan_cap` from its
// scan on, where that is non-zero); on the files in memory or, where `files`
// is set, read by the bounded one through them.
Status RunDiff(std::span<const uint8_t> oldbytes,
               std::span<const uint8_t> newbytes, Reader* const* files,
               Writer& patch, DiffCall* call, uint64_t cap, bool bounded,
               uint64_t scan_cap = 0) {
  DiffState state{call, &patch, cap, 0, bounded ? kSizeHeader : 0, scan_cap};
  bsdiff_stream stream;
  stream.opaque = &state;
  stream.malloc = CallAlloc;
  stream.free = CallFree;
  stream.write = CallWrite;
  bsdiff_options options;
  bsdiff_default_options(&options);
  options.threads = call->threads;
  if (call->progress != nullptr) {
    options.progress = CallProgress;
    options.progress_opaque = call->progress;
  }
  if (!bounded && cap != 0 && scan_cap != 0) {
    options.progress = StageProgress;
    options.progress_opaque = &state;
  }
  const auto oldsize = static_cast<int64_t>(oldbytes.size());
  const auto newsize = static_cast<int64_t>(newbytes.size());
  int32_t rc;
  if (files != nullptr) {
    FileSource oldFile{files[0], call, "the old file shrank while it was read"};
    FileSource newFile{files[1], call, "the new file shrank while it was read"};
    const bsdiff_source o{nullptr, std::max<int64_t>(files[0]->SizeHint(), 0),
                          SourceRead, &oldFile};
    const bsdiff_source n{nullptr, std::max<int64_t>(files[1]->SizeHint(), 0),
                          SourceRead, &newFile};
    rc = bsdiff_bounded_read(&o, &n, &stream, &options, cap);
  } else if (!bounded) {
    rc = bsdiff_with_options(oldbytes.data(), oldsize, newbytes.data(), newsize,
                             &stream, &options);
  } else {
    rc = bsdiff_bounded(oldbytes.data(), oldsize, newbytes.data(), newsize,
                        &stream, &options, cap);
  }
  if (rc == 0) return Status();
  if (call->progress != nullptr && call->progress->cancelled()) {
    return ErrCancelled;
  }
  // A read that failed is the run's error, as it would be where the files
  // are read before the run.
  if (call->read_error) return call->read_error;
  // Under a cap, a run that fails on no write failed for want of memory:
  // a block the cap refused, or a budget that holds not even the smallest
  // window of the bounded engine.
  if (cap != 0 && !call->write_error) call->alloc_failed = true;
  // The text names no cause; the kind tells it.
  if (call->alloc_failed) return Status::OutOfMemory("bsdiff failed");
  if (call->write_error) {
    return Status::Make(call->write_error.code(), "bsdiff failed",
                        call->write_error.errnum());
  }
  return Status::Internal("bsdiff failed");
}

}  // namespace

Status Diff(std::span<const uint8_t> oldbytes,
            std::span<const uint8_t> newbytes, Writer& patch, DiffCall* call) {
  return RunDiff(oldbytes, newbytes, nullptr, patch, call, 0, false);
}

Status DiffWithin(std::span<const uint8_t> oldbytes,
                  std::span<const uint8_t> newbytes, Writer& patch,
                  DiffCall* call, uint64_t sort_cap, uint64_t scan_cap) {
  return RunDiff(oldbytes, newbytes, nullptr, patch, call, sort_cap, false,
                 scan_cap);
}

Status DiffBounded(std::span<const uint8_t> oldbytes,
                   std::span<const uint8_t> newbytes, Writer& patch,
                   DiffCall* call, uint64_t budget) {
  return RunDiff(oldbytes, newbytes, nullptr, patch, call,
                 budget > 0 ? budget : 1, true);
}

Status DiffBoundedFiles(Reader& oldFile, Reader& newFile, Writer& patch,
                        DiffCall* call, uint64_t budget) {
  Reader* const files[2] = {&oldFile, &newFile};
  return RunDiff({}, {}, files, patch, call, budget > 0 ? budget : 1, true);
}

Status Patch(std::span<const uint8_t> oldbytes, std::span<uint8_t> newbytes,
             Reader& patch, PatchCall* call) {
  PatchState state{call, &patch};
  bspatch_stream stream;
  stream.opaque = &state;
  stream.read = CallRead;
  int32_t rc =
      bspatch(oldbytes.data(), static_cast<int64_t>(oldbytes.size()),
              newbytes.data(), static_cast<int64_t>(newbytes.size()), &stream);
  if (rc != 0) {
    call->records_failed = true;
    return Status::Corruption("bspatch failed with code " + std::to_string(rc));
  }
  return Status();
}

Status PatchWindow(const bspatch_old& old, int64_t newsize,
                   const bspatch_new& out, const bspatch_window& window,
                   Reader& patch, PatchCall* call,
                   bspatch_window_result* result) {
  PatchState state{call, &patch};
  bspatch_stream stream;
  stream.opaque = &state;
  stream.read = CallRead;
  int32_t rc =
      bspatch_window_apply(&old, newsize, &stream, &out, &window, result);
  if (rc != 0) {
    call->records_failed = true;
    return Status::Corruption("bspatch failed with code " + std::to_string(rc));
  }
  return Status();
}

}  // namespace vorn::native
