// The C interface: the same patches as the programs' driver, every error
// as its code, callbacks that fail, threads at once, flat memory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "diff/diff.h"
#include "internal/base/stream.h"
#include "internal/bz2/bz2_writer.h"
#include "vorn/vorn.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORN_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VORN_TEST_ASAN 1
#endif
#ifdef VORN_TEST_ASAN
// The sanitizer runtime's count of the bytes in use (its allocator's
// interface, declared here as not every compiler ships its header).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Random(size_t n, uint64_t seed) {
  Bytes out(n);
  for (auto& b : out) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    b = static_cast<uint8_t>(seed >> 56);
  }
  return out;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct Pair {
  const char* name;
  Bytes old_bytes;
  Bytes new_bytes;
};

std::vector<Pair> Pairs() {
  Bytes r = Random(300000, 7);
  Bytes r2 = r;
  for (size_t i = 0; i < r2.size(); i += 977) r2[i] ^= 0x5a;
  r2.insert(r2.begin() + 1000, r.begin() + 5000, r.begin() + 9000);
  return {
      {"both empty", {}, {}},
      {"empty old", {}, Text("brand new contents")},
      {"empty new", Text("old contents"), {}},
      {"text edit", Text("one two three four five six seven eight nine"),
       Text("one two THREE four five six seven and eight nine ten")},
      {"random edited", r, r2},
  };
}

// The programs' patch: the driver vornmake runs, through the registry.
Bytes ProgramPatch(const Bytes& o, const Bytes& n) {
  vorn::MemoryReader oldReader(o), newReader(n);
  vorn::MemoryWriter out;
  EXPECT_FALSE(vorn::diff::Diff(oldReader, newReader, out));
  return out.data();
}

Bytes MakeBuffer(const Bytes& o, const Bytes& n, const vorn_options* opts) {
  void* p = nullptr;
  size_t size = 0;
  EXPECT_EQ(
      vorn_make_buffer(o.data(), o.size(), n.data(), n.size(), &p, &size, opts),
      VORN_OK);
  Bytes out(static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + size);
  vorn_free(p);
  return out;
}

int AppendTo(void* user, const void* data, size_t size) {
  auto* out = static_cast<Bytes*>(user);
  auto* d = static_cast<const uint8_t*>(data);
  out->insert(out->end(), d, d + size);
  return 0;
}

// Hands the patch over in pieces of at most `step` bytes, fails with -1
// from byte `fail_at`, or ends at byte `end_at`.
struct Source {
  const Bytes* patch;
  size_t pos = 0;
  size_t step = SIZE_MAX;
  size_t fail_at = SIZE_MAX;
  size_t end_at = SIZE_MAX;
};

int64_t ReadFrom(void* user, void* buffer, size_t size) {
  auto* s = static_cast<Source*>(user);
  if (s->pos >= s->fail_at) return -1;
  size_t end = std::min(s->patch->size(), s->end_at);
  size_t n = std::min({size, s->step, end - std::min(end, s->pos)});
  std::memcpy(buffer, s->patch->data() + s->pos, n);
  s->pos += n;
  return static_cast<int64_t>(n);
}

TEST(VornApi, VersionMatchesTheHeader) {
  EXPECT_EQ(vorn_version_number(), unsigned{VORN_VERSION_NUMBER});
  EXPECT_STREQ(vorn_version_string(), VORN_VERSION_STRING);
}

TEST(VornApi, PatchesAreTheProgramsAndRoundTrip) {
  for (const Pair& p : Pairs()) {
    SCOPED_TRACE(p.name);
    const Bytes expected = ProgramPatch(p.old_bytes, p.new_bytes);
    for (int threads : {0, 1, 3}) {
      SCOPED_TRACE(threads);
      vorn_options opts;
      vorn_options_init(&opts);
      opts.threads = threads;
      EXPECT_EQ(MakeBuffer(p.old_bytes, p.new_bytes, &opts), expected);
      Bytes streamed;
      EXPECT_EQ(
          vorn_make(p.old_bytes.data(), p.old_bytes.size(), p.new_bytes.data(),
                    p.new_bytes.size(), AppendTo, &streamed, &opts),
          VORN_OK);
      EXPECT_EQ(streamed, expected);
    }

    uint64_t n = 1;
    ASSERT_EQ(vorn_new_size(expected.data(), expected.size(), &n), VORN_OK);
    ASSERT_EQ(n, p.new_bytes.size());
    Bytes rebuilt(n, 0xee);
    EXPECT_EQ(
        vorn_apply(p.old_bytes.data(), p.old_bytes.size(), expected.data(),
                   expected.size(), rebuilt.data(), n, nullptr),
        VORN_OK);
    EXPECT_EQ(rebuilt, p.new_bytes);
    for (size_t step : {size_t{1}, size_t{7}, SIZE_MAX}) {
      Source src{&expected};
      src.step = step;
      Bytes again(n, 0xee);
      EXPECT_EQ(vorn_apply_read(p.old_bytes.data(), p.old_bytes.size(),
                                ReadFrom, &src, again.data(), n, nullptr),
                VORN_OK);
      EXPECT_EQ(again, p.new_bytes);
    }
  }
}

