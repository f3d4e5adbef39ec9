"""sanitize_bytes lets other Python threads run while it works, and calls on
several threads at once give the same results as one after another."""

import sys
import threading
import time

import numpy as np
import pytest

import sample_images as si
import tessary_ext

BURST = 1000


class Spinner(threading.Thread):
    """Counts in bursts of BURST increments, sleeping briefly after each
    burst. Counting needs the interpreter lock; the sleeps hand it back
    voluntarily, so the main thread never has to wait for a forced switch."""

    def __init__(self):
        super().__init__(daemon=True)
        self.count = 0
        self.stop = False

    def run(self):
        while not self.stop:
            for _ in range(BURST):
                self.count += 1
            time.sleep(0.0002)


@pytest.fixture
def spinner():
    # With a long switch interval the interpreter never takes the lock away
    # from the main thread during the test: the spinner can count only while
    # the main thread has given the lock up of its own accord.
    previous = sys.getswitchinterval()
    sys.setswitchinterval(60.0)
    thread = Spinner()
    try:
        thread.start()
        while thread.count == 0:
            time.sleep(0.001)
        yield thread
    finally:
        thread.stop = True
        thread.join()
        sys.setswitchinterval(previous)


def counted_during(spinner, call):
    before = spinner.count
    call()
    return spinner.count - before


def test_other_threads_run_during_a_call(spinner, big_png):
    gil_enabled = getattr(sys, "_is_gil_enabled", lambda: True)()
    if gil_enabled:
        # The harness itself: a long C call that keeps the lock starves the
        # spinner completely.
        assert counted_during(spinner, lambda: sum(range(10_000_000))) == 0

    for _ in range(3):
        advanced = counted_during(spinner, lambda: tessary_ext.sanitize_bytes(big_png))
        assert advanced > 10 * BURST


def test_concurrent_calls_match_sequential_ones():
    inputs = [
        (si.png(si.natural_image(240, 320, seed=20)), {}),
        (si.png(si.natural_image(317, 203, seed=21)), {"bit_depth": 3}),
        (si.jpeg(si.natural_image(160, 232, seed=22), quality=90, subsampling="4:4:4"),
         {"bit_depth": 8}),
        (si.png(si.natural_image(96, 500, seed=23)[..., 0]), {"bit_depth": 1}),
    ]
    failing = [
        (b"\x00" * 100, "unrecognised image format (magic bytes mismatch)"),
        (si.png_header(16, 16) + bytes(range(200, 256)) * 4, "image decoding failed"),
    ]

    def run(data, options):
        return tessary_ext.sanitize_bytes(data, jpeg_quality_lo=80, jpeg_quality_hi=80,
                                          **options)

    expected = [run(data, options) for data, options in inputs]

    rounds = 5
    workers = len(inputs) + len(failing)
    barrier = threading.Barrier(workers)
    problems = []

    def valid_worker(index):
        data, options = inputs[index]
        try:
            for _ in range(rounds):
                barrier.wait()
                out = run(data, options)
                if not np.array_equal(out, expected[index]):
                    problems.append(f"input {index}: result differs from the sequential one")
        except Exception as error:  # reported below, with the worker it came from
            problems.append(f"input {index}: {error!r}")

    def failing_worker(index):
        data, message = failing[index]
        try:
            for _ in range(rounds):
                barrier.wait()
                try:
                    run(data, {})
                    problems.append(f"failing input {index} was accepted")
                except RuntimeError as error:
                    if str(error) != message:
                        problems.append(f"failing input {index}: {error}")
        except Exception as error:
            problems.append(f"failing input {index}: {error!r}")

    threads = [threading.Thread(target=valid_worker, args=(i,)) for i in range(len(inputs))]
    threads += [threading.Thread(target=failing_worker, args=(i,)) for i in range(len(failing))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert problems == []
