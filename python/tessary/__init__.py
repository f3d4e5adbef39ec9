"""Sanitize untrusted JPEG, PNG, WebP and GIF images before they reach a multimodal model.

    import tessary

    pixels = tessary.sanitize(upload)                  # NumPy uint8 (height, width, 3)
    jpeg = tessary.sanitize(upload, output="jpeg")     # the sanitized JPEG's bytes

Refused inputs raise :class:`Refused`, whose ``reason`` says why in a word
that does not change between releases.
"""

from tessary._limits import Limits
from tessary._sanitize import Refused, sanitize
from tessary._version import __version__

__all__ = ["Limits", "Refused", "sanitize", "__version__"]
