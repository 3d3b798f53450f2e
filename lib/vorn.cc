// The C interface of libvorn on buffers and callbacks, on the drivers the
// programs use: diff/diff.h for the header and the compressed records,
// patch/patch.h for their application, both running the engines through
// per-call records (internal/native/call.h). The file calls are in
// vorn_file.cc; what all calls share is lib/call.h.
#include "include/vorn/vorn.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "diff/diff.h"
#include "internal/base/status.h"
#include "internal/base/stream.h"
#include "internal/magic.h"
#include "internal/native/call.h"
#include "lib/call.h"
#include "patch/patch.h"

namespace {

using vorn::Reader;
using vorn::Status;
using vorn::Writer;
using vorn::api::ApplyCause;
using vorn::api::ApplyDetail;
using vorn::api::CallProgress;
using vorn::api::CodeOf;
using vorn::api::Guarded;
using vorn::api::kCancelled;
using vorn::api::kLongestFile;
using vorn::api::MakeEngine;
using vorn::api::MaxNewSize;
using vorn::api::Outcome;
using vorn::api::SetUpCall;
using vorn::api::TooLargeDetail;

// Testing alloc alone is enough, because the make calls refuse options that set only one of alloc
// and free.
bool Allocator(const vorn_options* options) {
  return options != nullptr && options->alloc != nullptr;
}

// A Writer over the caller's write callback.
class CallbackWriter : public Writer {
 public:
  CallbackWriter(vorn_write_fn write, void* user)
      : write_(write), user_(user) {}
  Status Write(std::span<const uint8_t> src, size_t* n) override {
    *n = 0;
    // A refusal is final: once the callback has failed, later writes return the same error without
    // calling it again.
    if (failed_) return Status::WriteCallback("the write callback failed");
    // The callback is not bothered with empty writes, so it never sees a size of 0.
    if (src.empty()) return Status();
    if (write_(user_, src.data(), src.size()) != 0) {
      failed_ = true;
      return Status::WriteCallback("the write callback failed");
    }
    *n = src.size();
    return Status();
  }

 private:
  vorn_write_fn write_;
  void* user_;
  bool failed_ = false;
};

// A Writer into a buffer that grows through the options' allocator.
class GrowingWriter : public Writer {
 public:
  explicit GrowingWriter(const vorn_options* options) : options_(options) {}
  // Frees the buffer on every path that did not reach Take, including errors and exceptions inside
  // vorn_make_buffer.
  ~GrowingWriter() override { Release(data_); }
  GrowingWriter(const GrowingWriter&) = delete;
  GrowingWriter& operator=(const GrowingWriter&) = delete;

  Status Write(std::span<const uint8_t> src, size_t* n) override {
    *n = 0;
    if (failed_) return Status::OutOfMemory("cannot grow the patch buffer");
    // size_ never exceeds capacity_, so the subtraction cannot wrap, whereas adding src.size() to
    // size_ could.
    if (src.size() > capacity_ - size_) {
      // Capacity starts at 64 KiB and doubles until the new bytes fit. A first write of 200000
      // bytes goes from 65536 through 131072 to 262144; doubling keeps the number of copies small
      // over many little writes.
      size_t want = std::max<size_t>(capacity_, 64 * 1024);
      while (want - size_ < src.size()) {
        // Another doubling would overflow, so the exact size needed is asked for instead; if even
        // that sum wraps around, the write fails.
        if (want > SIZE_MAX / 2) {
          want = size_ + src.size();
          if (want < size_) return Fail();
          break;
        }
        want *= 2;
      }
      uint8_t* grown = nullptr;
      // The caller's allocator has no realloc, so the bytes move by hand. The old block is
      // released only once the new one exists; on failure data_ still owns it and the destructor
      // frees it.
      if (Allocator(options_)) {
        grown = static_cast<uint8_t*>(options_->alloc(options_->opaque, want));
        if (grown != nullptr && size_ > 0) std::memcpy(grown, data_, size_);
        if (grown != nullptr) Release(data_);
      } else {
        // With data_ null this acts as malloc, and a failed realloc leaves the old block valid, so
        // data_ must not be overwritten before the null check.
        grown = static_cast<uint8_t*>(std::realloc(data_, want));
      }
      if (grown == nullptr) return Fail();
      data_ = grown;
      capacity_ = want;
    }
    std::memcpy(data_ + size_, src.data(), src.size());
    size_ += src.size();
    *n = src.size();
    return Status();
  }

