"""Sanitizing a Ray Data dataset: a batch function for ``Dataset.map_batches``.

    import ray
    from tessary.ray import sanitize_batch

    ds = ray.data.read_binary_files("s3://bucket/uploads/", include_paths=True)
    ds = ds.map_batches(sanitize_batch, batch_format="numpy",
                        fn_kwargs={"output": "jpeg", "limits": tessary.Limits(max_ratio=0)})

Each row gets four columns: ``sanitized`` (the picture as a uint8 array, or
the sanitized JPEG's bytes with ``output="jpeg"``; None when there is none),
``outcome`` ("sanitized", "refused" or "failed"), ``reason`` (None, a
tessary.Refused reason, or "out_of_memory" / "error") and ``message`` (None,
or the sentence saying why). A refused file is a
row like any other, so one hostile upload never fails the job. Downstream,
select rows by ``outcome``: once Ray has stored a batch in which no row was
sanitized, its empty ``sanitized`` cells need not come back as None. The encoded
input column is dropped unless ``keep_input=True``, so that the originals do
not travel on through the object store.

This module needs no Ray itself: the function takes and returns a dict of
NumPy arrays, as ``batch_format="numpy"`` hands them over.
"""

from __future__ import annotations

from typing import Any, Literal

import numpy as np
import numpy.typing as npt

import tessary
from tessary._sanitize import check_options

__all__ = ["sanitize_batch"]


def sanitize_batch(batch: dict[str, npt.NDArray[Any]], *, column: str = "bytes",
                   output: Literal["array", "jpeg"] = "array", keep_input: bool = False,
                   **options: Any) -> dict[str, npt.NDArray[Any]]:
    """Sanitizes ``batch[column]`` (encoded JPEG, PNG, WebP or GIF files, as
    ``read_binary_files`` gives them in ``bytes``) row by row.

    ``options`` are tessary.sanitize's: bit_depth, quantize, quality, limits, alpha,
    background, orient, fit, formats. They are checked before the first row, so a wrong
    one fails the job at once instead of turning every row into a failure.
    Use with ``batch_format="numpy"``; the other columns pass through.
    """
    if column not in batch:
        raise KeyError(f"no column {column!r} in the batch (it has {sorted(batch)})")
    if "output" in options:
        raise TypeError("output is sanitize_batch's own argument")
    check_options(output=output, **options)

    encoded = batch[column]
    count = len(encoded)
    sanitized = np.empty(count, dtype=object)
    outcome = np.empty(count, dtype=object)
    reason = np.empty(count, dtype=object)
    message = np.empty(count, dtype=object)
    for i, data in enumerate(encoded):
        try:
            sanitized[i] = tessary.sanitize(_as_buffer(data), output=output, **options)
            outcome[i] = "sanitized"
        except tessary.Refused as refused:
            outcome[i], reason[i], message[i] = "refused", refused.reason, str(refused)
        except MemoryError:
            outcome[i], reason[i] = "failed", "out_of_memory"
            message[i] = "the memory for this picture was not available"
        except RuntimeError as error:
            outcome[i], reason[i], message[i] = "failed", "error", str(error)
    result = {name: values for name, values in batch.items() if keep_input or name != column}
    result.update(sanitized=sanitized, outcome=outcome, reason=reason, message=message)
    return result


def _as_buffer(value: object) -> bytes | bytearray | memoryview | npt.NDArray[Any]:
    # Arrow hands binary cells over as bytes; a column built by hand may hold
    # uint8 arrays, and a missing cell (None) is no image at all.
    if value is None:
        return b""
    if isinstance(value, (bytes, bytearray, memoryview, np.ndarray)):
        return value
    raise TypeError(f"expected encoded image bytes, not {type(value).__name__}")
