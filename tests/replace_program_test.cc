// Both programs writing over one of their own inputs: the output takes the
// input's place only after a successful run. A failed run, a full disk or a
// signal leaves the input byte for byte as it was, and no temporary file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/program_runner.h"

namespace vorn::testing {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// What a path holds: its kind, permission bits, owner and contents (a
// symlink's target).
struct Entry {
  char kind;  // 'f' file, 'l' symlink, 'd' directory, 'o' other
  mode_t mode;
  uid_t uid;
  gid_t gid;
  std::string contents;
  bool operator==(const Entry&) const = default;
};

// Every entry under `dir`, by relative path, symlinks not followed.
std::map<std::string, Entry> Snapshot(const std::string& dir) {
  std::map<std::string, Entry> entries;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st;
    if (lstat(e.path().c_str(), &st) != 0) continue;
    Entry entry{'o', st.st_mode & 07777, st.st_uid, st.st_gid, ""};
    if (S_ISREG(st.st_mode)) {
      entry.kind = 'f';
      std::ifstream f(e.path(), std::ios::binary);
      entry.contents.assign(std::istreambuf_iterator<char>(f), {});
    } else if (S_ISLNK(st.st_mode)) {
      entry.kind = 'l';
      entry.contents = fs::read_symlink(e.path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      entry.kind = 'd';
    }
    entries[e.path().lexically_relative(dir).string()] = entry;
  }
  return entries;
}

// The names in `after` that `before` lacks: files left behind.
std::vector<std::string> Added(const std::map<std::string, Entry>& before,
                               const std::map<std::string, Entry>& after) {
  std::vector<std::string> added;
  for (const auto& [name, entry] : after) {
    if (before.count(name) == 0) added.push_back(name);
  }
  return added;
}

RunOptions In(const std::string& dir) {
  RunOptions o;
  o.cwd = dir;
  return o;
}

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A pair of files and the patch between them, made by vornmake.
struct Pair {
  Bytes old_file = RandomBytes(60000, 1);
  Bytes new_file;
  Bytes patch;

