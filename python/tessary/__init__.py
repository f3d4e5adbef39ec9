"""Sanitize untrusted JPEG, PNG, WebP and GIF images before they reach a multimodal model.

    import tessary

    pixels = tessary.sanitize(upload)                  # NumPy uint8 (height, width, 3)
    jpeg = tessary.sanitize(upload, output="jpeg")     # the sanitized JPEG's bytes
    small = tessary.sanitize(upload, fit=tessary.Fit(max_side=1568))  # at a model's size

Refused inputs raise :class:`Refused`, whose ``reason`` says why in a word
that does not change between releases.
"""

from tessary._fit import Fit
from tessary._limits import Limits
from tessary._sanitize import Refused, sanitize
from tessary._version import __version__

__all__ = ["Fit", "Limits", "Refused", "sanitize", "__version__"]
