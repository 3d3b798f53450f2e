#include "diff/diff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "internal/bz2/parallel_bz2_writer.h"
#include "internal/magic.h"
#include "patch/patch.h"

namespace vorn::diff {
namespace {

std::vector<uint8_t> Noise(size_t n, uint64_t seed) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    b = static_cast<uint8_t>(seed >> 56);
  }
  return v;
}

// Accepts the first `accept` write calls, refuses the rest.
class LimitedWriter : public Writer {
 public:
  explicit LimitedWriter(int accept) : accept_(accept) {}
  Status Write(std::span<const uint8_t> src, size_t* n) override {
    calls++;
    if (calls > accept_) {
      *n = 0;
      return Status::SystemError("write p: no space left on device", ENOSPC);
    }
    data.insert(data.end(), src.begin(), src.end());
    *n = src.size();
    return Status();
  }
  int calls = 0;
  std::vector<uint8_t> data;

 private:
  int accept_;
};

std::vector<uint8_t> MakePatch(const std::vector<uint8_t>& old,
                               const std::vector<uint8_t>& now) {
  MemoryReader old_reader(old), new_reader(now);
  MemoryWriter patch;
  Status s = Diff(old_reader, new_reader, patch);
  EXPECT_FALSE(s) << s.message();
  return patch.data();
}

TEST(DiffDriverTest, PatchRebuildsTheNewFile) {
  std::vector<uint8_t> old = Noise(200000, 1);
  std::vector<uint8_t> now = old;
  for (size_t i = 0; i < now.size(); i += 997) now[i] ^= 0x5A;
  now.insert(now.begin() + 5000, old.begin(), old.begin() + 3000);

  std::vector<uint8_t> patch = MakePatch(old, now);
  ASSERT_GT(patch.size(), 28u);
  EXPECT_EQ(std::string(patch.begin(), patch.begin() + 16), "QUORLEN/BSDIFF43");
  EXPECT_EQ(std::string(patch.begin() + 24, patch.begin() + 28), "BZh6");
  EXPECT_LT(patch.size(), now.size() / 4);

  MemoryReader old_reader(old), patch_reader(patch);
  MemoryWriter rebuilt;
  ::testing::internal::CaptureStderr();
  Status s = patch::Patch(old_reader, rebuilt, patch_reader);
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(s) << s.message();
  EXPECT_TRUE(rebuilt.data() == now);
}

TEST(DiffDriverTest, EmptyNewFileIsHeaderAndBareTrailer) {
  std::vector<uint8_t> patch = MakePatch(Noise(100, 2), {});
  const uint8_t trailer[] = {0x17, 0x72, 0x45, 0x38, 0x50,
                             0x90, 0x00, 0x00, 0x00, 0x00};
  ASSERT_EQ(patch.size(), 34u);
  EXPECT_EQ(std::vector<uint8_t>(patch.begin() + 16, patch.begin() + 24),
            std::vector<uint8_t>(8, 0));
  EXPECT_EQ(std::vector<uint8_t>(patch.begin() + 24, patch.end()),
            std::vector<uint8_t>(trailer, trailer + 10));
}

TEST(DiffDriverTest, WriteFailuresAtEachStage) {
  // Noise against an empty old file is one copy section, which the engine
  // writes in one call. A block and a half has its first block compressed
  // on a thread while the engine has nothing more to write; with more
  // blocks than the compressor holds at once, the engine is still
  // writing when a refused block stops it. A block reaches the file in one
  // write, the first one after the header's two.
  const size_t kBlock = 600000;
  const size_t held = bz2::ParallelBz2Writer::DefaultThreads(6) + 1;
  std::vector<uint8_t> empty;
  std::vector<uint8_t> block_and_a_half = Noise(kBlock * 3 / 2, 4);
  std::vector<uint8_t> beyond_the_queue = Noise((held + 6) * kBlock, 6);
  std::vector<uint8_t> small = Noise(1000, 5);
  struct Case {
    const char* name;
    const std::vector<uint8_t>& old;
    const std::vector<uint8_t>& now;
    int accept;
    std::string message;
  } cases[] = {
      {"magic refused", small, small, 0, "write p: no space left on device"},
      {"length refused", small, small, 1, "write p: no space left on device"},
      // Everything fits in one block, which reaches the file only at close.
      {"last block refused at close", small, small, 2,
       "write p: no space left on device"},
      {"block refused after the engine's last write", empty, block_and_a_half,
       2, "write p: no space left on device"},
      {"block refused while the engine still writes", empty, beyond_the_queue,
       2, "bsdiff failed"},
      {"fourth block refused while the engine still writes", empty,
       beyond_the_queue, 5, "bsdiff failed"},
  };
  for (const Case& c : cases) {
    MemoryReader old_reader(c.old), new_reader(c.now);
    LimitedWriter patch(c.accept);
    EXPECT_EQ(Diff(old_reader, new_reader, patch).message(), c.message)
        << c.name;
    // Nothing is written after the refusal.
    EXPECT_EQ(patch.calls, c.accept + 1) << c.name;
  }
}

