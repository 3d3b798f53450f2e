#include "internal/base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vorn {

Status File::OpenForReading(const std::string& path,
                            std::unique_ptr<File>* out) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return ErrnoError("open", path, errno);
  out->reset(new File(fd, path, false));
  return Status();
}

Status File::OpenForOverwrite(const std::string& path,
                              std::unique_ptr<File>* out) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return ErrnoError("open", path, errno);
  out->reset(new File(fd, path, true));
  return Status();
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Status File::Read(std::span<uint8_t> dst, size_t* n) {
  *n = 0;
  if (fd_ < 0) return ErrnoError("read", path_, EBADF);
  if (dst.empty()) return Status();
  ssize_t r;
  do {
    r = ::read(fd_, dst.data(), dst.size());
  } while (r < 0 && errno == EINTR);
  if (r < 0) return ErrnoError("read", path_, errno);
  if (r == 0) return ErrEOF;
  *n = static_cast<size_t>(r);
  return Status();
}

int64_t File::SizeHint() const {
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

Status File::Write(std::span<const uint8_t> src, size_t* n) {
  *n = 0;
  if (fd_ < 0) return ErrnoError("write", path_, EBADF);
  if (truncate_pending_) {
    // Only regular files are truncated: devices and pipes cannot be, and
    // need not be.
    truncate_pending_ = false;
    struct stat st;
    if (::fstat(fd_, &st) != 0) return ErrnoError("write", path_, errno);
    if (S_ISREG(st.st_mode) && st.st_size > 0 && ::ftruncate(fd_, 0) != 0) {
      return ErrnoError("write", path_, errno);
    }
  }
  while (*n < src.size()) {
    ssize_t w = ::write(fd_, src.data() + *n, src.size() - *n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", path_, errno);
    }
    *n += static_cast<size_t>(w);
  }
  return Status();
}

Status File::Close() {
  if (fd_ < 0) return ErrnoError("close", path_, EBADF);
  int r = ::close(fd_);
  fd_ = -1;
  if (r != 0) return ErrnoError("close", path_, errno);
  return Status();
}

}  // namespace vorn
