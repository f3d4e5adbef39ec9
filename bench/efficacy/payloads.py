"""Hidden payloads in low bits: a random bit string in the lowest 1, 2 or 3
bits of every sample, read back after sanitizing."""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np

from .checks import check_payload_readable
from .sanitizer import MODES

PAYLOAD_BITS = (1, 2, 3)


@dataclass
class PayloadResult:
    bits: int
    embedded: int = 0  # payload bits, all photographs
    errors_before: int = 0  # reading the unsanitized carrier: the extraction works
    errors_direct: int = 0
    errors_best: int = 0  # each bit plane read as is or inverted, whichever is better
    # The same best reading scored against a bit string that was never embedded:
    # what choosing the better of two readings scores by luck alone.
    errors_decoy: int = 0

    @property
    def ber_before(self) -> float:
        return self.errors_before / self.embedded

    @property
    def ber_direct(self) -> float:
        return self.errors_direct / self.embedded

    @property
    def ber_best(self) -> float:
        return self.errors_best / self.embedded

    @property
    def ber_decoy(self) -> float:
        return self.errors_decoy / self.embedded

    @property
    def chance_halfwidth(self) -> float:
        """95 % interval of a fair coin's error rate over this many bits."""
        return 1.96 * 0.5 / math.sqrt(self.embedded)

    @property
    def survives(self) -> bool:
        """The best reading beats luck by more than three standard deviations."""
        return self.ber_best < self.ber_decoy - 3 * 0.5 / math.sqrt(self.embedded)


def best_reading_errors(read: np.ndarray, sent: np.ndarray) -> int:
    """Errors of reading one bit plane as is or inverted, whichever errs less."""
    wrong = int(np.count_nonzero(read != sent))
    return min(wrong, sent.size - wrong)


def measure_payloads(photos, sanitize, rng) -> dict[str, list[PayloadResult]]:
    """For each mode, one result per payload width, pooled over the photographs."""
    results: dict[str, list[PayloadResult]] = {mode: [] for mode in MODES}
    for k in PAYLOAD_BITS:
        mask = np.uint8((1 << k) - 1)
        per_mode = {mode: PayloadResult(k) for mode in MODES}
        for image in photos.values():
            payload = rng.integers(0, 1 << k, image.shape, dtype=np.uint8)
            decoy = rng.integers(0, 1 << k, image.shape, dtype=np.uint8)
            carrier = (image & ~mask) | payload
            before = carrier & mask  # what a reader gets with no sanitizer in the way
            for mode, result in per_mode.items():
                after = sanitize(carrier, mode) & mask
                for plane in range(k):
                    sent = (payload >> plane) & 1
                    read = (after >> plane) & 1
                    result.errors_before += int(np.count_nonzero(((before >> plane) & 1) != sent))
                    result.errors_direct += int(np.count_nonzero(read != sent))
                    result.errors_best += best_reading_errors(read, sent)
                    result.errors_decoy += best_reading_errors(read, (decoy >> plane) & 1)
                result.embedded += payload.size * k
        for mode, result in per_mode.items():
            check_payload_readable(k, result.errors_before)
            results[mode].append(result)
    return results