  bool failed() const { return failed_; }
  size_t size() const { return size_; }
  // Hands the buffer over; an empty patch still gets a block.
  void* Take() {
    // The one-byte block keeps null free for a single meaning, failed allocation, which
    // vorn_make_buffer relies on. The block comes from the same allocator as a grown buffer, so
    // the caller releases both alike.
    if (data_ == nullptr) {
      data_ = static_cast<uint8_t*>(Allocator(options_)
                                        ? options_->alloc(options_->opaque, 1)
                                        : std::malloc(1));
      if (data_ == nullptr) return nullptr;
    }
    void* out = data_;
    // Ownership passes to the caller here; without the reset the destructor would free the block
    // just handed out. size() is 0 from now on, so it has to be read before Take.
    data_ = nullptr;
    size_ = capacity_ = 0;
    return out;
  }

 private:
  // Marks the writer as failed for good, so later writes are refused, and lets vorn_make_buffer
  // tell this failure from the engine's own lack of memory.
  Status Fail() {
    failed_ = true;
    return Status::OutOfMemory("cannot grow the patch buffer");
  }
  void Release(void* p) {
    if (p == nullptr) return;
    // Makes the same choice as Write and Take did, so the options must not change or go away while
    // the writer lives.
    if (Allocator(options_)) {
      options_->free(options_->opaque, p);
    } else {
      std::free(p);
    }
  }

  const vorn_options* options_;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  bool failed_ = false;
};

// A Reader over the caller's read callback. Each Read fills what it is
// asked for unless the patch ends, so the header's magic comes whole.
class CallbackReader : public Reader {
 public:
  CallbackReader(vorn_read_fn read, void* user) : read_(read), user_(user) {}
  Status Read(std::span<uint8_t> dst, size_t* n) override {
    *n = 0;
    // Both outcomes stick: after a failure or an end the callback is not called again, and each
    // later Read repeats the error or the end.
    if (failed_) return error_;
    if (ended_) return vorn::ErrEOF;
    // Collects short pieces until dst is full. With a callback that gives 7 bytes at a time, a
    // request for 24 takes four calls: 7, 7, 7 and 3.
    while (*n < dst.size()) {
      size_t want = dst.size() - *n;
      int64_t got = read_(user_, dst.data() + *n, want);
      if (got < 0) {
        failed_ = true;
        return error_ = Status::ReadCallback("the read callback failed");
      }
      if (got == 0) {
        // An end after some bytes is not reported yet: this Read succeeds with a short count and
        // the next one returns ErrEOF.
        ended_ = true;
        break;
      }
      // A count above `want` would push *n past dst.size(), and the next subtraction would wrap to
      // a huge size. The cast is sound because negative counts have already returned.
      if (static_cast<uint64_t>(got) > want) {
        failed_ = true;
        return error_ = Status::ReadCallback(
                   "the read callback returned more than asked");
      }
      *n += static_cast<size_t>(got);
    }
    return *n == 0 && !dst.empty() ? vorn::ErrEOF : Status();
  }

