// vornmake against its floors: the two stages whose time no search can save.
//
//   floors_bench [--cpu=N] [--runs=R] [--vornmake=PATH] [--xdelta3=PATH]
//                OLD NEW [OLD NEW ...]
//
// For every pair it times, each alone on processor N (default 2):
//   sort  libdivsufsort's divsufsort() over the old file, on one thread;
//   bz2   libbz2 at level 6 over the pair's record stream (the bytes the
//         engine writes, taken from vornmake's own patch), on one thread;
// F = sort + bz2. Then the whole vornmake run, on processor N alone
// (taskset -c N) and on every processor the process may use, and xdelta3
// (-e -9 -S lzma, its source window the whole old file) on processor N.
// Each is run R times (default 5) in turns, sort, bz2, vornmake on one,
// vornmake on all, xdelta3, so that a change of load touches them alike;
// the table shows the medians and, for vornmake, the largest peak resident
// memory of its runs, against the old file and against 9 x old + new.
#include <bzlib.h>
#include <divsufsort.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_inputs.h"

namespace {

using bench::Bytes;
using bench::ReadFile;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// A finished child: its wall time and peak resident memory.
struct Run {
  double seconds;
  long peak_kib;
};

// Runs argv with its output thrown away; exits on failure.
Run Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::fflush(stdout);  // or the child would write the buffer too
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    std::exit(2);
  }
  if (pid == 0) {
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "floors_bench: failed:");
    for (const std::string& a : args) std::fprintf(stderr, " %s", a.c_str());
    std::fprintf(stderr, "\n");
    std::exit(1);
  }
  return {Seconds(start, Clock::now()), usage.ru_maxrss};
}

// The record stream inside a patch: everything after the 24-byte header,
// decompressed.
Bytes Records(const Bytes& patch) {
  if (patch.size() < 24) {
    std::fprintf(stderr, "floors_bench: patch too short\n");
    std::exit(1);
  }
  bz_stream strm;
  std::memset(&strm, 0, sizeof strm);
  if (BZ2_bzDecompressInit(&strm, 0, 0) != BZ_OK) std::abort();
  strm.next_in =
      const_cast<char*>(reinterpret_cast<const char*>(patch.data() + 24));
  strm.avail_in = static_cast<unsigned>(patch.size() - 24);
  Bytes out;
  std::vector<char> chunk(1 << 20);
  for (;;) {
    strm.next_out = chunk.data();
    strm.avail_out = static_cast<unsigned>(chunk.size());
    const int rc = BZ2_bzDecompress(&strm);
    out.insert(out.end(), chunk.data(),
               chunk.data() + (chunk.size() - strm.avail_out));
    if (rc == BZ_STREAM_END) break;
    if (rc != BZ_OK) {
      std::fprintf(stderr, "floors_bench: bad bzip2 stream in the patch\n");
      std::exit(1);
    }
  }
  BZ2_bzDecompressEnd(&strm);
  return out;
}

double SortSeconds(const Bytes& old, std::vector<saidx_t>* sa) {
  const auto start = Clock::now();
  if (divsufsort(old.data(), sa->data(), static_cast<saidx_t>(old.size())) !=
      0) {
    std::fprintf(stderr, "floors_bench: divsufsort failed\n");
    std::exit(1);
  }
  return Seconds(start, Clock::now());
}

