// Seconds of the suffix sorts on files: libdivsufsort on one thread against
// the parallel sort on several thread counts.
//
//   sort_bench [--threads=1,2,4,8,0] [--runs=5] [--wide] [--only=lib|N]
//              FILE...
//
// Thread count 0 means every processor this process may run on. For every
// file the sorters run in turn, round after round (lib, then each thread
// count, then lib again ...), so that a change in the machine's load falls
// on all of them alike; one line per sorter with the median and the fastest
// of the runs, and the median against libdivsufsort's. When the parallel
// sort gives way (result 1), its time includes libdivsufsort's sort that
// follows, as an engine would run it. Every array is checked against
// libdivsufsort's. --only runs one sorter once, for /usr/bin/time -v.
#include <divsufsort.h>
#include <divsufsort64.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_inputs.h"
#include "bsdiff/parallel_sort.h"

namespace {

using Clock = std::chrono::steady_clock;

bool ReadFile(const char* path, std::vector<uint8_t>* out) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  uint8_t buf[1 << 16];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) {
    out->insert(out->end(), buf, buf + got);
  }
  const bool ok = std::ferror(f) == 0;
  std::fclose(f);
  return ok;
}

template <typename Idx>
int LibSort(const std::vector<uint8_t>& b, Idx* sa) {
  sa[0] = static_cast<Idx>(b.size());
  if (b.empty()) return 0;
  if constexpr (sizeof(Idx) == 4) {
    return divsufsort(b.data(), sa + 1, static_cast<int32_t>(b.size()));
  } else {
    return divsufsort64(b.data(), sa + 1, static_cast<int64_t>(b.size()));
  }
}

// Sorts with `threads` threads (0: libdivsufsort); returns seconds, and the
// parallel sort's result in *result.
template <typename Idx>
double TimeSort(const std::vector<uint8_t>& b, std::vector<Idx>* sa,
                int threads, int* result) {
  const auto start = Clock::now();
  *result = 0;
  if (threads == 0) {
    if (LibSort(b, sa->data()) != 0) *result = -1;
  } else {
    const parallel_sort_options options{threads, nullptr, nullptr, 0,
                                        nullptr, nullptr, nullptr};
    *result = parallel_suffix_sort(b.data(), static_cast<int64_t>(b.size()),
                                   sa->data(), &options);
    if (*result != 0 && LibSort(b, sa->data()) != 0) *result = -1;
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <typename Idx>
int Run(const char* path, const std::vector<int>& threads, int runs,
        const char* only) {
  std::vector<uint8_t> b;
  if (!ReadFile(path, &b)) {
    std::fprintf(stderr, "sort_bench: cannot read %s\n", path);
    return 1;
  }
  std::vector<Idx> sa(b.size() + 1), want(b.size() + 1);
  if (only != nullptr) {
    const int t = std::strcmp(only, "lib") == 0 ? 0 : std::atoi(only);
    int result;
    const double s = TimeSort(b, &sa, t, &result);
    std::printf("%s\t%s\t%d\t%.3f\tresult %d\n", path, t == 0 ? "lib" : "own",
                t, s, result);
    return result < 0 ? 1 : 0;
  }
  if (LibSort(b, want.data()) != 0) {
    std::fprintf(stderr, "sort_bench: libdivsufsort failed on %s\n", path);
    return 1;
  }
  // Column 0 is libdivsufsort.
  std::vector<int> sorters = {0};
  sorters.insert(sorters.end(), threads.begin(), threads.end());
  std::vector<std::vector<double>> seconds(sorters.size());
  std::vector<int> results(sorters.size(), 0);
  for (int r = 0; r < runs; ++r) {
    for (size_t k = 0; k < sorters.size(); ++k) {
      int result;
      seconds[k].push_back(TimeSort(b, &sa, sorters[k], &result));
      results[k] = result;
      if (result < 0 || sa != want) {
        std::fprintf(stderr, "sort_bench: %s: wrong array with %d threads\n",
                     path, sorters[k]);
        return 1;
      }
    }
  }
  const double lib = Median(seconds[0]);
  for (size_t k = 0; k < sorters.size(); ++k) {
    const double med = Median(seconds[k]);
    const double best = *std::min_element(seconds[k].begin(), seconds[k].end());
    std::printf("%s\t%zu\t%s\t%d\t%.3f\t%.3f\t%.2f\t%s\n", path, b.size(),
                k == 0 ? "lib" : "own", sorters[k], med, best, med / lib,
                k == 0            ? "-"
                : results[k] == 0 ? "sorted"
                                  : "gave way");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> threads = bench::ThreadCounts("1,2,4,8,0");
  int runs = 5;
  bool wide = false;
  const char* only = nullptr;
  std::vector<const char*> files;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--threads=", 0) == 0) {
      threads = bench::ThreadCounts(a.substr(10));
    } else if (a.rfind("--runs=", 0) == 0) {
      runs = std::max(1, std::atoi(a.c_str() + 7));
    } else if (a == "--wide") {
      wide = true;
    } else if (a.rfind("--only=", 0) == 0) {
      only = argv[i] + 7;
    } else if (a.rfind("--", 0) == 0) {
      std::fprintf(stderr,
                   "usage: sort_bench [--threads=1,2,4,8,0] [--runs=5] "
                   "[--wide] [--only=lib|N] FILE...\n");
      return 2;
    } else {
      files.push_back(argv[i]);
    }
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf(
      "file\tbytes\tsorter\tthreads\tmedian_s\tbest_s\tvs_lib\tresult\n");
  int status = 0;
  for (const char* f : files) {
    status |= wide ? Run<int64_t>(f, threads, runs, only)
                   : Run<int32_t>(f, threads, runs, only);
  }
  return status;
}
