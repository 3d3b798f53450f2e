// The C interface of libvorn, on the drivers the programs use: diff/diff.h
// for the header and the compressed records, patch/patch.h for their
// application, both running the engines through per-call records
// (internal/native/call.h).
#include "include/vorn/vorn.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "diff/diff.h"
#include "internal/base/file.h"
#include "internal/base/progress.h"
#include "internal/base/status.h"
#include "internal/base/stream.h"
#include "internal/magic.h"
#include "internal/native/call.h"
#include "patch/patch.h"

namespace {

using vorn::Reader;
using vorn::Status;
using vorn::Writer;

// What a call fills in on its way out.
struct Outcome {
  const vorn_options* options;

  int Finish(int code, const std::string& detail) const {
    if (options != nullptr && options->detail != nullptr &&
        options->detail_size > 0) {
      std::string text = code == VORN_OK ? std::string() : detail;
      if (code != VORN_OK && text.empty()) text = vorn_error_string(code);
      size_t n = std::min(text.size(), options->detail_size - 1);
      std::memcpy(options->detail, text.data(), n);
      options->detail[n] = '\0';
    }
    return code;
  }
  int Finish(int code, const Status& s) const {
    return Finish(code, s.message());
  }
  int Ok() const { return Finish(VORN_OK, std::string()); }
};

// Runs `body` with every exception turned into a code.
template <typename Body>
int Guarded(const vorn_options* options, Body body) {
  Outcome out{options};
  try {
    return body(out);
  } catch (const std::bad_alloc&) {
    return out.Finish(VORN_ERROR_NO_MEMORY, "out of memory");
  } catch (const std::exception& e) {
    return out.Finish(VORN_ERROR_INTERNAL, e.what());
  } catch (...) {
    return out.Finish(VORN_ERROR_INTERNAL, "unknown exception");
  }
}

static_assert(VORN_STAGE_READING == vorn::kStageReading &&
              VORN_STAGE_SORTING == vorn::kStageSorting &&
              VORN_STAGE_SCANNING == vorn::kStageScanning &&
              VORN_STAGE_COMPRESSING == vorn::kStageCompressing &&
              VORN_STAGE_APPLYING == vorn::kStageApplying &&
              VORN_STAGE_WRITING == vorn::kStageWriting);

// The caller's progress callback for one call, where it gave one.
struct CallProgress {
  vorn::Progress progress;
  vorn::Progress* get;

