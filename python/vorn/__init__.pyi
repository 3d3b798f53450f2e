import os
from typing import Callable, Final, Protocol, Union

from _typeshed import ReadableBuffer

_Path = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]
class _OldFile(Protocol):
    def seek(self, offset: int, whence: int = ..., /) -> int: ...
    def readinto(self, buffer: bytearray, /) -> int | None: ...

class _PatchFile(Protocol):
    def read(self, size: int, /) -> ReadableBuffer: ...

class _NewFile(Protocol):
    def write(self, data: bytes, /) -> int | None: ...

# progress(stage, done, total); what it returns is ignored.
_Progress = Callable[[str, int, int], object]

__version__: Final[str]
library_version: Final[str]

ERROR_BAD_MAGIC: Final[int]
ERROR_CORRUPT: Final[int]
ERROR_NO_MEMORY: Final[int]
ERROR_FILE: Final[int]
ERROR_ARGUMENT: Final[int]
ERROR_INTERNAL: Final[int]
ERROR_TOO_LARGE: Final[int]

class Error(Exception):
    code: int
    detail: str
    def __init__(self, detail: str = "", code: int | None = None) -> None: ...

class BadMagicError(Error, ValueError): ...
class CorruptPatchError(Error, ValueError): ...
class TooLargeError(Error, ValueError): ...

def make(
    old: ReadableBuffer,
    new: ReadableBuffer,
    *,
    threads: int = 0,
    progress: _Progress | None = None,
) -> bytes: ...
def apply(
    old: ReadableBuffer,
    patch: ReadableBuffer,
    *,
    threads: int = 0,
    max_size: int | None = None,
    progress: _Progress | None = None,
) -> bytes: ...
def new_size(patch: ReadableBuffer, /) -> int: ...
def make_file(
    old_path: _Path,
    new_path: _Path,
    patch_path: _Path,
    *,
    threads: int = 0,
    progress: _Progress | None = None,
) -> None: ...
def apply_file(
    old_path: _Path,
    new_path: _Path,
    patch_path: _Path,
    *,
    threads: int = 0,
    max_size: int | None = None,
    progress: _Progress | None = None,
) -> None: ...
def apply_stream(
    old_file: _OldFile,
    patch_file: _PatchFile,
    new_file: _NewFile,
    *,
    threads: int = 0,
    max_size: int | None = None,
    progress: _Progress | None = None,
) -> None: ...
