import os
from typing import Final, Union

from typing_extensions import Buffer as _Buffer

_Path = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]

__version__: Final[str]
library_version: Final[str]

ERROR_BAD_MAGIC: Final[int]
ERROR_CORRUPT: Final[int]
ERROR_NO_MEMORY: Final[int]
ERROR_FILE: Final[int]
ERROR_ARGUMENT: Final[int]
ERROR_INTERNAL: Final[int]

class Error(Exception):
    code: int
    detail: str

class BadMagicError(Error, ValueError): ...
class CorruptPatchError(Error, ValueError): ...

def make(old: _Buffer, new: _Buffer, *, threads: int = 0) -> bytes: ...
def apply(old: _Buffer, patch: _Buffer, *, threads: int = 0) -> bytes: ...
def new_size(patch: _Buffer, /) -> int: ...
def make_file(
    old_path: _Path, new_path: _Path, patch_path: _Path, *, threads: int = 0
) -> None: ...
def apply_file(
    old_path: _Path, new_path: _Path, patch_path: _Path, *, threads: int = 0
) -> None: ...
