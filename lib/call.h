// What every libvorn call shares on its way in and out: the options turned
// into the drivers' settings, errors turned into codes and details.
#ifndef LIB_CALL_H_
#define LIB_CALL_H_

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "diff/diff.h"
#include "include/vorn/vorn.h"
#include "internal/base/progress.h"
#include "internal/base/status.h"
#include "internal/native/call.h"

namespace vorn::api {

// What a call fills in on its way out.
struct Outcome {
  const vorn_options* options;

  int Finish(int code, const std::string& detail) const {
    if (options != nullptr && options->detail != nullptr &&
        options->detail_size > 0) {
      std::string text = code == VORN_OK ? std::string() : detail;
      if (code != VORN_OK && text.empty()) text = vorn_error_string(code);
      size_t n = std::min(text.size(), options->detail_size - 1);
      std::memcpy(options->detail, text.data(), n);
      options->detail[n] = '\0';
    }
    return code;
  }
  int Finish(int code, const Status& s) const {
    return Finish(code, s.message());
  }
  int Ok() const { return Finish(VORN_OK, std::string()); }
};

// Runs `body` with every exception turned into a code.
template <typename Body>
int Guarded(const vorn_options* options, Body body) {
  Outcome out{options};
  try {
    return body(out);
  } catch (const std::bad_alloc&) {
    return out.Finish(VORN_ERROR_NO_MEMORY, "out of memory");
  } catch (const std::exception& e) {
    return out.Finish(VORN_ERROR_INTERNAL, e.what());
  } catch (...) {
    return out.Finish(VORN_ERROR_INTERNAL, "unknown exception");
  }
}

// The caller's progress callback for one call, where it gave one.
struct CallProgress {
  vorn::Progress progress;
  vorn::Progress* get;

  explicit CallProgress(const vorn_options* options)
      : progress(options != nullptr ? options->progress : nullptr,
                 options != nullptr ? options->progress_user : nullptr),
        get(options != nullptr && options->progress != nullptr ? &progress
                                                               : nullptr) {}
};

constexpr const char kCancelled[] = "the progress callback cancelled the call";

// The settings of the caller's options (threads, allocator) in `call`.
void SetUpCall(const vorn_options* options, native::DiffCall* call);

// The driver's settings for a make call through `call`.
diff::Engine MakeEngine(const vorn_options* options, native::DiffCall* call);

// The code of an error: the one place where kinds become codes.
int CodeOf(const Status& s);

// The error that ended an application: the read callback's failure, or an
// allocation the decoder could not make, where the engine met it; else the
// call's own. A reader that decodes ahead may meet other errors of its
// source that the records never needed.
const Status& ApplyCause(const Status& s, const native::PatchCall& call);

// The detail of a failed application: the engine's own text says little.
std::string ApplyDetail(const Status& s, const native::PatchCall& call);

// No file, nor any buffer, can be 2^63 bytes long or more: a header that
// declares that much is refused as too large, whatever the caller's cap.
constexpr uint64_t kLongestFile = INT64_MAX;

// The detail of VORN_ERROR_TOO_LARGE for a declared `length` past the
// caller's cap `limit` (0: none) or past kLongestFile.
std::string TooLargeDetail(uint64_t length, uint64_t limit);

// The cap of the caller's options, 0 for none.
uint64_t MaxNewSize(const vorn_options* options);

}  // namespace vorn::api

#endif  // LIB_CALL_H_
