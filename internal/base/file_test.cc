/*
 * Exercises File and ReplacementFile, along with NamesInput, against real files, links and devices
 * on a POSIX system. Each test runs in a fresh temporary directory that the fixture makes and
 * removes, and it compares what is on disk before and after a write, a Commit or a destruction. A
 * Status converts to true when it holds an error, so ASSERT_FALSE around a call means that it must
 * succeed. Guarded replacements share one process-wide slot, so a test has to commit or destroy
 * one before it can create the next.
 */
#include "internal/base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vorn {
namespace {

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so the template must be a writable string, and dir_
    // copies it only afterwards.
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "vorn-file-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  // remove_all deletes symlinks without following them, so the dangling and looping links some
  // tests leave do no harm here.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) { return dir_ + "/" + name; }
  // Replaces any earlier contents. The temporary stream is closed at the end of the statement, so
  // the text is in the file when Put returns.
  void Put(const std::string& name, const std::string& text) {
    std::ofstream(Path(name), std::ios::binary) << text;
  }
  // A file that cannot be opened reads as an empty string, the same as an empty file.
  std::string Get(const std::string& name) {
    std::ifstream f(Path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  std::string dir_;
};

TEST_F(FileTest, NamesInputByDeviceAndInode) {
  Put("a", "a");
  Put("b", "b");
  ASSERT_EQ(::link(Path("a").c_str(), Path("hard").c_str()), 0);
  ASSERT_EQ(::symlink(Path("a").c_str(), Path("soft").c_str()), 0);
  ASSERT_EQ(::mkdir(Path("d").c_str(), 0700), 0);
  struct Case {
    const char* output;
    std::vector<const char*> inputs;
    bool names;
  } cases[] = {
      {"a", {"b", "a"}, true},
      {"hard", {"a"}, true},
      {"soft", {"b", "a"}, true},
      {"a", {"soft"}, true},
      {"b", {"a", "missing"}, false},
      {"missing", {"a"}, false},
      {"d", {"d"}, false},  // a folder is never a replaced output
      {"a", {}, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> paths;
    for (const char* in : c.inputs) paths.push_back(Path(in));
    // Pointers are taken only once paths is complete: a push_back that reallocates would move the
    // strings and could leave earlier c_str() results dangling.
    std::vector<const char*> inputs;
    for (const std::string& p : paths) inputs.push_back(p.c_str());
    EXPECT_EQ(NamesInput(Path(c.output).c_str(), inputs), c.names) << c.output;
  }
}

TEST_F(FileTest, OpenErrorsNameOperationAndPath) {
  std::unique_ptr<File> f;
  EXPECT_EQ(File::OpenForReading(Path("missing"), &f).message(),
            "open " + Path("missing") + ": no such file or directory");
  EXPECT_EQ(File::OpenForOverwrite(Path("no/dir"), &f).message(),
            "open " + Path("no/dir") + ": no such file or directory");
  // A directory can be opened for reading but not for writing, so here the error comes from open
  // itself.
  EXPECT_EQ(File::OpenForOverwrite(dir_, &f).message(),
            "open " + dir_ + ": is a directory");
}

TEST_F(FileTest, ReadsToEndWithHint) {
  Put("a", std::string(100000, 'x'));
  std::unique_ptr<File> f;
  ASSERT_FALSE(File::OpenForReading(Path("a"), &f));
  EXPECT_EQ(f->SizeHint(), 100000);
  std::vector<uint8_t> out;
  ASSERT_FALSE(ReadAll(*f, &out));
  EXPECT_EQ(out.size(), 100000u);
}

TEST_F(FileTest, ReadingADirectoryFails) {
  std::unique_ptr<File> f;
  // Opening a directory read-only succeeds; the failure shows up only at the first read.
  ASSERT_FALSE(File::OpenForReading(dir_, &f));
  std::vector<uint8_t> out;
  EXPECT_EQ(ReadAll(*f, &out).message(), "read " + dir_ + ": is a directory");
}

TEST_F(FileTest, OverwriteKeepsContentsUntilFirstWrite) {
  Put("a", "old contents");
  std::unique_ptr<File> w;
  ASSERT_FALSE(File::OpenForOverwrite(Path("a"), &w));
  EXPECT_EQ(Get("a"), "old contents");
  size_t n;
  const uint8_t hi[] = {'h', 'i'};
  ASSERT_FALSE(w->Write(hi, &n));
  EXPECT_EQ(n, 2u);
  // The first Write cleared truncate_pending_, so this one cuts nothing off and continues at
  // offset 2, giving "hihi".
  ASSERT_FALSE(w->Write(hi, &n));
  ASSERT_FALSE(w->Close());
  EXPECT_EQ(Get("a"), "hihi");
}

TEST_F(FileTest, EmptyFirstWriteStillTruncates) {
  Put("a", "old contents");
  std::unique_ptr<File> w;
  ASSERT_FALSE(File::OpenForOverwrite(Path("a"), &w));
  size_t n;
  // Write truncates before its loop looks at src, so zero bytes are enough to empty the file.
  ASSERT_FALSE(w->Write({}, &n));
  w.reset();
  EXPECT_EQ(Get("a"), "");
}

TEST_F(FileTest, OverwriteCreatesWithUmask) {
  mode_t old_mask = umask(022);
  std::unique_ptr<File> w;
  ASSERT_FALSE(File::OpenForOverwrite(Path("new"), &w));
  umask(old_mask);
  struct stat st;
  ASSERT_EQ(stat(Path("new").c_str(), &st), 0);
  // open asks for 0666, and the umask 022 takes away the write bits of group and others: 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(FileTest, FullDeviceReportsWriteError) {
  std::unique_ptr<File> w;
  // /dev/full is a character device, so Write skips the truncation and the error comes from the
  // write call.
  ASSERT_FALSE(File::OpenForOverwrite("/dev/full", &w));
  size_t n;
  const uint8_t byte[] = {1};
  EXPECT_EQ(w->Write(byte, &n).message(),
            "write /dev/full: no space left on device");
}

// The names in the test's directory and its subfolder "sub".
std::vector<std::string> Listing(const std::string& dir) {
  // Directories are listed as well as files, and the names are sorted because the iteration order
  // is unspecified.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    names.push_back(e.path().lexically_relative(dir).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(FileTest, ReplacementTakesThePlaceOfTheFileALinkNames) {
  ASSERT_EQ(mkdir(Path("sub").c_str(), 0755), 0);
  Put("sub/t", "old contents");
  // 0741 differs from the 0600 that mkostemp gives, so finding it after Commit shows that Create
  // copied the mode.
  ASSERT_EQ(chmod(Path("sub/t").c_str(), 0741), 0);
  ASSERT_EQ(symlink("sub/t", Path("l").c_str()), 0);
  std::unique_ptr<ReplacementFile> r;
  ASSERT_FALSE(ReplacementFile::Create(Path("l"), &r));
  size_t n;
  const uint8_t hi[] = {'h', 'i'};
  ASSERT_FALSE(r->Write(hi, &n));
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(Get("sub/t"), "old contents");
  ASSERT_FALSE(r->Commit());
  EXPECT_EQ(Get("sub/t"), "hi");
  struct stat st;
  // lstat looks at the link itself: the rename must have replaced sub/t and not l.
  ASSERT_EQ(lstat(Path("l").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(Path("sub/t").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0741u);
  r.reset();
  EXPECT_EQ(Listing(dir_), (std::vector<std::string>{"l", "sub", "sub/t"}));
}

TEST_F(FileTest, ReplacementNotCommittedLeavesNoTrace) {
  Put("t", "old contents");
  std::unique_ptr<ReplacementFile> r;
  ASSERT_FALSE(ReplacementFile::Create(Path("t"), &r));
  EXPECT_EQ(Listing(dir_).size(), 2u);  // t and the temporary file
  size_t n;
  const uint8_t hi[] = {'h', 'i'};
  ASSERT_FALSE(r->Write(hi, &n));
  // Destroying it uncommitted unlinks the temporary file and clears the pending slot, without
  // which the Create at the end would be refused.
  r.reset();
  EXPECT_EQ(Get("t"), "old contents");
  EXPECT_EQ(Listing(dir_), std::vector<std::string>{"t"});
  // A new one may be made once the last is gone.
  ASSERT_FALSE(ReplacementFile::Create(Path("t"), &r));
}

TEST_F(FileTest, ReplacementErrorsNameTheGivenPath) {
  std::unique_ptr<ReplacementFile> r;
  EXPECT_EQ(ReplacementFile::Create(Path("missing"), &r).message(),
            "create " + Path("missing") + ": no such file or directory");
  Put("t", "x");
  ASSERT_FALSE(ReplacementFile::Create(Path("t"), &r));
  std::unique_ptr<ReplacementFile> second;
  // Both use the default guard, so the second is turned away while the first is pending, before it
  // makes a temporary file.
  EXPECT_EQ(ReplacementFile::Create(Path("t"), &second).message(),
            "create " + Path("t") + ": another replacement is pending");
  ASSERT_FALSE(r->Commit());
  size_t n;
  const uint8_t hi[] = {'h', 'i'};
  // Commit has released the file, so Write reports EBADF under the path given to Create.
  EXPECT_EQ(r->Write(hi, &n).message(),
            "write " + Path("t") + ": bad file descriptor");
}

TEST_F(FileTest, ReplacementOfAMissingFileCreatesItOnlyOnCommit) {
  using Missing = ReplacementFile::Missing;
  const uint8_t hi[] = {'h', 'i'};
  size_t n;
  mode_t mask = umask(027);
  std::unique_ptr<ReplacementFile> r;
  ASSERT_FALSE(ReplacementFile::Create(
      Path("new"), &r, ReplacementFile::Guard::kNone, Missing::kCreate));
  ASSERT_FALSE(r->Write(hi, &n));
  EXPECT_EQ(Listing(dir_).size(), 1u);  // the temporary file only
  EXPECT_FALSE(std::filesystem::exists(Path("new")));
  ASSERT_FALSE(r->Commit());
  umask(mask);
  EXPECT_EQ(Get("new"), "hi");
  struct stat st;
  ASSERT_EQ(stat(Path("new").c_str(), &st), 0);
  // 0666 less the umask 027 is 0640, set when the temporary file was opened; the rename keeps it.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  r.reset();
  EXPECT_EQ(Listing(dir_), std::vector<std::string>{"new"});

  // Not committed, it leaves nothing; a missing folder is still an error,
  // through a dangling link too, and so are links that loop.
  ASSERT_FALSE(ReplacementFile::Create(
      Path("other"), &r, ReplacementFile::Guard::kNone, Missing::kCreate));
  r.reset();
  EXPECT_EQ(Listing(dir_), std::vector<std::string>{"new"});
  ASSERT_EQ(symlink("no/such", Path("into-missing").c_str()), 0);
  ASSERT_EQ(symlink("loop", Path("loop").c_str()), 0);
  // For into-missing, the link is followed to no/such, whose folder "no" cannot be resolved. For
  // loop, realpath already fails with ELOOP, which Create returns without following any links
  // itself.
  for (auto [name, err] : {std::pair{"no/such", ENOENT},
                           {"into-missing", ENOENT},
                           {"loop", ELOOP}}) {
    Status s = ReplacementFile::Create(
        Path(name), &r, ReplacementFile::Guard::kNone, Missing::kCreate);
    EXPECT_EQ(s.message(),
              "create " + Path(name) + ": " +
                  (err == ENOENT ? "no such file or directory"
                                 : "too many levels of symbolic links"));
    EXPECT_EQ(s.errnum(), err);
  }
}

TEST_F(FileTest, ReplacementThroughADanglingLinkCreatesItsTarget) {
  // As open(O_CREAT) does: the link, through another one and relative to
  // its own folder, then names the new file.
  using Missing = ReplacementFile::Missing;
  const uint8_t hi[] = {'h', 'i'};
  size_t n;
  std::filesystem::create_directory(Path("sub"));
  ASSERT_EQ(symlink("sub/hop", Path("link").c_str()), 0);
  // The text "target" is relative to the folder of hop, so the path goes from link to sub/hop to
  // sub/target, where lstat finds nothing and the new file belongs.
  ASSERT_EQ(symlink("target", Path("sub/hop").c_str()), 0);
  std::unique_ptr<ReplacementFile> r;
  ASSERT_FALSE(ReplacementFile::Create(
      Path("link"), &r, ReplacementFile::Guard::kNone, Missing::kCreate));
  ASSERT_FALSE(r->Write(hi, &n));
  EXPECT_FALSE(std::filesystem::exists(Path("sub/target")));
  ASSERT_FALSE(r->Commit());
  EXPECT_EQ(Get("sub/target"), "hi");
  EXPECT_TRUE(std::filesystem::is_symlink(Path("link")));
  EXPECT_EQ(Get("link"), "hi");
}

}  // namespace
}  // namespace vorn