// The budget chooses the engine: at the exact engine's need the patch is
// the programs' own; below it the call matches by windows, a patch that
// rebuilds the new file; below the smallest window, the call fails for
// want of memory.
TEST(VornApi, MemoryBudgetChoosesTheEngine) {
  const Bytes old_bytes = Random(3 << 19, 11);
  Bytes new_bytes(old_bytes.begin() + (3 << 18), old_bytes.end());
  new_bytes.insert(new_bytes.end(), old_bytes.begin(),
                   old_bytes.begin() + (3 << 18));
  for (size_t i = 0; i < new_bytes.size(); i += 1009) new_bytes[i] ^= 0x21;
  const Bytes added = Random(100000, 12);
  new_bytes.insert(new_bytes.begin() + 5000, added.begin(), added.end());
  const Bytes exact = ProgramPatch(old_bytes, new_bytes);
  for (int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    vorn::native::DiffCall call;
    call.threads = threads;
    const vorn::diff::Engine engine{&call, threads == 1};
    const uint64_t need =
        vorn::diff::ExactNeed(old_bytes.size(), new_bytes.size(), engine, call);
    vorn_options opts;
    vorn_options_init(&opts);
    opts.threads = threads;
    opts.memory_budget = need;
    EXPECT_EQ(MakeBuffer(old_bytes, new_bytes, &opts), exact);

    // A byte below, the compressor's threads that the budget no longer
    // holds may leave room for one window of the whole old file and one
    // chunk of the whole new one, which is the exact run; at 24 MiB, the
    // window holds part of the old file.
    for (const uint64_t budget : {need - 1, uint64_t{24} << 20}) {
      SCOPED_TRACE(budget);
      opts.memory_budget = budget;
      const Bytes bounded = MakeBuffer(old_bytes, new_bytes, &opts);
      if (budget != need - 1) {
        EXPECT_NE(bounded, exact);
      }
      Bytes rebuilt(new_bytes.size());
      EXPECT_EQ(
          vorn_apply(old_bytes.data(), old_bytes.size(), bounded.data(),
                     bounded.size(), rebuilt.data(), rebuilt.size(), nullptr),
          VORN_OK);
      EXPECT_TRUE(rebuilt == new_bytes);
    }

    opts.memory_budget = 1 << 20;
    void* p = nullptr;
    size_t size = 0;
    EXPECT_EQ(
        vorn_make_buffer(old_bytes.data(), old_bytes.size(), new_bytes.data(),
                         new_bytes.size(), &p, &size, &opts),
        VORN_ERROR_NO_MEMORY);
    EXPECT_EQ(p, nullptr);
  }
}

// The old file of vorn_apply_stream: every read within the file, failing
// from `fail_at` on.
struct OldFile {
  const Bytes* bytes;
  uint64_t fail_at = UINT64_MAX;
  int reads = 0;
};

int64_t ReadOldAt(void* user, uint64_t offset, void* buffer, size_t size) {
  auto* o = static_cast<OldFile*>(user);
  o->reads++;
  EXPECT_GE(size, 1u);
  EXPECT_LE(offset + size, o->bytes->size());
  if (offset + size > o->fail_at) return -1;
  std::memcpy(buffer, o->bytes->data() + offset, size);
  return static_cast<int64_t>(size);
}

// A write callback that refuses once `limit` bytes have come.
struct Sink {
  Bytes data;
  size_t limit = SIZE_MAX;
  int calls_after_refusal = 0;
  bool refused = false;
};

int SinkWrite(void* user, const void* data, size_t size) {
  auto* s = static_cast<Sink*>(user);
  if (s->refused) s->calls_after_refusal++;
  if (s->data.size() + size > s->limit) {
    s->refused = true;
    return 1;
  }
  auto* d = static_cast<const uint8_t*>(data);
  s->data.insert(s->data.end(), d, d + size);
  return 0;
}

