// The progress callback of the C interface: what it is told, in which
// order, and what a call it cancels leaves behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vorn/vorn.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Report {
  int stage;
  uint64_t done;
  uint64_t total;
};

// Records every report; returns non-zero at the `cancel_at`-th report of
// `cancel_stage` (counting from 1), and fails the test if called again.
struct Recorder {
  std::vector<Report> reports;
  int cancel_stage = 0;
  int cancel_at = 1;
  int seen_in_stage = 0;
  bool cancelled = false;
};

int Record(void* user, int stage, uint64_t done, uint64_t total) {
  auto* r = static_cast<Recorder*>(user);
  EXPECT_FALSE(r->cancelled) << "called after it cancelled the call";
  r->reports.push_back({stage, done, total});
  if (stage == r->cancel_stage && ++r->seen_in_stage == r->cancel_at) {
    r->cancelled = true;
    return 1;
  }
  return 0;
}

// Checks the contract on a whole run: the stages come in `order`, each once
// and in one stretch, with a fixed total, `done` never falling and ending
// at the total.
void ExpectContract(const std::vector<Report>& reports,
                    const std::vector<int>& order) {
  std::vector<int> seen;
  for (size_t i = 0; i < reports.size(); i++) {
    const Report& r = reports[i];
    EXPECT_LE(r.done, r.total) << vorn_stage_string(r.stage);
    if (seen.empty() || seen.back() != r.stage) {
      seen.push_back(r.stage);
      EXPECT_EQ(r.done, 0u) << "first report of " << vorn_stage_string(r.stage);
    } else {
      EXPECT_GE(r.done, reports[i - 1].done) << vorn_stage_string(r.stage);
      EXPECT_EQ(r.total, reports[i - 1].total) << vorn_stage_string(r.stage);
    }
    if (i + 1 == reports.size() || reports[i + 1].stage != r.stage) {
      EXPECT_EQ(r.done, r.total)
          << "last report of " << vorn_stage_string(r.stage);
    }
  }
  EXPECT_EQ(seen, order);
}

// An old file of 5 MiB (so that the parallel sort runs on two threads or
// more) and a new one with changes spread over it.
struct Inputs {
  Bytes old_bytes, new_bytes, patch;
  Inputs() {
    old_bytes.resize(5 << 20);
    uint64_t seed = 11;
    for (auto& b : old_bytes) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      b = static_cast<uint8_t>(seed >> 59);  // few values: matches break
    }
    new_bytes = old_bytes;
    for (size_t i = 0; i < new_bytes.size(); i += 3001) new_bytes[i] ^= 0x41;
    new_bytes.insert(new_bytes.begin() + 4000, old_bytes.begin() + 70000,
                     old_bytes.begin() + 90000);
    void* p = nullptr;
    size_t size = 0;
    EXPECT_EQ(
        vorn_make_buffer(old_bytes.data(), old_bytes.size(), new_bytes.data(),
                         new_bytes.size(), &p, &size, nullptr),
        VORN_OK);
    patch.assign(static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + size);
    vorn_free(p);
  }
};

const Inputs& Shared() {
  static const Inputs* inputs = new Inputs;
  return *inputs;
}

