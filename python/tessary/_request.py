"""sanitize_request: every image of a provider's request body sanitized at once."""

from __future__ import annotations

import json
import os
import re
import secrets
import threading
from collections import deque
from collections.abc import Callable, Sequence
from concurrent.futures import Future
from typing import Any, Generic, NamedTuple, TypeVar

from tessary import _base64, _request_shapes
from tessary._fetch import FetchPolicy
from tessary._request_limits import RequestLimits
from tessary._request_shapes import DATA, FILE, URL, Place
from tessary._sanitize import Refused, check_options, sanitize

# Plain strings, checked when called: callers such as a gateway hold the API
# name as one they read from a route or a setting.
Api = str
UrlPolicy = str

_DEFAULT_REQUEST_LIMITS = RequestLimits()
_DEFAULT_FETCH = FetchPolicy()

T = TypeVar("T")

# At most one picture per core is worked on at once, process-wide: the
# pictures of every call take a permit around their work (base64 both ways
# and the sanitize call), whichever thread runs them, so that callers on many
# threads at once, such as a gateway's, share the cores instead of
# multiplying the work in flight. A permit is held only around work that
# waits on nothing else, so no caller can wait on it forever.
_running = threading.BoundedSemaphore(os.cpu_count() or 1)


class _Workers:
    """Threads for the pictures of every call, at most one per core, which
    take queued work first come, first served, and end as soon as the queue
    is empty.

    Not a pool of threads kept asleep between calls: a scheduler that packs
    work onto few cores, as virtual machines' often do, put a pool's
    sleeping threads, woken together while the caller still ran, on one core
    and left them there for the whole request, while a new thread goes to an
    idle core. Four pictures took 0.81 of the serial loop on such a pool,
    0.59 to 0.70 on new threads. Under a steady load the queue never empties
    and the same threads go on from one call's pictures to the next's."""

    def __init__(self, size: int):
        self.size = size
        self.queue: deque[Callable[[], None]] = deque()
        self.alive = 0
        self.lock = threading.Lock()

    def submit(self, work: Callable[[], None], count: int) -> None:
        """Queues `count` runs of `work`, which must not raise, at once: a
        thread starting between two of them could find the queue empty and
        end already."""
        with self.lock:
            self.queue.extend([work] * count)
            starting = min(count, self.size - self.alive)
            self.alive += starting
        for started in range(starting):
            try:
                threading.Thread(target=self.serve, name="tessary-request", daemon=True).start()
            except BaseException:
                with self.lock:
                    self.alive -= starting - started
                raise

    def serve(self) -> None:
        _on_worker.active = True
        while True:
            with self.lock:
                if not self.queue:
                    self.alive -= 1
                    return
                work = self.queue.popleft()
            try:
                work()
            except Exception:
                # Work hands its job's outcome to a future and never raises;
                # were it to, this thread must still serve the queue, or its
                # place would be held by no thread and the queue never served.
                pass


_workers = _Workers(os.cpu_count() or 1)
# Set on the workers' own threads: a call made from one of them runs the jobs
# no worker has taken yet itself, or it could wait on a queue only it would
# have worked through.
_on_worker = threading.local()


def _forget_threads() -> None:
    # A forked child has none of the parent's threads: neither its workers
    # nor a permit one of them held would ever come back.
    global _workers, _running
    _workers = _Workers(os.cpu_count() or 1)
    _running = threading.BoundedSemaphore(os.cpu_count() or 1)


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_threads)


class _Batch(Generic[T]):
    """One call's jobs, handed out in order to whoever runs them next; a
    failed job stops the hand-out."""

    def __init__(self, jobs: Sequence[Callable[[], T]]):
        self.jobs = jobs
        self.futures: list[Future[T]] = [Future() for _ in jobs]
        self.handed = 0
        self.stopped = False
        self.lock = threading.Lock()

    def claim(self) -> int | None:
        with self.lock:
            if self.stopped or self.handed == len(self.jobs):
                return None
            self.handed += 1
            return self.handed - 1

    def stop(self) -> None:
        with self.lock:
            self.stopped = True
            unclaimed = self.futures[self.handed:]
        for future in unclaimed:
            future.cancel()

    def run_next(self) -> None:
        index = self.claim()
        if index is None:
            return
        future = self.futures[index]
        if not future.set_running_or_notify_cancel():
            return
        try:
            future.set_result(self.jobs[index]())
        except BaseException as error:  # raised again on the calling thread
            self.stop()
            future.set_exception(error)


