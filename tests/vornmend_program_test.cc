// vornmend as a user runs it: patch files written here from records, the
// rebuilt file, the exact lines on standard error and the exit status.
#include <bzlib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/program_runner.h"

namespace vorn::testing {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Compress(const Bytes& data, int level) {
  unsigned len = static_cast<unsigned>(data.size() + data.size() / 50 + 1024);
  Bytes out(len);
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(
                reinterpret_cast<char*>(out.data()), &len,
                const_cast<char*>(reinterpret_cast<const char*>(data.data())),
                static_cast<unsigned>(data.size()), level, 0, 0),
            BZ_OK);
  out.resize(len);
  return out;
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A pair and the records between them: the new file is the old one with
// every 1000th byte changed (one add section over all of it, seek back to
// the start), then 700 kB of fresh noise as copy bytes, so the body spans
// several bzip2 blocks at level 1.
struct Example {
  Bytes old_file = RandomBytes(600000, 1);
  Bytes new_file;
  Bytes records;

  Example() {
    Bytes add(old_file.size(), 0);
    new_file = old_file;
    for (size_t i = 0; i < add.size(); i += 1000) {
      add[i] = 0x11;
      new_file[i] = static_cast<uint8_t>(new_file[i] + 0x11);
    }
    Bytes copy = RandomBytes(700000, 2);
    new_file.insert(new_file.end(), copy.begin(), copy.end());
    PutRecordInt(&records, static_cast<int64_t>(add.size()));
    PutRecordInt(&records, static_cast<int64_t>(copy.size()));
    PutRecordInt(&records, -static_cast<int64_t>(add.size()));
    records = Concat(Concat(records, add), copy);
  }
  Bytes Patch(int level) const {
    return Concat(PatchHeader(new_file.size()), Compress(records, level));
  }
};

class VornmendTest : public ::testing::Test {
 protected:
  RunResult Mend(const std::vector<std::string>& args,
                 const RunOptions& options = {}) {
    RunOptions o = options;
    if (o.cwd.empty()) o.cwd = dir_.path();
    return RunProgram(VornmendPath(), args, o);
  }
  std::string P(const std::string& name) { return dir_.File(name); }

