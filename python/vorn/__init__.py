"""Make and apply binary patches: the patches of vornmake and vornmend.

    import vorn
    patch = vorn.make(old, new)           # bytes-like in, bytes out
    assert vorn.apply(old, patch) == new
    vorn.make_file("app-1.0", "app-1.1", "app.patch")
    vorn.apply_file("app-1.0", "app-1.1", "app.patch")
    with open("app-1.0", "rb") as o, open("app.patch", "rb") as p, \
            open("app-1.1", "wb") as n:
        vorn.apply_stream(o, p, n)        # file objects, in bounded memory

Every call reads bytes, read-only mmaps and views of them in place, copies
any other buffer once (so that nothing writing to it meanwhile can disturb
the call), and releases the GIL while libvorn works, so threads make and
apply side by side. progress= takes a callable told how far a call is,
progress(stage, done, total); an exception it raises stops the call, and
Ctrl-C stops any call at its next report, leaving nothing behind. Errors:
vorn.Error (with .code and .detail) and its subclasses BadMagicError,
CorruptPatchError and TooLargeError, which are ValueErrors too; OSError
for files; MemoryError.
"""

from vorn._vorn import (
    ERROR_ARGUMENT,
    ERROR_BAD_MAGIC,
    ERROR_CORRUPT,
    ERROR_FILE,
    ERROR_INTERNAL,
    ERROR_NO_MEMORY,
    ERROR_TOO_LARGE,
    apply,
    apply_file,
    apply_stream,
    library_version,
    make,
    make_file,
    new_size,
)

__version__ = "0.2.0"


class Error(Exception):
    """An error libvorn reports. code: its code (one of the ERROR_
    constants), detail: its sentence, which str() gives too."""

    _default_code = ERROR_INTERNAL

    def __init__(self, detail: str = "", code: int | None = None) -> None:
        super().__init__(detail)
        self.detail = detail
        self.code = self._default_code if code is None else code


class BadMagicError(Error, ValueError):
    """The data does not start with the patch magic: it is not a patch."""

    _default_code = ERROR_BAD_MAGIC


class CorruptPatchError(Error, ValueError):
    """The patch is cut short or damaged (header, bzip2 stream or
    records)."""

    _default_code = ERROR_CORRUPT


class TooLargeError(Error, ValueError):
    """The patch header declares a new file longer than the caller's
    max_size, than any file can be (2^63 bytes or more), or, for apply(),
    than this machine's memory and swap could ever hold."""

    _default_code = ERROR_TOO_LARGE


__all__ = [
    "ERROR_ARGUMENT",
    "ERROR_BAD_MAGIC",
    "ERROR_CORRUPT",
    "ERROR_FILE",
    "ERROR_INTERNAL",
    "ERROR_NO_MEMORY",
    "ERROR_TOO_LARGE",
    "BadMagicError",
    "CorruptPatchError",
    "Error",
    "TooLargeError",
    "apply",
    "apply_file",
    "apply_stream",
    "library_version",
    "make",
    "make_file",
    "new_size",
]
