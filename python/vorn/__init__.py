"""Make and apply binary patches: the patches of vornmake and vornmend.

    import vorn
    patch = vorn.make(old, new)           # bytes-like in, bytes out
    assert vorn.apply(old, patch) == new
    vorn.make_file("app-1.0", "app-1.1", "app.patch")
    vorn.apply_file("app-1.0", "app-1.1", "app.patch")

Every call takes its inputs without copying them and releases the GIL while
libvorn works, so threads make and apply side by side. Errors: vorn.Error
(with .code and .detail) and its subclasses BadMagicError and
CorruptPatchError, which are ValueErrors too; OSError for files; MemoryError.
"""

from vorn._vorn import (
    ERROR_ARGUMENT,
    ERROR_BAD_MAGIC,
    ERROR_CORRUPT,
    ERROR_FILE,
    ERROR_INTERNAL,
    ERROR_NO_MEMORY,
    BadMagicError,
    CorruptPatchError,
    Error,
    apply,
    apply_file,
    library_version,
    make,
    make_file,
    new_size,
)

__version__ = "0.2.0"

__all__ = [
    "ERROR_ARGUMENT",
    "ERROR_BAD_MAGIC",
    "ERROR_CORRUPT",
    "ERROR_FILE",
    "ERROR_INTERNAL",
    "ERROR_NO_MEMORY",
    "BadMagicError",
    "CorruptPatchError",
    "Error",
    "apply",
    "apply_file",
    "library_version",
    "make",
    "make_file",
    "new_size",
]
