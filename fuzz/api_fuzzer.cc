// libvorn's apply calls on arbitrary patch bytes against a fixed old file.
// Each run goes through vorn_apply, through vorn_apply_read with the patch
// handed over in small pieces, and through vorn_apply_stream with the old
// file read at offsets; all must give the same code (but for the buffer
// length, which the stream call does not have) and, on success, the same
// bytes, and every code must be one the header names.
// When the patch succeeds, making a patch from the old to the rebuilt bytes
// and applying it must round-trip.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "vorn/vorn.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "api_fuzzer: %s\n", what);
  std::abort();
}

struct Pieces {
  const uint8_t* data;
  size_t size;
  size_t pos;
};

int64_t ReadPieces(void* user, void* buffer, size_t size) {
  auto* p = static_cast<Pieces*>(user);
  // Pieces of 1 to 13 bytes, by the position, so the header splits too.
  size_t n = std::min({size, p->size - p->pos, size_t{1} + p->pos % 13});
  std::memcpy(buffer, p->data + p->pos, n);
  p->pos += n;
  return static_cast<int64_t>(n);
}

int64_t ReadOldAt(void* user, uint64_t offset, void* buffer, size_t size) {
  auto* old = static_cast<const std::vector<uint8_t>*>(user);
  if (offset > old->size() || size > old->size() - offset) {
    Fail("vorn_apply_stream read past the old file");
  }
  std::memcpy(buffer, old->data() + offset, size);
  return static_cast<int64_t>(size);
}

int AppendNew(void* user, const void* data, size_t size) {
  auto* out = static_cast<std::vector<uint8_t>*>(user);
  if (out->size() + size > vorn::fuzz::kMaxPatchNewLength) {
    Fail("vorn_apply_stream wrote past the declared length");
  }
  out->insert(out->end(), static_cast<const uint8_t*>(data),
              static_cast<const uint8_t*>(data) + size);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<uint8_t> old = vorn::fuzz::PatchTargetOld();
  uint64_t declared = 0;
  int header = vorn_new_size(data, size, &declared);
  if (header != VORN_OK && header != VORN_ERROR_BAD_MAGIC &&
      header != VORN_ERROR_CORRUPT) {
    Fail("vorn_new_size gave another code");
  }
  size_t new_size =
      header == VORN_OK && declared <= vorn::fuzz::kMaxPatchNewLength
          ? static_cast<size_t>(declared)
          : 16;
  if (header == VORN_OK && declared > vorn::fuzz::kMaxPatchNewLength) {
    // A buffer of the wrong length is refused before anything is read; a
    // length no file can have is refused as too large first.
    const int refused = declared > static_cast<uint64_t>(INT64_MAX)
                            ? VORN_ERROR_TOO_LARGE
                            : VORN_ERROR_LENGTH;
    std::vector<uint8_t> small(new_size);
    if (vorn_apply(old.data(), old.size(), data, size, small.data(),
                   small.size(), nullptr) != refused) {
      Fail("a buffer of the wrong length was not refused");
    }
    return 0;
  }

  char detail[64];
  vorn_options opts;
  vorn_options_init(&opts);
  opts.threads = 1;
  opts.detail = detail;
  opts.detail_size = sizeof detail;
  std::vector<uint8_t> a(new_size), b(new_size);
  int ca =
      vorn_apply(old.data(), old.size(), data, size, a.data(), a.size(), &opts);
  Pieces pieces{data, size, 0};
  int cb = vorn_apply_read(old.data(), old.size(), ReadPieces, &pieces,
                           b.data(), b.size(), &opts);
  if (ca != cb) Fail("vorn_apply and vorn_apply_read disagree");
  std::vector<uint8_t> streamed;
  Pieces again{data, size, 0};
  int cs = vorn_apply_stream(ReadOldAt, const_cast<std::vector<uint8_t>*>(&old),
                             old.size(), ReadPieces, &again, AppendNew,
                             &streamed, &opts);
  if (cs != ca && !(ca == VORN_ERROR_LENGTH && cs == VORN_OK)) {
    Fail("vorn_apply and vorn_apply_stream disagree");
  }
  if (ca == VORN_OK && streamed != a) {
    Fail("vorn_apply and vorn_apply_stream rebuilt other bytes");
  }
  switch (ca) {
    case VORN_OK:
    case VORN_ERROR_BAD_MAGIC:
    case VORN_ERROR_CORRUPT:
    case VORN_ERROR_LENGTH:
      break;
    default:
      Fail("vorn_apply gave a code a patch cannot cause");
  }
  if ((ca == VORN_OK) != (header == VORN_OK && ca == VORN_OK)) {
    Fail("a patch applied with a header vorn_new_size refused");
  }
  if (ca != VORN_OK) {
    if (std::strlen(detail) == 0) Fail("an error without a detail");
    return 0;
  }
  if (a != b) Fail("vorn_apply and vorn_apply_read rebuilt other bytes");

  void* patch = nullptr;
  size_t patch_size = 0;
  if (vorn_make_buffer(old.data(), old.size(), a.data(), a.size(), &patch,
                       &patch_size, &opts) != VORN_OK) {
    Fail("vorn_make_buffer failed");
  }
  std::vector<uint8_t> c(a.size());
  if (vorn_apply(old.data(), old.size(), patch, patch_size, c.data(), c.size(),
                 &opts) != VORN_OK ||
      c != a) {
    Fail("a made patch did not round-trip");
  }
  vorn_free(patch);
  return 0;
}
