// Both programs against the faults a user's machine throws at them: outputs
// they may not write, inputs they cannot read or hold, devices that are full.
// Every case ends with the exact error lines and status 1, and leaves every
// file in the directory as it was (at most the output, when it was missing,
// appears empty: the parser creates it before the inputs are read).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/program_runner.h"

namespace vorn::testing {
namespace {

using Bytes = std::vector<uint8_t>;

// Every regular file under `dir` (one level, and the read-only subfolder).
std::map<std::string, Bytes> Snapshot(const std::string& dir) {
  std::map<std::string, Bytes> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::string rel = std::filesystem::relative(e.path(), dir).string();
    struct stat st;
    // A sparse file stands for its size: it is never read back whole.
    if (stat(e.path().c_str(), &st) == 0 && st.st_size > (int64_t{1} << 30)) {
      files[rel] = Bytes{'s', 'p', 'a', 'r', 's', 'e'};
      continue;
    }
    std::ifstream f(e.path(), std::ios::binary);
    files[rel] = Bytes(std::istreambuf_iterator<char>(f), {});
  }
  return files;
}

struct Case {
  const char* name;
  bool mend;  // vornmend; else vornmake
  std::vector<std::string> args;
  std::string err;                // standard error, log stamps removed
  const char* created = nullptr;  // an output allowed to appear, empty
};

class FaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = RandomBytes(4000, 1);
    new_ = old_;
    for (size_t i = 0; i < new_.size(); i += 97) new_[i] ^= 0x5A;
    WriteFile(P("old"), old_);
    WriteFile(P("new"), new_);
    RunResult r = Run(false, {"old", "new", "patch"});
    ASSERT_EQ(r.status, 0) << r.err;
    WriteFile(P("keep"), std::string("an existing output keeps this"));
  }

  RunResult Run(bool mend, const std::vector<std::string>& args,
                const RunOptions& options = {}) {
    RunOptions o = options;
    o.cwd = dir_.path();
    return RunProgram(mend ? VornmendPath() : VornmakePath(), args, o);
  }

  // Runs each case and checks its lines, its status and that the directory
  // is as it was.
  void Check(const std::vector<Case>& cases, const RunOptions& options = {}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::map<std::string, Bytes> before = Snapshot(dir_.path());
      RunResult r = Run(c.mend, c.args, options);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(StripLogStamps(r.err), c.err);
      EXPECT_EQ(r.out, "");
      std::map<std::string, Bytes> after = Snapshot(dir_.path());
      if (c.created != nullptr && before.count(c.created) == 0) {
        auto it = after.find(c.created);
        if (it != after.end()) {
          EXPECT_TRUE(it->second.empty()) << c.created << " was written";
          after.erase(it);
        }
      }
      EXPECT_TRUE(after == before) << "a file in the directory changed";
    }
  }

  // Options that run the programs as an unprivileged user, who sees the
  // permission bits; false (the test skips) when that is not possible.
  bool Unprivileged(RunOptions* o) {
    if (geteuid() != 0) return true;
    if (access("/usr/bin/setpriv", X_OK) != 0) return false;
    o->prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                 "--clear-groups"};
    EXPECT_EQ(chmod(dir_.path().c_str(), 0777), 0);
    return true;
  }

  std::string P(const std::string& name) { return dir_.File(name); }

  TempDir dir_;
  Bytes old_, new_;
};

// Parser error lines are not log lines: StripLogStamps marks them with "!".
std::string ParserError(const char* program, const std::string& message) {
  return std::string("!") + program + ": error: " + message + ", try --help\n";
}

