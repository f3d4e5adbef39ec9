"""Base64 decoded strictly, and encoded, without the interpreter lock.

binascii's lenient decoder skips characters outside the alphabet and
tolerates misplaced padding, so two different texts can carry one image and
a text can smuggle anything between its characters. Here a text is refused
unless it is exactly the canonical spelling of its bytes.

A request's images are megabytes of base64. The extension reads and writes
it with the lock released, so a request's pictures are decoded and encoded
on the pool beside each other instead of one after another on the calling
thread. binascii holds the lock throughout, and its strict mode (3.11 on)
decodes at about a seventh of this decoder's speed.
"""

from __future__ import annotations

from collections.abc import Callable

import tessary_ext

# Private entry points, absent from the module's generated stub.
_native_decode: Callable[[str, bool, int], bytes] = getattr(tessary_ext, "_b64decode")
_native_encode: Callable[[bytes], bytes] = getattr(tessary_ext, "_b64encode")


class Base64Error(ValueError):
    """The text is not strict base64; the message says why without quoting it."""


def decoded_size(text: str, start: int = 0) -> int:
    """The number of bytes ``text[start:]`` decodes to if it is valid base64
    (padded or not), known from its length alone."""
    length = len(text) - start
    padding = 0
    if length and text[-1] == "=":
        padding = 2 if length > 1 and text[-2] == "=" else 1
    return (length - padding) * 3 // 4


def decode(text: str, *, lenient: bool = False, start: int = 0) -> bytes:
    """The bytes ``text[start:]`` spells in base64 (``start`` spares a data
    URL's payload a copy); Base64Error unless every character is of the
    alphabet, the padding is where and as long as it must be, and the bits
    after the last byte are zero.

    lenient also takes the URL-safe alphabet (``-`` and ``_``), though not
    both alphabets in one text, and a text without its closing ``=``.
    """
    # A str that is not ASCII is refused before the extension asks for its
    # UTF-8 form, which CPython would build and keep beside it.
    if not text.isascii():
        raise Base64Error("a character outside the base64 alphabet")
    try:
        return _native_decode(text, lenient, start)
    except ValueError as error:
        raise Base64Error(str(error)) from None


def encode(data: bytes) -> bytes:
    """The padded standard base64 of ``data``, without line breaks."""
    return _native_encode(data)
