// The exact path's memory against what the driver computes it needs.
//
//   need_bench OLD NEW [THREADS]
//
// Reads both files as vornmake does and makes the patch through the same
// driver (diff::DiffBytes, the exact engine, the patch discarded), on
// THREADS threads, the compressor on as many as vornmake gives it on that
// many processors (default: the processors the process may run on).
// The program's own malloc, free and their kin count the bytes the C library
// hands out, to every thread and library (libbz2, libdivsufsort, the C++
// runtime): the peak of those live at once is what the run takes from the
// heap, beside the program, its libraries and the threads' stacks, which are
// not the heap's. The engine's blocks go through a counting record as well,
// so that the line also tells which of the structures built only when the
// scan calls for them (the lcp index, the filter) it built, and how much the
// rest (the files, the compressor, the driver) held at most. One line:
//
//   old new threads need need_built heap_peak rest_peak compressor
//   compressor_held process
//
// need is diff::ExactNeed, what the driver compares with the budget;
// need_built the same with what the run took beyond it where the budget
// left room: the optional structures it built (which bsdiff_memory_need
// states apart) and the compressor's threads past the one the need counts,
// by what the compressor held beyond its part; compressor is that part
// (ParallelBz2Writer::MemoryNeed of one thread, or none), compressor_held
// the most the compressor held (ParallelBz2Writer::held_peak); rest_peak
// holds it beside the files; process is the need's part for the program
// itself (diff::kProcessNeed), which is not the heap's. Exits 1 when the
// run fails, 2 on a usage or read error.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include "bsdiff/bsdiff.h"
#include "bsdiff/memory_need.h"
#include "bsdiff/processors.h"
#include "diff/diff.h"
#include "internal/base/file.h"
#include "internal/bz2/bz2_writer.h"
#include "internal/bz2/parallel_bz2_writer.h"

extern "C" {
void* __libc_malloc(size_t size);
void __libc_free(void* p);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t align, size_t size);
}

namespace {

// All the heap's live bytes, those of the engine's blocks, and the peaks of
// the whole and of the rest.
std::atomic<uint64_t> live{0};
std::atomic<uint64_t> engine_live{0};
std::atomic<uint64_t> peak{0};
std::atomic<uint64_t> rest_peak{0};
// Set while the engine's record allocates or frees on this thread.
thread_local bool in_engine = false;

void Raise(std::atomic<uint64_t>& most, uint64_t now) {
  uint64_t seen = most.load(std::memory_order_relaxed);
  while (now > seen && !most.compare_exchange_weak(seen, now)) {
  }
}

void Took(void* p) {
  if (p == nullptr) return;
  const uint64_t size = malloc_usable_size(p);
  const uint64_t engine =
      in_engine ? engine_live.fetch_add(size) + size : engine_live.load();
  const uint64_t now = live.fetch_add(size) + size;
  Raise(peak, now);
  if (!in_engine) Raise(rest_peak, now - engine);
}

void Gave(void* p) {
  if (p == nullptr) return;
  const uint64_t size = malloc_usable_size(p);
  if (in_engine) engine_live.fetch_sub(size);
  live.fetch_sub(size);
}

}  // namespace

