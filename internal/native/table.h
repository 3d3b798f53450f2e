// Process-wide registries that stand a caller's stream for a small integer
// handle, so the engines can reach it through plain C-style callbacks.
#ifndef INTERNAL_NATIVE_TABLE_H_
#define INTERNAL_NATIVE_TABLE_H_

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "internal/base/stream.h"

namespace vorn::native {

// Issues handles 0, 1, 2, ... in call order and never forgets an entry: the
// registry keeps a reference to every stream registered during the life of
// the process and never closes one; the caller stays its owner. The lock is
// held only inside Add and Get, never while a stream is used.
template <typename Stream>
class Table {
 public:
  // Registers `stream` and returns its handle.
  int64_t Add(Stream& stream) {
    std::lock_guard<std::mutex> lock(mutex);
    int64_t index = nextIndex++;
    table.emplace(index, &stream);
    return index;
  }

  // The stream registered under `index`, or null.
  Stream* Get(int64_t index) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = table.find(index);
    return it == table.end() ? nullptr : it->second;
  }

 private:
  int64_t nextIndex = 0;
  std::unordered_map<int64_t, Stream*> table;
  std::mutex mutex;
};

using readerTable = Table<Reader>;
using writerTable = Table<Writer>;

// The registry of the patch engine's input streams.
extern readerTable readers;
// The registry of the difference engine's output streams.
extern writerTable writers;

}  // namespace vorn::native

#endif  // INTERNAL_NATIVE_TABLE_H_
