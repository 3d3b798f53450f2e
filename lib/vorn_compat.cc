// The calls as programs built against the first header know them. Their
// vorn_options ends at detail_size; these versions read that much of it and
// take the defaults for every member added since, then call the current
// calls. Only the shared library holds them: a static link always takes the
// header it was built with.
#include <cstddef>
#include <cstring>

#include "include/vorn/vorn.h"

namespace {

// The members of the first header's vorn_options.
constexpr size_t kFirstOptionsSize =
    offsetof(vorn_options, detail_size) + sizeof(size_t);
static_assert(offsetof(vorn_options, max_new_size) == kFirstOptionsSize);

// The current options for a caller's first-header ones, or NULL for NULL.
const vorn_options* Widen(const void* first, vorn_options* full) {
  if (first == nullptr) return nullptr;
  vorn_options_init(full);
  std::memcpy(full, first, kFirstOptionsSize);
  return full;
}

}  // namespace

extern "C" {

VORN_API void first_vorn_options_init(void* options) {
  if (options != nullptr) std::memset(options, 0, kFirstOptionsSize);
}

VORN_API int first_vorn_make(const void* old_data, size_t old_size,
                             const void* new_data, size_t new_size,
                             vorn_write_fn write, void* user,
                             const void* options) {
  vorn_options full;
  return vorn_make(old_data, old_size, new_data, new_size, write, user,
                   Widen(options, &full));
}

VORN_API int first_vorn_make_buffer(const void* old_data, size_t old_size,
                                    const void* new_data, size_t new_size,
                                    void** patch, size_t* patch_size,
                                    const void* options) {
  vorn_options full;
  return vorn_make_buffer(old_data, old_size, new_data, new_size, patch,
                          patch_size, Widen(options, &full));
}

VORN_API int first_vorn_apply(const void* old_data, size_t old_size,
                              const void* patch, size_t patch_size,
                              void* new_data, size_t new_size,
                              const void* options) {
  vorn_options full;
  return vorn_apply(old_data, old_size, patch, patch_size, new_data, new_size,
                    Widen(options, &full));
}

VORN_API int first_vorn_apply_read(const void* old_data, size_t old_size,
                                   vorn_read_fn read, void* user,
                                   void* new_data, size_t new_size,
                                   const void* options) {
  vorn_options full;
  return vorn_apply_read(old_data, old_size, read, user, new_data, new_size,
                         Widen(options, &full));
}

VORN_API int first_vorn_make_file(const char* old_path, const char* new_path,
                                  const char* patch_path, const void* options) {
  vorn_options full;
  return vorn_make_file(old_path, new_path, patch_path, Widen(options, &full));
}

VORN_API int first_vorn_apply_file(const char* old_path, const char* new_path,
                                   const char* patch_path,
                                   const void* options) {
  vorn_options full;
  return vorn_apply_file(old_path, new_path, patch_path, Widen(options, &full));
}

VORN_API int first_vorn_make_file_ex(const char* old_path, const char* new_path,
                                     const char* patch_path, unsigned flags,
                                     vorn_file_error* error,
                                     const void* options) {
  vorn_options full;
  return vorn_make_file_ex(old_path, new_path, patch_path, flags, error,
                           Widen(options, &full));
}

VORN_API int first_vorn_apply_file_ex(const char* old_path,
                                      const char* new_path,
                                      const char* patch_path, unsigned flags,
                                      vorn_file_error* error,
                                      const void* options) {
  vorn_options full;
  return vorn_apply_file_ex(old_path, new_path, patch_path, flags, error,
                            Widen(options, &full));
}

}  // extern "C"

// The versions above are the ones an old program binds to.
__asm__(".symver first_vorn_options_init,vorn_options_init@VORN_0");
__asm__(".symver first_vorn_make,vorn_make@VORN_0");
__asm__(".symver first_vorn_make_buffer,vorn_make_buffer@VORN_0");
__asm__(".symver first_vorn_apply,vorn_apply@VORN_0");
__asm__(".symver first_vorn_apply_read,vorn_apply_read@VORN_0");
__asm__(".symver first_vorn_make_file,vorn_make_file@VORN_0");
__asm__(".symver first_vorn_apply_file,vorn_apply_file@VORN_0");
__asm__(".symver first_vorn_make_file_ex,vorn_make_file_ex@VORN_0_EX");
__asm__(".symver first_vorn_apply_file_ex,vorn_apply_file_ex@VORN_0_EX");
