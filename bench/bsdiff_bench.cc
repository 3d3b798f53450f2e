// Speed and memory of the difference engine on generated inputs.
//
//   bsdiff_bench [--sizes=1,16,64] [--kinds=random,text,binary]
//                [--engines=plain,fast] [--seed=N]
//
// For every kind and size (in MiB) it builds an old file, makes the new file
// from it by scattered small edits and, for each engine, times the sort stage
// alone, the whole bsdiff call through a counting stream, and bzip2 over the
// records, on one thread and as the patch writer runs it; one line each.
// Memory is the peak of live bytes the engine holds through its stream,
// checked against the sizes the engine promises. The output hash lets two
// builds be compared byte for byte, and every engine must give the same
// records.
#include <bzlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_inputs.h"
#include "bsdiff/bsdiff.h"
#include "bsdiff/qsufsort.h"
#include "bsdiff/scan.h"
#include "bsdiff/suffix_sort.h"
#include "internal/bz2/parallel_bz2_writer.h"

namespace {

using bench::Bytes;
using bench::RandomBytes;
using bench::ReadFile;
using bench::SplitList;
using bench::TextBytes;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Inputs
// ---------------------------------------------------------------------------

// Low-entropy binary, shaped like an executable: instruction-like runs drawn
// from a small set of sequences, tables of small little-endian integers,
// arrays of fixed-size records with counting fields, zero padding, strings.
Bytes BinaryBytes(size_t n, std::mt19937_64& rng) {
  std::vector<Bytes> ops;
  for (int i = 0; i < 64; i++) ops.push_back(RandomBytes(2 + rng() % 6, rng));
  Bytes b;
  b.reserve(n + 4096);
  uint32_t counter = 0;
  while (b.size() < n) {
    switch (rng() % 5) {
      case 0:  // code
        for (int i = 0, k = 64 + rng() % 512; i < k; i++) {
          const Bytes& op = ops[rng() % (rng() % 2 ? 8 : ops.size())];
          b.insert(b.end(), op.begin(), op.end());
          if (rng() % 4 == 0) {  // a relative address
            const uint32_t rel = static_cast<uint32_t>(rng() % 65536);
            const uint8_t* p = reinterpret_cast<const uint8_t*>(&rel);
            b.insert(b.end(), p, p + 4);
          }
        }
        break;
      case 1:  // table of small integers
        for (int i = 0, k = 16 + rng() % 256; i < k; i++) {
          const uint32_t v = static_cast<uint32_t>(rng() % 300);
          const uint8_t* p = reinterpret_cast<const uint8_t*>(&v);
          b.insert(b.end(), p, p + 4);
        }
        break;
      case 2:  // records with counting fields
        for (int i = 0, k = 8 + rng() % 128; i < k; i++) {
          uint32_t rec[8] = {counter++, 0x10, counter * 16u, 0, 0, 7, 0, 1};
          const uint8_t* p = reinterpret_cast<const uint8_t*>(rec);
          b.insert(b.end(), p, p + sizeof(rec));
        }
        break;
      case 3:  // padding
        b.insert(b.end(), 16 + rng() % 2048, 0);
        break;
      default: {  // strings
        const Bytes text = TextBytes(32 + rng() % 256, rng);
        b.insert(b.end(), text.begin(), text.end());
        b.push_back(0);
        break;
      }
    }
  }
  b.resize(n);
  return b;
}

// The new file: the old one with an edit every few KiB on average, each a
// change of one to four bytes, or an insertion or deletion of up to 16.
Bytes ScatteredEdits(const Bytes& old, std::mt19937_64& rng) {
  Bytes nb;
  nb.reserve(old.size() + old.size() / 256 + 64);
  std::geometric_distribution<size_t> gap(1.0 / 4096);
  size_t at = 0;
  while (at < old.size()) {
    const size_t keep = std::min(gap(rng), old.size() - at);
    nb.insert(nb.end(), old.begin() + at, old.begin() + at + keep);
    at += keep;
    if (at >= old.size()) break;
    const uint64_t kind = rng() % 4;
    const size_t len = kind == 0 ? 1 + rng() % 4 : 1 + rng() % 16;
    if (kind <= 1) {  // change
      for (size_t i = 0; i < len && at < old.size(); i++, at++) {
        nb.push_back(static_cast<uint8_t>(old[at] + 1 + rng() % 255));
      }
    } else if (kind == 2) {  // insert
      for (size_t i = 0; i < len; i++)
        nb.push_back(static_cast<uint8_t>(rng()));
    } else {  // delete
      at = std::min(old.size(), at + len);
    }
  }
  return nb;
}

// ---------------------------------------------------------------------------
// The counting stream
// ---------------------------------------------------------------------------

// The counters are the program's: one engine runs at a time.
struct Counters {
  uint64_t live = 0;
  uint64_t peak = 0;
  std::vector<std::pair<void*, uint64_t>> blocks;
  Bytes output;  // the record stream
} counters;

void* CountingMalloc(struct bsdiff_stream*, uint64_t size) {
  Counters& c = counters;
  void* p = std::malloc(size);
  if (p == nullptr) return nullptr;
  c.blocks.emplace_back(p, size);
  c.live += size;
  c.peak = std::max(c.peak, c.live);
  return p;
}

void CountingFree(struct bsdiff_stream*, void* ptr) {
  Counters& c = counters;
  for (auto& block : c.blocks) {
    if (block.first != ptr) continue;
    c.live -= block.second;
    block.first = nullptr;
    break;
  }
  std::free(ptr);
}

int32_t CountingWrite(struct bsdiff_stream*, const void* buffer, int32_t size) {
  const auto* p = static_cast<const uint8_t*>(buffer);
  counters.output.insert(counters.output.end(), p, p + size);
  return 0;
}

uint64_t Fnv1a(const Bytes& b) {
  uint64_t h = 1469598103934665603u;
  for (uint8_t x : b) h = (h ^ x) * 1099511628211u;
  return h;
}

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// The fast sort into entries of type Index, allowed `threads` threads.
template <typename Index>
double FastSortSeconds(const Bytes& old, int threads) {
  const int64_t n = static_cast<int64_t>(old.size());
  std::vector<Index> I(n + 1);
  const auto t0 = Clock::now();
  if (suffix_sort(old.data(), n, I.data(), threads) != 0) std::abort();
  return Seconds(t0, Clock::now());
}

// The sort stage alone, as the engine runs it: the plain sort with its rank
// array, or the fast sort into entries of `entry` bytes (4, 5 or 8).
double SortSeconds(const Bytes& old, bool plain, int threads, int entry) {
  const int64_t n = static_cast<int64_t>(old.size());
  if (plain) {
    std::vector<int64_t> I(n + 1), V(n + 1);
    const auto t0 = Clock::now();
    qsufsort(I.data(), V.data(), old.data(), n);
    return Seconds(t0, Clock::now());
  }
  if (entry == 5) return FastSortSeconds<index40>(old, threads);
  if (entry == 8) return FastSortSeconds<int64_t>(old, threads);
  return FastSortSeconds<int32_t>(old, threads);
}

// bzip2 at level 6 over the record stream, on one thread.
double CompressSeconds(const Bytes& records) {
  bz_stream strm;
  std::memset(&strm, 0, sizeof strm);
  if (BZ2_bzCompressInit(&strm, 6, 0, 0) != BZ_OK) std::abort();
  std::vector<char> out(1 << 20);
  const auto start = Clock::now();
  strm.next_in =
      const_cast<char*>(reinterpret_cast<const char*>(records.data()));
  strm.avail_in = static_cast<unsigned>(records.size());
  for (;;) {
    strm.next_out = out.data();
    strm.avail_out = static_cast<unsigned>(out.size());
    const int rc = BZ2_bzCompress(&strm, BZ_FINISH);
    if (rc == BZ_STREAM_END) break;
    if (rc != BZ_FINISH_OK) std::abort();
  }
  const double s = Seconds(start, Clock::now());
  BZ2_bzCompressEnd(&strm);
  return s;
}

// The same through the patch writer's parallel compressor, fed in the
// pieces of 64 KiB, into a sink that drops them.
double ParallelCompressSeconds(const Bytes& records) {
  struct Discarding : vorn::Writer {
    vorn::Status Write(std::span<const uint8_t> src, size_t* n) override {
      *n = src.size();
      return vorn::Status();
    }
  } sink;
  const auto start = Clock::now();
  vorn::bz2::ParallelBz2Writer w(sink);
  for (size_t off = 0; off < records.size(); off += 65536) {
    size_t n;
    const size_t len = std::min<size_t>(65536, records.size() - off);
    if (w.Write(std::span(records).subspan(off, len), &n)) std::abort();
  }
  if (w.Close()) std::abort();
  return Seconds(start, Clock::now());
}

double MiB(uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> sizes = {"1", "16", "64"};
  std::vector<std::string> kinds = {"random", "text", "binary"};
  std::vector<std::string> engines = {"plain", "fast"};
  std::vector<std::string> pairs;  // OLD,NEW files in place of generated ones
  uint64_t seed = 1;
  int threads = 0;
  for (int i = 1; i < argc; i++) {
    const std::string arg = argv[i];
    if (arg.rfind("--sizes=", 0) == 0) {
      sizes = SplitList(arg.substr(8));
    } else if (arg.rfind("--kinds=", 0) == 0) {
      kinds = SplitList(arg.substr(8));
    } else if (arg.rfind("--engines=", 0) == 0) {
      engines = SplitList(arg.substr(10));
    } else if (arg.rfind("--threads=", 0) == 0) {
      threads = std::atoi(arg.c_str() + 10);
    } else if (arg.rfind("--pair=", 0) == 0) {
      pairs.push_back(arg.substr(7));
    } else if (arg.rfind("--seed=", 0) == 0) {
      seed = std::strtoull(arg.c_str() + 7, nullptr, 10);
    } else {
      std::fprintf(stderr,
                   "usage: %s [--sizes=1,16,64] [--kinds=random,text,binary] "
                   "[--engines=plain,fast,fast1,noindex,index,packed,wide] "
                   "[--seed=N] "
                   "[--threads=N] [--pair=OLD,NEW]...\n",
                   argv[0]);
      return 2;
    }
  }

  std::printf(
      "old MiB = size of the old file; new = old with scattered small edits.\n"
      "plain = the prefix-doubling sort on 64-bit entries and plain searches\n"
      "on one thread; fast = the default engine; fast1 = the same on one\n"
      "thread; noindex = without searches by reference; index = by reference\n"
      "from the first search on; packed, wide = the default engine forced to\n"
      "5-byte, 64-bit suffix-array entries. sort = the sort stage run alone;\n"
      "scan = the\n"
      "whole bsdiff call minus the sort; bz2 = compressing the records at\n"
      "level 6 on one thread; pbz2 = the same bytes as the patch writer\n"
      "makes them, on %d threads (its work, beside the scan in vornmake).\n"
      "Rates are MB/s (10^6 bytes) of old file. mem = the engine's peak\n"
      "through its stream.\n\n",
      vorn::bz2::ParallelBz2Writer::DefaultThreads(6));
  std::printf("%-7s %-6s %7s %8s %8s %9s %8s %8s %8s %10s %8s %4s %8s %16s\n",
              "kind", "engine", "old MiB", "new MiB", "sort s", "sort MB/s",
              "scan s", "bz2 s", "pbz2 s", "total MB/s", "mem MiB", "ok",
              "out MiB", "output hash");
  // Every input: a name, the old and the new bytes.
  struct Input {
    std::string name;
    Bytes old, nb;
  };
  std::vector<Input> inputs;
  for (const std::string& pair : pairs) {
    const size_t comma = pair.find(',');
    Input in{pair.substr(0, comma), ReadFile(pair.substr(0, comma)),
             ReadFile(pair.substr(comma + 1))};
    const size_t slash = in.name.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
      const size_t before = in.name.find_last_of('/', slash - 1);
      in.name = in.name.substr(before + 1, slash - before - 1);
    }
    inputs.push_back(std::move(in));
  }
  if (!pairs.empty()) kinds.clear();
  for (const std::string& kind : kinds) {
    for (const std::string& size : sizes) {
      const size_t n = static_cast<size_t>(std::stoull(size)) << 20;
      std::mt19937_64 rng(seed);
      Bytes old;
      if (kind == "random") {
        old = RandomBytes(n, rng);
      } else if (kind == "text") {
        old = TextBytes(n, rng);
      } else if (kind == "binary") {
        old = BinaryBytes(n, rng);
      } else {
        std::fprintf(stderr, "unknown kind %s\n", kind.c_str());
        return 2;
      }
      Bytes nb = ScatteredEdits(old, rng);
      inputs.push_back({kind, std::move(old), std::move(nb)});
    }
  }
  bool all_ok = true;
  for (const Input& input : inputs) {
    const Bytes& old = input.old;
    const Bytes& nb = input.nb;
    {
      uint64_t first_hash = 0;
      for (const std::string& engine : engines) {
        const bool plain = engine == "plain";
        bsdiff_options options;
        bsdiff_default_options(&options);
        options.threads = threads;
        if (plain) {
          options.plain_sort = 1;
          options.plain_search = 1;
          options.threads = 1;
        } else if (engine == "fast1") {
          options.threads = 1;
        } else if (engine == "noindex") {
          options.plain_search = 1;
        } else if (engine == "index") {
          options.index_ratio = kBsdiffAtOnce;
        } else if (engine == "packed") {
          options.narrow_limit = 0;
        } else if (engine == "wide") {
          options.narrow_limit = 0;
          options.packed_limit = 0;
        } else if (engine != "fast") {
          std::fprintf(stderr, "unknown engine %s\n", engine.c_str());
          return 2;
        }
        const int entry =
            bsdiff_entry_bytes(static_cast<int64_t>(old.size()), &options);
        const double sort_s = SortSeconds(old, plain, options.threads, entry);

        counters = Counters();
        bsdiff_stream stream{nullptr, CountingMalloc, CountingFree,
                             CountingWrite};
        const auto start = Clock::now();
        const int32_t rc = bsdiff_with_options(
            old.data(), static_cast<int64_t>(old.size()), nb.data(),
            static_cast<int64_t>(nb.size()), &stream, &options);
        const double total_s = Seconds(start, Clock::now());
        const Counters& c = counters;
        const double bz2_s = CompressSeconds(c.output);
        const double pbz2_s = ParallelCompressSeconds(c.output);

        const uint64_t oldsize = old.size(), newsize = nb.size();
        // The engine's own arrays; the searches ahead and the lcp index come
        // on top where they run.
        const uint64_t want_peak =
            (plain ? 16 : static_cast<uint64_t>(entry)) * (oldsize + 1) +
            static_cast<uint64_t>(diff_buffer_bytes(nb.size()));
        const uint64_t hash = Fnv1a(c.output);
        if (first_hash == 0) first_hash = hash;
        const bool ok = rc == 0 && c.live == 0 && hash == first_hash &&
                        (plain ? c.peak == want_peak : c.peak >= want_peak);
        all_ok &= ok;
        const double mb = static_cast<double>(oldsize) / 1e6;
        std::printf(
            "%-7s %-6s %7.0f %8.2f %8.2f %9.2f %8.2f %8.2f %8.2f %10.2f %8.1f "
            "%4s %8.2f %016llx\n",
            input.name.c_str(), engine.c_str(), MiB(oldsize), MiB(newsize),
            sort_s, mb / sort_s, total_s - sort_s, bz2_s, pbz2_s, mb / total_s,
            MiB(c.peak), ok ? "yes" : "NO", MiB(c.output.size()),
            static_cast<unsigned long long>(hash));
        std::fflush(stdout);
      }
    }
  }
  std::printf(
      "\nok = result 0, all freed, the same records from every engine, and a"
      "\n     peak of 16 * (oldsize + 1) + b bytes (plain) or at least"
      "\n     e * (oldsize + 1) + b (the others, e the bytes of an entry, b"
      "\n     the output buffer: newsize + 1, at most 256 KiB).\n");
  return all_ok ? 0 : 1;
}