TEST_F(FaultsTest, OutputThatMayNotBeWritten) {
  RunOptions o;
  if (!Unprivileged(&o))
    GTEST_SKIP() << "cannot drop root privileges (no setpriv)";
  ASSERT_EQ(mkdir(P("ro").c_str(), 0755), 0);
  WriteFile(P("ro/keep"), std::string("kept"));
  WriteFile(P("ro/writable"), old_);
  ASSERT_EQ(chmod(P("ro/writable").c_str(), 0666), 0);
  ASSERT_EQ(chmod(P("ro").c_str(), 0555), 0);
  ASSERT_EQ(chmod(P("keep").c_str(), 0444), 0);
  std::string denied = ": permission denied";
  Check(
      {
          {"vornmend, new in a read-only folder",
           true,
           {"old", "ro/new", "patch"},
           ParserError("vornmend", "open ro/new" + denied)},
          {"vornmend, new an existing read-only file",
           true,
           {"old", "keep", "patch"},
           ParserError("vornmend", "open keep" + denied)},
          {"vornmend, new a read-only file in a read-only folder",
           true,
           {"old", "ro/keep", "patch"},
           ParserError("vornmend", "open ro/keep" + denied)},
          {"vornmake, patch in a read-only folder",
           false,
           {"old", "new", "ro/patch"},
           ParserError("vornmake", "open ro/patch" + denied)},
          {"vornmake, patch an existing read-only file",
           false,
           {"old", "new", "keep"},
           ParserError("vornmake", "open keep" + denied)},
          // An output that names an input is replaced, not opened; the
          // parser still refuses a file that may not be written.
          {"vornmend, new a read-only input",
           true,
           {"keep", "keep", "patch"},
           ParserError("vornmend", "open keep" + denied)},
          {"vornmake, patch a read-only input",
           false,
           {"old", "keep", "keep"},
           ParserError("vornmake", "open keep" + denied)},
          // The replacement is made beside it, in a folder that refuses it.
          {"vornmend, new a writable input in a read-only folder",
           true,
           {"ro/writable", "ro/writable", "patch"},
           "create ro/writable" + denied + "\n"},
          {"vornmake, patch a writable input in a read-only folder",
           false,
           {"ro/writable", "new", "ro/writable"},
           "create ro/writable" + denied + "\n"},
      },
      o);
}

TEST_F(FaultsTest, InputThatMayNotBeRead) {
  RunOptions o;
  if (!Unprivileged(&o))
    GTEST_SKIP() << "cannot drop root privileges (no setpriv)";
  // vornmend's unreadable old file and vornmake's unreadable new file are
  // tested with the programs; here the other inputs, with an existing output
  // that must keep its contents.
  WriteFile(P("secret"), old_);
  ASSERT_EQ(chmod(P("secret").c_str(), 0), 0);
  ASSERT_EQ(chmod(P("keep").c_str(), 0666), 0);
  Check(
      {
          {"vornmend, patch unreadable",
           true,
           {"old", "keep", "secret"},
           "open secret: permission denied\n"},
          {"vornmend, patch unreadable, new missing",
           true,
           {"old", "fresh", "secret"},
           "open secret: permission denied\n",
           "fresh"},
          {"vornmake, old unreadable",
           false,
           {"secret", "new", "keep"},
           "open secret: permission denied\n"},
      },
      o);
}

TEST_F(FaultsTest, InputThatFailsWhileRead) {
  // Reading /proc/self/mem from its start fails: address 0 is never mapped.
  if (access("/proc/self/mem", R_OK) != 0) GTEST_SKIP() << "no /proc/self/mem";
  const std::string line = "read /proc/self/mem: input/output error\n";
  Check({
      {"vornmend, old", true, {"/proc/self/mem", "keep", "patch"}, line},
      {"vornmend, patch", true, {"old", "keep", "/proc/self/mem"}, line},
      {"vornmake, old", false, {"/proc/self/mem", "new", "keep"}, line},
      {"vornmake, new", false, {"old", "/proc/self/mem", "keep"}, line},
      {"vornmend, new missing",
       true,
       {"/proc/self/mem", "fresh", "patch"},
       line,
       "fresh"},
  });
}