  explicit CallProgress(const vorn_options* options)
      : progress(options != nullptr ? options->progress : nullptr,
                 options != nullptr ? options->progress_user : nullptr),
        get(options != nullptr && options->progress != nullptr ? &progress
                                                               : nullptr) {}
};

constexpr const char kCancelled[] = "the progress callback cancelled the call";

bool Allocator(const vorn_options* options) {
  return options != nullptr && options->alloc != nullptr;
}

void SetUpCall(const vorn_options* options, vorn::native::DiffCall* call) {
  if (options == nullptr) return;
  call->threads = options->threads;
  if (options->alloc != nullptr) {
    call->alloc = [](void* opaque, uint64_t size) -> void* {
      auto* o = static_cast<const vorn_options*>(opaque);
      if (size > SIZE_MAX) return nullptr;
      return o->alloc(o->opaque, static_cast<size_t>(size));
    };
    call->release = [](void* opaque, void* ptr) {
      auto* o = static_cast<const vorn_options*>(opaque);
      o->free(o->opaque, ptr);
    };
    call->opaque = const_cast<vorn_options*>(options);
  }
}

// The driver's settings for a make call through `call`.
vorn::diff::Engine MakeEngine(const vorn_options* options,
                              vorn::native::DiffCall* call) {
  vorn::diff::Engine engine{call, call->threads == 1};
  if (options != nullptr) engine.memory_budget = options->memory_budget;
  return engine;
}

// A Writer over the caller's write callback.
class CallbackWriter : public Writer {
 public:
  CallbackWriter(vorn_write_fn write, void* user)
      : write_(write), user_(user) {}
  Status Write(std::span<const uint8_t> src, size_t* n) override {
    *n = 0;
    if (failed_) return Status::WriteCallback("the write callback failed");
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
  ~GrowingWriter() override { Release(data_); }
  GrowingWriter(const GrowingWriter&) = delete;
  GrowingWriter& operator=(const GrowingWriter&) = delete;

  Status Write(std::span<const uint8_t> src, size_t* n) override {
    *n = 0;
    if (failed_) return Status::OutOfMemory("cannot grow the patch buffer");
    if (src.size() > capacity_ - size_) {
      size_t want = std::max<size_t>(capacity_, 64 * 1024);
      while (want - size_ < src.size()) {
        if (want > SIZE_MAX / 2) {
          want = size_ + src.size();
          if (want < size_) return Fail();
          break;
        }
        want *= 2;
      }
      uint8_t* grown = nullptr;
      if (Allocator(options_)) {
        grown = static_cast<uint8_t*>(options_->alloc(options_->opaque, want));
        if (grown != nullptr && size_ > 0) std::memcpy(grown, data_, size_);
        if (grown != nullptr) Release(data_);
      } else {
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
    if (data_ == nullptr) {
      data_ = static_cast<uint8_t*>(Allocator(options_)
                                        ? options_->alloc(options_->opaque, 1)
                                        : std::malloc(1));
      if (data_ == nullptr) return nullptr;
    }
    void* out = data_;
    data_ = nullptr;
    size_ = capacity_ = 0;
    return out;
  }

 private:
  Status Fail() {
    failed_ = true;
    return Status::OutOfMemory("cannot grow the patch buffer");
  }
  void Release(void* p) {
    if (p == nullptr) return;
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
    if (failed_) return error_;
    if (ended_) return vorn::ErrEOF;
    while (*n < dst.size()) {
      size_t want = dst.size() - *n;
      int64_t got = read_(user_, dst.data() + *n, want);
      if (got < 0) {
        failed_ = true;
        return error_ = Status::ReadCallback("the read callback failed");
      }
      if (got == 0) {
        ended_ = true;
        break;
      }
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

// A stream of a file helper that remembers whether the file failed.
class TrackedReader : public Reader {
 public:
  explicit TrackedReader(Reader& inner) : inner_(inner) {}
  Status Read(std::span<uint8_t> dst, size_t* n) override {
    Status s = inner_.Read(dst, n);
    // The first error: a reader on top that read ahead may have met it
    // without ever reporting it.
    if (s && s != vorn::ErrEOF && !error_) error_ = s;
    return s;
  }
  int64_t SizeHint() const override { return inner_.SizeHint(); }
  bool CanReadAt() const override { return inner_.CanReadAt(); }
  Status ReadAt(uint64_t offset, std::span<uint8_t> dst, size_t* n) override {
    Status s = inner_.ReadAt(offset, dst, n);
    if (s && s != vorn::ErrEOF && !error_) error_ = s;
    return s;
  }
  bool failed() const { return bool(error_); }
  const Status& error() const { return error_; }

 private:
  Reader& inner_;
  Status error_;
};

class TrackedWriter : public Writer {
 public:
  explicit TrackedWriter(Writer& inner) : inner_(inner) {}
  Status Write(std::span<const uint8_t> src, size_t* n) override {
    Status s = inner_.Write(src, n);
    if (s) error_ = s;
    return s;
  }
  uint64_t Room() const override { return inner_.Room(); }
  bool failed() const { return bool(error_); }
  const Status& error() const { return error_; }

 private:
  Writer& inner_;
  Status error_;
};

// The code of an error: the one place where kinds become codes.
int CodeOf(const Status& s) {
  switch (s.code()) {
    case Status::Code::kOk:
      return VORN_OK;
    case Status::Code::kEndOfInput:
    case Status::Code::kCorruption:
      return VORN_ERROR_CORRUPT;
    case Status::Code::kBadMagic:
      return VORN_ERROR_BAD_MAGIC;
    case Status::Code::kOutOfMemory:
      return VORN_ERROR_NO_MEMORY;
    case Status::Code::kSystem:
      return VORN_ERROR_FILE;
    case Status::Code::kWriteCallback:
      return VORN_ERROR_WRITE;
    case Status::Code::kReadCallback:
      return VORN_ERROR_READ;
    case Status::Code::kInvalidArgument:
      return VORN_ERROR_ARGUMENT;
    case Status::Code::kTooLarge:
      return VORN_ERROR_TOO_LARGE;
    case Status::Code::kCancelled:
      return VORN_ERROR_CANCELLED;
    case Status::Code::kInternal:
      break;
  }
  return VORN_ERROR_INTERNAL;
}

// The error that ended an application: the read callback's failure, or an
// allocation the decoder could not make, where the engine met it; else the
// call's own. A reader that decodes ahead may meet other errors of its
// source that the records never needed.
const Status& ApplyCause(const Status& s, const vorn::native::PatchCall& call) {
  return call.read_error.IsReadCallback() || call.read_error.IsOutOfMemory()
             ? call.read_error
             : s;
}

// The detail of a failed application: the engine's own text says little.
std::string ApplyDetail(const Status& s, const vorn::native::PatchCall& call) {
  if (s.IsCancelled()) return kCancelled;
  if (call.read_error) return call.read_error.message();
  if (s == vorn::ErrEOF) return "the patch is empty";
  if (s == vorn::internal::ErrInvalidMagic) return "not a patch (bad magic)";
  if (s == vorn::ErrUnexpectedEOF) return "the patch header is cut short";
  if (call.records_failed) return "the records are damaged or cut short";
  return s.message();
}

// No file, nor any buffer, can be 2^63 bytes long or more: a header that
// declares that much is refused as too large, whatever the caller's cap.
constexpr uint64_t kLongestFile = INT64_MAX;

// The detail of VORN_ERROR_TOO_LARGE for a declared `length` past the
// caller's cap `limit` (0: none) or past kLongestFile.
std::string TooLargeDetail(uint64_t length, uint64_t limit) {
  if (limit != 0 && length > limit) {
    return "the patch makes " + std::to_string(length) +
           " bytes, more than the limit of " + std::to_string(limit);
  }
  return "the patch makes " + std::to_string(length) +
         " bytes, more than any file can hold (" +
         std::to_string(kLongestFile) + ")";
}

// The cap of the caller's options, 0 for none.
uint64_t MaxNewSize(const vorn_options* options) {
  return options != nullptr ? options->max_new_size : 0;
}

// Reads the patch header into *length and holds it against the caller's
// cap: VORN_OK, or the code the call finished with.
int ReadNewLength(Reader& patch, Outcome& out, uint64_t* length) {
  // The header whole first, so that a magic cut short reads as a cut patch
  // whichever way the bytes come.
  uint8_t header[VORN_HEADER_SIZE];
  size_t got = 0;
  while (got < sizeof header) {
    size_t n = 0;
    Status s = patch.Read(std::span(header + got, sizeof header - got), &n);
    got += n;
    if (s == vorn::ErrEOF) break;
    if (s) return out.Finish(CodeOf(s), s);
  }
  if (int code = vorn_new_size(header, got, length)) {
    return out.Finish(code, code == VORN_ERROR_BAD_MAGIC
                                ? "not a patch (bad magic)"
                            : got == 0 ? "the patch is empty"
                                       : "the patch header is cut short");
  }
  const uint64_t cap = MaxNewSize(out.options);
  if ((cap != 0 && *length > cap) || *length > kLongestFile) {
    return out.Finish(VORN_ERROR_TOO_LARGE, TooLargeDetail(*length, cap));
  }
  return VORN_OK;
}

int ApplyFrom(Reader& patch, const void* old_data, size_t old_size,
              void* new_data, size_t new_size, Outcome& out) {
  if ((old_data == nullptr && old_size > 0) ||
      (new_data == nullptr && new_size > 0)) {
    return out.Finish(VORN_ERROR_ARGUMENT, "a buffer is NULL");
  }
  vorn::native::PatchCall call;
  uint64_t length = 0;
  if (int code = ReadNewLength(patch, out, &length)) return code;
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
  CallbackOld(vorn_read_at_fn read, void* user, uint64_t size)
      : read_(read), user_(user), size_(static_cast<int64_t>(size)) {}
  int64_t size() const override { return size_; }
  Status ReadAt(int64_t offset, std::span<uint8_t> dst) override {
    int64_t got =
        read_(user_, static_cast<uint64_t>(offset), dst.data(), dst.size());
    if (got < 0) {
      return Status::ReadCallback("the old file's read callback failed");
    }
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

// The output of a file helper: a replacement when it names an input, the
// file itself otherwise, as the programs choose.
struct FileOutput {
  std::unique_ptr<vorn::File> file;
  std::unique_ptr<vorn::ReplacementFile> replacement;

  Status Open(const char* path, bool names_input, unsigned flags = 0) {
    if (names_input ||
        ((flags & VORN_FILE_REPLACE) && RegularOrMissing(path))) {
      // The permission check of the open that a replacement leaves out, as
      // the programs make it: a read-only file is refused, not replaced.
      if (::faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) != 0 &&
          errno != ENOENT) {
        return vorn::ErrnoError("open", path, errno);
      }
      return vorn::ReplacementFile::Create(
          path, &replacement, vorn::ReplacementFile::Guard::kNone,
          vorn::ReplacementFile::Missing::kCreate);
    }
    return vorn::File::OpenForOverwrite(path, &file);
  }
  // An empty path is neither: open fails on it with ENOENT, as the
  // programs' does.
  static bool RegularOrMissing(const char* path) {
    struct stat st;
    if (path[0] == '\0') return false;
    if (::stat(path, &st) != 0) return errno == ENOENT;
    return S_ISREG(st.st_mode);
  }
  Writer& writer() {
    return replacement ? static_cast<Writer&>(*replacement) : *file;
  }
  Status Finish() {
    return replacement ? replacement->Commit() : file->Close();
  }
};

// Fills a caller's vorn_file_error on the way out of a file helper.
struct FileFailure {
  vorn_file_error* error;

  explicit FileFailure(vorn_file_error* e) : error(e) {
    if (error != nullptr) *error = vorn_file_error{VORN_PATH_NONE, 0};
  }
  // The file that `path` (a VORN_PATH_*) names failed with `s`.
  const Status& Set(int path, const Status& s) const {
    if (error != nullptr) *error = vorn_file_error{path, s.errnum()};
    return s;
  }
};

}  // namespace

extern "C" {

unsigned vorn_version_number(void) { return VORN_VERSION_NUMBER; }

const char* vorn_version_string(void) { return VORN_VERSION_STRING; }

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
    if (write == nullptr || (old_data == nullptr && old_size > 0) ||
        (new_data == nullptr && new_size > 0) ||
        (options != nullptr &&
         (options->alloc == nullptr) != (options->free == nullptr)) ||
        old_size > static_cast<uint64_t>(INT64_MAX) ||
        new_size > static_cast<uint64_t>(INT64_MAX)) {
      return out.Finish(VORN_ERROR_ARGUMENT, "");
    }
    vorn::native::DiffCall call;
    SetUpCall(options, &call);
    CallbackWriter writer(write, user);
    vorn::diff::Engine engine = MakeEngine(options, &call);
    CallProgress progress(options);
    engine.progress = progress.get;
    Status s = vorn::diff::DiffBytes(
        std::span(static_cast<const uint8_t*>(old_data), old_size),
        std::span(static_cast<const uint8_t*>(new_data), new_size), writer,
        engine);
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
      return out.Finish(CodeOf(s), writer.failed()
                                       ? "cannot grow the patch buffer"
                                       : s.message());
    }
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

void vorn_free(void* buffer) { std::free(buffer); }

int vorn_new_size(const void* patch, size_t patch_size, uint64_t* new_size) {
  if (new_size != nullptr) *new_size = 0;
  if (new_size == nullptr || (patch == nullptr && patch_size > 0)) {
    return VORN_ERROR_ARGUMENT;
  }
  const auto* p = static_cast<const uint8_t*>(patch);
  const std::string_view magic = vorn::internal::magicText;
  if (patch_size < magic.size()) {
    return patch_size > 0 && std::memcmp(p, magic.data(), patch_size) != 0
               ? VORN_ERROR_BAD_MAGIC
               : VORN_ERROR_CORRUPT;
  }
  try {
    vorn::MemoryReader reader(
        std::span(p, std::min<size_t>(patch_size, VORN_HEADER_SIZE)));
    uint64_t length = 0;
    Status s = vorn::internal::ReadHeader(reader, &length);
    if (s) return CodeOf(s);
    *new_size = length;
    return VORN_OK;
  } catch (...) {
    return VORN_ERROR_NO_MEMORY;
  }
}

int vorn_apply(const void* old_data, size_t old_size, const void* patch,
               size_t patch_size, void* new_data, size_t new_size,
               const vorn_options* options) {
  return Guarded(options, [&](Outcome& out) {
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
    if (read_patch == nullptr || write_new == nullptr ||
        (read_old == nullptr && old_size > 0)) {
      return out.Finish(VORN_ERROR_ARGUMENT, "a callback is NULL");
    }
    if (old_size > static_cast<uint64_t>(INT64_MAX)) {
      return out.Finish(VORN_ERROR_ARGUMENT, "the old size is too large");
    }
    CallbackReader patch(read_patch, patch_user);
    uint64_t length = 0;
    if (int code = ReadNewLength(patch, out, &length)) return code;
    CallbackOld old(read_old, old_user, old_size);
    CallbackWriter writer(write_new, new_user);
    vorn::native::PatchCall call;
    vorn::patch::Engine engine{&call, false};
    if (options != nullptr) engine.threads = options->threads;
    CallProgress progress(options);
    engine.progress = progress.get;
    Status s = vorn::patch::Rebuild(old, length, writer, patch, engine,
                                    vorn::patch::OnWriteError::kStop);
    if (s.IsCancelled()) return out.Finish(VORN_ERROR_CANCELLED, kCancelled);
    if (s) {
      // The old file's and the new file's callbacks say so themselves.
      if (s.IsReadCallback() || s.IsWriteCallback()) {
        return out.Finish(CodeOf(s), s);
      }
      return out.Finish(CodeOf(ApplyCause(s, call)), ApplyDetail(s, call));
    }
    return out.Ok();
  });
}

int vorn_make_file(const char* old_path, const char* new_path,
                   const char* patch_path, const vorn_options* options) {
  return vorn_make_file_ex(old_path, new_path, patch_path, 0, nullptr, options);
}

int vorn_make_file_ex(const char* old_path, const char* new_path,
                      const char* patch_path, unsigned flags,
                      vorn_file_error* error, const vorn_options* options) {
  FileFailure failure(error);
  return Guarded(options, [&](Outcome& out) {
    if (old_path == nullptr || new_path == nullptr || patch_path == nullptr) {
      return out.Finish(VORN_ERROR_ARGUMENT, "a path is NULL");
    }
    if ((flags & ~VORN_FILE_REPLACE) != 0) {
      return out.Finish(VORN_ERROR_ARGUMENT, "unknown flags");
    }
    FileOutput output;
    if (Status s = output.Open(
            patch_path,
            vorn::NamesInput(patch_path, std::array{old_path, new_path}),
            flags)) {
      return out.Finish(VORN_ERROR_FILE, failure.Set(VORN_PATH_PATCH, s));
    }
    std::unique_ptr<vorn::File> oldFile, newFile;
    if (Status s = vorn::File::OpenForReading(old_path, &oldFile)) {
      return out.Finish(VORN_ERROR_FILE, failure.Set(VORN_PATH_OLD, s));
    }
    if (Status s = vorn::File::OpenForReading(new_path, &newFile)) {
      return out.Finish(VORN_ERROR_FILE, failure.Set(VORN_PATH_NEW, s));
    }
    TrackedReader oldReader(*oldFile), newReader(*newFile);
    TrackedWriter patchWriter(output.writer());
    vorn::native::DiffCall call;
    SetUpCall(options, &call);
    vorn::diff::Engine engine = MakeEngine(options, &call);
    CallProgress progress(options);
    engine.progress = progress.get;
    Status s = vorn::diff::Diff(oldReader, newReader, patchWriter, engine);
    if (s.IsCancelled()) return out.Finish(VORN_ERROR_CANCELLED, kCancelled);
    if (s) {
      if (oldReader.failed()) failure.Set(VORN_PATH_OLD, oldReader.error());
      if (newReader.failed()) failure.Set(VORN_PATH_NEW, newReader.error());
      if (patchWriter.failed()) {
        failure.Set(VORN_PATH_PATCH, patchWriter.error());
      }
      bool file =
          oldReader.failed() || newReader.failed() || patchWriter.failed();
      return out.Finish(file ? VORN_ERROR_FILE : CodeOf(s), s);
    }
    newFile.reset();
    oldFile.reset();
    if (Status c = output.Finish()) {
      return out.Finish(VORN_ERROR_FILE, failure.Set(VORN_PATH_PATCH, c));
    }
    return out.Ok();
  });
}

int vorn_apply_file(const char* old_path, const char* new_path,
                    const char* patch_path, const vorn_options* options) {
  return vorn_apply_file_ex(old_path, new_path, patch_path, 0, nullptr,
                            options);
}

int vorn_apply_file_ex(const char* old_path, const char* new_path,
                       const char* patch_path, unsigned flags,
                       vorn_file_error* error, const vorn_options* options) {
  FileFailure failure(error);
  return Guarded(options, [&](Outcome& out) {
    if (old_path == nullptr || new_path == nullptr || patch_path == nullptr) {
      return out.Finish(VORN_ERROR_ARGUMENT, "a path is NULL");
    }
    if ((flags & ~VORN_FILE_REPLACE) != 0) {
      return out.Finish(VORN_ERROR_ARGUMENT, "unknown flags");
    }
    FileOutput output;
    if (Status s = output.Open(
            new_path,
            vorn::NamesInput(new_path, std::array{old_path, patch_path}),
            flags)) {
      return out.Finish(VORN_ERROR_FILE, failure.Set(VORN_PATH_NEW, s));
    }
    std::unique_ptr<vorn::File> oldFile, patchFile;
    if (Status s = vorn::File::OpenForReading(old_path, &oldFile)) {
      return out.Finish(VORN_ERROR_FILE, failure.Set(VORN_PATH_OLD, s));
    }
    if (Status s = vorn::File::OpenForReading(patch_path, &patchFile)) {
      return out.Finish(VORN_ERROR_FILE, failure.Set(VORN_PATH_PATCH, s));
    }
    TrackedReader oldReader(*oldFile), patchReader(*patchFile);
    TrackedWriter newWriter(output.writer());
    vorn::native::PatchCall call;
    vorn::patch::Engine engine{&call, false};
    if (options != nullptr) engine.threads = options->threads;
    const uint64_t cap = MaxNewSize(options);
    engine.max_new_size = cap != 0 && cap < kLongestFile ? cap : kLongestFile;
    CallProgress progress(options);
    engine.progress = progress.get;
    Status s = vorn::patch::Patch(oldReader, newWriter, patchReader, engine);
    if (s.IsCancelled()) return out.Finish(VORN_ERROR_CANCELLED, kCancelled);
    if (s == vorn::patch::ErrTooLarge) {
      return out.Finish(CodeOf(s), TooLargeDetail(call.new_length, cap));
    }
    if (s) {
      // The patch file's read error counts when it is what the call met.
      const bool patch_failed =
          patchReader.failed() &&
          (s == patchReader.error() || call.read_error == patchReader.error());
      if (oldReader.failed()) failure.Set(VORN_PATH_OLD, oldReader.error());
      if (patch_failed) failure.Set(VORN_PATH_PATCH, patchReader.error());
      if (newWriter.failed()) failure.Set(VORN_PATH_NEW, newWriter.error());
      bool file = oldReader.failed() || patch_failed || newWriter.failed();
      return out.Finish(file ? VORN_ERROR_FILE : CodeOf(ApplyCause(s, call)),
                        file ? s.message() : ApplyDetail(s, call));
    }
    patchFile.reset();
    oldFile.reset();
    if (Status c = output.Finish()) {
      return out.Finish(VORN_ERROR_FILE, failure.Set(VORN_PATH_NEW, c));
    }
    return out.Ok();
  });
}

}  // extern "C"
