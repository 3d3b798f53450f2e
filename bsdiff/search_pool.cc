/*
 * Cuts a window into parts and shares them between the calling thread and the workers. Parts after
 * the first are claimed once each through next_part_ under mutex_, and done_ publishes their
 * results by release and acquire, so wait_for needs no lock for a finished part. One thread must
 * make the calls to open, wait_for and drop, since part_ is read without the lock.
 */
#include "bsdiff/search_pool.h"

#include <sched.h>

#include <system_error>

search_pool::search_pool(int workers, search_part_fn fn, void* context)
    : fn_(fn), context_(context) {
  for (auto& d : done_) d.store(false, std::memory_order_relaxed);
  if (workers > kMaxThreads) workers = kMaxThreads;
  for (int i = 0; i < workers; i++) {
    try {
      threads_[i] = std::thread(&search_pool::work, this);
    } catch (const std::system_error&) {
      break;  // go on with the threads there are
    }
    // Counts only the threads that started, so the destructor joins no empty slot.
    nthreads_++;
  }
}

search_pool::~search_pool() {
  drop();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  work_cv_.notify_all();
  for (int i = 0; i < nthreads_; i++) threads_[i].join();
}

void search_pool::open(int64_t count, int64_t part) {
  drop();
  // Rounds up: 10 positions in parts of 4 make 3 parts, the last of 2.
  int parts = static_cast<int>((count + part - 1) / part);
  if (parts > kMaxParts) {
    parts = kMaxParts;
    part = (count + parts - 1) / parts;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    count_ = count;
    part_ = part;
    parts_ = parts;
    next_part_ = 1;
    stop_.store(false, std::memory_order_relaxed);
    for (int k = 0; k < parts; k++) {
      done_[k].store(false, std::memory_order_relaxed);
    }
  }
  if (parts > 1) work_cv_.notify_all();
  const int64_t n = part < count ? part : count;
  fn_(context_, 0, n, &stop_);
  done_[0].store(true, std::memory_order_release);
}

void search_pool::wait_for(int64_t i) {
  const int k = static_cast<int>(i / part_);
  if (done_[k].load(std::memory_order_acquire)) return;
  // A part that no worker has taken yet is searched here.
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (next_part_ <= k) {
      // Take every part up to k in order; the workers take those after.
      const int from = next_part_;
      next_part_ = k + 1;
      lock.unlock();
      for (int j = from; j <= k; j++) {
        const int64_t start = j * part_;
        const int64_t n = count_ - start < part_ ? count_ - start : part_;
        fn_(context_, start, n, &stop_);
        done_[j].store(true, std::memory_order_release);
      }
      return;
    }
    done_cv_.wait(lock,
                  [&] { return done_[k].load(std::memory_order_acquire); });
  }
}

void search_pool::drop() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Makes the workers' wait condition false; wait_for on a part nobody took would now block for
  // good.
  next_part_ = parts_;
  if (running_ == 0) return;
  stop_.store(true, std::memory_order_relaxed);
  done_cv_.wait(lock, [&] { return running_ == 0; });
}

void search_pool::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_cv_.wait(lock, [&] { return quit_ || next_part_ < parts_; });
    if (quit_) return;
    const int k = next_part_++;
    // Raised under the same lock as the claim, so drop cannot miss this part and the window stays
    // fixed while it runs.
    running_++;
    const int64_t start = k * part_;
    const int64_t n = count_ - start < part_ ? count_ - start : part_;
    lock.unlock();
    fn_(context_, start, n, &stop_);
    done_[k].store(true, std::memory_order_release);
    // A waiter that saw the flag still false is asleep before this lock is granted, so it cannot
    // miss the notify.
    lock.lock();
    running_--;
    done_cv_.notify_all();
  }
}

int available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 means the calling thread; an unreadable mask counts as one processor.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? n : 1;
}