class Files {
 public:
  Files() {
    char tmpl[] = "/tmp/vorn-progress-test.XXXXXX";
    EXPECT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  ~Files() {
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string Path(const char* name) const { return dir_ + "/" + name; }
  void Put(const char* name, const Bytes& b) const {
    std::ofstream(Path(name), std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()),
               static_cast<std::streamsize>(b.size()));
  }
  Bytes Get(const char* name) const {
    std::ifstream f(Path(name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
  }
  // The names in the folder, sorted.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    DIR* d = opendir(dir_.c_str());
    while (dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..")) {
        names.push_back(e->d_name);
      }
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::string dir_;
};

// Each call the interface has, on the shared inputs, with `opts`; its
// output (a buffer, or the file "out") replaced only after success.
enum Call { kMake, kMakeBuffer, kMakeFile, kApply, kApplyRead, kApplyFile };
const char* const kCallNames[] = {"make",  "make_buffer", "make_file",
                                  "apply", "apply_read",  "apply_file"};

struct ReadState {
  const Bytes* patch;
  size_t pos;
};

int RunCall(Call call, const Files& files, vorn_options* opts) {
  const Inputs& in = Shared();
  const std::string old_path = files.Path("old"), new_path = files.Path("new"),
                    patch_path = files.Path("patch"),
                    out_path = files.Path("out");
  Bytes out(in.new_bytes.size());
  switch (call) {
    case kMake: {
      Bytes patch;
      return vorn_make(
          in.old_bytes.data(), in.old_bytes.size(), in.new_bytes.data(),
          in.new_bytes.size(),
          [](void* user, const void* data, size_t size) {
            auto* p = static_cast<Bytes*>(user);
            p->insert(p->end(), static_cast<const uint8_t*>(data),
                      static_cast<const uint8_t*>(data) + size);
            return 0;
          },
          &patch, opts);
    }
    case kMakeBuffer: {
      void* p = nullptr;
      size_t size = 0;
      int code = vorn_make_buffer(in.old_bytes.data(), in.old_bytes.size(),
                                  in.new_bytes.data(), in.new_bytes.size(), &p,
                                  &size, opts);
      EXPECT_EQ(p == nullptr, code != VORN_OK);
      vorn_free(p);
      return code;
    }
    case kMakeFile:
      return vorn_make_file_ex(old_path.c_str(), new_path.c_str(),
                               out_path.c_str(), VORN_FILE_REPLACE, nullptr,
                               opts);
    case kApply:
      return vorn_apply(in.old_bytes.data(), in.old_bytes.size(),
                        in.patch.data(), in.patch.size(), out.data(),
                        out.size(), opts);
    case kApplyRead: {
      ReadState state{&in.patch, 0};
      return vorn_apply_read(
          in.old_bytes.data(), in.old_bytes.size(),
          [](void* user, void* buffer, size_t size) -> int64_t {
            auto* s = static_cast<ReadState*>(user);
            size_t n = std::min(size, s->patch->size() - s->pos);
            std::memcpy(buffer, s->patch->data() + s->pos, n);
            s->pos += n;
            return static_cast<int64_t>(n);
          },
          &state, out.data(), out.size(), opts);
    }
    case kApplyFile:
      return vorn_apply_file_ex(old_path.c_str(), out_path.c_str(),
                                patch_path.c_str(), VORN_FILE_REPLACE, nullptr,
                                opts);
  }
  return VORN_ERROR_INTERNAL;
}

std::vector<int> StagesOf(Call call) {
  switch (call) {
    case kMake:
    case kMakeBuffer:
      return {VORN_STAGE_SORTING, VORN_STAGE_SCANNING, VORN_STAGE_COMPRESSING};
    case kMakeFile:
      return {VORN_STAGE_READING, VORN_STAGE_SORTING, VORN_STAGE_SCANNING,
              VORN_STAGE_COMPRESSING};
    case kApply:
    case kApplyRead:
      return {VORN_STAGE_APPLYING};
    case kApplyFile:
      return {VORN_STAGE_READING, VORN_STAGE_APPLYING, VORN_STAGE_WRITING};
  }
  return {};
}

void PutInputs(const Files& files) {
  files.Put("old", Shared().old_bytes);
  files.Put("new", Shared().new_bytes);
  files.Put("patch", Shared().patch);
}

TEST(VornProgress, EveryCallReportsItsStagesInOrder) {
  for (int threads : {1, 2, 0}) {
    for (Call call :
         {kMake, kMakeBuffer, kMakeFile, kApply, kApplyRead, kApplyFile}) {
      SCOPED_TRACE(std::string(kCallNames[call]) + ", threads " +
                   std::to_string(threads));
      Files files;
      PutInputs(files);
      Recorder rec;
      vorn_options opts;
      vorn_options_init(&opts);
      EXPECT_EQ(opts.progress, nullptr);
      opts.threads = threads;
      opts.progress = Record;
      opts.progress_user = &rec;
      ASSERT_EQ(RunCall(call, files, &opts), VORN_OK);
      ExpectContract(rec.reports, StagesOf(call));
      if (call == kMakeFile) {
        Bytes out(Shared().new_bytes.size());
        Bytes patch = files.Get("out");
        ASSERT_EQ(vorn_apply(Shared().old_bytes.data(),
                             Shared().old_bytes.size(), patch.data(),
                             patch.size(), out.data(), out.size(), nullptr),
                  VORN_OK);
        EXPECT_EQ(out, Shared().new_bytes);
      }
      if (call == kApplyFile) {
        EXPECT_EQ(files.Get("out"), Shared().new_bytes);
      }
    }
  }
}

// Cancelled at the first report of each stage and part way through the
// long ones: the call gives VORN_ERROR_CANCELLED at once, and a replaced
// output is as it was, with nothing left beside it.
TEST(VornProgress, CancelledCallsLeaveTheirOutputAsItWas) {
  const Bytes before = {'k', 'e', 'e', 'p'};
  for (int threads : {1, 2, 0}) {
    for (Call call :
         {kMake, kMakeBuffer, kMakeFile, kApply, kApplyRead, kApplyFile}) {
      // One thread: the file calls, whose outputs matter most.
      if (threads == 1 && call != kMakeFile && call != kApplyFile) continue;
      for (int stage : StagesOf(call)) {
        for (int at : {1, 2}) {
          SCOPED_TRACE(std::string(kCallNames[call]) + " at report " +
                       std::to_string(at) + " of " + vorn_stage_string(stage) +
                       ", threads " + std::to_string(threads));
          Files files;
          PutInputs(files);
          files.Put("out", before);
          const std::vector<std::string> names = files.Names();
          Recorder rec;
          rec.cancel_stage = stage;
          rec.cancel_at = at;
          char detail[128];
          vorn_options opts;
          vorn_options_init(&opts);
          opts.threads = threads;
          opts.progress = Record;
          opts.progress_user = &rec;
          opts.detail = detail;
          opts.detail_size = sizeof detail;
          const int code = RunCall(call, files, &opts);
          if (!rec.cancelled) {
            // The stage had a single report: nothing to cancel part way.
            EXPECT_EQ(at, 2);
            EXPECT_EQ(code, VORN_OK);
            continue;
          }
          EXPECT_EQ(code, VORN_ERROR_CANCELLED) << detail;
          EXPECT_STREQ(detail, "the progress callback cancelled the call");
          EXPECT_EQ(rec.reports.back().stage, stage);
          EXPECT_EQ(files.Get("out"), before);
          EXPECT_EQ(files.Names(), names);
        }
      }
    }
  }
}

// An output written in place: a cancelled apply writes nothing more to it.
// The new file goes out as it is rebuilt, each piece after its report: the
// output holds the pieces before the one whose report cancelled, nothing
// else (the file as it was, when that was the first).
TEST(VornProgress, CancelledApplyWritesNothingMoreInPlace) {
  Files files;
  PutInputs(files);
  const Bytes before = {'k', 'e', 'e', 'p'};
  files.Put("out", before);
  Recorder rec;
  rec.cancel_stage = VORN_STAGE_APPLYING;
  rec.cancel_at = 2;
  vorn_options opts;
  vorn_options_init(&opts);
  opts.progress = Record;
  opts.progress_user = &rec;
  EXPECT_EQ(
      vorn_apply_file(files.Path("old").c_str(), files.Path("out").c_str(),
                      files.Path("patch").c_str(), &opts),
      VORN_ERROR_CANCELLED);
  const Bytes out = files.Get("out");
  if (out != before) {
    const Bytes& rebuilt = Shared().new_bytes;
    ASSERT_LT(out.size(), rec.reports.back().done);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), rebuilt.begin()));
  }
}

TEST(VornProgress, StagesAndTheCodeHaveNames) {
  const char* names[] = {"",         "reading",     "sorting",
                         "scanning", "compressing", "applying",
                         "writing"};
  for (int stage = 0; stage <= VORN_STAGE_WRITING; stage++) {
    EXPECT_STREQ(vorn_stage_string(stage), names[stage]);
  }
  EXPECT_STREQ(vorn_stage_string(99), "");
  EXPECT_STREQ(vorn_error_string(VORN_ERROR_CANCELLED),
               "the call was cancelled");
}

}  // namespace
