#include "internal/base/file.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vorn {

bool NamesInput(const char* path, std::span<const char* const> inputs) {
  struct stat out;
  if (::stat(path, &out) != 0 || !S_ISREG(out.st_mode)) return false;
  for (const char* in_path : inputs) {
    struct stat in;
    if (::stat(in_path, &in) == 0 && in.st_dev == out.st_dev &&
        in.st_ino == out.st_ino) {
      return true;
    }
  }
  return false;
}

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

bool File::CanReadAt() const { return SizeHint() > 0; }

Status File::ReadAt(uint64_t offset, std::span<uint8_t> dst, size_t* n) {
  *n = 0;
  if (fd_ < 0) return ErrnoError("read", path_, EBADF);
  if (dst.empty()) return Status();
  if (offset > static_cast<uint64_t>(INT64_MAX)) return ErrEOF;
  ssize_t r;
  do {
    r = ::pread(fd_, dst.data(), dst.size(), static_cast<off_t>(offset));
  } while (r < 0 && errno == EINTR);
  if (r < 0) return ErrnoError("read", path_, errno);
  if (r == 0) return ErrEOF;
  *n = static_cast<size_t>(r);
  return Status();
}

void File::ReadAhead(uint64_t offset, uint64_t length) const {
  if (fd_ < 0 || offset > static_cast<uint64_t>(INT64_MAX) ||
      length > static_cast<uint64_t>(INT64_MAX)) {
    return;
  }
  ::posix_fadvise(fd_, static_cast<off_t>(offset), static_cast<off_t>(length),
                  POSIX_FADV_WILLNEED);
}

uint64_t File::Room() const {
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    return UINT64_MAX;
  }
  uint64_t room = UINT64_MAX;
  struct statvfs vfs;
  if (::fstatvfs(fd_, &vfs) == 0) {
    unsigned __int128 free_bytes =
        static_cast<unsigned __int128>(vfs.f_bavail) * vfs.f_frsize +
        static_cast<uint64_t>(st.st_blocks) * 512;
    room = free_bytes > UINT64_MAX ? UINT64_MAX
                                   : static_cast<uint64_t>(free_bytes);
  }
  long bits = ::fpathconf(fd_, _PC_FILESIZEBITS);
  if (bits > 0 && bits < 64) {
    room = std::min(room, (uint64_t{1} << (bits - 1)) - 1);
  }
  struct rlimit limit;
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 &&
      limit.rlim_cur != RLIM_INFINITY) {
    room = std::min<uint64_t>(room, limit.rlim_cur);
  }
  return room;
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

namespace {

// The temporary file of the pending replacement, for the signal handler and
// the exit handler to remove; empty when none is pending. It is changed only
// while the signals that remove it are blocked.
char pending_temp[PATH_MAX];

constexpr int kRemovingSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Blocks the signals that remove the pending temporary file for its
// lifetime, so that they never see it half recorded or half cleared.
class RemovingSignalsBlocked {
 public:
  RemovingSignalsBlocked() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kRemovingSignals) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, &saved_);
  }
  ~RemovingSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

 private:
  sigset_t saved_;
};

extern "C" void RemovePendingOnSignal(int sig) {
  if (pending_temp[0] != '\0') ::unlink(pending_temp);
  // Blocked while this handler runs, the signal raised again is delivered
  // with the default action as soon as it returns.
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

extern "C" void RemovePendingAtExit() {
  if (pending_temp[0] != '\0') ::unlink(pending_temp);
  pending_temp[0] = '\0';
}

// Once per process, with the removing signals blocked. A signal that was
// ignored when the process started (nohup, a background job) stays ignored.
void InstallRemovers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  std::atexit(RemovePendingAtExit);
  struct sigaction sa = {};
  sa.sa_handler = RemovePendingOnSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : kRemovingSignals) sigaddset(&sa.sa_mask, sig);
  sa.sa_flags = SA_RESTART;
  for (int sig : kRemovingSignals) {
    struct sigaction old;
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) {
      continue;
    }
    ::sigaction(sig, &sa, nullptr);
  }
}

