"""The ``tessary`` command: sanitize files and folders into an output folder.

    tessary photos/ extra.png --out clean/ --jobs 4 --report report.jsonl

Every input ends as one of four outcomes: sanitized (written under --out),
skipped (--skip-existing found its output), refused (tessary.Refused, with its
reason) or failed (unreadable, not a regular file, not writable, ...). The
exit status is 0 only when nothing was refused or failed. A file in a folder
that is neither named nor encoded as JPEG, PNG, WebP or GIF is no input: it is left out,
and the summary and the report say so. A mistake in the command itself (an
input that is not there, a report folder that is missing, an option out of
range) is a usage error: a line naming it, exit status 2, nothing created.

examples/ray_folder.py takes its inputs and names its outputs through
collect() here, so that the two agree.
"""

from __future__ import annotations

import argparse
import concurrent.futures as cf
import json
import os
import re
import stat
import sys
import tempfile
import threading
import time
from collections import Counter
from collections.abc import Sequence
from dataclasses import dataclass
from typing import IO, Any, Literal, NoReturn

import tessary
from tessary._png import encode_png
from tessary import _defaults
from tessary._sanitize import check_options

IMAGE_SUFFIXES = (".jpg", ".jpeg", ".png", ".webp", ".gif")
LEFT_OUT_REASON = "other_format"
LEFT_OUT_MESSAGE = "neither named nor starting as a JPEG, PNG, WebP or GIF file"
_OUTPUT_SUFFIX = {"png": ".png", "jpeg": ".jpg"}
_KEEPS_NAME = {"png": (".png",), "jpeg": (".jpg", ".jpeg")}

EXIT_OK, EXIT_INCOMPLETE, EXIT_USAGE, EXIT_INTERRUPTED = 0, 1, 2, 130


@dataclass(frozen=True)
class Task:
    source: str          # the path as found (given, or joined under a given folder)
    output: str | None   # where its sanitized picture goes; None for a file left out


@dataclass(frozen=True)
class Result:
    task: Task
    outcome: Literal["sanitized", "refused", "failed", "skipped", "left_out"]
    reason: str | None = None
    message: str | None = None


class UsageError(Exception):
    """A mistake in the command itself; the run stops before creating anything."""


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        # One line, not argparse's usage block: the option and what is wrong
        # with it is what the reader needs.
        self.exit(EXIT_USAGE, f"{self.prog}: error: {message} ({self.prog} --help lists the options)\n")


# ---------------------------------------------------------------------------
# Arguments

def _quality(text: str) -> tuple[int, int]:
    match = re.fullmatch(r"\s*(\d+)\s*(?:[-,:]\s*(\d+)\s*)?", text)
    if not match:
        raise argparse.ArgumentTypeError(f"expected LO-HI or Q, not {text!r}")
    low = int(match.group(1))
    return low, int(match.group(2)) if match.group(2) else low


def _rgb(text: str) -> tuple[int, int, int]:
    parts = text.split(",")
    if len(parts) != 3 or not all(p.strip().isdigit() for p in parts):
        raise argparse.ArgumentTypeError(f"expected R,G,B, not {text!r}")
    r, g, b = (int(p) for p in parts)
    return r, g, b


def _formats(text: str) -> tuple[str, ...]:
    names = tuple(name.strip().lower() for name in text.split(","))
    unknown = [name for name in names if name not in _defaults.FORMATS]
    if unknown or not text.strip():
        raise argparse.ArgumentTypeError(
            f"expected a comma-separated list of {','.join(_defaults.FORMATS)}, not {text!r}")
    return names


