// Files as byte streams, with errors worded "OP PATH: description".
#ifndef INTERNAL_BASE_FILE_H_
#define INTERNAL_BASE_FILE_H_

#include <memory>
#include <string>

#include "internal/base/status.h"
#include "internal/base/stream.h"

namespace vorn {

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
  // Writes all of src, repeating the system call over partial writes.
  Status Write(std::span<const uint8_t> src, size_t* n) override;

  // Closes the file; further calls fail. Reports the system's close error.
  Status Close();

  const std::string& path() const { return path_; }

 private:
  File(int fd, std::string path, bool truncate_on_write)
      : fd_(fd), path_(std::move(path)), truncate_pending_(truncate_on_write) {}

  int fd_;
  std::string path_;
  bool truncate_pending_;
};

}  // namespace vorn

#endif  // INTERNAL_BASE_FILE_H_