TEST_F(FaultsTest, FullDevice) {
  // vornmend writing a rebuilt file to /dev/full, and vornmake writing a
  // patch there, are tested with the programs. Read, /dev/full gives zeros.
  Bytes cut = ReadFileBytes(P("patch"));
  ASSERT_GT(cut.size(), 30u);
  cut.erase(cut.end() - 30, cut.end());
  WriteFile(P("cut"), cut);
  Check({
      {"vornmend, patch read from /dev/full",
       true,
       {"old", "keep", "/dev/full"},
       "Invalid magic\n"},
      // The engine's failure is what the user is told, not the write's.
      {"vornmend, failing records written to /dev/full",
       true,
       {"old", "/dev/full", "cut"},
       "Going to create a file of 4000 bytes.\n"
       "bridge_read_buffer failed: bzip2: compressed data ends before the end "
       "of the stream\n"
       "bspatch failed with code -1\n"},
  });
}

TEST_F(FaultsTest, DiskFillsWhileAPatchIsWritten) {
  // A 64 KiB disk: a tmpfs that each run mounts on the empty folder "full"
  // in a mount namespace of its own, so the mount ends with the run.
  ASSERT_EQ(mkdir(P("full").c_str(), 0755), 0);
  RunOptions o;
  o.prefix = {"/usr/bin/unshare",
              "--mount",
              "/bin/sh",
              "-c",
              "mount -t tmpfs -o size=64k vorn-full full && exec \"$@\"",
              "sh"};
  o.cwd = dir_.path();
  RunResult probe = RunProgram("/bin/true", {}, o);
  if (probe.status != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs in a mount namespace: "
                 << probe.err;
  }
  // The patch of 200 kB of noise is compressed whole at the end, when the
  // engine has written everything. Copies of the old file spread over 8 MB
  // of noise keep the engine writing records long after the first block of
  // the patch has been refused.
  WriteFile(P("noise"), RandomBytes(200000, 2));
  Bytes spread = RandomBytes(8 << 20, 3);
  for (size_t at = 0; at + old_.size() <= spread.size(); at += 65536) {
    std::copy(old_.begin(), old_.end(), spread.begin() + at);
  }
  WriteFile(P("spread"), spread);
  Check(
      {
          {"vornmake, the last block refused at close",
           false,
           {"old", "noise", "full/patch"},
           "write full/patch: no space left on device\n"},
          {"vornmake, a block refused while the engine writes",
           false,
           {"old", "spread", "full/patch"},
           "bsdiff failed\n"},
      },
      o);
}

TEST_F(FaultsTest, InputTooLargeForMemory) {
  // 4 TiB of hole: no machine here holds it, every file system here stores it.
  { std::ofstream f(P("huge")); }
  if (truncate(P("huge").c_str(), int64_t{1} << 42) != 0) {
    GTEST_SKIP() << "the file system does not take a 4 TiB sparse file";
  }
  // vornmend reads only the old bytes the records need.
  RunResult r = Run(true, {"huge", "out", "patch"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFileBytes(P("out")).size(), new_.size());
#ifdef VORN_TEST_SANITIZED
  GTEST_SKIP() << "a sanitized vornmake does not start under a limit";
#endif
  if (access("/usr/bin/prlimit", X_OK) != 0) {
    GTEST_SKIP() << "no /usr/bin/prlimit to set the limit with";
  }
  // vornmake reads such a file through the windows of its budget, which
  // would take hours here: under a limit below what the process and its
  // compressor take on any number of processors, so that not even the
  // smallest window fits, it fails before it writes anything.
  RunOptions limited;
  limited.prefix = {"/usr/bin/prlimit", "--as=" + std::to_string(16 << 20),
                    "--"};
  const std::string line = "bsdiff failed\n";
  Check(
      {
          {"vornmake, old", false, {"huge", "new", "keep"}, line},
          {"vornmake, new", false, {"old", "huge", "keep"}, line},
          {"vornmake, new, patch missing",
           false,
           {"old", "huge", "fresh"},
           line,
           "fresh"},
      },
      limited);
}

}  // namespace
}  // namespace vorn::testing
