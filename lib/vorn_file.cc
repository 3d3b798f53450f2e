// libvorn's file calls: what the programs do with files, without their log
// lines.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include "diff/diff.h"
#include "include/vorn/vorn.h"
#include "internal/base/file.h"
#include "internal/base/status.h"
#include "internal/base/stream.h"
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

// A stream of a file helper that remembers whether the file failed.
class TrackedReader : public Reader {
 public:
  // Holds only a reference, so the wrapped file must outlive the tracker; the calls below declare
  // the files first, which destroys them last.
  explicit TrackedReader(Reader& inner) : inner_(inner) {}
  // Passes the read through and records any error but ErrEOF, which is how a reader says that its
  // data has ended.
  Status Read(std::span<uint8_t> dst, size_t* n) override {
    Status s = inner_.Read(dst, n);
    // The first error: a reader on top that read ahead may have met it
    // without ever reporting it.
    if (s && s != vorn::ErrEOF && !error_) error_ = s;
    return s;
  }
  // patch::OpenOld relies on these answers: CanReadAt decides between reading the old file at
  // offsets and holding it whole, and SizeHint gives the old size used with offset reads.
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

// The same for writes, except that a later error replaces an earlier one.
class TrackedWriter : public Writer {
 public:
  explicit TrackedWriter(Writer& inner) : inner_(inner) {}
  Status Write(std::span<const uint8_t> src, size_t* n) override {
    Status s = inner_.Write(src, n);
    if (s) error_ = s;
    return s;
  }
  // patch::Patch compares the new length with this before it writes anything, so the real file's
  // answer has to come through.
  uint64_t Room() const override { return inner_.Room(); }
  bool failed() const { return bool(error_); }
  const Status& error() const { return error_; }

 private:
  Writer& inner_;
  Status error_;
};

// The output of a file helper: a replacement when it names an input, the
// file itself otherwise, as the programs choose.
struct FileOutput {
  // After a successful Open one of these two is set. writer() and Finish() test only `replacement`
  // and otherwise dereference `file`, so neither may be called before Open has succeeded.
  std::unique_ptr<vorn::File> file;
  std::unique_ptr<vorn::ReplacementFile> replacement;

  Status Open(const char* path, bool names_input, unsigned flags = 0) {
    // An output that names an input is replaced whatever the flags say, since writing in place
    // would overwrite bytes that are still to be read.
    if (names_input ||
        ((flags & VORN_FILE_REPLACE) && RegularOrMissing(path))) {
      // The permission check of the open that a replacement leaves out, as
      // the programs make it: a read-only file is refused, not replaced.
      if (::faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) != 0 &&
          errno != ENOENT) {
        // ENOENT is let through because the replacement may create the file. AT_EACCESS checks
        // with the effective IDs, as open does.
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
    // stat follows links, so a link to a regular file counts as regular. A device or a pipe gives
    // false and is written in place, and so does any error but ENOENT, which leaves the open to
    // report it.
    if (::stat(path, &st) != 0) return errno == ENOENT;
    return S_ISREG(st.st_mode);
  }
  Writer& writer() {
    return replacement ? static_cast<Writer&>(*replacement) : *file;
  }
  // Until this runs a replacement is not committed, so a call that returns early leaves the file
  // at the path as it was. The result must be checked, as a write error may show up only here.
  Status Finish() {
    return replacement ? replacement->Commit() : file->Close();
  }
};

// Fills a caller's vorn_file_error on the way out of a file helper.
struct FileFailure {
  vorn_file_error* error;

