from __future__ import annotations

from dataclasses import dataclass

# The largest side a picture can have (a JPEG frame's 16 bits) and the
# largest area of two such sides.
_MAX_SIDE = 65535
_MAX_PIXELS = _MAX_SIDE * _MAX_SIDE


@dataclass(frozen=True)
class Fit:
    """The size a picture is brought to before it is sanitized, for a model
    that would shrink it anyway.

    The upright picture (after its EXIF orientation, transparency blended)
    is shrunk, keeping its aspect ratio, never enlarged, until

    max_side: its longer side is at most this many pixels;
    max_pixels: its area (width x height) is at most this;
    multiple_of: then both sides are rounded down to a multiple of this, and
    are at least one multiple (a side shorter than one multiple is the only
    thing that grows).

    None leaves a bound out. The shorter side follows the longer one,
    rounded half up; see the README for the rule in full. max_side must be
    at least multiple_of, and max_pixels at least its square.
    """

    max_side: int | None = None
    max_pixels: int | None = None
    multiple_of: int = 1

    def __post_init__(self) -> None:
        for name, high, optional in (("max_side", _MAX_SIDE, True),
                                     ("max_pixels", _MAX_PIXELS, True),
                                     ("multiple_of", _MAX_SIDE, False)):
            value = getattr(self, name)
            if value is None and optional:
                continue
            if type(value) is not int:
                allowed = "an int or None" if optional else "an int"
                raise TypeError(f"{name} must be {allowed}, not {type(value).__name__}")
            if not 1 <= value <= high:
                raise ValueError(f"{name} must be between 1 and {high}, not {value}")
        m = self.multiple_of
        if self.max_side is not None and self.max_side < m:
            raise ValueError(f"max_side ({self.max_side}) must be at least multiple_of ({m})")
        if self.max_pixels is not None and self.max_pixels < m * m:
            raise ValueError(f"max_pixels ({self.max_pixels}) must be at least multiple_of "
                             f"squared ({m * m})")