def _positive(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {value}")
    return value


def build_parser() -> argparse.ArgumentParser:
    limits = tessary.Limits()
    parser = _Parser(
        prog="tessary",
        description="Sanitize untrusted JPEG, PNG, WebP and GIF files before they reach a "
                    "multimodal model. Folders are searched recursively for files named .jpg, "
                    ".jpeg, .png, .webp or .gif (any case) or starting as a JPEG, PNG, WebP or GIF does; other files are left out, and the "
                    "summary and the report list them. Files named on the command line are taken "
                    "whatever they hold. Outputs keep the layout below each folder given; a file "
                    "given goes directly under --out.",
        epilog="Exit status: 0 when every input was sanitized (or skipped as done), 1 when any "
               "was refused or failed, 2 for a usage error or an output that would replace an "
               "input, 130 when interrupted.")
    parser.add_argument("inputs", nargs="+", metavar="INPUT", help="an image file or a folder")
    parser.add_argument("--out", "-o", required=True, metavar="DIR", help="the output folder")
    parser.add_argument("--format", choices=("jpeg", "png"), default="jpeg",
                        help="jpeg (default): the sanitized JPEG itself, as tessary.sanitize "
                             "makes it, with no second lossy pass; png: its pixels, losslessly")
    parser.add_argument("--jobs", "-j", type=_positive, default=os.cpu_count() or 1, metavar="N",
                        help="threads working at once (default: %(default)s, the cores)")
    parser.add_argument("--report", metavar="FILE",
                        help="write one JSON object per input (input, output, outcome, reason, "
                             "message) to FILE, a line each")
    parser.add_argument("--skip-existing", action="store_true",
                        help="leave an input whose output already exists (to resume a run)")
    group = parser.add_argument_group("sanitizing (as tessary.sanitize)")
    group.add_argument("--bit-depth", type=int, default=_defaults.BIT_DEPTH, metavar="BITS",
                       help="bits kept per sample, 1-8 (default: %(default)s)")
    group.add_argument("--quantize", choices=("dither", "truncate"), default="dither",
                       help="drop the low bits through fresh noise taken back out (default), "
                            "or clear them")
    group.add_argument("--quality", type=_quality, default=_defaults.QUALITY, metavar="LO-HI",
                       help="JPEG quality range, drawn from at random; 'LO HI', 'LO-HI' or one "
                            "fixed value Q (default: %s-%s)" % _defaults.QUALITY)
    group.add_argument("--alpha", choices=("composite", "drop"), default="composite",
                       help="blend transparency onto --background (default) or drop it")
    group.add_argument("--background", type=_rgb, default=_defaults.BACKGROUND, metavar="R,G,B",
                       help="the colour transparency is blended onto (default: %s,%s,%s)"
                            % _defaults.BACKGROUND)
    group.add_argument("--orient", choices=("exif", "none"), default="exif",
                       help="turn JPEGs upright by their EXIF orientation (default) or not")
    group.add_argument("--formats", type=_formats, default=_defaults.FORMATS, metavar="LIST",
                       help="the formats taken, comma-separated; any other input is refused "
                            "as unsupported_format (default: %s)" % ",".join(_defaults.FORMATS))
    group = parser.add_argument_group(
        "fit, the size a model takes (as tessary.Fit; none by default)",
        "the upright picture is shrunk, keeping its aspect ratio and never enlarged, until "
        "every bound given holds; then both sides are rounded down to --multiple-of")
    group.add_argument("--max-side", type=_positive, metavar="PX",
                       help="the longer side at most PX pixels")
    group.add_argument("--max-pixels", type=_positive, metavar="N",
                       help="width x height at most N pixels")
    group.add_argument("--multiple-of", type=_positive, default=1, metavar="M",
                       help="both sides multiples of M (default: %(default)s)")
    group = parser.add_argument_group("limits, checked before decoding (as tessary.Limits)")
    group.add_argument("--max-width", type=int, default=limits.max_width, metavar="PX",
                       help="default: %(default)s")
    group.add_argument("--max-height", type=int, default=limits.max_height, metavar="PX",
                       help="default: %(default)s")
    group.add_argument("--max-file-size", type=int, default=limits.max_file_size, metavar="BYTES",
                       help="default: %(default)s")
    group.add_argument("--max-ratio", type=int, default=limits.max_ratio, metavar="R",
                       help="the largest picture-to-file size ratio (a bomb's signature, but also "
                            "a flat screenshot's); 0 switches it off (default: %(default)s)")
    group.add_argument("--ratio-min-pixels", type=int, default=limits.ratio_min_pixels,
                       metavar="PX", help="judge the ratio only for pictures of more pixels "
                                          "than this; 0 for all (default: %(default)s)")
    parser.add_argument("--version", action="version", version=f"%(prog)s {tessary.__version__}")
    return parser


def _join_quality_pair(argv: Sequence[str]) -> list[str]:
    """Lets ``--quality 70 85`` mean ``--quality 70-85``; argparse alone would
    either refuse the second number or, with a variable count, swallow the
    inputs that follow it."""
    args = list(argv)
    out: list[str] = []
    i = 0
    while i < len(args):
        if (args[i] == "--quality" and i + 2 < len(args)
                and args[i + 1].isdigit() and args[i + 2].isdigit()):
            out += [args[i], f"{args[i + 1]}-{args[i + 2]}"]
            i += 3
        else:
            out.append(args[i])
            i += 1
    return out


def sanitize_options(args: argparse.Namespace) -> dict[str, Any]:
    """tessary.sanitize's keyword arguments from the parsed command line;
    tessary.sanitize itself validates them, so the two never disagree."""
    options: dict[str, Any] = {
        "bit_depth": args.bit_depth, "quantize": args.quantize, "quality": args.quality, "alpha": args.alpha,
        "background": args.background, "orient": args.orient, "formats": args.formats,
        "limits": tessary.Limits(max_width=args.max_width, max_height=args.max_height,
                                 max_file_size=args.max_file_size, max_ratio=args.max_ratio,
                                 ratio_min_pixels=args.ratio_min_pixels),
        "output": "jpeg" if args.format == "jpeg" else "array"}
    if args.max_side is not None or args.max_pixels is not None or args.multiple_of != 1:
        options["fit"] = tessary.Fit(max_side=args.max_side, max_pixels=args.max_pixels,
                                     multiple_of=args.multiple_of)
    check_options(**options)
    return options


# ---------------------------------------------------------------------------
# What to do

def _output_name(name: str, fmt: str) -> str:
    stem, suffix = os.path.splitext(name)
    if suffix.lower() in _KEEPS_NAME[fmt]:
        return name
    return (stem if suffix.lower() in IMAGE_SUFFIXES else name) + _OUTPUT_SUFFIX[fmt]


def is_input(path: str) -> bool:
    """Whether a file found in a folder is an input: named .jpg, .jpeg, .png,
    .webp or .gif (any case), or starting as a JPEG, PNG, WebP or GIF does,
    whatever its name (uploads are often stored under a hash, or as .jfif,
    .mpo or .apng). A file whose
    first bytes cannot be read is an input too, so that the run reports it
    failed instead of leaving it out unseen; a FIFO or device is opened
    without blocking and left out."""
    if os.path.splitext(path)[1].lower() in IMAGE_SUFFIXES:
        return True
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    except OSError:
        return True
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return False
        head = os.read(fd, 12)
    except OSError:
        return True
    finally:
        os.close(fd)
    # The first bytes by which tessary.sanitize tells its formats apart.
    return (head.startswith((b"\xff\xd8", b"\x89PNG\r\n\x1a\n", b"GIF87a", b"GIF89a"))
            or (head[:4] == b"RIFF" and head[8:12] == b"WEBP"))


def collect(inputs: Sequence[str], out: str, fmt: str) -> list[Task]:
    """Every file under the inputs with its output path (None for a file left
    out, see is_input), in the order given (folders sorted, so that runs and
    reports repeat). Raises UsageError for an input that is not there."""
    out_real = os.path.realpath(out)
    tasks: list[Task] = []
    for given in inputs:
        if os.path.isdir(given):
            for folder, dirs, files in os.walk(given):
                # A previous run's outputs inside the folder are not inputs.
                dirs[:] = sorted(d for d in dirs
                                 if os.path.realpath(os.path.join(folder, d)) != out_real)
                for name in sorted(files):
                    source = os.path.join(folder, name)
                    if is_input(source):
                        relative = os.path.relpath(source, given)
                        tasks.append(Task(source, os.path.join(out, _output_name(relative, fmt))))
                    else:
                        tasks.append(Task(source, None))
        elif os.path.lexists(given):
            tasks.append(Task(given, os.path.join(out, _output_name(os.path.basename(given), fmt))))
        else:
            raise UsageError(f"no such file or folder: {given}")
    return tasks


def check_outputs(tasks: Sequence[Task]) -> None:
    """Refuses the run when an output would replace an input (the same path,
    or the same file under another name) or two inputs share an output."""
    inputs_by_path = {os.path.abspath(t.source): t.source for t in tasks}
    inputs_by_file: dict[tuple[int, int], str] = {}
    for t in tasks:
        try:
            st = os.stat(t.source)
        except OSError:
            continue
        inputs_by_file[(st.st_dev, st.st_ino)] = t.source
    seen: dict[str, str] = {}
    for t in tasks:
        if t.output is None:
            continue
        target = os.path.abspath(t.output)
        victim = inputs_by_path.get(target)
        if victim is None:
            try:
                st = os.stat(target)
                victim = inputs_by_file.get((st.st_dev, st.st_ino))
            except OSError:
                pass
        if victim is not None:
            raise UsageError(f"the output for {t.source} would replace the input {victim}; "
                             "choose another --out or --format")
        if target in seen:
            raise UsageError(f"{seen[target]} and {t.source} would both be written to {t.output}")
        seen[target] = t.source


def _writable_folder(path: str) -> str | None:
    """Why files cannot be created in the folder path (made if missing), or None."""
    existing = os.path.abspath(path)
    while not os.path.lexists(existing):
        existing = os.path.dirname(existing)
    if not os.path.isdir(existing):
        return f"{existing} is not a folder"
    if not os.access(existing, os.W_OK | os.X_OK):
        return f"{existing} is not writable"
    return None


def check_out(out: str) -> None:
    """Refuses, before anything is created, an output folder that cannot be
    made or written into."""
    problem = _writable_folder(out)
    if problem is not None:
        raise UsageError(f"cannot write into --out {out}: {problem}")


def check_report(report: str, tasks: Sequence[Task], out: str) -> None:
    """Refuses, before anything is created, a report file that cannot be
    written or would replace an input. Its folder must exist, unless it is
    the output folder (which check_out checks)."""
    if os.path.abspath(report) in {os.path.abspath(t.source) for t in tasks}:
        raise UsageError(f"the report {report} would replace an input")
    folder = os.path.dirname(os.path.abspath(report))
    if folder == os.path.abspath(out) and not os.path.lexists(folder):
        return
    if not os.path.isdir(folder):
        raise UsageError(f"cannot write the report {report}: its folder {folder} does not exist")
    if os.path.isdir(report):
        raise UsageError(f"cannot write the report {report}: it is a folder")
    if not os.access(report if os.path.exists(report) else folder, os.W_OK):
        raise UsageError(f"cannot write the report {report}: not writable")


# ---------------------------------------------------------------------------
# Doing it

class NotAFile(OSError):
    """An input that is a FIFO, a device or a socket: never read."""


def read_input(path: str, limit: int) -> bytes:
    """At most limit + 1 bytes of a regular file: enough for the size check
    to refuse a larger one without reading all of it. A FIFO or device is
    refused without blocking on it."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise NotAFile(f"not a regular file: {path}")
        with os.fdopen(fd, "rb", closefd=False) as f:
            return f.read(limit + 1)
    finally:
        os.close(fd)


def write_atomically(path: str, data: bytes) -> None:
    """The file appears whole under its name or not at all: written to a
    temporary name in the same folder, then renamed over."""
    folder = os.path.dirname(path) or "."
    os.makedirs(folder, exist_ok=True)
    fd, temporary = tempfile.mkstemp(dir=folder, prefix=f".{os.path.basename(path)}.", suffix=".part")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


def process(task: Task, options: dict[str, Any], skip_existing: bool) -> Result:
    if task.output is None:
        return Result(task, "left_out", LEFT_OUT_REASON, LEFT_OUT_MESSAGE)
    if skip_existing and os.path.exists(task.output):
        return Result(task, "skipped", "exists", None)
    try:
        data = read_input(task.source, options["limits"].max_file_size)
    except NotAFile as error:
        return Result(task, "failed", "not_a_file", str(error))
    except OSError as error:
        return Result(task, "failed", "unreadable", f"{task.source}: {error.strerror or error}")
    try:
        sanitized = tessary.sanitize(data, **options)
    except tessary.Refused as refused:
        return Result(task, "refused", refused.reason, str(refused))
    except MemoryError:
        return Result(task, "failed", "out_of_memory", "the memory for this picture was not available")
    except RuntimeError as error:
        return Result(task, "failed", "error", str(error))
    encoded = sanitized if isinstance(sanitized, bytes) else encode_png(sanitized)
    try:
        write_atomically(task.output, encoded)
    except OSError as error:
        return Result(task, "failed", "write_failed", f"{task.output}: {error.strerror or error}")
    return Result(task, "sanitized")


class Progress:
    """One line rewritten in place on a terminal; on anything else a plain
    line at every tenth of the way. Refusals and failures get a line of
    their own either way."""

    def __init__(self, total: int, stream: IO[str]) -> None:
        self.total, self.stream = total, stream
        self.live = stream.isatty()
        self.counts: Counter[str] = Counter()
        self.start = time.monotonic()
        self.last_draw = 0.0
        self.next_tenth = 1

    def done(self) -> int:
        return sum(self.counts.values())

    def rate(self) -> float:
        elapsed = time.monotonic() - self.start
        return self.done() / elapsed if elapsed > 0 else 0.0

    def _line(self) -> str:
        c = self.counts
        percent = 100 * self.done() // self.total if self.total else 100
        return (f"[{self.done()}/{self.total} {percent}%] sanitized {c['sanitized']}, "
                f"skipped {c['skipped']}, refused {c['refused']}, failed {c['failed']} "
                f"· {self.rate():.1f} images/s")

    def add(self, result: Result) -> None:
        self.counts[result.outcome] += 1
        if result.outcome in ("refused", "failed"):
            self._say(f"{result.outcome} {result.task.source}: {result.reason} ({result.message})")
        now = time.monotonic()
        if self.live:
            if now - self.last_draw >= 0.1 or self.done() == self.total:
                self.stream.write("\r\x1b[K" + self._line())
                self.stream.flush()
                self.last_draw = now
        elif self.total and self.done() * 10 >= self.next_tenth * self.total:
            while self.done() * 10 >= self.next_tenth * self.total:
                self.next_tenth += 1
            self._say(self._line())

    def _say(self, text: str) -> None:
        self.stream.write(("\r\x1b[K" if self.live else "") + text + "\n")
        if self.live:
            self.stream.write(self._line())
        self.stream.flush()

    def close(self) -> None:
        if self.live:
            self.stream.write("\n")
            self.stream.flush()


def _plural(count: int, noun: str) -> str:
    return f"{count} {noun}{'' if count == 1 else 's'}"


def summary(results: Sequence[Result], seconds: float) -> str:
    """Counts by outcome and reason; the files left out, which are no
    inputs, on a line of their own with a few of their names."""
    by_outcome: dict[str, Counter[str]] = {}
    for r in results:
        by_outcome.setdefault(r.outcome, Counter())[r.reason or ""] += 1
    left_out = [r.task.source for r in results if r.outcome == "left_out"]
    inputs = len(results) - len(left_out)
    rate = inputs / seconds if seconds > 0 else 0.0
    lines = [f"tessary: {_plural(inputs, 'input')} in {seconds:.1f} s ({rate:.1f} images/s)"]
    for outcome in ("sanitized", "skipped", "refused", "failed"):
        reasons = by_outcome.get(outcome, Counter())
        line = f"  {outcome:<9} {sum(reasons.values())}"
        if outcome in ("refused", "failed") and reasons:
            line += ": " + ", ".join(f"{why} {n}" for why, n in reasons.most_common())
        lines.append(line)
    if left_out:
        shown = ", ".join(left_out[:3]) + (f" and {len(left_out) - 3} more" if len(left_out) > 3 else "")
        lines.append(f"  left out  {len(left_out)}, not an image by name or content: {shown}")
    return "\n".join(lines)


def report_row(result: Result) -> str:
    """One line of the --report file: a JSON object, newline-terminated."""
    output = result.task.output if result.outcome in ("sanitized", "skipped") else None
    return json.dumps({"input": result.task.source, "output": output, "outcome": result.outcome,
                       "reason": result.reason, "message": result.message}) + "\n"


def run(tasks: Sequence[Task], options: dict[str, Any], *, jobs: int, skip_existing: bool,
        report: IO[str] | None, progress: Progress) -> list[Result]:
    """Sanitizes every task on `jobs` threads, with only a few tasks per
    thread queued at a time so that a million inputs cost no million futures.
    On an interrupt the calls under way finish (each output is then whole or
    absent) and the rest never start."""
    results: list[Result] = []
    stop = threading.Event()
    pending: set[cf.Future[Result]] = set()

    def work(task: Task) -> Result:
        if stop.is_set():
            raise cf.CancelledError()
        return process(task, options, skip_existing)

    def collect_finished() -> None:
        nonlocal pending
        finished, pending = cf.wait(pending, return_when=cf.FIRST_COMPLETED)
        for future in finished:
            result = future.result()
            results.append(result)
            progress.add(result)
            if report is not None:
                report.write(report_row(result))

    executor = cf.ThreadPoolExecutor(max_workers=jobs, thread_name_prefix="tessary")
    try:
        for task in tasks:
            while len(pending) >= jobs * 4:
                collect_finished()
            pending.add(executor.submit(work, task))
        while pending:
            collect_finished()
    except BaseException:
        stop.set()
        raise
    finally:
        executor.shutdown(wait=True, cancel_futures=True)
    return results


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(_join_quality_pair(sys.argv[1:] if argv is None else argv))
    try:
        options = sanitize_options(args)
    except (TypeError, ValueError) as error:
        parser.error(str(error))
    try:
        tasks = collect(args.inputs, args.out, args.format)
        check_outputs(tasks)
        check_out(args.out)
        if args.report is not None:
            check_report(args.report, tasks, args.out)
    except UsageError as error:
        print(f"tessary: {error}", file=sys.stderr)
        return EXIT_USAGE
    inputs = [t for t in tasks if t.output is not None]
    left_out = [Result(t, "left_out", LEFT_OUT_REASON, LEFT_OUT_MESSAGE)
                for t in tasks if t.output is None]
    if not inputs and not left_out:
        print("tessary: no files in the inputs given", file=sys.stderr)
        return EXIT_OK
    try:
        if inputs or (args.report and os.path.dirname(os.path.abspath(args.report))
                      == os.path.abspath(args.out)):
            os.makedirs(args.out, exist_ok=True)
        report = open(args.report, "w", encoding="utf-8") if args.report else None
    except OSError as error:  # checked above; only a race gets here
        print(f"tessary: cannot write {error.filename}: {error.strerror}", file=sys.stderr)
        return EXIT_USAGE
    progress = Progress(len(inputs), sys.stderr)
    start = time.monotonic()
    try:
        if report is not None:
            report.writelines(report_row(r) for r in left_out)
        results = run(inputs, options, jobs=args.jobs, skip_existing=args.skip_existing,
                      report=report, progress=progress)
    except KeyboardInterrupt:
        progress.close()
        print(f"tessary: interrupted after {progress.done()} of {len(inputs)} inputs; "
              "run again with --skip-existing to go on", file=sys.stderr)
        return EXIT_INTERRUPTED
    finally:
        if report is not None:
            report.close()
    progress.close()
    print(summary([*left_out, *results], time.monotonic() - start))
    complete = all(r.outcome in ("sanitized", "skipped") for r in results)
    return EXIT_OK if complete else EXIT_INCOMPLETE