 private:
  vorn_read_fn read_;
  void* user_;
  Status error_;
  bool failed_ = false;
  bool ended_ = false;
};

// Reads the patch header into *length and holds it against the caller's
// cap: VORN_OK, or the code the call finished with.
int ReadNewLength(Reader& patch, Outcome& out, uint64_t* length) {
  // The header whole first, so that a magic cut short reads as a cut patch
  // whichever way the bytes come.
  uint8_t header[VORN_HEADER_SIZE];
  // Takes no more than the header from `patch`, which leaves the reader at the first compressed
  // byte, where the application carries on.
  size_t got = 0;
  while (got < sizeof header) {
    size_t n = 0;
    Status s = patch.Read(std::span(header + got, sizeof header - got), &n);
    got += n;
    // An early end is no error at this point. The bytes that came are counted first, and
    // vorn_new_size then judges from `got` whether they are a cut patch or no patch at all.
    if (s == vorn::ErrEOF) break;
    if (s) return out.Finish(CodeOf(s), s);
  }
  // VORN_OK is zero, so only failures enter the branch. Zero bytes give the same code as a cut
  // header, and only the detail tells the two apart.
  if (int code = vorn_new_size(header, got, length)) {
    return out.Finish(code, code == VORN_ERROR_BAD_MAGIC
                                ? "not a patch (bad magic)"
                            : got == 0 ? "the patch is empty"
                                       : "the patch header is cut short");
  }
  const uint64_t cap = MaxNewSize(out.options);
  // The cap is inclusive, and a cap of 0 switches off only the first test: a length above
  // kLongestFile is refused regardless.
  if ((cap != 0 && *length > cap) || *length > kLongestFile) {
    return out.Finish(VORN_ERROR_TOO_LARGE, TooLargeDetail(*length, cap));
  }
  return VORN_OK;
}

// The common part of vorn_apply and vorn_apply_read, which differ only in the Reader they pass. It
// runs inside their Guarded bodies, so exceptions thrown here become codes there.
int ApplyFrom(Reader& patch, const void* old_data, size_t old_size,
              void* new_data, size_t new_size, Outcome& out) {
  if ((old_data == nullptr && old_size > 0) ||
      (new_data == nullptr && new_size > 0)) {
    return out.Finish(VORN_ERROR_ARGUMENT, "a buffer is NULL");
  }
  // The engine keeps a pointer to this record, and the error path reads it after Apply returns, so
  // it has to outlive both.
  vorn::native::PatchCall call;
  uint64_t length = 0;
  if (int code = ReadNewLength(patch, out, &length)) return code;
  // The sizes must be equal; a larger buffer is refused too. A patch that makes 52 bytes fails
  // with a buffer of 51 and with one of 53, before anything is written to it.
  if (length != new_size) {
    return out.Finish(VORN_ERROR_LENGTH, "the patch makes " +
                                             std::to_string(length) +
                                             " bytes, the buffer holds " +
                                             std::to_string(new_size));
  }
  std::span<const uint8_t> oldBytes(static_cast<const uint8_t*>(old_data),
                                    old_size);
  std::span<uint8_t> newBytes(static_cast<uint8_t*>(new_data), new_size);
  vorn::patch::Engine engine{&call, false};
  if (out.options != nullptr) engine.threads = out.options->threads;
  CallProgress progress(out.options);
  engine.progress = progress.get;
  if (Status s = vorn::patch::Apply(oldBytes, newBytes, patch, engine)) {
    return out.Finish(CodeOf(ApplyCause(s, call)), ApplyDetail(s, call));
  }
  return out.Ok();
}

// The old file of vorn_apply_stream, through the caller's callback.
class CallbackOld : public vorn::patch::OldSource {
 public:
  // The cast keeps the value because vorn_apply_stream has already refused sizes above INT64_MAX.
  CallbackOld(vorn_read_at_fn read, void* user, uint64_t size)
      : read_(read), user_(user), size_(static_cast<int64_t>(size)) {}
  int64_t size() const override { return size_; }
  Status ReadAt(int64_t offset, std::span<uint8_t> dst) override {
    int64_t got =
        read_(user_, static_cast<uint64_t>(offset), dst.data(), dst.size());
    if (got < 0) {
      return Status::ReadCallback("the old file's read callback failed");
    }
    // Unlike the patch callback, this one must deliver the whole range in one go; a short count,
    // even 0, is a failure and is not retried.
    if (static_cast<uint64_t>(got) != dst.size()) {
      return Status::ReadCallback("the old file's read callback gave " +
                                  std::to_string(got) + " bytes of " +
                                  std::to_string(dst.size()));
    }
    return Status();
  }

 private:
  vorn_read_at_fn read_;
  void* user_;
  int64_t size_;
};

}  // namespace