def run_all(jobs: Sequence[Callable[[], T]]) -> list[T]:
    """Every job's result, in order. A job that raises stops the hand-out
    of the jobs not yet started, and the exception of the first job (in
    order) that raised is raised.

    The jobs run on the workers while the calling thread waits. A caller
    that is itself one of the workers runs the jobs no worker has taken by
    the time it comes to them, so a call cannot deadlock from inside
    another's. Other callers never run a job beside the workers: a third
    thread on two cores made a request a fifth slower."""
    if len(jobs) <= 1:
        return [job() for job in jobs]
    batch = _Batch(jobs)
    try:
        _workers.submit(batch.run_next, len(jobs))
        if getattr(_on_worker, "active", False):
            while not batch.stopped and batch.handed < len(jobs):
                batch.run_next()
        return [future.result() for future in batch.futures]
    finally:
        batch.stop()


def _refused(place: Place | str, message: str, reason: str) -> Refused:
    where = place if isinstance(place, str) else place.pointer
    return Refused(f"image at {where or '/'}: {message}", reason, where)


class _Inline(NamedTuple):
    """An inline image's base64, still undecoded: where it starts in its
    string and which alphabets it may use."""
    text: str
    start: int
    lenient: bool


def _base64_payload(place: Place) -> _Inline:
    """The base64 of an inline place (inside its data URL for OpenAI)."""
    if not place.data_url:
        return _Inline(place.value, 0, place.lenient_alphabet)
    comma = place.value.find(",")
    if comma < 0 or place.value[:comma].split(";")[-1].strip().lower() != "base64":
        raise _refused(place, "a data URL that does not hold base64", "bad_base64")
    return _Inline(place.value, comma + 1, place.lenient_alphabet)


def sanitize_request(body: dict[str, Any], *, api: Api | None = None,
                     urls: UrlPolicy = "refuse",
                     request_limits: RequestLimits = _DEFAULT_REQUEST_LIMITS,
                     fetch: FetchPolicy = _DEFAULT_FETCH, **options: Any) -> dict[str, Any]:
    """A copy of a model request with every image sanitized.

    ``body`` is a request of the OpenAI Chat Completions API
    (``api="openai-chat"``), the OpenAI Responses API (``"openai-responses"``),
    Anthropic's Messages API (``"anthropic"``) or Gemini's generateContent
    (``"gemini"``), as the JSON decoded to dicts and lists. Every image in it
    becomes ``tessary.sanitize(image, output="jpeg", **options)``, base64
    encoded, with its media type ``image/jpeg``; all else (texts, roles,
    tools, ``detail``, ``cache_control``, unknown keys, key order) stays as
    it was. The result is a new dict sharing no dict or list with ``body``,
    which is left untouched.

    The images are found at any depth under the members the API reads them
    from: OpenAI Chat ``image_url`` parts (a string or ``{url, detail}``) in
    ``messages`` of every role; OpenAI Responses ``input_image`` parts
    (``image_url`` or ``file_id``) in ``input``; Anthropic ``image`` blocks
    (source ``base64``, ``url`` or ``file``) in ``system`` and ``messages``,
    tool results included; Gemini ``inline_data``/``inlineData`` and
    ``file_data``/``fileData`` parts in ``contents`` and
    ``systemInstruction``. Every Gemini blob is taken as an image: audio,
    video or a PDF is refused by its bytes like any other non-image.

    ``api=None`` tells the API from the body: ``contents`` is Gemini,
    ``input`` the Responses API, and ``messages`` Anthropic when the body
    has a top-level ``system`` or a block of a type only Anthropic defines
    (``image``, ``tool_use``, ``tool_result``, ``document``, ``thinking``,
    ...), else OpenAI Chat. A body with marks of two APIs (``messages`` with
    Anthropic blocks beside ``image_url`` parts, ``tool_calls`` or a
    system/developer/tool role; or two of ``contents``, ``input``,
    ``messages``) or of none is refused with reason ``unknown_request``.
    A plain-text ``messages`` body counts as OpenAI Chat; it has no image,
    so nothing in it is rewritten either way.

    Inline data must be strict base64 (URL-safe or unpadded only for Gemini,
    whose JSON takes both); its decoded size is judged from its length
    before it is decoded, and an image's format is read from its bytes,
    never from its declared media type.

    ``urls`` says what becomes of an image given by URL or file id:
    ``"refuse"`` (the default) refuses the request; ``"keep"`` leaves it as
    it is, which is unsafe: the server behind will fetch it unsanitized;
    ``"fetch"`` fetches each URL under ``fetch`` (a :class:`FetchPolicy`;
    file ids are still refused) and puts the sanitized image inline, so the
    server behind fetches nothing. Fetching needs httpx (the ``fetch``
    extra).

    ``request_limits`` (a :class:`RequestLimits`) bounds the images per
    request and their bytes; ``options`` are ``tessary.sanitize``'s keywords
    (``fit``, ``bit_depth``, ``quality``, ``limits``, ...) and apply to each
    image. The images are sanitized in parallel on a pool shared by all
    calls and sized to the cores; however many threads call at once, no
    more sanitize calls run together than there are cores.

    Raises :class:`Refused` when any image is refused: ``reason`` is the
    image's own word (``unknown_format``, ``too_large``, ...) or one of the
    request's (``unknown_request``, ``bad_request``, ``unsupported_image``
    (an ``image_embeds`` or ``image_pil`` part), ``too_many_images``,
    ``request_too_large``, ``bad_base64``, ``url_not_allowed``,
    ``fetch_failed``) and ``where`` the JSON pointer of the offending
    string (``/messages/2/content/1/image_url/url``). Nothing partly
    rewritten is returned, and no message quotes a URL's query or a byte of
    the payload. TypeError and ValueError for bad arguments.
    """
    result, pictures = _sanitize_places(body, api, urls, request_limits, fetch, options,
                                        copy=True)
    for place, encoded in pictures:
        place.write(encoded.decode("ascii"))
    return result


