"""How much resident memory one call adds at its peak, measured inside the
process that makes it (run it in a fresh process of its own).

The peak is the kernel's high-water mark of this process, reset just before
the call (clear_refs). ru_maxrss would not do where it can be avoided: a
child started from a runner inherits the runner's own peak through exec.
"""

from __future__ import annotations

import ctypes
import gc
from collections.abc import Callable
from typing import Any


def _status_kib(field: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def peak_growth(call: Callable[[], Any]) -> tuple[int, str]:
    """Bytes by which resident memory grew at its peak during `call()`, and
    the method ("VmHWM", or "ru_maxrss" where clear_refs is refused). Warm
    up lazily loaded code and tables before calling this."""
    gc.collect()
    try:  # hand freed heap back, or the call would reuse pages already counted
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass
    try:
        with open("/proc/self/clear_refs", "w") as clear:
            clear.write("5")
        before, method = _status_kib("VmRSS"), "VmHWM"
    except OSError:
        import resource

        before, method = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, "ru_maxrss"
    out = call()
    if method == "VmHWM":
        peak = _status_kib("VmHWM")
    else:
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    del out
    return (peak - before) * 1024, method
