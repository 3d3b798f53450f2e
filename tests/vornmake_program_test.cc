// vornmake and vornmend together, as a user runs them: every patch made must
// rebuild its new file byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/program_runner.h"

namespace vorn::testing {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Slice(const Bytes& v, size_t from, size_t to) {
  return Bytes(v.begin() + from, v.begin() + to);
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Edited(Bytes v, size_t every, uint64_t seed) {
  // Offsets 0, every, 2 * every and so on each use one noise byte: 10 bytes with every = 4 change
  // at 0, 4 and 8 and draw 10 / 4 + 1 = 3. The "| 1" keeps the XOR mask nonzero, so each chosen
  // byte really changes. `every` must not be 0.
  Bytes noise = RandomBytes(v.size() / every + 1, seed);
  for (size_t i = 0, k = 0; i < v.size(); i += every) v[i] ^= noise[k++] | 1;
  return v;
}

// Text-like data: lines of words from a small vocabulary.
Bytes Text(size_t n, uint64_t seed) {
  static const char* words[] = {"patch",  "old",  "new", "file", "bytes",
                                "record", "copy", "add", "seek", "the"};
  Bytes r = RandomBytes(n, seed), out;
  // Indexes into r wrap at n, which cannot be 0 inside the loop because the loop does not run
  // then. The modulus 10 must match the number of words. The last word may overshoot n, and resize
  // cuts it.
  for (size_t i = 0; out.size() < n; i++) {
    const char* w = words[r[i % n] % 10];
    out.insert(out.end(), w, w + strlen(w));
    out.push_back(r[(i * 7) % n] % 8 == 0 ? '\n' : ' ');
  }
  out.resize(n);
  return out;
}

// gtest builds a new fixture for each test, so each has its own directory. Both programs run
// inside it by default, which lets tests pass bare names and expect those names in error messages.
class VornmakeTest : public ::testing::Test {
 protected:
  RunResult Make(const std::vector<std::string>& args,
                 const RunOptions& options = {}) {
    RunOptions o = options;
    if (o.cwd.empty()) o.cwd = dir_.path();
    return RunProgram(VornmakePath(), args, o);
  }
  RunResult Mend(const std::vector<std::string>& args) {
    RunOptions o;
    o.cwd = dir_.path();
    return RunProgram(VornmendPath(), args, o);
  }
  std::string P(const std::string& name) { return dir_.File(name); }

  // Makes a patch from old to new and applies it; returns the patch.
  Bytes RoundTrip(const Bytes& old_file, const Bytes& new_file,
                  const std::string& name) {
    WriteFile(P("old"), old_file);
    WriteFile(P("new"), new_file);
    RunResult made = Make({"old", "new", "patch"});
    EXPECT_EQ(made.status, 0) << name << ": " << made.err;
    EXPECT_EQ(made.err, "") << name;
    EXPECT_EQ(made.out, "") << name;
    RunResult mended = Mend({"old", "rebuilt", "patch"});
    EXPECT_EQ(mended.status, 0) << name << ": " << mended.err;
    EXPECT_EQ(StripLogStamps(mended.err), "Going to create a file of " +
                                              std::to_string(new_file.size()) +
                                              " bytes.\n")
        << name;
    EXPECT_TRUE(ReadFileBytes(P("rebuilt")) == new_file) << name;
    return ReadFileBytes(P("patch"));
  }