  Pair() {
    new_file = old_file;
    for (size_t i = 0; i < new_file.size(); i += 500) new_file[i] ^= 0x5A;
    Bytes tail = RandomBytes(5000, 2);
    new_file.insert(new_file.end(), tail.begin(), tail.end());
    TempDir scratch;
    WriteFile(scratch.File("old"), old_file);
    WriteFile(scratch.File("new"), new_file);
    RunResult r =
        RunProgram(VornmakePath(), {"old", "new", "patch"}, In(scratch.path()));
    EXPECT_EQ(r.status, 0) << r.err;
    patch = ReadFileBytes(scratch.File("patch"));
  }
};

const Pair& SharedPair() {
  static const Pair* pair = new Pair;
  return *pair;
}

// The ways the output names the input it replaces, "d/in": the path that
// is to hold the output afterwards.
struct Naming {
  const char* name;
  const char* path;
  const char* replaced;
};
const Naming kNamings[] = {
    {"same path", "d/in", "d/in"},
    {"other spelling", "./d/../d//in", "d/in"},
    // The named path gets the new file; the other name keeps the old one.
    {"hard link", "hard", "hard"},
    // The link keeps pointing at the updated file.
    {"symlink", "sym", "d/in"},
};

// Which input the output names: the first argument (old), or the other
// input (vornmend's patch, vornmake's new).
struct Role {
  const char* name;
  bool mend;
  bool names_old;
};
const Role kRoles[] = {
    {"vornmend, new names old", true, true},
    {"vornmend, new names the patch", true, false},
    {"vornmake, patch names old", false, true},
    {"vornmake, patch names new", false, false},
};

struct Outcome {
  const char* name;
  bool success;
  // vornmend: the patch file. vornmake: whether the input that is not
  // replaced is read from /proc/self/mem, which fails.
  Bytes patch;
  bool unreadable_input = false;
};

std::vector<Outcome> MendOutcomes() {
  const Bytes& good = SharedPair().patch;
  Bytes cut(good.begin(), good.end() - 40);
  Bytes damaged = good;
  damaged[24 + (damaged.size() - 24) / 2] ^= 0xFF;
  Bytes header(good.begin(), good.begin() + 24);
  return {{"success", true, good},
          {"cut patch", false, cut},
          {"damaged body", false, damaged},
          {"header-only patch", false, header}};
}

std::vector<Outcome> MakeOutcomes() {
  return {{"success", true, {}}, {"an input fails to read", false, {}, true}};
}

TEST(ReplaceTest, OutputNamingAnInput) {
  const Pair& pair = SharedPair();
  for (const Role& role : kRoles) {
    for (const Naming& naming : kNamings) {
      for (const Outcome& outcome :
           role.mend ? MendOutcomes() : MakeOutcomes()) {
        SCOPED_TRACE(std::string(role.name) + ", " + naming.name + ", " +
                     outcome.name);
        TempDir dir;
        ASSERT_EQ(mkdir(dir.File("d").c_str(), 0755), 0);
        // in: the input that the output names; other: the other input.
        Bytes in, other;
        if (role.mend) {
          in = role.names_old ? pair.old_file : outcome.patch;
          other = role.names_old ? outcome.patch : pair.old_file;
        } else {
          in = role.names_old ? pair.old_file : pair.new_file;
          other = role.names_old ? pair.new_file : pair.old_file;
        }
        WriteFile(dir.File("d/in"), in);
        WriteFile(dir.File("d/other"), other);
        ASSERT_EQ(chmod(dir.File("d/in").c_str(), 0751), 0);
        if (geteuid() == 0) {
          ASSERT_EQ(chown(dir.File("d/in").c_str(), 65534, 65534), 0);
        }
        ASSERT_EQ(link(dir.File("d/in").c_str(), dir.File("hard").c_str()), 0);
        ASSERT_EQ(symlink("d/in", dir.File("sym").c_str()), 0);

        std::string other_arg =
            outcome.unreadable_input ? "/proc/self/mem" : "d/other";
        std::vector<std::string> args;
        if (role.mend) {
          args = role.names_old
                     ? std::vector<std::string>{"d/in", naming.path, other_arg}
                     : std::vector<std::string>{other_arg, naming.path, "d/in"};
        } else {
          args = role.names_old
                     ? std::vector<std::string>{"d/in", other_arg, naming.path}
                     : std::vector<std::string>{other_arg, "d/in", naming.path};
        }

        std::map<std::string, Entry> before = Snapshot(dir.path());
        RunResult r = RunProgram(role.mend ? VornmendPath() : VornmakePath(),
                                 args, In(dir.path()));
        std::map<std::string, Entry> after = Snapshot(dir.path());
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.find(".vorn-"), std::string::npos)
            << "an error names the temporary file:\n"
            << r.err;
        EXPECT_EQ(Added(before, after), std::vector<std::string>{});
        if (!outcome.success) {
          EXPECT_EQ(r.status, 1) << r.err;
          EXPECT_TRUE(after == before) << "the input changed";
          continue;
        }
        EXPECT_EQ(r.status, 0) << r.err;
        // Only the replaced path differs: its contents, not its mode or
        // owner.
        std::map<std::string, Entry> expected = before;
        expected[naming.replaced].contents =
            Text(role.mend ? pair.new_file : pair.patch);
        EXPECT_TRUE(after[naming.replaced] == expected[naming.replaced])
            << "mode " << std::oct << after[naming.replaced].mode << std::dec
            << ", owner " << after[naming.replaced].uid << ", "
            << after[naming.replaced].contents.size() << " bytes";
        EXPECT_TRUE(after == expected) << "another path changed";
      }
    }
  }
}

