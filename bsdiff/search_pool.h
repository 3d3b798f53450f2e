// Threads that run the difference engine's searches ahead of its scan.
//
// The scan asks for the match at one position after another. Where it steps
// one position at a time, the searches of the positions after it do not
// depend on anything it decides, so they can run on other cores: the scan
// opens a window of consecutive positions, the window is cut into parts,
// the calling thread searches the first part and the workers the others, and
// the scan then reads the results in order. When the scan jumps out of the
// window, the parts still running stop at their next check and the window is
// dropped. A search is a pure function of its position, so the results are
// the same whoever computes them.
#ifndef BSDIFF_SEARCH_POOL_H_
#define BSDIFF_SEARCH_POOL_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

// Searches the `count` positions of the open window from its position
// `start` on, reading `stop` now and then and returning early once it is set
// (the results are then not used). `context` says where the window is and
// where its results go.
typedef void (*search_part_fn)(void* context, int64_t start, int64_t count,
                               const std::atomic<bool>* stop);

class search_pool {
 public:
  static constexpr int kMaxThreads = 64;

  // Starts up to `workers` threads (fewer if the system refuses some).
  search_pool(int workers, search_part_fn fn, void* context);
  // Stops the window and joins every thread.
  ~search_pool();
  search_pool(const search_pool&) = delete;
  search_pool& operator=(const search_pool&) = delete;

  int workers() const { return nthreads_; }

  // Opens a window of `count` positions, cut into parts of `part` positions.
  // Searches part 0 on the calling thread before it returns; the workers
  // take the others. A window still open is dropped first, so the context
  // may be changed for the new window before the call.
  void open(int64_t count, int64_t part);

  // Waits until the results of the window's position `first + i` are there.
  void wait_for(int64_t i);

  // Drops the open window: no further part starts, the running ones stop at
  // their next check, and the call returns once none runs.
  void drop();

 private:
  void work();

  static constexpr int kMaxParts = kMaxThreads + 1;

  search_part_fn fn_;
  void* context_;
  std::thread threads_[kMaxThreads];
  int nthreads_ = 0;

  std::mutex mutex_;
  std::condition_variable work_cv_;  // a part to take, or the end
  std::condition_variable done_cv_;  // a part finished
  bool quit_ = false;
  // The window; changed only under mutex_ while no part runs.
  int64_t count_ = 0, part_ = 1;
  int parts_ = 0;
  int next_part_ = 0;  // the next part a worker takes
  int running_ = 0;    // parts being searched by workers
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_[kMaxParts];
};

// The number of processors this process may run on (its affinity mask), at
// least 1.
int available_processors();

#endif  // BSDIFF_SEARCH_POOL_H_