  TempDir dir_;
};

// The pairs range from unrelated to identical, with empty and one-byte files on either side.
// "insert and delete" adds 3000 bytes at 50000 and drops 200000 to 210000, giving 293000 bytes.
// The expectations in RoundTrip do not stop the loop, so their messages carry the case name.
TEST_F(VornmakeTest, RoundTrips) {
  Bytes random = RandomBytes(300000, 1);
  Bytes text = Text(200000, 2);
  Bytes big = Join({RandomBytes(1500000, 3), Text(1500000, 4)});
  struct Case {
    const char* name;
    Bytes old_file, new_file;
  } cases[] = {
      {"unrelated random", RandomBytes(100000, 5), RandomBytes(120000, 6)},
      {"small edits", random, Edited(random, 1000, 7)},
      {"text edits", text, Edited(text, 5000, 8)},
      {"insert and delete", random,
       Join({Slice(random, 0, 50000), RandomBytes(3000, 9),
             Slice(random, 50000, 200000), Slice(random, 210000, 300000)})},
      {"block moves", random,
       Join({Slice(random, 200000, 300000), Slice(random, 0, 100000),
             Slice(random, 100000, 200000)})},
      {"empty old", {}, text},
      {"empty new", text, {}},
      {"both empty", {}, {}},
      {"identical", text, text},
      {"one byte each", {0x41}, {0x42}},
      {"one byte old", {0x00}, random},
      {"all zeros", Bytes(500000, 0), Bytes(600000, 0)},
      {"a few MB", big,
       Edited(Join({Slice(big, 0, 2000000), Text(50000, 10),
                    Slice(big, 2000000, 3000000)}),
              20000, 11)},
  };
  for (const Case& c : cases) RoundTrip(c.old_file, c.new_file, c.name);
}

// Under an address-space limit the exact matching does not fit (old + new +
// 80 MiB: less than the suffix array and the buffer take beside the files,
// on any number of processors), vornmake says so in one line, matches by
// windows, and the patch rebuilds the new file; without the limit, the same
// pair takes the exact path and prints nothing.
TEST_F(VornmakeTest, MatchesWithinALimitItCannotPass) {
#ifdef VORN_TEST_SANITIZED
  GTEST_SKIP() << "a sanitized vornmake does not start under a limit";
#endif
  if (access("/usr/bin/prlimit", X_OK) != 0) {
    GTEST_SKIP() << "no /usr/bin/prlimit to set the limit with";
  }
  const Bytes old_file = Join({RandomBytes(6 << 20, 21), Text(6 << 20, 22)});
  // The halves of the old file swap places around 1 MiB of new noise, so matches lie megabytes
  // away from the same offset.
  const Bytes new_file =
      Edited(Join({Slice(old_file, 6 << 20, 12 << 20), RandomBytes(1 << 20, 23),
                   Slice(old_file, 0, 6 << 20)}),
             10000, 24);
  WriteFile(P("old"), old_file);
  WriteFile(P("new"), new_file);
  // 12 MiB + 13 MiB + 80 MiB = 105 MiB, or 110100480 bytes.
  const uint64_t limit = old_file.size() + new_file.size() + (80 << 20);
  RunOptions limited;
  // prlimit sets the limit on itself and then executes the program, which inherits it; "--" ends
  // prlimit's own options.
  limited.prefix = {"/usr/bin/prlimit", "--as=" + std::to_string(limit), "--"};
  RunResult made = Make({"old", "new", "patch"}, limited);
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string line = StripLogStamps(made.err);
  // rfind from position 0 can match only at the start, and StripLogStamps would put "!" there if
  // the line had no stamp.
  EXPECT_EQ(line.rfind("making the patch within a memory budget of ", 0), 0u)
      << line;
  EXPECT_NE(line.find(" bytes (exact matching needs "), std::string::npos)
      << line;
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  RunResult mended = Mend({"old", "rebuilt", "patch"});
  ASSERT_EQ(mended.status, 0) << mended.err;
  EXPECT_TRUE(ReadFileBytes(P("rebuilt")) == new_file);

  // Read through windows, both files leave the budget to the engine: one
  // window may hold the whole old file and the patch be the exact one.
  RunResult exact = Make({"old", "new", "exact.patch"});
  ASSERT_EQ(exact.status, 0) << exact.err;
  EXPECT_EQ(exact.err, "");
}

TEST_F(VornmakeTest, PatchesAreSmallForSimilarFiles) {
  Bytes random = RandomBytes(1000000, 12);
  Bytes patch = RoundTrip(random, Edited(random, 4000, 13), "edits");
  // Edited changes 250 of the 1000000 bytes. Random data hardly compresses, so a patch this small
  // must come from matches with the old file.
  EXPECT_LT(patch.size(), 20000u);
}

TEST_F(VornmakeTest, PatchLayout) {
  Bytes old_file = Text(100000, 14);
  Bytes patch = RoundTrip(old_file, Edited(old_file, 777, 15), "layout");
  // Guards the slices below: 16 bytes of magic, 8 of size and 4 of the bzip2 header make 28.
  ASSERT_GT(patch.size(), 28u);
  EXPECT_EQ(std::string(patch.begin(), patch.begin() + 16), "QUORLEN/BSDIFF43");
  EXPECT_EQ(Slice(patch, 16, 24), Bytes({0, 0, 0, 0, 0, 0x01, 0x86, 0xA0}));
  // The 6 in a bzip2 header is its block size, in units of 100 kB.
  EXPECT_EQ(std::string(patch.begin() + 24, patch.begin() + 28), "BZh6");

  // The body is a standard bzip2 stream.
  if (access("/usr/bin/bzip2", X_OK) != 0 && access("/bin/bzip2", X_OK) != 0) {
    GTEST_SKIP() << "bzip2 is not installed";
  }
  WriteFile(P("body.bz2"), Slice(patch, 24, patch.size()));
  RunOptions o;
  o.cwd = dir_.path();
  // The shell finds bzip2 through PATH, which the runner's execv does not search.
  RunResult r = RunProgram("/bin/sh", {"-c", "bzip2 -t body.bz2"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(VornmakeTest, EmptyNewFileGivesThirtyFourBytes) {
  Bytes patch = RoundTrip(Text(1000, 16), {}, "empty new");
  // 16 bytes of magic, a size of zero in 8 and a 10-byte body make 34. Nothing in them depends on
  // the old file, and the body lacks the "BZh6" that PatchLayout finds at the same offset.
  const Bytes expected = Join(
      {Bytes({'Q', 'U', 'O', 'R', 'L', 'E', 'N', '/', 'B', 'S', 'D', 'I', 'F',
              'F', '4', '3'}),
       Bytes(8, 0), Bytes({0x17, 0x72, 0x45, 0x38, 0x50, 0x90, 0, 0, 0, 0})});
  EXPECT_EQ(patch, expected);
}

TEST_F(VornmakeTest, PatchMayNameAnInput) {
  Bytes a = Text(100000, 17), b = Edited(a, 3000, 18);
  WriteFile(P("a"), a);
  WriteFile(P("b"), b);
  // The copy of `a` in memory stays the original, so applying the patch to it shows that the old
  // file was read before its path was replaced.
  RunResult r = Make({"a", "b", "a"});
  ASSERT_EQ(r.status, 0) << r.err;
  // "a" now holds the patch from the old "a" to "b".
  WriteFile(P("old"), a);
  r = Mend({"old", "rebuilt", "a"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ReadFileBytes(P("rebuilt")) == b);
}

TEST_F(VornmakeTest, FullDevice) {
  WriteFile(P("old"), Text(1000, 19));
  WriteFile(P("new"), Text(1000, 20));
  // /dev/full opens normally and refuses writes with ENOSPC, so the expected error comes from a
  // write, not from the open.
  RunResult r = Make({"old", "new", "/dev/full"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(StripLogStamps(r.err),
            "write /dev/full: no space left on device\n");
}

TEST_F(VornmakeTest, UnreadableInput) {
  if (access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "setpriv is not installed; cannot drop privileges";
  }
  WriteFile(P("old"), Text(1000, 21));
  WriteFile(P("new"), Text(1000, 22));
  WriteFile(P("patch"), std::string("untouched"));
  // Mode 0 does not stop root, hence the switch to uid 65534 below. The patch is made writable,
  // and the directory, which mkdtemp creates with mode 0700, is opened up, so that neither of them
  // causes the refusal.
  ASSERT_EQ(chmod(P("new").c_str(), 0), 0);
  ASSERT_EQ(chmod(P("patch").c_str(), 0666), 0);
  ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
  RunOptions o;
  o.prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
              "--clear-groups"};
  RunResult r = Make({"old", "new", "patch"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(StripLogStamps(r.err), "open new: permission denied\n");
  EXPECT_EQ(ReadFileBytes(P("patch")),
            Bytes({'u', 'n', 't', 'o', 'u', 'c', 'h', 'e', 'd'}));
}

}  // namespace
}  // namespace vorn::testing
