/*
 * Translates between the C interface's types and the drivers' own around a call. On the way in,
 * SetUpCall has to run before MakeEngine, which reads the thread count that SetUpCall stored. On
 * the way out, CodeOf turns a Status into a VORN code, and for applications ApplyCause and
 * ApplyDetail first weigh it against the errors recorded in the PatchCall.
 */
#include "lib/call.h"

#include "internal/magic.h"

namespace vorn::api {

// Stage numbers cross the C boundary unconverted, as in vorn_stage_string, so the two sets must
// agree value by value.
static_assert(VORN_STAGE_READING == kStageReading &&
              VORN_STAGE_SORTING == kStageSorting &&
              VORN_STAGE_SCANNING == kStageScanning &&
              VORN_STAGE_COMPRESSING == kStageCompressing &&
              VORN_STAGE_APPLYING == kStageApplying &&
              VORN_STAGE_WRITING == kStageWriting);

void SetUpCall(const vorn_options* options, native::DiffCall* call) {
  if (options == nullptr) return;
  call->threads = options->threads;
  if (options->alloc != nullptr) {
    // The opaque pointer here is the options struct itself, through which both lambdas reach the
    // caller's functions and the caller's own opaque; the options must therefore outlive `call`.
    call->alloc = [](void* opaque, uint64_t size) -> void* {
      auto* o = static_cast<const vorn_options*>(opaque);
      if (size > SIZE_MAX) return nullptr;
      return o->alloc(o->opaque, static_cast<size_t>(size));
    };
    call->release = [](void* opaque, void* ptr) {
      auto* o = static_cast<const vorn_options*>(opaque);
      o->free(o->opaque, ptr);
    };
    call->opaque = const_cast<vorn_options*>(options);
  }
}

diff::Engine MakeEngine(const vorn_options* options, native::DiffCall* call) {
  diff::Engine engine{call, call->threads == 1};
  if (options != nullptr) engine.memory_budget = options->memory_budget;
  return engine;
}

int CodeOf(const Status& s) {
  switch (s.code()) {
    case Status::Code::kOk:
      return VORN_OK;
    case Status::Code::kEndOfInput:
    case Status::Code::kCorruption:
      return VORN_ERROR_CORRUPT;
    case Status::Code::kBadMagic:
      return VORN_ERROR_BAD_MAGIC;
    case Status::Code::kOutOfMemory:
      return VORN_ERROR_NO_MEMORY;
    case Status::Code::kSystem:
      return VORN_ERROR_FILE;
    case Status::Code::kWriteCallback:
      return VORN_ERROR_WRITE;
    case Status::Code::kReadCallback:
      return VORN_ERROR_READ;
    case Status::Code::kInvalidArgument:
      return VORN_ERROR_ARGUMENT;
    case Status::Code::kTooLarge:
      return VORN_ERROR_TOO_LARGE;
    case Status::Code::kCancelled:
      return VORN_ERROR_CANCELLED;
    case Status::Code::kInternal:
      break;
  }
  return VORN_ERROR_INTERNAL;
}

const Status& ApplyCause(const Status& s, const native::PatchCall& call) {
  return call.read_error.IsReadCallback() || call.read_error.IsOutOfMemory()
             ? call.read_error
             : s;
}

std::string ApplyDetail(const Status& s, const native::PatchCall& call) {
  if (s.IsCancelled()) return kCancelled;
  // Any recorded read error supplies the text, while ApplyCause lets only two kinds change the
  // code. It comes before records_failed, so a stream's own message wins over the general one.
  if (call.read_error) return call.read_error.message();
  if (s == vorn::ErrEOF) return "the patch is empty";
  if (s == vorn::internal::ErrInvalidMagic) return "not a patch (bad magic)";
  if (s == vorn::ErrUnexpectedEOF) return "the patch header is cut short";
  if (call.records_failed) return "the records are damaged or cut short";
  return s.message();
}

std::string TooLargeDetail(uint64_t length, uint64_t limit) {
  // A length of 2^63 + 5 is reported against a limit of 1000, but against kLongestFile when the
  // limit is 0 or UINT64_MAX.
  if (limit != 0 && length > limit) {
    return "the patch makes " + std::to_string(length) +
           " bytes, more than the limit of " + std::to_string(limit);
  }
  return "the patch makes " + std::to_string(length) +
         " bytes, more than any file can hold (" +
         std::to_string(kLongestFile) + ")";
}

uint64_t MaxNewSize(const vorn_options* options) {
  return options != nullptr ? options->max_new_size : 0;
}

}  // namespace vorn::api