// A small tmpfs mounted for the life of the object, when this process may
// mount one.
class SmallDisk {
 public:
  SmallDisk(const std::string& path, const char* size) : path_(path) {
    if (mkdir(path.c_str(), 0755) != 0) {
      error_ = std::string("mkdir: ") + strerror(errno);
      return;
    }
    std::string options = std::string("size=") + size;
    if (mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
              options.c_str()) != 0) {
      error_ = std::string("cannot mount a tmpfs: ") + strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::string path_;
  bool mounted_ = false;
  std::string error_;
};

TEST(ReplaceTest, FullDisk) {
  // 64 kB of disk holds the 8 kB input, but not the 300 kB output, with or
  // without the input: vornmend refuses it before it writes.
  TempDir dir;
  SmallDisk disk(dir.File("disk"), "64k");
  if (!disk.mounted()) GTEST_SKIP() << disk.error();
  Bytes input = RandomBytes(8000, 3);
  Bytes large = RandomBytes(300000, 4);
  WriteFile(dir.File("disk/in"), input);
  WriteFile(dir.File("large"), large);
  // The patch from the input to the large file, made off the small disk.
  RunResult made = RunProgram(
      VornmakePath(), {"disk/in", "large", "large.patch"}, In(dir.path()));
  ASSERT_EQ(made.status, 0) << made.err;

  std::map<std::string, Entry> before = Snapshot(dir.File("disk"));
  RunResult r = RunProgram(
      VornmendPath(), {"disk/in", "disk/in", "large.patch"}, In(dir.path()));
  EXPECT_EQ(r.status, 1);
  // The free space is known before the first byte is written.
  EXPECT_EQ(StripLogStamps(r.err),
            "cannot allocate 300000 bytes for the new file\n");
  EXPECT_TRUE(Snapshot(dir.File("disk")) == before) << "vornmend";

  // vornmake's patch is about as large as the new file. The compressor
  // writes its one block when it is closed, or, should it write sooner, the
  // engine reports the refused write.
  r = RunProgram(VornmakePath(), {"disk/in", "large", "disk/in"},
                 In(dir.path()));
  EXPECT_EQ(r.status, 1);
  std::string err = StripLogStamps(r.err);
  EXPECT_TRUE(err == "write disk/in: no space left on device\n" ||
              err == "bsdiff failed\n")
      << err;
  EXPECT_TRUE(Snapshot(dir.File("disk")) == before) << "vornmake";
}

// Waits until a file other than `known` appears in `dir` with at least
// `min_size` bytes; false if the program ends first.
bool WaitForTemp(const std::string& dir, const std::vector<std::string>& known,
                 uintmax_t min_size, RunningProgram& program) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& e : fs::directory_iterator(dir)) {
      std::string name = e.path().filename().string();
      if (std::find(known.begin(), known.end(), name) != known.end()) continue;
      std::error_code ec;
      uintmax_t n = fs::file_size(e.path(), ec);
      if (!ec && n >= min_size) return true;
    }
    if (kill(program.pid(), 0) != 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

TEST(ReplaceTest, InterruptedWhileWriting) {
  // vornmake writes its patch block by block as the engine runs: 8 MB of
  // noise, with a copy of the old file every 256 kB to close a record
  // there, keep it writing for a second or more.
  TempDir dir;
  Bytes a = RandomBytes(1000, 5);
  Bytes b;
  for (uint64_t seed = 6; b.size() < (8 << 20); seed++) {
    Bytes noise = RandomBytes(256 << 10, seed);
    b.insert(b.end(), noise.begin(), noise.end());
    b.insert(b.end(), a.begin(), a.end());
  }
  WriteFile(dir.File("a"), a);
  WriteFile(dir.File("b"), b);
  std::map<std::string, Entry> before = Snapshot(dir.path());
  RunningProgram make(VornmakePath(), {"a", "b", "a"}, In(dir.path()));
  // More than the 24-byte header: compressed blocks are being written.
  bool writing = WaitForTemp(dir.path(), {"a", "b"}, 25, make);
  make.Signal(SIGTERM);
  RunResult r = make.Wait();
  ASSERT_TRUE(writing) << "the run ended before it was interrupted: "
                       << r.status << " " << r.err;
  EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(Snapshot(dir.path()) == before);
}

TEST(ReplaceTest, EverySignalThatEndsARunRemovesTheTemporaryFile) {
  // The patch is a FIFO that nobody writes: the run waits in its open, with
  // the temporary file already made.
  TempDir dir;
  WriteFile(dir.File("app"), RandomBytes(1000, 7));
  ASSERT_EQ(mkfifo(dir.File("patch").c_str(), 0644), 0);
  std::map<std::string, Entry> before = Snapshot(dir.path());
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    RunningProgram mend(VornmendPath(), {"app", "app", "patch"},
                        In(dir.path()));
    bool waiting = WaitForTemp(dir.path(), {"app", "patch"}, 0, mend);
    mend.Signal(sig);
    RunResult r = mend.Wait();
    ASSERT_TRUE(waiting) << "no temporary file appeared: " << r.err;
    EXPECT_EQ(r.status, 128 + sig);
    EXPECT_TRUE(Snapshot(dir.path()) == before);
  }
}

TEST(ReplaceTest, UpdatesARunningProgram) {
  // A running program cannot be opened for writing ("text file busy").
  TempDir dir;
  std::string prog = dir.File("prog");
  fs::copy_file("/bin/sleep", prog);
  ASSERT_EQ(chmod(prog.c_str(), 0755), 0);
  RunningProgram running(prog, {"60"});
  // Running once /proc shows it executing the copy.
  std::string exe = "/proc/" + std::to_string(running.pid()) + "/exe";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::error_code ec;
  while (fs::read_symlink(exe, ec) != fs::path(prog)) {
    if (std::chrono::steady_clock::now() > deadline) {
      GTEST_SKIP() << "cannot run a program in " << dir.path();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  Bytes updated = RandomBytes(3000, 8);
  WriteFile(dir.File("updated"), updated);
  RunResult r =
      RunProgram(VornmakePath(), {"prog", "updated", "patch"}, In(dir.path()));
  ASSERT_EQ(r.status, 0) << r.err;
  r = RunProgram(VornmendPath(), {"prog", "prog", "patch"}, In(dir.path()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFileBytes(prog), updated);
  struct stat st;
  ASSERT_EQ(stat(prog.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

}  // namespace
}  // namespace vorn::testing
