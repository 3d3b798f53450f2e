// Build time of the filter of 9-byte strings over files, on some numbers of
// threads.
//
//   gram_bench [--threads=1,4,0] [--runs=5] FILE...
//
// One line per file and number of threads (0: every processor the process
// may run on): the median and the best of the runs, and the bits the filter
// sets, which tie the runs together.
#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_inputs.h"
#include "bsdiff/gram_filter.h"

namespace {

void* Malloc(struct bsdiff_stream*, uint64_t size) { return std::malloc(size); }
void Free(struct bsdiff_stream*, void* p) { std::free(p); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> threads = bench::ThreadCounts("1,4,0");
  int runs = 5;
  std::vector<const char*> files;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--threads=", 0) == 0) {
      threads = bench::ThreadCounts(a.substr(10));
    } else if (a.rfind("--runs=", 0) == 0) {
      runs = std::max(1, std::atoi(a.c_str() + 7));
    } else if (a.rfind("--", 0) == 0) {
      std::fprintf(stderr,
                   "usage: gram_bench [--threads=1,4,0] [--runs=5] FILE...\n");
      return 2;
    } else {
      files.push_back(argv[i]);
    }
  }
  struct bsdiff_stream stream = {};
  stream.malloc = Malloc;
  stream.free = Free;
  std::printf("file\tbytes\tthreads\tmedian_s\tbest_s\tbits\n");
  for (const char* file : files) {
    const bench::Bytes old = bench::ReadFile(file);
    for (int t : threads) {
      std::vector<double> times;
      uint64_t bits = 0;
      for (int r = 0; r < runs; r++) {
        struct gram_filter filter;
        const auto start = std::chrono::steady_clock::now();
        if (gram_filter_build(&filter, old.data(),
                              static_cast<int64_t>(old.size()), t,
                              &stream) != 0) {
          std::fprintf(stderr, "gram_bench: out of memory\n");
          return 1;
        }
        times.push_back(std::chrono::duration<double>(
                            std::chrono::steady_clock::now() - start)
                            .count());
        bits = 0;
        for (uint64_t w = 0; w < filter.nwords; w++) {
          bits += std::popcount(filter.words[w]);
        }
        gram_filter_free(&filter, &stream);
      }
      std::sort(times.begin(), times.end());
      std::printf("%s\t%zu\t%d\t%.3f\t%.3f\t%llu\n", file, old.size(), t,
                  times[times.size() / 2], times[0],
                  static_cast<unsigned long long>(bits));
    }
  }
  return 0;
}