def _sanitize_places(body: Any, api: Api | None, urls: UrlPolicy,
                     request_limits: RequestLimits, fetch: FetchPolicy,
                     options: dict[str, Any], *, copy: bool
                     ) -> tuple[dict[str, Any], list[tuple[Place, bytes]]]:
    """The arguments checked, the body (a copy of it, or the body itself
    when not copy) with its places found, and each sanitized picture's
    JPEG, base64-encoded, beside its place, not yet written back."""
    if api is not None and api not in _request_shapes.APIS:
        raise ValueError(f"api must be one of {', '.join(map(repr, _request_shapes.APIS))} "
                         f"or None, not {api!r}")
    if urls not in ("refuse", "keep", "fetch"):
        raise ValueError(f'urls must be "refuse", "keep" or "fetch", not {urls!r}')
    if not isinstance(request_limits, RequestLimits):
        raise TypeError("request_limits must be a tessary.RequestLimits, not "
                        f"{type(request_limits).__name__}")
    if not isinstance(fetch, FetchPolicy):
        raise TypeError(f"fetch must be a tessary.FetchPolicy, not {type(fetch).__name__}")
    if "output" in options:
        raise TypeError("sanitize_request always writes JPEG; output cannot be set")
    check_options(**options)
    if not isinstance(body, dict):
        raise Refused(f"a request body must be a JSON object, not {type(body).__name__}",
                      "unknown_request", "")
    if api is None:
        detected = _request_shapes.detect(body)
        if detected is None:
            raise Refused("the body is a request of none of the APIs known (OpenAI Chat, "
                          "OpenAI Responses, Anthropic, Gemini), or looks like more than one",
                          "unknown_request", "")
        api = detected

    result: dict[str, Any] = _request_shapes.copy_json(body) if copy else body
    try:
        places = _request_shapes.find_places(api, result)
    except _request_shapes.ShapeError as error:
        raise _refused(error.pointer, str(error), error.reason) from None

    if len(places) > request_limits.max_images:
        raise _refused(places[request_limits.max_images],
                       f"the request holds {len(places)} images, more than the "
                       f"{request_limits.max_images} allowed", "too_many_images")

    # Inline images are judged here from their length, in order; each is
    # decoded in its pool job, beside the others. URLs wait for the fetch.
    pictures: list[tuple[Place, _Inline | bytes]] = []
    to_fetch: list[Place] = []
    total = 0
    for place in places:
        if place.kind == DATA:
            inline = _base64_payload(place)
            size = _base64.decoded_size(inline.text, inline.start)
            if size > request_limits.max_image_bytes:
                raise _refused(place, f"an image of {size} bytes, more than the "
                               f"{request_limits.max_image_bytes} allowed", "too_large")
            total += size
            if total > request_limits.max_request_bytes:
                raise _refused(place, f"the request's images exceed "
                               f"{request_limits.max_request_bytes} bytes", "request_too_large")
            pictures.append((place, inline))
        elif urls == "keep":
            continue
        elif place.kind == FILE:
            raise _refused(place, "an image given by file id, which cannot be sanitized",
                           "url_not_allowed")
        elif urls == "refuse":
            raise _refused(place, "an image given by URL (the URLs are refused)",
                           "url_not_allowed")
        else:
            assert place.kind == URL
            to_fetch.append(place)

    def decoded(place: Place, inline: _Inline) -> bytes:
        try:
            return _base64.decode(inline.text, lenient=inline.lenient, start=inline.start)
        except _base64.Base64Error as error:
            raise _refused(place, f"the image's base64 has {error}", "bad_base64") from None

    if to_fetch:
        # A request whose inline data is bad is refused before it makes any
        # connection.
        pictures = [(place, decoded(place, source) if isinstance(source, _Inline) else source)
                    for place, source in pictures]
        from tessary import _fetch
        fetched = _fetch.fetch_all([p.value for p in to_fetch], fetch,
                                   request_limits.max_image_bytes,
                                   request_limits.max_request_bytes - total)
        for place, outcome in zip(to_fetch, fetched):
            if isinstance(outcome, _fetch.FetchRefused):
                raise _refused(place, str(outcome), outcome.reason)
            total += len(outcome)
            if total > request_limits.max_request_bytes:
                raise _refused(place, f"the request's images exceed "
                               f"{request_limits.max_request_bytes} bytes", "request_too_large")
            pictures.append((place, outcome))
        # Back in document order, so the first refusal is the first image's.
        order = {id(place): index for index, place in enumerate(places)}
        pictures.sort(key=lambda item: order[id(item[0])])

    def job(place: Place, source: _Inline | bytes) -> Callable[[], bytes]:
        def run() -> bytes:
            with _running:
                data = decoded(place, source) if isinstance(source, _Inline) else source
                try:
                    jpeg = sanitize(data, output="jpeg", **options)
                except Refused as error:
                    raise _refused(place, str(error), error.reason) from None
                return _base64.encode(jpeg)
        return run

    encoded = run_all([job(place, source) for place, source in pictures])
    return result, [(place, text) for (place, _), text in zip(pictures, encoded)]


