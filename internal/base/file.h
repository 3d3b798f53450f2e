// Files as byte streams, with errors worded "OP PATH: description".
#ifndef INTERNAL_BASE_FILE_H_
#define INTERNAL_BASE_FILE_H_

#include <memory>
#include <span>
#include <string>

#include "internal/base/status.h"
#include "internal/base/stream.h"

namespace vorn {

// Whether `path` names a regular file that one of `inputs` names too, by
// any path or link: the same device and inode. A path that cannot be
// looked up names nothing.
bool NamesInput(const char* path, std::span<const char* const> inputs);

class File : public Reader, public Writer {
 public:
  // Opens `path` for reading.
  static Status OpenForReading(const std::string& path,
                               std::unique_ptr<File>* out);

  // Opens `path` for writing, creating it (mode 0666 less the umask) when it
  // is missing. An existing regular file keeps its contents until the first
  // Write call, which truncates it first; so a caller may still read the same
  // path as an input before it writes, and a run that fails before writing
  // leaves the file as it was.
  static Status OpenForOverwrite(const std::string& path,
                                 std::unique_ptr<File>* out);

  ~File() override;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Reads with one system call; end of file gives ErrEOF.
  Status Read(std::span<uint8_t> dst, size_t* n) override;
  // The file's size when it is a regular file.
  int64_t SizeHint() const override;
  // A regular file of a size above 0 (files of /proc read as empty ones
  // that are not) is read at offsets with pread.
  bool CanReadAt() const override;
  Status ReadAt(uint64_t offset, std::span<uint8_t> dst, size_t* n) override;
  // Asks the system to read `length` bytes from `offset` ahead, in the
  // background; nothing happens where it cannot.
  void ReadAhead(uint64_t offset, uint64_t length) const;
  // Writes all of src, repeating the system call over partial writes.
  Status Write(std::span<const uint8_t> src, size_t* n) override;
  // For a regular file: its file system's free space, plus what the file
  // itself holds (it is cut off at the first write), within the largest
  // file the file system takes and the process's file size limit.
  uint64_t Room() const override;

  // Closes the file; further calls fail. Reports the system's close error.
  Status Close();

  const std::string& path() const { return path_; }

 private:
  friend class ReplacementFile;
  File(int fd, std::string path, bool truncate_on_write)
      : fd_(fd), path_(std::move(path)), truncate_pending_(truncate_on_write) {}

  int fd_;
  std::string path_;
  bool truncate_pending_;
};

// The output of a run that names one of the run's own inputs. The bytes go
// to a new temporary file beside the file they replace, which takes that
// file's place only in Commit, so a run that fails, or is interrupted,
// leaves the input as it was. Errors name the path the caller gave, never
// the temporary file: "create", "write", "sync", "close" or "rename", a
// blank, the path, ": " and the system's description of the error.
//
// While a replacement is pending, SIGINT, SIGTERM and SIGHUP (each one that
// was not ignored when the first replacement was created) remove its
// temporary file and then end the process as the signal would; so does the
// end of the process through exit(). REQUIRES: at most one replacement is
// pending at a time. An unguarded replacement (Guard::kNone, for a library
// that must leave the process's signals alone) installs nothing, takes no
// part in that bookkeeping and may be pending beside others; a temporary file
// of one that a signal ends is left behind.
class ReplacementFile : public Writer {
 public:
  enum class Guard { kSignalsAndExit, kNone };
  // Whether `path` must name a file, or may name nothing yet.
  enum class Missing { kFail, kCreate };

  // Follows `path` through symlinks to the file it names (which must exist
  // unless `missing` is kCreate) and creates the temporary file exclusively
  // in that file's directory, with that file's mode and, where the process
  // may set them, its owner and group. Through a hard link, the name `path`
  // is the one replaced. With kCreate, a `path` that names nothing gets a
  // temporary file of mode 0666 less the umask in the directory `path`
  // names, and Commit renames it to `path`; a dangling symlink is followed
  // to the name it leaves missing, which Commit creates, as open(O_CREAT)
  // would.
  static Status Create(const std::string& path,
                       std::unique_ptr<ReplacementFile>* out,
                       Guard guard = Guard::kSignalsAndExit,
                       Missing missing = Missing::kFail);

  // Removes the temporary file unless Commit succeeded.
  ~ReplacementFile() override;
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  // Writes all of src to the temporary file.
  Status Write(std::span<const uint8_t> src, size_t* n) override;
  // The temporary file's room.
  uint64_t Room() const override;

  // Flushes the temporary file to disk, closes it, renames it over the file
  // it replaces and syncs that directory. On failure the temporary file is
  // removed and the file it was to replace is left alone.
  Status Commit();

 private:
  ReplacementFile(int fd, std::string path, std::string target,
                  std::string temp, bool guarded);
  Status Finish();
  void Discard();

  std::string path_;            // as the caller gave it, for the errors
  std::unique_ptr<File> file_;  // the temporary file, under path_
  std::string target_;          // the file replaced, symlinks resolved
  std::string temp_;
  bool guarded_;  // recorded in the signal and exit handlers' slot
  bool committed_ = false;
};

}  // namespace vorn

#endif  // INTERNAL_BASE_FILE_H_
