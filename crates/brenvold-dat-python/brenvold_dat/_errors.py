"""The exceptions of brenvold_dat. The extension raises them; they are defined here so that they
can inherit from Python's own exceptions (NotFoundError is also a KeyError)."""

from typing import Optional


class DatError(Exception):
    """An archive could not be opened or read.

    ``str(e)`` is one line for people, as ``brenvold-dat`` prints it: the archive's path first,
    then the file's id when one file is concerned (``"demo.dat: file 0x4A000001 not found"``,
    ``"demo.dat: 0x4A000002: looping chain: block 0x1300 links back to block 0x1200 of the same
    chain"``). ``kind`` names the library's error kind (``"PathError"``, ``"Io"``, ``"BinRead"``,
    ``"NotFound"``, ``"Corruption"``, ...), or ``"NotAnArchive"`` for a file ``open()`` refuses as
    plainly no archive (a directory, zeros, a file too short for its header); ``debug_text`` is
    the exact debug text of the error, as logs want it; ``id`` is the file concerned, or None;
    ``path`` the archive as it was opened, or None.
    """

    def __init__(self, message: str, kind: str, debug_text: str, id: Optional[int] = None,
                 path: Optional[str] = None) -> None:
        super().__init__(message)
        self.message = message
        self.kind = kind
        self.debug_text = debug_text
        self.id = id
        self.path = path

    def __str__(self) -> str:
        return self.message

    def __reduce__(self):
        return (type(self), (self.message, self.kind, self.debug_text, self.id, self.path))


class NotFoundError(DatError, KeyError):
    """The id is not in the archive's directory (kind ``"NotFound"``). Also a KeyError."""

    __str__ = DatError.__str__


class ReadError(DatError):
    """A record does not decode: its bytes end early or hold impossible counts (kind ``"BinRead"``).

    ``str(e)`` is the record reader's message (what was read, and where); ``debug_text`` is its
    debug text, e.g. ``Io(Error { kind: UnexpectedEof, message: "unexpected end of data" })``.
    """


class DamagedFileError(DatError):
    """A file is damaged as ``brenvold-dat verify`` (and ``Archive.verify()``) would report it, so
    ``read()`` and ``iter_files()`` hand out none of its bytes (``read(id, salvage=True)`` gives
    what can be read).

    ``kind`` is the fault, as ``FileFault.kind`` names it: ``"chain_past_end"``,
    ``"looping_chain"``, ``"read_error"``, ``"short_decompression"`` or ``"decode_error"``;
    ``detail`` says which block, how many bytes or what failed to decode (``FileFault.detail``);
    ``debug_text`` is ``"<kind text>: <detail>"``, the line ``verify`` prints after the id.
    """

    def __init__(self, message: str, kind: str, debug_text: str, id: Optional[int] = None,
                 path: Optional[str] = None, detail: str = "") -> None:
        super().__init__(message, kind, debug_text, id, path)
        self.detail = detail

    def __reduce__(self):
        return (type(self), (self.message, self.kind, self.debug_text, self.id, self.path, self.detail))
