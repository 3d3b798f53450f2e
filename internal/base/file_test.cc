#include "internal/base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace vorn {
namespace {

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "vorn-file-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) { return dir_ + "/" + name; }
  void Put(const std::string& name, const std::string& text) {
    std::ofstream(Path(name), std::ios::binary) << text;
  }
  std::string Get(const std::string& name) {
    std::ifstream f(Path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  std::string dir_;
};

TEST_F(FileTest, OpenErrorsNameOperationAndPath) {
  std::unique_ptr<File> f;
  EXPECT_EQ(File::OpenForReading(Path("missing"), &f).message(),
            "open " + Path("missing") + ": no such file or directory");
  EXPECT_EQ(File::OpenForOverwrite(Path("no/dir"), &f).message(),
            "open " + Path("no/dir") + ": no such file or directory");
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
  ASSERT_FALSE(w->Write(hi, &n));
  ASSERT_FALSE(w->Close());
  EXPECT_EQ(Get("a"), "hihi");
}

TEST_F(FileTest, EmptyFirstWriteStillTruncates) {
  Put("a", "old contents");
  std::unique_ptr<File> w;
  ASSERT_FALSE(File::OpenForOverwrite(Path("a"), &w));
  size_t n;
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
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(FileTest, FullDeviceReportsWriteError) {
  std::unique_ptr<File> w;
  ASSERT_FALSE(File::OpenForOverwrite("/dev/full", &w));
  size_t n;
  const uint8_t byte[] = {1};
  EXPECT_EQ(w->Write(byte, &n).message(),
            "write /dev/full: no space left on device");
}

}  // namespace
}  // namespace vorn