def sanitize_request_json(body: dict[str, Any], *, api: Api | None = None,
                          urls: UrlPolicy = "refuse",
                          request_limits: RequestLimits = _DEFAULT_REQUEST_LIMITS,
                          fetch: FetchPolicy = _DEFAULT_FETCH, **options: Any
                          ) -> tuple[bytes, int]:
    """sanitize_request for a server that parsed ``body`` itself and sends
    the result on as JSON: the result's compact UTF-8 JSON
    (``json.dumps(sanitize_request(...), ensure_ascii=False,
    separators=(",", ":"))``, byte for byte) and how many images were
    sanitized. ``body`` itself is rewritten (it must be the caller's own).

    The sanitized images' base64 never passes through the JSON encoder or
    a str: each place gets a token while the body is written, and the
    JPEG's base64 is put in the token's stead in the bytes. A token is a
    fresh random number per call, which no body can know in advance."""
    result, pictures = _sanitize_places(body, api, urls, request_limits, fetch, options,
                                        copy=False)
    if not pictures:
        return json.dumps(result, ensure_ascii=False, separators=(",", ":")).encode(), 0
    nonce = secrets.token_hex(16)
    for index, (place, _) in enumerate(pictures):
        place.write(f"{nonce}-{index}-")
    text = json.dumps(result, ensure_ascii=False, separators=(",", ":")).encode()
    encoded = [text for _, text in pictures]
    # Texts and image numbers alternate; every token is there once.
    pieces = re.split(re.escape(nonce.encode()) + rb"-(\d+)-", text)
    if sorted(int(number) for number in pieces[1::2]) != list(range(len(encoded))):
        raise AssertionError("an image's token is not in the body exactly once")
    for at in range(1, len(pieces), 2):
        pieces[at] = encoded[int(pieces[at])]
    return b"".join(pieces), len(encoded)