// libbz2 at level 6 over `records`, into a buffer that is reused.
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

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void Pin(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) {
    std::perror("sched_setaffinity");
    std::exit(2);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int cpu = 2, runs = 5;
  std::string vornmake = "build/cmd/vornmake/vornmake", xdelta3 = "xdelta3";
  std::vector<std::string> files;
  for (int i = 1; i < argc; i++) {
    const std::string arg = argv[i];
    if (arg.rfind("--cpu=", 0) == 0) {
      cpu = std::atoi(arg.c_str() + 6);
    } else if (arg.rfind("--runs=", 0) == 0) {
      runs = std::max(1, std::atoi(arg.c_str() + 7));
    } else if (arg.rfind("--vornmake=", 0) == 0) {
      vornmake = arg.substr(11);
    } else if (arg.rfind("--xdelta3=", 0) == 0) {
      xdelta3 = arg.substr(10);
    } else if (arg.rfind("--", 0) == 0) {
      files.clear();
      break;
    } else {
      files.push_back(arg);
    }
  }
  if (files.empty() || files.size() % 2 != 0) {
    std::fprintf(stderr,
                 "usage: %s [--cpu=N] [--runs=R] [--vornmake=PATH] "
                 "[--xdelta3=PATH] OLD NEW [OLD NEW ...]\n",
                 argv[0]);
    return 2;
  }
  cpu_set_t all;
  if (sched_getaffinity(0, sizeof all, &all) != 0) return 2;
  const std::string one = std::to_string(cpu);
  char tmpl[] = "/tmp/floors_bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 2;
  const std::string patch = std::string(tmpl) + "/patch";
  const std::string delta = std::string(tmpl) + "/delta";

  std::printf(
      "sort = libdivsufsort, one thread, on cpu %d; bz2 = libbz2 level 6 on\n"
      "the record stream, one thread, on cpu %d; F = sort + bz2. one = "
      "vornmake\n"
      "under taskset -c %d; all = vornmake on %d processors; xdelta3 -9 -S "
      "lzma\n"
      "under taskset -c %d. Seconds, medians of %d runs; peak = vornmake's\n"
      "largest peak RSS, in MiB and over the old file; target = 9 x old + "
      "new.\n\n",
      cpu, cpu, cpu, CPU_COUNT(&all), cpu, runs);
  std::printf("%-14s %7s %7s %6s %6s %6s %7s %5s %7s %5s %8s %7s %6s %7s\n",
              "pair", "old MiB", "new MiB", "sort", "bz2", "F", "one", "xF",
              "all", "xF", "xdelta3", "peak", "xold", "target");
  for (size_t f = 0; f < files.size(); f += 2) {
    const Bytes old = ReadFile(files[f]);
    const Bytes nb = ReadFile(files[f + 1]);
    std::string name = files[f];
    const size_t slash = name.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
      const size_t before = name.find_last_of('/', slash - 1);
      name = name.substr(before + 1, slash - before - 1);
    }
    Spawn({vornmake, files[f], files[f + 1], patch});
    const Bytes records = Records(ReadFile(patch));
    std::vector<saidx_t> sa(old.size() + 1);
    std::vector<double> sort_s, bz2_s, one_s, all_s, xd_s;
    long peak = 0;
    const std::string window =
        std::to_string(std::max<size_t>(old.size(), 524288));
    for (int r = 0; r < runs; r++) {
      Pin(cpu);
      sort_s.push_back(SortSeconds(old, &sa));
      bz2_s.push_back(CompressSeconds(records));
      sched_setaffinity(0, sizeof all, &all);
      Run run = Spawn(
          {"taskset", "-c", one, vornmake, files[f], files[f + 1], patch});
      one_s.push_back(run.seconds);
      peak = std::max(peak, run.peak_kib);
      run = Spawn({vornmake, files[f], files[f + 1], patch});
      all_s.push_back(run.seconds);
      peak = std::max(peak, run.peak_kib);
      xd_s.push_back(
          Spawn({"taskset", "-c", one, xdelta3, "-e", "-f", "-9", "-S", "lzma",
                 "-B", window, "-s", files[f], files[f + 1], delta})
              .seconds);
    }
    const double sort = Median(sort_s), bz2 = Median(bz2_s), F = sort + bz2;
    const double o = Median(one_s), a = Median(all_s);
    const double peak_mib = static_cast<double>(peak) / 1024;
    const double old_mib = static_cast<double>(old.size()) / (1 << 20);
    const double new_mib = static_cast<double>(nb.size()) / (1 << 20);
    std::printf(
        "%-14s %7.1f %7.1f %6.2f %6.2f %6.2f %7.2f %5.2f %7.2f %5.2f %8.2f "
        "%7.0f %6.1f "
        "%7.0f\n",
        name.c_str(), old_mib, new_mib, sort, bz2, F, o, o / F, a, a / F,
        Median(xd_s), peak_mib, peak_mib / old_mib, 9 * old_mib + new_mib);
    std::fflush(stdout);
  }
  unlink(patch.c_str());
  unlink(delta.c_str());
  rmdir(tmpl);
  return 0;
}