  explicit FileFailure(vorn_file_error* e) : error(e) {
    // Cleared at once, so that a failure no file caused, such as a NULL path or a cancelled call,
    // reads as VORN_PATH_NONE with error number 0.
    if (error != nullptr) *error = vorn_file_error{VORN_PATH_NONE, 0};
  }
  // The file that `path` (a VORN_PATH_*) names failed with `s`.
  const Status& Set(int path, const Status& s) const {
    // A later Set overwrites an earlier one. The status is handed back so that the caller can pass
    // it straight on to Outcome::Finish.
    if (error != nullptr) *error = vorn_file_error{path, s.errnum()};
    return s;
  }
};

// The arguments every file call checks first: VORN_OK, or the code the
// call finished with.
int CheckArguments(const char* old_path, const char* new_path,
                   const char* patch_path, unsigned flags, Outcome& out) {
  if (old_path == nullptr || new_path == nullptr || patch_path == nullptr) {
    return out.Finish(VORN_ERROR_ARGUMENT, "a path is NULL");
  }
  // Any bit besides VORN_FILE_REPLACE is refused rather than ignored, so a caller learns that a
  // flag had no effect.
  if ((flags & ~VORN_FILE_REPLACE) != 0) {
    return out.Finish(VORN_ERROR_ARGUMENT, "unknown flags");
  }
  return VORN_OK;
}

}  // namespace

extern "C" {

int vorn_make_file(const char* old_path, const char* new_path,
                   const char* patch_path, const vorn_options* options) {
  return vorn_make_file_ex(old_path, new_path, patch_path, 0, nullptr, options);
}

int vorn_make_file_ex(const char* old_path, const char* new_path,
                      const char* patch_path, unsigned flags,
                      vorn_file_error* error, const vorn_options* options) {
  FileFailure failure(error);
  return Guarded(options, [&](Outcome& out) {
    if (int code = CheckArguments(old_path, new_path, patch_path, flags, out)) {
      return code;
    }
    // The output is opened before the inputs: if both the patch and the old file cannot be opened,
    // the patch is the one reported.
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
    // Tested before the trackers, so a cancelled call names no file.
    if (s.IsCancelled()) return out.Finish(VORN_ERROR_CANCELLED, kCancelled);
    if (s) {
      // The order sets the priority: if reading the old file fails with EIO and writing the patch
      // with ENOSPC, the caller sees VORN_PATH_PATCH and ENOSPC.
      if (oldReader.failed()) failure.Set(VORN_PATH_OLD, oldReader.error());
      if (newReader.failed()) failure.Set(VORN_PATH_NEW, newReader.error());
      if (patchWriter.failed()) {
        failure.Set(VORN_PATH_PATCH, patchWriter.error());
      }
      bool file =
          oldReader.failed() || newReader.failed() || patchWriter.failed();
      return out.Finish(file ? VORN_ERROR_FILE : CodeOf(s), s);
    }
    // The inputs are closed before the output is finished, which may put a new file at the path of
    // one of them. The trackers refer to closed files from here on and must not be used.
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
    if (int code = CheckArguments(old_path, new_path, patch_path, flags, out)) {
      return code;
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
    // patch::Patch stores the header's length in `call`, and Rebuild uses it instead of its own
    // PatchCall, which turns log_read_error on.
    vorn::native::PatchCall call;
    vorn::patch::Engine engine{&call, false};
    // Rebuild takes 0 or less as the default number of threads, 1 as decoding without a threaded
    // reader, and more as the count itself.
    if (options != nullptr) engine.threads = options->threads;
    const uint64_t cap = MaxNewSize(options);
    // A cap of 0 means that the caller set none. With a cap of 1000 the engine gets 1000; with 0,
    // or a cap of kLongestFile or more, it gets kLongestFile. Zero is not passed on, as it would
    // switch the engine's check off.
    engine.max_new_size = cap != 0 && cap < kLongestFile ? cap : kLongestFile;
    CallProgress progress(options);
    engine.progress = progress.get;
    Status s = vorn::patch::Patch(oldReader, newWriter, patchReader, engine);
    // Returning here skips Finish: a replacement is dropped, but an output written in place keeps
    // the pieces that went out before the cancel.
    if (s.IsCancelled()) return out.Finish(VORN_ERROR_CANCELLED, kCancelled);
    // This comes after the header is read and before any write, so new_length is already set for
    // the message.
    if (s == vorn::patch::ErrTooLarge) {
      return out.Finish(CodeOf(s), TooLargeDetail(call.new_length, cap));
    }
    // The decoder may read ahead of the records in use. If it meets a read error there while
    // damage in an earlier block ends the call, neither comparison below matches, and the damage
    // is reported instead of the file.
    if (s) {
      // The patch file's read error counts when it is what the call met.
      const bool patch_failed =
          patchReader.failed() &&
          (s == patchReader.error() || call.read_error == patchReader.error());
      // As in vorn_make_file_ex the last Set wins, so here a failed write of the new file outranks
      // both inputs.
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