// The C library's allocator, counted. The program's definitions come first
// in every library's lookup, so these take every call of the process.
extern "C" {
void* malloc(size_t size) {
  void* p = __libc_malloc(size);
  Took(p);
  return p;
}
void free(void* p) {
  Gave(p);
  __libc_free(p);
}
void* calloc(size_t n, size_t size) {
  void* p = __libc_calloc(n, size);
  Took(p);
  return p;
}
void* realloc(void* p, size_t size) {
  Gave(p);
  void* q = __libc_realloc(p, size);
  // A failed realloc leaves p as it was.
  Took(q != nullptr || size == 0 ? q : p);
  return q;
}
void* memalign(size_t align, size_t size) {
  void* p = __libc_memalign(align, size);
  Took(p);
  return p;
}
void* aligned_alloc(size_t align, size_t size) { return memalign(align, size); }
int posix_memalign(void** out, size_t align, size_t size) {
  void* p = memalign(align, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
void* valloc(size_t size) { return memalign(4096, size); }
void* pvalloc(size_t size) {
  return memalign(4096, (size + 4095) / 4096 * 4096);
}
}

namespace {

// The engine's blocks through its record, and their peak.
struct EngineBlocks {
  std::map<void*, uint64_t> sizes;
  uint64_t live = 0, peak = 0;
  static void* Alloc(void* opaque, uint64_t size) {
    auto* self = static_cast<EngineBlocks*>(opaque);
    in_engine = true;
    void* p = std::malloc(size > 0 ? size : 1);
    in_engine = false;
    if (p == nullptr) return nullptr;
    self->sizes[p] = size;
    self->live += size;
    self->peak = std::max(self->peak, self->live);
    return p;
  }
  static void Release(void* opaque, void* p) {
    auto* self = static_cast<EngineBlocks*>(opaque);
    self->live -= self->sizes[p];
    self->sizes.erase(p);
    in_engine = true;
    std::free(p);
    in_engine = false;
  }
};

class Discard : public vorn::Writer {
 public:
  vorn::Status Write(std::span<const uint8_t> src, size_t* n) override {
    *n = src.size();
    return vorn::Status();
  }
};

bool Read(const char* path, std::vector<uint8_t>* out) {
  std::unique_ptr<vorn::File> file;
  vorn::Status s = vorn::File::OpenForReading(path, &file);
  if (!s) s = ReadAll(*file, out);
  if (s) {
    std::fprintf(stderr, "read %s: %s\n", path, s.message().c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: need_bench OLD NEW [THREADS]\n");
    return 2;
  }
  const int threads = argc == 4 ? std::atoi(argv[3]) : available_processors();
  if (threads < 1) {
    std::fprintf(stderr, "need_bench: THREADS must be 1 or more\n");
    return 2;
  }
  const int level = vorn::bz2::Bz2Writer::kDefaultLevel;
  std::vector<uint8_t> oldBytes, newBytes;
  if (!Read(argv[1], &oldBytes) || !Read(argv[2], &newBytes)) return 2;

  EngineBlocks blocks;
  vorn::native::DiffCall call;
  call.threads = threads;
  call.alloc = EngineBlocks::Alloc;
  call.release = EngineBlocks::Release;
  call.opaque = &blocks;
  vorn::diff::Engine engine;
  engine.call = &call;
  engine.compressor_threads =
      vorn::bz2::ParallelBz2Writer::ThreadsFor(level, threads);
  // The machine's budget would send a pair that does not fit down the
  // bounded path: this measures the exact one.
  engine.memory_budget = UINT64_MAX;
  const uint64_t need =
      vorn::diff::ExactNeed(oldBytes.size(), newBytes.size(), engine, call);
  Discard patch;
  if (vorn::Status s =
          vorn::diff::DiffBytes(oldBytes, newBytes, patch, engine)) {
    std::fprintf(stderr, "%s\n", s.message().c_str());
    return 1;
  }

  // Which of the optional structures the engine's peak holds: the closest
  // of the four that the need's pieces allow.
  bsdiff_options options;
  bsdiff_default_options(&options);
  options.threads = threads;
  bsdiff_need pieces;
  bsdiff_memory_need(static_cast<int64_t>(oldBytes.size()),
                     static_cast<int64_t>(newBytes.size()), &options, &pieces);
  uint64_t built = 0, off = UINT64_MAX;
  for (uint64_t b : {uint64_t{0}, pieces.lcp_index, pieces.gram_filter,
                     pieces.lcp_index + pieces.gram_filter}) {
    const uint64_t at = std::max(pieces.sort, pieces.scan + b);
    const uint64_t d = at > blocks.peak ? at - blocks.peak : blocks.peak - at;
    if (d < off) {
      off = d;
      built = b;
    }
  }
  // What they add to the need: they are built while the scan runs, beside
  // the compressor, not while the array is sorted; and so do the
  // compressor's threads past the need's one.
  const uint64_t compressor = vorn::bz2::ParallelBz2Writer::MemoryNeed(
      level, std::min(engine.compressor_threads, 1));
  const uint64_t extra =
      call.compressor_held > compressor ? call.compressor_held - compressor : 0;
  const uint64_t scan = pieces.scan + compressor;
  const uint64_t at = std::max(pieces.sort + pieces.heap, scan);
  const uint64_t need_built =
      need + (scan + built + extra > at ? scan + built + extra - at : 0);
  std::printf("%zu %zu %d %llu %llu %llu %llu %llu %llu %llu\n",
              oldBytes.size(), newBytes.size(), threads,
              static_cast<unsigned long long>(need),
              static_cast<unsigned long long>(need_built),
              static_cast<unsigned long long>(peak.load()),
              static_cast<unsigned long long>(rest_peak.load()),
              static_cast<unsigned long long>(compressor),
              static_cast<unsigned long long>(call.compressor_held),
              static_cast<unsigned long long>(vorn::diff::kProcessNeed));
  return 0;
}