TEST(VornApi, StreamRebuildsWhatApplyRebuilds) {
  for (const Pair& p : Pairs()) {
    SCOPED_TRACE(p.name);
    const Bytes patch = ProgramPatch(p.old_bytes, p.new_bytes);
    for (int threads : {1, 0}) {
      SCOPED_TRACE(threads);
      vorn_options opts;
      vorn_options_init(&opts);
      opts.threads = threads;
      Source src{&patch};
      src.step = 7;
      OldFile old{&p.old_bytes};
      Sink out;
      EXPECT_EQ(vorn_apply_stream(ReadOldAt, &old, p.old_bytes.size(), ReadFrom,
                                  &src, SinkWrite, &out, &opts),
                VORN_OK);
      EXPECT_EQ(out.data, p.new_bytes);
    }
  }

  // Faults: the same code as vorn_apply for a bad patch; the callbacks'
  // failures as theirs, and no call after a refused write.
  const Pair p = Pairs()[4];
  const Bytes good = ProgramPatch(p.old_bytes, p.new_bytes);
  Bytes cut(good.begin(), good.end() - 40);
  Bytes big(good.begin(), good.begin() + 16);
  for (int i = 0; i < 8; i++) big.push_back(0xff);
  struct Case {
    const char* name;
    const Bytes* patch;
    uint64_t old_fails_at;
    size_t sink_limit;
    int code;
  } cases[] = {
      {"cut patch", &cut, UINT64_MAX, SIZE_MAX, VORN_ERROR_CORRUPT},
      {"length past 2^63", &big, UINT64_MAX, SIZE_MAX, VORN_ERROR_TOO_LARGE},
      {"old read fails", &good, 200000, SIZE_MAX, VORN_ERROR_READ},
      {"write refused", &good, UINT64_MAX, 1000, VORN_ERROR_WRITE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Source src{c.patch};
    OldFile old{&p.old_bytes, c.old_fails_at};
    Sink out;
    out.limit = c.sink_limit;
    EXPECT_EQ(vorn_apply_stream(ReadOldAt, &old, p.old_bytes.size(), ReadFrom,
                                &src, SinkWrite, &out, nullptr),
              c.code);
    EXPECT_EQ(out.calls_after_refusal, 0);
    EXPECT_TRUE(
        std::equal(out.data.begin(), out.data.end(), p.new_bytes.begin()));
  }
  EXPECT_EQ(vorn_apply_stream(nullptr, nullptr, 5, ReadFrom, nullptr, SinkWrite,
                              nullptr, nullptr),
            VORN_ERROR_ARGUMENT);
}

TEST(VornApi, BadPatchesGiveTheirCodes) {
  const Pair p = Pairs()[3];
  const Bytes good = ProgramPatch(p.old_bytes, p.new_bytes);
  const size_t n = p.new_bytes.size();
  Bytes wrong_magic = good;
  wrong_magic[15] = '0';
  Bytes damaged = good;
  damaged[good.size() / 2 + 12] ^= 0x10;
  Bytes trailing = good;
  trailing.insert(trailing.end(), {1, 2, 3});
  // Whole bzip2 streams whose records the engine refuses: an add section
  // past the new length, and records that end early.
  auto with_records = [&](const Bytes& records) {
    vorn::MemoryWriter out;
    size_t written = 0;
    EXPECT_FALSE(out.Write(std::span(good.data(), 24), &written));
    vorn::bz2::Bz2Writer bz2(out);
    EXPECT_FALSE(bz2.Write(records, &written));
    EXPECT_FALSE(bz2.Close());
    return out.data();
  };
  Bytes too_long(24, 0);
  too_long[0] = static_cast<uint8_t>(n + 1);
  struct Case {
    const char* name;
    Bytes patch;
    size_t new_size;
    int code;
    const char* detail;
  } cases[] = {
      {"good", good, n, VORN_OK, ""},
      {"data after the stream", trailing, n, VORN_OK, ""},
      {"empty", {}, n, VORN_ERROR_CORRUPT, "the patch is empty"},
      {"wrong magic", wrong_magic, n, VORN_ERROR_BAD_MAGIC,
       "not a patch (bad magic)"},
      {"not a patch", Text("hello, this is not a patch at all"), n,
       VORN_ERROR_BAD_MAGIC, "not a patch (bad magic)"},
      {"cut in the length", Bytes(good.begin(), good.begin() + 20), n,
       VORN_ERROR_CORRUPT, "the patch header is cut short"},
      {"header only", Bytes(good.begin(), good.begin() + 24), n,
       VORN_ERROR_CORRUPT,
       "bzip2: compressed data ends before the end of the stream"},
      {"cut body", Bytes(good.begin(), good.end() - 8), n, VORN_ERROR_CORRUPT,
       "bzip2: compressed data ends before the end of the stream"},
      {"damaged body", damaged, n, VORN_ERROR_CORRUPT,
       "bzip2: compressed data is damaged"},
      {"records past the new length", with_records(too_long), n,
       VORN_ERROR_CORRUPT, "the records are damaged or cut short"},
      {"records that end early", with_records(Bytes(16, 0)), n,
       VORN_ERROR_CORRUPT, "the records are damaged or cut short"},
      {"buffer too short", good, n - 1, VORN_ERROR_LENGTH,
       "the patch makes 52 bytes, the buffer holds 51"},
      {"buffer too long", good, n + 1, VORN_ERROR_LENGTH,
       "the patch makes 52 bytes, the buffer holds 53"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out(c.new_size);
    char detail[128] = "untouched";
    vorn_options opts;
    vorn_options_init(&opts);
    opts.detail = detail;
    opts.detail_size = sizeof detail;
    testing::internal::CaptureStderr();
    int code =
        vorn_apply(p.old_bytes.data(), p.old_bytes.size(), c.patch.data(),
                   c.patch.size(), out.data(), out.size(), &opts);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(code, c.code) << vorn_error_string(code) << ": " << detail;
    EXPECT_STREQ(detail, c.detail);
    if (c.code == VORN_OK) {
      EXPECT_EQ(out, p.new_bytes);
    }
  }
  uint64_t size = 0;
  EXPECT_EQ(vorn_new_size(good.data(), 10, &size), VORN_ERROR_CORRUPT);
  EXPECT_EQ(vorn_new_size(wrong_magic.data(), 24, &size), VORN_ERROR_BAD_MAGIC);
  EXPECT_EQ(vorn_new_size(good.data(), 3, &size), VORN_ERROR_CORRUPT);
  EXPECT_EQ(vorn_new_size("XYZ", 3, &size), VORN_ERROR_BAD_MAGIC);
}

// An allocator that fails from its `fail_from`-th call on and counts what
// is still out.
struct Budget {
  int calls = 0;
  int fail_from = 0;
  long live = 0;
};
void* BudgetAlloc(void* opaque, size_t size) {
  auto* b = static_cast<Budget*>(opaque);
  if (++b->calls >= b->fail_from) return nullptr;
  b->live++;
  return std::malloc(size);
}
void BudgetFree(void* opaque, void* p) {
  static_cast<Budget*>(opaque)->live--;
  std::free(p);
}

TEST(VornApi, FailuresOfTheCallersSideGiveTheirCodes) {
  const Pair p = Pairs()[4];
  const Bytes good = ProgramPatch(p.old_bytes, p.new_bytes);

  // Each allocation of the engine and of the growing buffer in turn.
  for (int fail_from = 1; fail_from <= 3; fail_from++) {
    for (bool buffer : {false, true}) {
      SCOPED_TRACE(fail_from * 10 + buffer);
      Budget budget;
      budget.fail_from = fail_from;
      vorn_options opts;
      vorn_options_init(&opts);
      opts.alloc = BudgetAlloc;
      opts.free = BudgetFree;
      opts.opaque = &budget;
      Bytes sink;
      void* out = nullptr;
      size_t size = 0;
      int code = buffer
                     ? vorn_make_buffer(p.old_bytes.data(), p.old_bytes.size(),
                                        p.new_bytes.data(), p.new_bytes.size(),
                                        &out, &size, &opts)
                     : vorn_make(p.old_bytes.data(), p.old_bytes.size(),
                                 p.new_bytes.data(), p.new_bytes.size(),
                                 AppendTo, &sink, &opts);
      // The engine takes two blocks (suffix array, output); the growing
      // buffer is the third allocation of vorn_make_buffer.
      if (fail_from <= 2 || buffer) {
        EXPECT_EQ(code, VORN_ERROR_NO_MEMORY);
        EXPECT_EQ(out, nullptr);
      } else {
        EXPECT_EQ(code, VORN_OK);
      }
      EXPECT_EQ(budget.live, 0);
    }
  }

  // A write callback that fails at once, or part way, on either thread.
  struct Failing {
    int left;
  };
  for (int ok_calls : {0, 2}) {
    for (int threads : {0, 1}) {
      Failing f{ok_calls};
      vorn_options opts;
      vorn_options_init(&opts);
      opts.threads = threads;
      int code = vorn_make(
          p.old_bytes.data(), p.old_bytes.size(), p.new_bytes.data(),
          p.new_bytes.size(),
          [](void* user, const void*, size_t) {
            return static_cast<Failing*>(user)->left-- > 0 ? 0 : 1;
          },
          &f, &opts);
      EXPECT_EQ(code, VORN_ERROR_WRITE) << ok_calls << " " << threads;
    }
  }

  // Read callbacks that end early or fail, in the header and in the body;
  // neither prints anything.
  struct ReadCase {
    size_t end_at, fail_at;
    int code;
  } reads[] = {
      {10, SIZE_MAX, VORN_ERROR_CORRUPT},
      {20, SIZE_MAX, VORN_ERROR_CORRUPT},
      {good.size() / 2, SIZE_MAX, VORN_ERROR_CORRUPT},
      {good.size() - 1, SIZE_MAX, VORN_ERROR_CORRUPT},
      {SIZE_MAX, 0, VORN_ERROR_READ},
      {SIZE_MAX, good.size() / 2, VORN_ERROR_READ},
  };
  for (const ReadCase& r : reads) {
    Source src{&good};
    src.step = 4096;
    src.end_at = r.end_at;
    src.fail_at = r.fail_at;
    Bytes out(p.new_bytes.size());
    testing::internal::CaptureStderr();
    EXPECT_EQ(vorn_apply_read(p.old_bytes.data(), p.old_bytes.size(), ReadFrom,
                              &src, out.data(), out.size(), nullptr),
              r.code)
        << r.end_at << " " << r.fail_at;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }

  // A body damaged in its first block, read through a callback that would
  // fail only near its end: the damage is what the call reports, however
  // far the decoders' threads have read ahead.
  {
    const Bytes noise = Random(1500000, 9);
    const Bytes big = ProgramPatch({}, noise);
    Bytes damaged = big;
    damaged[30000] ^= 0x10;
    for (int threads : {1, 0}) {
      Source src{&damaged};
      src.fail_at = damaged.size() - 100;
      Bytes out(noise.size());
      vorn_options opts;
      vorn_options_init(&opts);
      opts.threads = threads;
      EXPECT_EQ(vorn_apply_read(nullptr, 0, ReadFrom, &src, out.data(),
                                out.size(), &opts),
                VORN_ERROR_CORRUPT)
          << "threads " << threads;
    }
  }

  // Arguments, and a detail buffer too small for the sentence.
  char tiny[4];
  vorn_options opts;
  vorn_options_init(&opts);
  opts.detail = tiny;
  opts.detail_size = sizeof tiny;
  EXPECT_EQ(vorn_make(nullptr, 5, nullptr, 0, AppendTo, nullptr, &opts),
            VORN_ERROR_ARGUMENT);
  EXPECT_EQ(std::strlen(tiny), 3u);
  EXPECT_EQ(vorn_apply_read(nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr),
            VORN_ERROR_ARGUMENT);
  EXPECT_STREQ(vorn_error_string(12345), "unknown error");
}

class VornFiles : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vorn-api-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string Path(const char* name) { return dir_ + "/" + name; }
  void Put(const char* name, const Bytes& b) {
    std::ofstream(Path(name), std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()),
               static_cast<std::streamsize>(b.size()));
  }
  Bytes Get(const char* name) {
    std::ifstream f(Path(name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
  }
  int Entries() {
    std::string cmd = "test $(ls -A '" + dir_ + "' | wc -l) -eq ";
    for (int n = 0; n < 10; n++) {
      if (std::system((cmd + std::to_string(n)).c_str()) == 0) return n;
    }
    return -1;
  }
  std::string dir_;
};

TEST_F(VornFiles, HelpersDoWhatTheProgramsDo) {
  const Pair p = Pairs()[3];
  Put("old", p.old_bytes);
  Put("new", p.new_bytes);
  ASSERT_EQ(vorn_make_file(Path("old").c_str(), Path("new").c_str(),
                           Path("patch").c_str(), nullptr),
            VORN_OK);
  EXPECT_EQ(Get("patch"), ProgramPatch(p.old_bytes, p.new_bytes));
  ASSERT_EQ(vorn_apply_file(Path("old").c_str(), Path("out").c_str(),
                            Path("patch").c_str(), nullptr),
            VORN_OK);
  EXPECT_EQ(Get("out"), p.new_bytes);

  // An output that names an input replaces it after success only.
  ASSERT_EQ(vorn_apply_file(Path("old").c_str(), Path("old").c_str(),
                            Path("patch").c_str(), nullptr),
            VORN_OK);
  EXPECT_EQ(Get("old"), p.new_bytes);
  Put("old", p.old_bytes);
  Bytes bad = Text("QUORLEN/BSDIFF43");
  bad.insert(bad.end(), {0, 0, 0, 0, 0, 0, 0, 5, 'B', 'Z', 'h', '9', 0});
  Put("bad", bad);
  EXPECT_EQ(vorn_apply_file(Path("old").c_str(), Path("old").c_str(),
                            Path("bad").c_str(), nullptr),
            VORN_ERROR_CORRUPT);
  EXPECT_EQ(Get("old"), p.old_bytes);
  EXPECT_EQ(Entries(), 5);  // old new patch out bad: no temporary left
  ASSERT_EQ(vorn_make_file(Path("old").c_str(), Path("new").c_str(),
                           Path("new").c_str(), nullptr),
            VORN_OK);
  EXPECT_EQ(Get("new"), Get("patch"));

  char detail[256];
  vorn_options opts;
  vorn_options_init(&opts);
  opts.detail = detail;
  opts.detail_size = sizeof detail;
  EXPECT_EQ(vorn_make_file(Path("missing").c_str(), Path("new").c_str(),
                           Path("p2").c_str(), &opts),
            VORN_ERROR_FILE);
  EXPECT_EQ(std::string(detail),
            "open " + Path("missing") + ": no such file or directory");
  EXPECT_EQ(vorn_apply_file(Path("old").c_str(), Path("out").c_str(),
                            Path("new").c_str(), &opts),
            VORN_OK);  // "new" holds the patch now
  // A length no machine can hold.
  Bytes huge = Text("QUORLEN/BSDIFF43");
  for (int i = 0; i < 8; i++) huge.push_back(i == 0 ? 0x7f : 0xff);
  Put("huge", huge);
  EXPECT_EQ(vorn_apply_file(Path("old").c_str(), Path("out").c_str(),
                            Path("huge").c_str(), nullptr),
            VORN_ERROR_NO_MEMORY);
}

TEST_F(VornFiles, ExtendedHelpersNameTheFailingFile) {
  const Pair p = Pairs()[3];
  Put("old", p.old_bytes);
  Put("new", p.new_bytes);
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
  const std::string old = Path("old"), neu = Path("new"), out = Path("out"),
                    dir = Path("dir"), missing = Path("missing"),
                    nowhere = Path("no/such");
  struct Case {
    bool make;
    std::string old_path, new_path, patch_path;
    int path, system_error;
  };
  const Case cases[] = {
      {true, missing, neu, out, VORN_PATH_OLD, ENOENT},
      {true, old, missing, out, VORN_PATH_NEW, ENOENT},
      {true, dir, neu, out, VORN_PATH_OLD, EISDIR},
      {true, old, neu, nowhere, VORN_PATH_PATCH, ENOENT},
      {true, old, neu, dir, VORN_PATH_PATCH, EISDIR},
      {false, missing, out, neu, VORN_PATH_OLD, ENOENT},
      {false, old, out, missing, VORN_PATH_PATCH, ENOENT},
      {false, old, out, dir, VORN_PATH_PATCH, EISDIR},
      {false, old, nowhere, neu, VORN_PATH_NEW, ENOENT},
  };
  for (unsigned flags : {VORN_FILE_REPLACE, 0u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.old_path + " " + c.new_path + " " + c.patch_path);
      vorn_file_error error{-1, -1};
      int rc =
          c.make
              ? vorn_make_file_ex(c.old_path.c_str(), c.new_path.c_str(),
                                  c.patch_path.c_str(), flags, &error, nullptr)
              : vorn_apply_file_ex(c.old_path.c_str(), c.new_path.c_str(),
                                   c.patch_path.c_str(), flags, &error,
                                   nullptr);
      EXPECT_EQ(rc, VORN_ERROR_FILE);
      EXPECT_EQ(error.path, c.path);
      EXPECT_EQ(error.system_error, c.system_error);
    }
    // old new dir: the replacing runs leave nothing; written in place, the
    // patch "out" is made before the inputs are opened.
    EXPECT_EQ(Entries(), flags ? 3 : 4);
  }

  // A bad patch: only with the flag is an existing output kept and a
  // missing one left missing, and no temporary file stays behind.
  Bytes bad = Text("QUORLEN/BSDIFF43");
  bad.insert(bad.end(), {0, 0, 0, 0, 0, 0, 0, 5, 'B', 'Z', 'h', '9', 0});
  Put("bad", bad);
  Put("kept", Text("kept"));
  vorn_file_error error{-1, -1};
  for (const char* name : {"kept", "fresh"}) {
    EXPECT_EQ(
        vorn_apply_file_ex(old.c_str(), Path(name).c_str(), Path("bad").c_str(),
                           VORN_FILE_REPLACE, &error, nullptr),
        VORN_ERROR_CORRUPT);
    EXPECT_EQ(error.path, VORN_PATH_NONE);
    EXPECT_EQ(error.system_error, 0);
  }
  EXPECT_EQ(Get("kept"), Text("kept"));
  EXPECT_EQ(Entries(), 6);  // old new dir out bad kept
  EXPECT_EQ(vorn_apply_file_ex(old.c_str(), Path("fresh").c_str(),
                               Path("bad").c_str(), 0, &error, nullptr),
            VORN_ERROR_CORRUPT);
  EXPECT_EQ(Entries(), 7);  // in place, as the program does: "fresh" is made

  // Success, into a new and over an existing output.
  for (const char* name : {"made", "kept"}) {
    ASSERT_EQ(vorn_make_file_ex(old.c_str(), neu.c_str(), Path(name).c_str(),
                                VORN_FILE_REPLACE, &error, nullptr),
              VORN_OK);
    EXPECT_EQ(Get(name), ProgramPatch(p.old_bytes, p.new_bytes));
    ASSERT_EQ(vorn_apply_file_ex(old.c_str(), Path("back").c_str(),
                                 Path(name).c_str(), VORN_FILE_REPLACE, &error,
                                 nullptr),
              VORN_OK);
    EXPECT_EQ(Get("back"), p.new_bytes);
  }
  EXPECT_EQ(Entries(), 9);
  EXPECT_EQ(vorn_make_file_ex(old.c_str(), neu.c_str(), out.c_str(), 2, nullptr,
                              nullptr),
            VORN_ERROR_ARGUMENT);
}

TEST(VornApi, ThreadsMakeAndApplyAtOnce) {
  const std::vector<Pair> pairs = Pairs();
  std::vector<Bytes> expected;
  for (const Pair& p : pairs) {
    expected.push_back(ProgramPatch(p.old_bytes, p.new_bytes));
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; round++) {
        size_t i = static_cast<size_t>(t + round) % pairs.size();
        const Pair& p = pairs[i];
        vorn_options opts;
        vorn_options_init(&opts);
        opts.threads = t % 3;
        void* patch = nullptr;
        size_t size = 0;
        if (vorn_make_buffer(p.old_bytes.data(), p.old_bytes.size(),
                             p.new_bytes.data(), p.new_bytes.size(), &patch,
                             &size, &opts) != VORN_OK ||
            Bytes(static_cast<uint8_t*>(patch),
                  static_cast<uint8_t*>(patch) + size) != expected[i]) {
          failures++;
        }
        Bytes out(p.new_bytes.size());
        if (vorn_apply(p.old_bytes.data(), p.old_bytes.size(), patch, size,
                       out.data(), out.size(), &opts) != VORN_OK ||
            out != p.new_bytes) {
          failures++;
        }
        vorn_free(patch);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

size_t HeapInUse() {
#ifdef VORN_TEST_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

TEST(VornApi, ManyCallsKeepMemoryFlat) {
  const Pair p = Pairs()[3];
  const Bytes patch = ProgramPatch(p.old_bytes, p.new_bytes);
  const Bytes bad(patch.begin(), patch.end() - 3);  // cut short
  auto round = [&] {
    for (int threads : {0, 1}) {
      vorn_options opts;
      vorn_options_init(&opts);
      opts.threads = threads;
      Bytes out;
      vorn_make(p.old_bytes.data(), p.old_bytes.size(), p.new_bytes.data(),
                p.new_bytes.size(), AppendTo, &out, &opts);
      Bytes rebuilt(p.new_bytes.size());
      vorn_apply(p.old_bytes.data(), p.old_bytes.size(), patch.data(),
                 patch.size(), rebuilt.data(), rebuilt.size(), &opts);
      vorn_apply(p.old_bytes.data(), p.old_bytes.size(), bad.data(), bad.size(),
                 rebuilt.data(), rebuilt.size(), &opts);
    }
  };
  for (int i = 0; i < 20; i++) round();
  const size_t before = HeapInUse();
  const int kRounds = 2000;
  for (int i = 0; i < kRounds; i++) round();
  const size_t after = HeapInUse();
  // 6000 calls: a registry entry per call alone would be some 300 KB.
  EXPECT_LT(after, before + 16 * 1024) << before << " -> " << after;
}

}  // namespace

// A caller's cap on the new file's length holds for every apply call: past
// it the call fails before it writes anything, and the detail names both
// lengths.
TEST_F(VornFiles, MaxNewSizeCapsEveryApplyCall) {
  const Pair p = Pairs()[4];
  const Bytes patch = ProgramPatch(p.old_bytes, p.new_bytes);
  const uint64_t n = p.new_bytes.size();
  Put("old", p.old_bytes);
  Put("patch", patch);
  struct Case {
    uint64_t cap;
    int code;
  } cases[] = {{0, VORN_OK}, {n, VORN_OK}, {n - 1, VORN_ERROR_TOO_LARGE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cap);
    char detail[128];
    vorn_options opts;
    vorn_options_init(&opts);
    EXPECT_EQ(opts.max_new_size, 0u);
    opts.max_new_size = c.cap;
    opts.detail = detail;
    opts.detail_size = sizeof detail;
    const std::string named = std::to_string(n) + " bytes";

    Bytes out(n, 0xee);
    EXPECT_EQ(
        vorn_apply(p.old_bytes.data(), n == 0 ? 0 : p.old_bytes.size(),
                   patch.data(), patch.size(), out.data(), out.size(), &opts),
        c.code);
    if (c.code != VORN_OK) {
      EXPECT_NE(std::string(detail).find(named), std::string::npos) << detail;
      EXPECT_EQ(out, Bytes(n, 0xee));
    }

    Source src{&patch};
    EXPECT_EQ(vorn_apply_read(p.old_bytes.data(), p.old_bytes.size(), ReadFrom,
                              &src, out.data(), out.size(), &opts),
              c.code);

    Put("new", Text("before"));
    vorn_file_error error;
    EXPECT_EQ(vorn_apply_file_ex(Path("old").c_str(), Path("new").c_str(),
                                 Path("patch").c_str(), 0, &error, &opts),
              c.code);
    if (c.code == VORN_OK) {
      EXPECT_EQ(Get("new"), p.new_bytes);
    } else {
      EXPECT_NE(std::string(detail).find(named), std::string::npos) << detail;
      EXPECT_EQ(Get("new"), Text("before"));
      EXPECT_EQ(error.path, VORN_PATH_NONE);
    }
  }
}

// No file is 2^63 bytes long or more: a header that declares that much is
// too large for every apply call, with or without a cap, and nothing is
// allocated for it or written; a length past the machine's memory stays an
// allocation failure of the file call.
TEST_F(VornFiles, DeclaredLengthsPastAnyFileAreTooLarge) {
  struct Case {
    uint64_t length;
    uint64_t cap;
    int code;
    const char* detail;
  } cases[] = {
      {UINT64_MAX, 0, VORN_ERROR_TOO_LARGE,
       "the patch makes 18446744073709551615 bytes, more than any file can "
       "hold (9223372036854775807)"},
      {(uint64_t{1} << 63) + 5, UINT64_MAX, VORN_ERROR_TOO_LARGE,
       "the patch makes 9223372036854775813 bytes, more than any file can "
       "hold (9223372036854775807)"},
      {(uint64_t{1} << 63) + 5, 1000, VORN_ERROR_TOO_LARGE,
       "the patch makes 9223372036854775813 bytes, more than the limit of "
       "1000"},
      {uint64_t{1} << 62, 0, VORN_ERROR_NO_MEMORY,
       "cannot allocate 4611686018427387904 bytes for the new file"},
  };
  Put("old", Text("old"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    Bytes patch(std::begin("QUORLEN/BSDIFF43"),
                std::end("QUORLEN/BSDIFF43") - 1);
    for (int shift = 56; shift >= 0; shift -= 8) {
      patch.push_back(static_cast<uint8_t>(c.length >> shift));
    }
    Put("patch", patch);
    char detail[256];
    vorn_options opts;
    vorn_options_init(&opts);
    opts.max_new_size = c.cap;
    opts.detail = detail;
    opts.detail_size = sizeof detail;
    if (c.code == VORN_ERROR_TOO_LARGE) {
      EXPECT_EQ(
          vorn_apply(nullptr, 0, patch.data(), patch.size(), nullptr, 0, &opts),
          c.code);
      EXPECT_STREQ(detail, c.detail);
    }
    Put("new", Text("before"));
    vorn_file_error error;
    EXPECT_EQ(vorn_apply_file_ex(Path("old").c_str(), Path("new").c_str(),
                                 Path("patch").c_str(), VORN_FILE_REPLACE,
                                 &error, &opts),
              c.code);
    EXPECT_STREQ(detail, c.detail);
    EXPECT_EQ(Get("new"), Text("before"));
    EXPECT_EQ(error.path, VORN_PATH_NONE);
  }
}

#ifndef VORN_TEST_ASAN
namespace {

// Limits this process's address space to what it has mapped and `more`
// bytes: the allocations that come later fail. For a child process only.
void LimitAddressSpace(size_t more) {
  size_t pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%zu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  const rlim_t limit =
      pages * static_cast<size_t>(sysconf(_SC_PAGESIZE)) + more;
  const rlimit r{limit, limit};
  if (pages == 0 || setrlimit(RLIMIT_AS, &r) != 0) std::_Exit(100);
}

}  // namespace
#endif

// The decoder's memory refused: an allocation that failed, not a damaged
// patch, whichever call meets it and on any number of threads (the
// threaded decoder's last resort is the one-thread one, which fails alike).
TEST_F(VornFiles, ApplyOutOfMemoryIsNoMemory) {
#ifdef VORN_TEST_ASAN
  GTEST_SKIP() << "the sanitizer's allocator maps memory of its own";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Pair p = Pairs()[4];
  const Bytes patch = ProgramPatch(p.old_bytes, p.new_bytes);
  Put("old", p.old_bytes);
  Put("patch", patch);
  const std::string old_path = Path("old"), new_path = Path("new"),
                    patch_path = Path("patch");
  for (int threads : {1, 4}) {
    for (bool file : {false, true}) {
      SCOPED_TRACE(threads * 10 + file);
      Bytes rebuilt(p.new_bytes.size());
      vorn_options opts;
      vorn_options_init(&opts);
      opts.threads = threads;
      EXPECT_EXIT(
          {
            // Room for the buffers of the bounded rebuild, not for the
            // decoder's block of 3.6 MB.
            LimitAddressSpace(size_t{1} << 20);
            const int code =
                file ? vorn_apply_file(old_path.c_str(), new_path.c_str(),
                                       patch_path.c_str(), &opts)
                     : vorn_apply(p.old_bytes.data(), p.old_bytes.size(),
                                  patch.data(), patch.size(), rebuilt.data(),
                                  rebuilt.size(), &opts);
            std::_Exit(-code);
          },
          testing::ExitedWithCode(-VORN_ERROR_NO_MEMORY), "");
    }
  }
#endif
}