// As mkostemp, but for a file of mode 0666 less the umask: replaces the
// trailing XXXXXX of *name and creates that file exclusively.
int CreateExclusive(std::string* name) {
  static constexpr char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const size_t at = name->size() - 6;
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint8_t random[6];
    if (::getrandom(random, sizeof random, 0) != sizeof random) return -1;
    for (size_t i = 0; i < 6; ++i) {
      (*name)[at + i] = kLetters[random[i] % (sizeof kLetters - 1)];
    }
    int fd;
    do {
      fd = ::open(name->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

namespace {

// Follows *path through symlinks while it names one, to the path that names
// nothing; an error (its errno kept) when something on the way fails, or
// when the links loop.
Status FollowDangling(std::string* path) {
  for (int hops = 0;; hops++) {
    struct stat st;
    if (::lstat(path->c_str(), &st) != 0) {
      if (errno == ENOENT) return Status();
      return ErrnoError("lstat", *path, errno);
    }
    if (!S_ISLNK(st.st_mode)) return ErrnoError("lstat", *path, EEXIST);
    if (hops == 40) return ErrnoError("lstat", *path, ELOOP);
    char to[PATH_MAX];
    ssize_t n = ::readlink(path->c_str(), to, sizeof to);
    if (n < 0) return ErrnoError("readlink", *path, errno);
    if (static_cast<size_t>(n) == sizeof to) {
      return ErrnoError("readlink", *path, ENAMETOOLONG);
    }
    std::string next(to, static_cast<size_t>(n));
    size_t slash = path->rfind('/');
    if (!next.empty() && next.front() != '/' && slash != std::string::npos) {
      next = path->substr(0, slash + 1) + next;
    }
    *path = std::move(next);
  }
}

}  // namespace

Status ReplacementFile::Create(const std::string& path,
                               std::unique_ptr<ReplacementFile>* out,
                               Guard guard, Missing missing) {
  const bool guarded = guard == Guard::kSignalsAndExit;
  // Resolved, a symlink keeps pointing at the updated file, which is written
  // in its own directory: a rename cannot cross file systems.
  char resolved[PATH_MAX];
  std::string target;
  bool fresh = false;
  struct stat st;
  if (::realpath(path.c_str(), resolved) != nullptr) {
    target = resolved;
    if (::stat(target.c_str(), &st) != 0) {
      return ErrnoError("create", path, errno);
    }
  } else {
    int err = errno;
    if (err != ENOENT || missing == Missing::kFail) {
      return ErrnoError("create", path, err);
    }
    // A dangling symlink is followed to the name it leaves missing, which
    // the new file gets, as open(O_CREAT) would give it.
    std::string missingPath = path;
    if (Status s = FollowDangling(&missingPath)) {
      return ErrnoError("create", path, s.errnum());
    }
    size_t slash = missingPath.rfind('/');
    std::string dir = slash == std::string::npos ? "."
                      : slash == 0               ? "/"
                                                 : missingPath.substr(0, slash);
    std::string name = missingPath.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
      return ErrnoError("create", path, EISDIR);
    }
    if (::realpath(dir.c_str(), resolved) == nullptr) {
      return ErrnoError("create", path, errno);
    }
    target = resolved;
    if (target.back() != '/') target += '/';
    target += name;
    fresh = true;
  }
  // realpath gives an absolute path. The temporary name starts with a dot and
  // carries (the start of) the replaced name, so a file left behind by a
  // crash tells what it was.
  size_t slash = target.rfind('/');
  std::string temp = target.substr(0, slash + 1) + "." +
                     target.substr(slash + 1, 200) + ".vorn-XXXXXX";
  if (temp.size() >= sizeof pending_temp) {
    return ErrnoError("create", path, ENAMETOOLONG);
  }

  // A new file's mode is left to open, which applies the umask (and a
  // directory's default ACL).
  auto create = [&] {
    return fresh ? CreateExclusive(&temp) : ::mkostemp(temp.data(), O_CLOEXEC);
  };
  int fd;
  if (!guarded) {
    fd = create();
    if (fd < 0) return ErrnoError("create", path, errno);
  } else {
    RemovingSignalsBlocked blocked;
    if (pending_temp[0] != '\0') {
      return Status::Internal("create " + path +
                              ": another replacement is pending");
    }
    InstallRemovers();
    fd = create();
    if (fd < 0) return ErrnoError("create", path, errno);
    std::memcpy(pending_temp, temp.c_str(), temp.size() + 1);
  }
  std::unique_ptr<ReplacementFile> r(new ReplacementFile(
      fd, path, std::move(target), std::move(temp), guarded));
  if (fresh) {
    *out = std::move(r);
    return Status();
  }
  // The owner first: changing it may clear set-user-ID and set-group-ID
  // bits, which the mode then sets again. An owner or group that this
  // process may not give the file is left as created.
  if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
  }
  if (::fchmod(fd, st.st_mode & 07777) != 0) {
    return ErrnoError("create", path, errno);
  }
  *out = std::move(r);
  return Status();
}

ReplacementFile::ReplacementFile(int fd, std::string path, std::string target,
                                 std::string temp, bool guarded)
    : path_(std::move(path)),
      file_(new File(fd, path_, false)),
      target_(std::move(target)),
      temp_(std::move(temp)),
      guarded_(guarded) {}

ReplacementFile::~ReplacementFile() { Discard(); }

Status ReplacementFile::Write(std::span<const uint8_t> src, size_t* n) {
  *n = 0;
  if (file_ == nullptr) return ErrnoError("write", path_, EBADF);
  return file_->Write(src, n);
}

uint64_t ReplacementFile::Room() const {
  return file_ != nullptr ? file_->Room() : UINT64_MAX;
}

Status ReplacementFile::Commit() {
  Status s = Finish();
  if (s) Discard();
  return s;
}

Status ReplacementFile::Finish() {
  if (file_ == nullptr || committed_) {
    return ErrnoError("rename", path_, EBADF);
  }
  if (::fsync(file_->fd_) != 0) return ErrnoError("sync", path_, errno);
  Status closed = file_->Close();
  file_.reset();
  if (closed) return closed;
  if (!guarded_) {
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
      return ErrnoError("rename", path_, errno);
    }
    committed_ = true;
  } else {
    RemovingSignalsBlocked blocked;
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
      return ErrnoError("rename", path_, errno);
    }
    pending_temp[0] = '\0';
    committed_ = true;
  }
  // The rename is durable once the directory is. A failure here is not
  // reported: the run has succeeded, and should the rename be lost in a
  // crash, the old file is what remains.
  std::string dir = target_.substr(0, std::max<size_t>(target_.rfind('/'), 1));
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Status();
}

void ReplacementFile::Discard() {
  file_.reset();
  if (committed_ || temp_.empty()) return;
  if (!guarded_) {
    ::unlink(temp_.c_str());
    temp_.clear();
    return;
  }
  RemovingSignalsBlocked blocked;
  ::unlink(temp_.c_str());
  pending_temp[0] = '\0';
  temp_.clear();
}

}  // namespace vorn
