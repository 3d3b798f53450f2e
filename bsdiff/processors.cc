#include "bsdiff/processors.h"

#include <sched.h>

#include <thread>

int available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int n = 0;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    n = CPU_COUNT(&set);
  } else {
    // A mask wider than cpu_set_t (more than 1024 processors).
    n = static_cast<int>(std::thread::hardware_concurrency());
  }
  return n > 0 ? n : 1;
}