  TempDir dir_;
};

TEST_F(VornmendTest, RebuildsFromEveryBlockSize) {
  Example ex;
  WriteFile(P("old"), ex.old_file);
  for (int level : {1, 9}) {
    WriteFile(P("patch"), ex.Patch(level));
    RunResult r = Mend({"old", "new", "patch"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(StripLogStamps(r.err),
              "Going to create a file of 1300000 bytes.\n");
    EXPECT_TRUE(ReadFileBytes(P("new")) == ex.new_file) << "level " << level;
  }
}

TEST_F(VornmendTest, ReplacesALongerExistingFile) {
  Example ex;
  WriteFile(P("old"), ex.old_file);
  WriteFile(P("patch"), ex.Patch(9));
  WriteFile(P("new"), RandomBytes(2000000, 3));
  RunResult r = Mend({"old", "new", "patch"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ReadFileBytes(P("new")) == ex.new_file);
}

TEST_F(VornmendTest, NewMayNameAnInput) {
  Example ex;
  // new names the old file: an update in place.
  WriteFile(P("app"), ex.old_file);
  WriteFile(P("patch"), ex.Patch(9));
  RunResult r = Mend({"app", "app", "patch"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ReadFileBytes(P("app")) == ex.new_file);

  // new names the patch file.
  WriteFile(P("old"), ex.old_file);
  r = Mend({"old", "patch", "patch"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ReadFileBytes(P("patch")) == ex.new_file);
}

TEST_F(VornmendTest, EmptyCases) {
  // A 24-byte patch of an empty new file, against an empty old file.
  WriteFile(P("old"), Bytes{});
  WriteFile(P("patch"), PatchHeader(0));
  WriteFile(P("new"), std::string("stale"));
  RunResult r = Mend({"old", "new", "patch"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(StripLogStamps(r.err), "Going to create a file of 0 bytes.\n");
  EXPECT_TRUE(ReadFileBytes(P("new")).empty());

  // An empty old file: the new file is the add and copy bytes alone.
  Bytes records;
  PutRecordInt(&records, 2);
  PutRecordInt(&records, 3);
  PutRecordInt(&records, 0);
  std::string bytes = "hello";
  records.insert(records.end(), bytes.begin(), bytes.end());
  WriteFile(P("patch"), Concat(PatchHeader(5), Compress(records, 9)));
  r = Mend({"old", "new", "patch"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFileBytes(P("new")), Bytes(bytes.begin(), bytes.end()));
}

TEST_F(VornmendTest, OldFileFromAPipeIsReadWhole) {
  // The example's records seek back over the whole old file: a pipe cannot,
  // so vornmend reads it whole first, as from <(zcat old.gz).
  Example ex;
  WriteFile(P("old"), ex.old_file);
  WriteFile(P("patch"), ex.Patch(1));
  RunOptions o;
  o.prefix = {"/bin/sh", "-c", "cat old | \"$0\" \"$@\""};
  RunResult r = Mend({"/dev/stdin", "new", "patch"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(StripLogStamps(r.err),
            "Going to create a file of 1300000 bytes.\n");
  EXPECT_EQ(ReadFileBytes(P("new")), ex.new_file);
}

TEST_F(VornmendTest, FailuresBeforeTheWriteLeaveNewAlone) {
  Example ex;
  WriteFile(P("old"), ex.old_file);
  Bytes good = ex.Patch(9);
  Bytes wrong = good;
  wrong[0] = 'q';
  struct Case {
    const char* name;
    Bytes patch;
    std::string err;
  } cases[] = {
      {"empty patch", {}, "EOF\n"},
      {"short patch", Bytes(good.begin(), good.begin() + 10),
       "Invalid magic\n"},
      {"wrong magic", wrong, "Invalid magic\n"},
      {"cut length", Bytes(good.begin(), good.begin() + 20),
       "unexpected EOF\n"},
      {"length no signed count holds", PatchHeader(uint64_t{1} << 63),
       "cannot allocate 9223372036854775808 bytes for the new file\n"},
      {"length no memory holds", PatchHeader(uint64_t{1} << 62),
       "cannot allocate 4611686018427387904 bytes for the new file\n"},
  };
  for (const Case& c : cases) {
    WriteFile(P("patch"), c.patch);
    WriteFile(P("new"), std::string("keep me"));
    RunResult r = Mend({"old", "new", "patch"});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(StripLogStamps(r.err), c.err) << c.name;
    EXPECT_EQ(ReadFileBytes(P("new")),
              Bytes({'k', 'e', 'e', 'p', ' ', 'm', 'e'}))
        << c.name;
  }
}

TEST_F(VornmendTest, EngineFailureWritesWhatWasRebuilt) {
  Bytes records;
  PutRecordInt(&records, 0);
  PutRecordInt(&records, 3);
  PutRecordInt(&records, 0);
  records.push_back('a');
  records.push_back('b');
  records.push_back('c');
  WriteFile(P("old"), std::string("old"));

  // The record stream ends before the declared length is reached.
  WriteFile(P("patch"), Concat(PatchHeader(6), Compress(records, 9)));
  RunResult r = Mend({"old", "new", "patch"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(StripLogStamps(r.err),
            "Going to create a file of 6 bytes.\n"
            "bspatch failed with code -1\n");
  EXPECT_EQ(ReadFileBytes(P("new")), Bytes({'a', 'b', 'c', 0, 0, 0}));

  // The compressed body is damaged (here the block's checksum, bytes 10 to
  // 13, which bzip2 checks only after it has handed out the block): the
  // rest of the stream is read after the last record, so this is found.
  Bytes body = Compress(records, 9);
  body[11] ^= 0xFF;
  WriteFile(P("patch"), Concat(PatchHeader(3), body));
  r = Mend({"old", "new", "patch"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(StripLogStamps(r.err),
            "Going to create a file of 3 bytes.\n"
            "bzip2: compressed data is damaged\n");

  // Damage in a block that the records still need: the read callback says
  // why the engine failed.
  Example ex;
  WriteFile(P("old"), ex.old_file);
  Bytes big = ex.Patch(1);
  big[24 + 11] ^= 0xFF;  // the first block's checksum
  WriteFile(P("patch"), big);
  r = Mend({"old", "new", "patch"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(StripLogStamps(r.err),
            "Going to create a file of 1300000 bytes.\n"
            "bridge_read_buffer failed: bzip2: compressed data is damaged\n"
            "bspatch failed with code -1\n");

  // The body is not bzip2 at all.
  std::string junk = "junk that is no bzip2 stream";
  WriteFile(P("patch"),
            Concat(PatchHeader(3), Bytes(junk.begin(), junk.end())));
  r = Mend({"old", "new", "patch"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(StripLogStamps(r.err),
            "Going to create a file of 3 bytes.\n"
            "bridge_read_buffer failed: bzip2: not a bzip2 stream (bad magic)\n"
            "bspatch failed with code -1\n");
}

TEST_F(VornmendTest, DataAfterTheRecordsIsIgnored) {
  Bytes records;
  PutRecordInt(&records, 0);
  PutRecordInt(&records, 2);
  PutRecordInt(&records, 0);
  records.push_back('o');
  records.push_back('k');
  Bytes more = records;  // another record the new file has no room for
  WriteFile(P("old"), std::string("old"));
  WriteFile(P("patch"),
            Concat(Concat(PatchHeader(2), Compress(Concat(records, more), 9)),
                   Bytes(100, 0xEE)));
  RunResult r = Mend({"old", "new", "patch"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFileBytes(P("new")), Bytes({'o', 'k'}));
}

TEST_F(VornmendTest, FullDevice) {
  Example ex;
  WriteFile(P("old"), ex.old_file);
  WriteFile(P("patch"), ex.Patch(9));
  RunResult r = Mend({"old", "/dev/full", "patch"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(StripLogStamps(r.err),
            "Going to create a file of 1300000 bytes.\n"
            "write /dev/full: no space left on device\n");
}

TEST_F(VornmendTest, UnreadableOld) {
  if (access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "setpriv is not installed; cannot drop privileges";
  }
  Example ex;
  WriteFile(P("old"), ex.old_file);
  WriteFile(P("patch"), ex.Patch(9));
  ASSERT_EQ(chmod(P("old").c_str(), 0), 0);
  ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
  RunOptions o;
  o.prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
              "--clear-groups"};
  RunResult r = Mend({"old", "new", "patch"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(StripLogStamps(r.err), "open old: permission denied\n");
  // The parser created the new file; nothing was written to it.
  EXPECT_TRUE(ReadFileBytes(P("new")).empty());
}

TEST_F(VornmendTest, ArgumentError) {
  RunResult r = Mend({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      r.err,
      "vornmend: error: required argument 'old' not provided, try --help\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace vorn::testing