extern "C" {

unsigned vorn_version_number(void) { return VORN_VERSION_NUMBER; }

const char* vorn_version_string(void) { return VORN_VERSION_STRING; }

// Returns string literals, so the caller frees nothing. Outcome::Finish also falls back on these
// texts when a failure comes with an empty detail.
const char* vorn_error_string(int code) {
  switch (code) {
    case VORN_OK:
      return "no error";
    case VORN_ERROR_BAD_MAGIC:
      return "not a patch (bad magic)";
    case VORN_ERROR_CORRUPT:
      return "the patch is cut short or damaged";
    case VORN_ERROR_NO_MEMORY:
      return "out of memory";
    case VORN_ERROR_WRITE:
      return "the write callback failed";
    case VORN_ERROR_READ:
      return "the read callback failed";
    case VORN_ERROR_FILE:
      return "a file could not be read or written";
    case VORN_ERROR_LENGTH:
      return "the output buffer's length is not the patch's new length";
    case VORN_ERROR_ARGUMENT:
      return "invalid argument";
    case VORN_ERROR_INTERNAL:
      return "internal error";
    case VORN_ERROR_TOO_LARGE:
      return "the new file is larger than allowed";
    case VORN_ERROR_CANCELLED:
      return "the call was cancelled";
    default:
      return "unknown error";
  }
}

const char* vorn_stage_string(int stage) { return vorn::StageName(stage); }

void vorn_options_init(vorn_options* options) {
  if (options == nullptr) return;
  // Every default is zero or null.
  std::memset(options, 0, sizeof *options);
}

int vorn_make(const void* old_data, size_t old_size, const void* new_data,
              size_t new_size, vorn_write_fn write, void* user,
              const vorn_options* options) {
  return Guarded(options, [&](Outcome& out) {
    // A null buffer is accepted only with size 0, and alloc and free must be given together or not
    // at all. The empty detail makes Finish store the text of vorn_error_string.
    if (write == nullptr || (old_data == nullptr && old_size > 0) ||
        (new_data == nullptr && new_size > 0) ||
        (options != nullptr &&
         (options->alloc == nullptr) != (options->free == nullptr)) ||
        old_size > static_cast<uint64_t>(INT64_MAX) ||
        new_size > static_cast<uint64_t>(INT64_MAX)) {
      return out.Finish(VORN_ERROR_ARGUMENT, "");
    }
    vorn::native::DiffCall call;
    // Must come before MakeEngine, which takes its one-thread setting from call.threads.
    SetUpCall(options, &call);
    CallbackWriter writer(write, user);
    vorn::diff::Engine engine = MakeEngine(options, &call);
    CallProgress progress(options);
    engine.progress = progress.get;
    Status s = vorn::diff::DiffBytes(
        std::span(static_cast<const uint8_t*>(old_data), old_size),
        std::span(static_cast<const uint8_t*>(new_data), new_size), writer,
        engine);
    // A Status converts to true when it holds an error, so `!s` is success.
    if (!s) return out.Ok();
    int code = CodeOf(s);
    return out.Finish(code, code == VORN_ERROR_WRITE
                                ? "the write callback failed"
                            : code == VORN_ERROR_CANCELLED ? kCancelled
                                                           : s.message());
  });
}

int vorn_make_buffer(const void* old_data, size_t old_size,
                     const void* new_data, size_t new_size, void** patch,
                     size_t* patch_size, const vorn_options* options) {
  // Cleared before any check, so whichever way the call fails the caller finds a null pointer and
  // a size of 0, not stale values.
  if (patch != nullptr) *patch = nullptr;
  if (patch_size != nullptr) *patch_size = 0;
  return Guarded(options, [&](Outcome& out) {
    if (patch == nullptr || patch_size == nullptr ||
        (old_data == nullptr && old_size > 0) ||
        (new_data == nullptr && new_size > 0) ||
        (options != nullptr &&
         (options->alloc == nullptr) != (options->free == nullptr))) {
      return out.Finish(VORN_ERROR_ARGUMENT, "");
    }
    vorn::native::DiffCall call;
    SetUpCall(options, &call);
    GrowingWriter writer(options);
    vorn::diff::Engine engine = MakeEngine(options, &call);
    CallProgress progress(options);
    engine.progress = progress.get;
    Status s = vorn::diff::DiffBytes(
        std::span(static_cast<const uint8_t*>(old_data), old_size),
        std::span(static_cast<const uint8_t*>(new_data), new_size), writer,
        engine);
    if (s.IsCancelled()) return out.Finish(VORN_ERROR_CANCELLED, kCancelled);
    if (s) {
      // The engine and the growing buffer can both run out of memory under one code; failed()
      // decides which of them the detail names.
      return out.Finish(CodeOf(s), writer.failed()
                                       ? "cannot grow the patch buffer"
                                       : s.message());
    }
    // Take resets the size, so it is read first. The out parameters are set only after Take has
    // succeeded.
    size_t size = writer.size();
    void* data = writer.Take();
    if (data == nullptr) {
      return out.Finish(VORN_ERROR_NO_MEMORY, "cannot grow the patch buffer");
    }
    *patch = data;
    *patch_size = size;
    return out.Ok();
  });
}

// Matches buffers that came from malloc or realloc. A patch made with options->alloc belongs to
// the caller's allocator and goes back through its own free.
void vorn_free(void* buffer) { std::free(buffer); }

int vorn_new_size(const void* patch, size_t patch_size, uint64_t* new_size) {
  if (new_size != nullptr) *new_size = 0;
  if (new_size == nullptr || (patch == nullptr && patch_size > 0)) {
    return VORN_ERROR_ARGUMENT;
  }
  const auto* p = static_cast<const uint8_t*>(patch);
  const std::string_view magic = vorn::internal::magicText;
  // Too short to hold the magic, so only the bytes present are compared: "XYZ" is a bad magic,
  // while the first 3 bytes of a real patch, or no bytes at all, count as cut short. Testing
  // patch_size first also keeps a null pointer away from memcmp.
  if (patch_size < magic.size()) {
    return patch_size > 0 && std::memcmp(p, magic.data(), patch_size) != 0
               ? VORN_ERROR_BAD_MAGIC
               : VORN_ERROR_CORRUPT;
  }
  try {
    // The reader sees at most the header, so a whole patch may be passed without its records being
    // looked at.
    vorn::MemoryReader reader(
        std::span(p, std::min<size_t>(patch_size, VORN_HEADER_SIZE)));
    uint64_t length = 0;
    Status s = vorn::internal::ReadHeader(reader, &length);
    if (s) return CodeOf(s);
    *new_size = length;
    return VORN_OK;
  } catch (...) {
    // This function does not run under Guarded, so it stops exceptions itself; none may cross into
    // a C caller.
    return VORN_ERROR_NO_MEMORY;
  }
}

int vorn_apply(const void* old_data, size_t old_size, const void* patch,
               size_t patch_size, void* new_data, size_t new_size,
               const vorn_options* options) {
  return Guarded(options, [&](Outcome& out) {
    // A null patch of size 0 goes on as an empty patch and ends as VORN_ERROR_CORRUPT, not as an
    // argument error.
    if (patch == nullptr && patch_size > 0) {
      return out.Finish(VORN_ERROR_ARGUMENT, "the patch is NULL");
    }
    vorn::MemoryReader reader(
        std::span(static_cast<const uint8_t*>(patch), patch_size));
    return ApplyFrom(reader, old_data, old_size, new_data, new_size, out);
  });
}

int vorn_apply_read(const void* old_data, size_t old_size, vorn_read_fn read,
                    void* user, void* new_data, size_t new_size,
                    const vorn_options* options) {
  return Guarded(options, [&](Outcome& out) {
    if (read == nullptr) {
      return out.Finish(VORN_ERROR_ARGUMENT, "the read callback is NULL");
    }
    CallbackReader reader(read, user);
    return ApplyFrom(reader, old_data, old_size, new_data, new_size, out);
  });
}

int vorn_apply_stream(vorn_read_at_fn read_old, void* old_user,
                      uint64_t old_size, vorn_read_fn read_patch,
                      void* patch_user, vorn_write_fn write_new, void* new_user,
                      const vorn_options* options) {
  return Guarded(options, [&](Outcome& out) {
    // With an old size of 0 there is nothing to read, so read_old may be null.
    if (read_patch == nullptr || write_new == nullptr ||
        (read_old == nullptr && old_size > 0)) {
      return out.Finish(VORN_ERROR_ARGUMENT, "a callback is NULL");
    }
    if (old_size > static_cast<uint64_t>(INT64_MAX)) {
      return out.Finish(VORN_ERROR_ARGUMENT, "the old size is too large");
    }
    CallbackReader patch(read_patch, patch_user);
    uint64_t length = 0;
    // The caller states no new length here, so the header's is used and max_new_size is the
    // caller's means to bound it. A header that is refused returns before write_new has been
    // called.
    if (int code = ReadNewLength(patch, out, &length)) return code;
    CallbackOld old(read_old, old_user, old_size);
    CallbackWriter writer(write_new, new_user);
    vorn::native::PatchCall call;
    vorn::patch::Engine engine{&call, false};
    if (options != nullptr) engine.threads = options->threads;
    CallProgress progress(options);
    engine.progress = progress.get;
    // The output goes out through write_new as it is rebuilt, so after a failure the caller may
    // already hold the beginning of the new file.
    Status s = vorn::patch::Rebuild(old, length, writer, patch, engine,
                                    vorn::patch::OnWriteError::kStop);
    if (s.IsCancelled()) return out.Finish(VORN_ERROR_CANCELLED, kCancelled);
    if (s) {
      // The old file's and the new file's callbacks say so themselves.
      if (s.IsReadCallback() || s.IsWriteCallback()) {
        return out.Finish(CodeOf(s), s);
      }
      // What remains comes from the patch side, where `s` may show only a consequence; ApplyCause
      // puts a recorded read callback failure or failed allocation in its place before the code is
      // chosen.
      return out.Finish(CodeOf(ApplyCause(s, call)), ApplyDetail(s, call));
    }
    return out.Ok();
  });
}

}  // extern "C"
