"""What one request may cost the gateway: its body's size and arrival time,
its JSON's depth, and a place among the requests being sanitized."""

from __future__ import annotations

import json
import math
from dataclasses import dataclass
from typing import Any

import anyio
from starlette.requests import ClientDisconnect, Request

from tessary.gateway.errors import GatewayError

MiB = 1 << 20


@dataclass(frozen=True)
class GatewayLimits:
    """body_bytes: the largest request body, judged as it arrives (a declared
    Content-Length over it is refused before a byte of the body is read).
    body_seconds: the whole body must have arrived within this; pause_seconds:
    no wait for the body's next piece may be longer. json_depth: the deepest
    nesting of arrays and objects taken. workers: sanitizations running at
    once (default: the cores); queue: requests that may wait for one of them,
    beyond which a request is answered 503 with Retry-After.
    upstream_connect_seconds, upstream_seconds: how long the upstream may
    take to accept a connection and to send each piece of its answer (504
    after that).

    Memory follows from these: at most workers + queue bodies are held at
    once (each at most body_bytes), and at most workers requests are parsed
    and sanitized at once (each holding its body parsed); their pictures are
    decoded and sanitized at most one per core at once, each at its own peak
    (12-16 bytes per pixel, bounded by the pictures' Limits). A request whose
    pictures are fetched (urls="fetch") also holds its inline pictures
    decoded and its fetched bytes until they are sanitized: at most the
    request's max_request_bytes (RequestLimits) on top of its body."""

    body_bytes: int = 32 * MiB
    body_seconds: float = 60.0
    pause_seconds: float = 10.0
    json_depth: int = 64
    workers: int | None = None
    queue: int = 64
    retry_after: int = 1
    upstream_connect_seconds: float = 10.0
    upstream_seconds: float = 600.0

    def __post_init__(self) -> None:
        for name in ("body_bytes", "json_depth", "queue", "retry_after"):
            value = getattr(self, name)
            if type(value) is not int:
                raise TypeError(f"{name} must be an int, not {type(value).__name__}")
            if value < (0 if name == "queue" else 1):
                raise ValueError(f"{name} must be positive, not {value}")
        if self.workers is not None and (type(self.workers) is not int or self.workers < 1):
            raise ValueError(f"workers must be a positive int or None, not {self.workers!r}")
        for name in ("body_seconds", "pause_seconds", "upstream_connect_seconds",
                     "upstream_seconds"):
            value = getattr(self, name)
            if not isinstance(value, (int, float)) or not 0 < value < math.inf:
                raise ValueError(f"{name} must be a positive number of seconds, not {value!r}")


def too_large(limit: int) -> GatewayError:
    return GatewayError(413, f"request body is larger than {limit} bytes", "request_too_large")


async def read_body(request: Request, limits: GatewayLimits) -> bytes:
    """The request's body, read as it arrives: 413 as soon as it is known to
    be over the cap (from its declared length, or from what has arrived),
    408 when the whole of it takes longer than body_seconds or any pause
    longer than pause_seconds."""
    cap = limits.body_bytes
    declared = request.headers.get("content-length")
    if declared is not None:
        if not declared.isdigit():
            raise GatewayError(400, "Content-Length is not a number", "bad_request")
        if int(declared) > cap:
            raise too_large(cap)
    chunks: list[bytes] = []
    size = 0
    deadline = anyio.current_time() + limits.body_seconds
    pieces = request.stream().__aiter__()
    while True:
        wait = min(limits.pause_seconds, deadline - anyio.current_time())
        chunk = None
        with anyio.move_on_after(max(wait, 0)):
            try:
                chunk = await pieces.__anext__()
            except StopAsyncIteration:
                break
            except ClientDisconnect:
                raise GatewayError(400, "the client went away", "client_disconnected") from None
        if chunk is None:
            raise GatewayError(408, "the request body arrived too slowly", "request_timeout")
        size += len(chunk)
        if size > cap:
            raise too_large(cap)
        if chunk:
            chunks.append(chunk)
    return b"".join(chunks)


def _refuse_constant(name: str) -> Any:
    raise ValueError(name)


def parse_json(body: bytes, max_depth: int) -> dict[str, Any]:
    """The body as a JSON object; 400 for anything else, for NaN and
    Infinity, and for arrays and objects nested deeper than max_depth (the
    parser's own recursion limit is caught too, for a body of nothing but
    brackets)."""
    try:
        value = json.loads(body, parse_constant=_refuse_constant)
    except RecursionError:
        raise GatewayError(400, f"the JSON body is nested deeper than {max_depth} levels",
                           "json_too_deep") from None
    except (ValueError, UnicodeDecodeError):
        raise GatewayError(400, "the request body is not valid JSON", "invalid_json") from None
    if not isinstance(value, dict):
        raise GatewayError(400, "the request body must be a JSON object", "invalid_json")
    # Depth first, iteratively: a deep body cannot exhaust the stack here.
    stack: list[tuple[Any, int]] = [(value, 1)]
    while stack:
        node, depth = stack.pop()
        if depth > max_depth:
            raise GatewayError(400, f"the JSON body is nested deeper than {max_depth} levels",
                               "json_too_deep")
        children = node.values() if isinstance(node, dict) else node
        for child in children:
            if isinstance(child, (dict, list)):
                stack.append((child, depth + 1))
    return value


class Admission:
    """The requests between their first body byte and the end of their
    sanitizing: at most workers run and queue wait; one more is turned away
    at once (503 with Retry-After) instead of holding its body in memory."""

    def __init__(self, workers: int, queue: int, retry_after: int) -> None:
        self.capacity = workers + queue
        self.retry_after = retry_after
        self.admitted = 0

    def enter(self) -> None:
        if self.admitted >= self.capacity:
            raise GatewayError(503, "the gateway is busy; try again shortly", "overloaded",
                               retry_after=self.retry_after)
        self.admitted += 1

    def leave(self) -> None:
        self.admitted -= 1