// Bytes read at offsets, as a regular file is: every read past `fail_at`
// fails as a disk would, and a file that claims `claimed` bytes ends where
// its bytes do.
struct FileLike : public Reader {
  FileLike(const std::vector<uint8_t>& b, const char* p)
      : bytes(b), path(p), claimed(b.size()) {}
  Status Read(std::span<uint8_t> dst, size_t* n) override {
    Status s = ReadAt(pos, dst, n);
    pos += *n;
    return s;
  }
  int64_t SizeHint() const override { return static_cast<int64_t>(claimed); }
  bool CanReadAt() const override { return claimed > 0; }
  Status ReadAt(uint64_t offset, std::span<uint8_t> dst, size_t* n) override {
    *n = 0;
    if (offset + dst.size() > fail_at) return ErrnoError("read", path, EIO);
    if (offset >= bytes.size()) return ErrEOF;
    *n = std::min(dst.size(), bytes.size() - offset);
    std::copy_n(bytes.begin() + offset, *n, dst.begin());
    longest = std::max(longest, *n);
    return Status();
  }

  const std::vector<uint8_t>& bytes;
  std::string path;
  size_t claimed;
  uint64_t fail_at = UINT64_MAX;
  size_t longest = 0;
  uint64_t pos = 0;
};

std::vector<uint8_t> Rebuilt(const std::vector<uint8_t>& old,
                             const std::vector<uint8_t>& patch) {
  MemoryReader old_reader(old), patch_reader(patch);
  MemoryWriter rebuilt;
  ::testing::internal::CaptureStderr();
  Status s = patch::Patch(old_reader, rebuilt, patch_reader);
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(s) << s.message();
  return rebuilt.data();
}

// Where the exact engine does not fit, files read at offsets are read
// through the bounded engine's windows, within the budget, never whole:
// the patch rebuilds the new file, and the same files in memory give one
// that rebuilds it too. Where it fits, the files are read whole as before.
TEST(DiffDriverTest, FilesPastTheBudgetAreReadThroughWindows) {
  std::vector<uint8_t> old = Noise(3 << 20, 7);
  std::vector<uint8_t> now(old.size());
  std::rotate_copy(old.begin(), old.begin() + (1 << 20), old.end(),
                   now.begin());
  for (size_t i = 0; i < now.size(); i += 1013) now[i] ^= 0x3C;
  native::DiffCall call;
  call.threads = 1;
  Engine engine{&call, /*compress_inline=*/true};
  const uint64_t need = ExactNeed(old.size(), now.size(), engine, call);
  for (const bool tight : {false, true}) {
    SCOPED_TRACE(tight);
    // A byte short: the window may hold the whole old file, the chunks
    // not the whole new one. Tight: neither file is ever read whole.
    const uint64_t budget = tight ? need - old.size() * 3 : need - 1;
    engine.memory_budget = budget;
    FileLike old_file(old, "old"), new_file(now, "new");
    ASSERT_TRUE(ReadsThroughWindows(old_file, new_file, engine));
    MemoryWriter patch;
    Status s = Diff(old_file, new_file, patch, engine);
    ASSERT_FALSE(s) << s.message();
    EXPECT_TRUE(Rebuilt(old, patch.data()) == now);
    EXPECT_LT(new_file.longest, now.size());
    if (tight) {
      EXPECT_LT(old_file.longest, old.size());
    }

    MemoryReader old_held(old), new_held(now);
    EXPECT_FALSE(ReadsThroughWindows(old_held, new_held, engine));
    MemoryWriter held;
    s = Diff(old_held, new_held, held, engine);
    ASSERT_FALSE(s) << s.message();
    EXPECT_TRUE(Rebuilt(old, held.data()) == now);
  }
  engine.memory_budget = need;
  FileLike old_file(old, "old"), new_file(now, "new");
  EXPECT_FALSE(ReadsThroughWindows(old_file, new_file, engine));
}

