"""The exceptions of brenvold_dat. The extension raises them; they are defined here so that they
can inherit from Python's own exceptions (NotFoundError is also a KeyError)."""

from typing import Optional


class DatError(Exception):
    """An archive could not be opened or read.

    ``str(e)`` is a sentence for people (it names the archive or the file); ``kind`` names the
    library's error kind (``"PathError"``, ``"Io"``, ``"BinRead"``, ``"NotFound"``,
    ``"Corruption"``, ...); ``debug_text`` is the exact debug text of the error, as logs want it;
    ``id`` is the file concerned, or None.
    """

    def __init__(self, message: str, kind: str, debug_text: str, id: Optional[int] = None) -> None:
        super().__init__(message)
        self.message = message
        self.kind = kind
        self.debug_text = debug_text
        self.id = id

    def __str__(self) -> str:
        return self.message

    def __reduce__(self):
        return (type(self), (self.message, self.kind, self.debug_text, self.id))


class NotFoundError(DatError, KeyError):
    """The id is not in the archive's directory (kind ``"NotFound"``). Also a KeyError."""

    __str__ = DatError.__str__


class ReadError(DatError):
    """A record does not decode: its bytes end early or hold impossible counts (kind ``"BinRead"``).

    ``debug_text`` is the record reader's own text, e.g.
    ``Io(Error { kind: UnexpectedEof, message: "unexpected end of data" })``.
    """