// The need counts one compressor thread whatever their number; each more
// runs only where the budget holds its state and blocks beside the scan's
// peak. Noise that matches nothing is one long copy section, handed to the
// compressor at once: every thread it may start gets a block. The bytes are
// the same at every budget.
TEST(DiffDriverTest, TheBudgetHoldsTheCompressorsOtherThreads) {
  const std::vector<uint8_t> old = Noise(1 << 20, 9);
  const std::vector<uint8_t> now = Noise(6 << 20, 10);
  const auto need_of = [&](int compressor_threads) {
    native::DiffCall call;
    call.threads = 2;
    Engine engine{&call};
    engine.compressor_threads = compressor_threads;
    return ExactNeed(old.size(), now.size(), engine, call);
  };
  const uint64_t need = need_of(4);
  EXPECT_EQ(need_of(1), need);
  EXPECT_EQ(need_of(8), need);
  EXPECT_LT(need_of(0), need);

  const auto compressor = [](int threads) {
    return bz2::ParallelBz2Writer::MemoryNeed(6, threads);
  };
  const std::vector<uint8_t> reference = MakePatch(old, now);
  const struct {
    uint64_t budget;
    int threads;  // that the budget holds
  } cases[] = {
      {need, 1},
      {need + compressor(2) - compressor(1), 2},
      {need + compressor(3) - compressor(1) - 1, 2},
      {UINT64_MAX, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.budget);
    native::DiffCall call;
    call.threads = 2;
    Engine engine{&call};
    engine.compressor_threads = 4;
    engine.memory_budget = c.budget;
    MemoryReader old_reader(old), new_reader(now);
    MemoryWriter patch;
    ASSERT_FALSE(Diff(old_reader, new_reader, patch, engine));
    EXPECT_TRUE(patch.data() == reference);
    EXPECT_GT(call.compressor_held, 0u);
    EXPECT_LE(call.compressor_held, compressor(c.threads));
  }
}

// A read that fails part way through a file read at offsets is the run's
// error, as the reader worded it; a file that ends before its size says
// so; a budget that holds not even the smallest window fails before
// anything is written.
TEST(DiffDriverTest, ReadErrorsThroughWindows) {
  std::vector<uint8_t> old = Noise(1 << 20, 8);
  std::vector<uint8_t> now = old;
  for (size_t i = 0; i < now.size(); i += 511) now[i] ^= 0x11;
  native::DiffCall call;
  call.threads = 1;
  Engine engine{&call, /*compress_inline=*/true};
  engine.memory_budget =
      ExactNeed(old.size(), now.size(), engine, call) - old.size() * 3;
  struct Case {
    const char* name;
    bool old_fails;
    uint64_t fail_at;
    size_t claimed;  // 0: the file's own size
    std::string message;
  };
  const Case cases[] = {
      {"old, at once", true, 0, 0, "read old: input/output error"},
      {"old, part way", true, 700000, 0, "read old: input/output error"},
      {"new, at once", false, 0, 0, "read new: input/output error"},
      {"new, part way", false, 900000, 0, "read new: input/output error"},
      {"old shrank", true, UINT64_MAX, (1 << 20) + 5000,
       "the old file shrank while it was read"},
      {"new shrank", false, UINT64_MAX, (1 << 20) + 1,
       "the new file shrank while it was read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    native::DiffCall fresh;
    fresh.threads = 1;
    engine.call = &fresh;
    FileLike old_file(old, "old"), new_file(now, "new");
    FileLike& failing = c.old_fails ? old_file : new_file;
    failing.fail_at = c.fail_at;
    if (c.claimed != 0) failing.claimed = c.claimed;
    MemoryWriter patch;
    EXPECT_EQ(Diff(old_file, new_file, patch, engine).message(), c.message);
  }
  engine.memory_budget = 16 << 20;
  native::DiffCall fresh;
  engine.call = &fresh;
  FileLike old_file(old, "old"), new_file(now, "new");
  MemoryWriter patch;
  const Status s = Diff(old_file, new_file, patch, engine);
  EXPECT_EQ(s.message(), "bsdiff failed");
  EXPECT_TRUE(s.IsOutOfMemory());
  EXPECT_TRUE(patch.data().empty());
}

}  // namespace
}  // namespace vorn::diff
