"""tessary.sanitize_request: every image place of the four request shapes
rewritten, everything else equal and the caller's body untouched; every
refusal naming its place; strict base64; the pictures' threads."""

import base64
import copy
import io
import json
import os
import pickle
import threading
import time

import numpy as np
import pytest
from PIL import Image

import sample_images as si
import tessary
from tessary import _base64, _request

# A fixed quality and the deterministic quantizer: the sanitized bytes of an
# image are known in advance.
EXACT = {"quality": (80, 80), "quantize": "truncate"}

PNG = si.png(si.natural_image(40, 56, seed=1))
JPEG = si.jpeg(si.natural_image(48, 32, seed=2), quality=90)
GIF = si.gif(np.arange(64, dtype=np.uint8).reshape(8, 8) % 4,
             np.array([[0, 0, 0], [255, 0, 0], [0, 255, 0], [0, 0, 255]], dtype=np.uint8))
WEBP = si.webp(si.natural_image(24, 24, seed=3))
# Declared media types that lie: the bytes decide.
ORIGINALS = [(PNG, "image/jpeg"), (JPEG, "image/png"), (GIF, "image/gif"), (WEBP, "image/webp"),
             (PNG, "image/png"), (JPEG, "image/jpeg")]


def b64(data):
    return base64.b64encode(data).decode()


class Images:
    """The i-th image of a body, as its API spells it."""

    def __init__(self, pairs):
        self.pairs = pairs

    def b64(self, i):
        return b64(self.pairs[i][0])

    def mime(self, i):
        return self.pairs[i][1]

    def url(self, i):
        return f"data:{self.mime(i)};base64,{self.b64(i)}"


BEFORE = Images(ORIGINALS)
AFTER = Images([(tessary.sanitize(data, output="jpeg", **EXACT), "image/jpeg")
                for data, _ in ORIGINALS])


# Each shape with its image places; written once, filled with the originals
# for the input and with their sanitized JPEGs for the expected result, so
# that the two differ in the images alone.
def openai_chat(img):
    return {
        "model": "gpt-x", "temperature": 0.2, "x-unknown": {"kept": [1, 2]},
        "messages": [
            {"role": "system", "content": [
                {"type": "text", "text": "look closely"},
                {"type": "image_url", "image_url": {"url": img.url(0), "detail": "high"}}]},
            {"role": "developer", "content": "no images here"},
            {"role": "user", "content": [
                {"type": "image_url", "image_url": img.url(1)},
                {"type": "text", "text": "and this", "cache_control": {"type": "ephemeral"}}]},
            {"role": "assistant", "content": None, "tool_calls": [
                {"id": "c1", "type": "function",
                 "function": {"name": "shot", "arguments": "{\"x\": 1}"}}]},
            {"role": "tool", "tool_call_id": "c1", "content": [
                {"type": "image_url", "image_url": {"url": img.url(2)}}]},
            {"role": "user", "content": [
                {"type": "image_url", "image_url": {"detail": "low", "url": img.url(3)}}]},
        ],
        "tools": [{"type": "function", "function": {"name": "shot", "parameters": {}}}],
    }


def openai_responses(img):
    return {
        "model": "gpt-x", "instructions": "be brief",
        "input": [
            {"role": "user", "content": [
                {"type": "input_text", "text": "what is it"},
                {"type": "input_image", "image_url": img.url(0), "detail": "auto"}]},
            {"type": "function_call", "call_id": "c1", "name": "shot", "arguments": "{}"},
            {"type": "function_call_output", "call_id": "c1", "output": [
                {"type": "input_image", "image_url": img.url(1)}]},
            {"type": "message", "role": "developer", "content": [
                {"type": "input_image", "detail": "low", "image_url": img.url(2)}]},
            {"type": "computer_call_output", "call_id": "c2", "output": {
                "type": "computer_screenshot", "image_url": img.url(3)}},
        ],
        "store": False,
    }


def anthropic(img):
    def image(i, **extra):
        return {"type": "image", "source": {"type": "base64", "media_type": img.mime(i),
                                            "data": img.b64(i)}, **extra}
    return {
        "model": "claude-x", "max_tokens": 100,
        "system": [{"type": "text", "text": "you see"}, image(0)],
        "messages": [
            {"role": "user", "content": [
                image(1, cache_control={"type": "ephemeral"}),
                {"type": "text", "text": "describe"}]},
            {"role": "assistant", "content": [
                {"type": "tool_use", "id": "t1", "name": "shot", "input": {"zoom": 2}}]},
            {"role": "user", "content": [
                {"type": "tool_result", "tool_use_id": "t1", "content": [
                    {"type": "text", "text": "here"}, image(2)]},
                image(3)]},
        ],
    }


def gemini_snake(img):
    def part(i):
        return {"inline_data": {"mime_type": img.mime(i), "data": img.b64(i)}}
    return {
        "system_instruction": {"parts": [{"text": "you see"}, part(0)]},
        "contents": [
            {"role": "user", "parts": [{"text": "what"}, part(1)]},
            {"role": "model", "parts": [{"text": "a cat"}]},
            {"role": "user", "parts": [part(2), part(3)]},
        ],
        "generation_config": {"temperature": 0},
    }


def gemini_camel(img):
    def part(i):
        return {"inlineData": {"mimeType": img.mime(i), "data": img.b64(i)}}
    return {
        "contents": [
            {"role": "user", "parts": [part(0)]},
            {"role": "model", "parts": [{"functionCall": {"name": "shot", "args": {}}}]},
            {"role": "user", "parts": [{"functionResponse": {
                "name": "shot", "response": {"ok": True}, "parts": [part(1)]}}]},
        ],
        "systemInstruction": {"parts": [part(2)]},
    }


SHAPES = {
    "openai-chat": (openai_chat, "openai-chat"),
    "openai-responses": (openai_responses, "openai-responses"),
    "anthropic": (anthropic, "anthropic"),
    "gemini": (gemini_snake, "gemini"),
    "gemini-camel": (gemini_camel, "gemini"),
}


def containers(value):
    """The ids of every dict and list in a JSON value."""
    found, stack = set(), [value]
    while stack:
        node = stack.pop()
        if isinstance(node, (dict, list)):
            found.add(id(node))
            stack.extend(node.values() if isinstance(node, dict) else node)
    return found


@pytest.mark.parametrize("detect", [False, True], ids=["api given", "api detected"])
@pytest.mark.parametrize("shape, api", SHAPES.values(), ids=SHAPES.keys())
def test_every_image_place_rewritten_and_the_rest_equal(shape, api, detect):
    body = shape(BEFORE)
    before = copy.deepcopy(body)
    out = tessary.sanitize_request(body, api=None if detect else api, **EXACT)
    # json.dumps keeps key order: equal text is equal content in equal order.
    assert json.dumps(out) == json.dumps(shape(AFTER))
    assert json.dumps(body) == json.dumps(before)
    assert not containers(out) & containers(body)


@pytest.mark.parametrize("shape, api", SHAPES.values(), ids=SHAPES.keys())
def test_json_form_is_the_dict_form_written_out(shape, api):
    # The gateway's form splices each image's base64 into the JSON in the
    # place of a token: the bytes must be what json.dumps gives for
    # sanitize_request's dict, with texts that an encoder would escape.
    body = shape(BEFORE)
    body["note"] = 'quote " backslash \\ é \u2028 \x00'
    expected = tessary.sanitize_request(copy.deepcopy(body), api=api, **EXACT)
    text, count = _request.sanitize_request_json(body, api=api, **EXACT)
    assert text == json.dumps(expected, ensure_ascii=False, separators=(",", ":")).encode()
    assert count == json.dumps(expected).count("image/jpeg") > 0


def test_options_reach_each_image_and_output_is_not_an_option():
    body = openai_chat(BEFORE)
    out = tessary.sanitize_request(body, fit=tessary.Fit(max_side=16))
    url = out["messages"][0]["content"][1]["image_url"]["url"]
    assert url.startswith("data:image/jpeg;base64,")
    with Image.open(io.BytesIO(base64.b64decode(url.split(",", 1)[1]))) as image:
        assert max(image.size) == 16 and image.format == "JPEG"
    with pytest.raises(TypeError, match="output"):
        tessary.sanitize_request(body, output="array")
    with pytest.raises(TypeError):
        tessary.sanitize_request(body, bitdepth=4)
    with pytest.raises(ValueError, match="api"):
        tessary.sanitize_request(body, api="openai")
    with pytest.raises(ValueError, match="urls"):
        tessary.sanitize_request(body, urls="follow")


def test_a_request_without_images_comes_back_equal():
    body = {"model": "m", "messages": [{"role": "user", "content": "hello"}]}
    out = tessary.sanitize_request(body)
    assert out == body and out is not body and out["messages"] is not body["messages"]


def test_urls_keep_leaves_links_and_file_ids_as_they_are():
    body = {"model": "m", "input": [{"role": "user", "content": [
        {"type": "input_image", "image_url": "https://example.com/a.png?sig=1"},
        {"type": "input_image", "file_id": "file-123"},
        {"type": "input_image", "image_url": BEFORE.url(0)},
        {"type": "input_image", "image_url": " DATA:image/png;BASE64," + BEFORE.b64(1)}]}]}
    out = tessary.sanitize_request(body, urls="keep", **EXACT)
    content = out["input"][0]["content"]
    assert content[:2] == body["input"][0]["content"][:2]
    # Inline data is never kept, however its scheme is spelt.
    assert [part["image_url"] for part in content[2:]] == [AFTER.url(0), AFTER.url(1)]


SVG = b'<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><script>x</script></svg>'
PDF = b"%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n"
HTML = b"<!doctype html><html><body><img src=x onerror=alert(1)></body></html>"
TRUNCATED = PNG[:len(PNG) // 2]


def chat_with(*urls):
    return {"model": "m", "messages": [
        {"role": "user", "content": [{"type": "text", "text": "x"}] + [
            {"type": "image_url", "image_url": {"url": u}} for u in urls]}]}


def chat_where(index):
    return f"/messages/0/content/{index + 1}/image_url/url"


def data_url(data, mime="image/png"):
    return f"data:{mime};base64,{b64(data)}"


# (body, keywords, reason, where)
REFUSALS = {
    "svg labelled png": (chat_with(data_url(PNG), data_url(SVG)), {},
                         "unknown_format", chat_where(1)),
    "pdf labelled png": (chat_with(data_url(PDF)), {}, "unknown_format", chat_where(0)),
    "html labelled jpeg": (chat_with(data_url(HTML, "image/jpeg")), {},
                           "unknown_format", chat_where(0)),
    "truncated png": (chat_with(data_url(TRUNCATED)), {}, "truncated", chat_where(0)),
    "per-picture limits still apply": (chat_with(data_url(PNG)),
                                       {"limits": tessary.Limits(max_width=16)},
                                       "too_wide", chat_where(0)),
    "character outside the alphabet": (chat_with("data:image/png;base64,iVBO$w0K"), {},
                                       "bad_base64", chat_where(0)),
    "line break inside": (chat_with("data:image/png;base64,iVBO\nRw0K"), {},
                          "bad_base64", chat_where(0)),
    "padding in the middle": (chat_with("data:image/png;base64,iV==BORw"), {},
                              "bad_base64", chat_where(0)),
    "missing padding": (chat_with("data:image/png;base64,iVBORw0"), {},
                        "bad_base64", chat_where(0)),
    "stray bits": (chat_with("data:image/png;base64,iVBORx=="), {}, "bad_base64", chat_where(0)),
    "url-safe alphabet outside gemini": (chat_with("data:image/png;base64,iVB-Rw__"), {},
                                         "bad_base64", chat_where(0)),
    "data url without base64": (chat_with("data:image/png,%89PNG"), {},
                                "bad_base64", chat_where(0)),
    "too many images": (chat_with(*[data_url(PNG)] * 3),
                        {"request_limits": tessary.RequestLimits(max_images=2)},
                        "too_many_images", chat_where(2)),
    # Judged by its length before decoding: the broken base64 is never read.
    "image too large": (chat_with("data:image/png;base64," + "$" * 4000),
                        {"request_limits": tessary.RequestLimits(max_image_bytes=2999)},
                        "too_large", chat_where(0)),
    "request too large": (chat_with(data_url(PNG), data_url(PNG)),
                          {"request_limits": tessary.RequestLimits(
                              max_request_bytes=2 * len(PNG) - 1)},
                          "request_too_large", chat_where(1)),
    "chat url": (chat_with(data_url(PNG), "https://example.com/cat.png?token=secret"), {},
                 "url_not_allowed", chat_where(1)),
    "responses file id": ({"input": [{"role": "user", "content": [
        {"type": "input_image", "file_id": "file-1"}]}]}, {"urls": "fetch"},
        "url_not_allowed", "/input/0/content/0/file_id"),
    "screenshot by file id": ({"input": [{"type": "computer_call_output", "call_id": "c",
                                          "output": {"type": "computer_screenshot",
                                                     "file_id": "file-9"}}]},
                              {}, "url_not_allowed", "/input/0/output/file_id"),
    "anthropic url source": ({"max_tokens": 1, "messages": [{"role": "user", "content": [
        {"type": "image", "source": {"type": "url", "url": "https://example.com/a.png"}}]}]},
        {}, "url_not_allowed", "/messages/0/content/0/source/url"),
    "anthropic file source": ({"max_tokens": 1, "messages": [{"role": "user", "content": [
        {"type": "image", "source": {"type": "file", "file_id": "f_1"}}]}]},
        {}, "url_not_allowed", "/messages/0/content/0/source/file_id"),
    "gemini file uri": ({"contents": [{"parts": [
        {"file_data": {"mime_type": "image/png", "file_uri": "gs://bucket/a.png"}}]}]},
        {}, "url_not_allowed", "/contents/0/parts/0/file_data/file_uri"),
    "gemini audio blob": ({"contents": [{"parts": [
        {"inlineData": {"mimeType": "audio/wav", "data": b64(b"RIFF\x24\x00\x00\x00WAVE")}}]}]},
        {}, "unknown_format", "/contents/0/parts/0/inlineData/data"),
    "image_url without url": (chat_with() | {"messages": [{"role": "user", "content": [
        {"type": "image_url", "image_url": {"detail": "low"}}]}]}, {},
        "bad_request", "/messages/0/content/0/image_url"),
    "anthropic image without source": ({"max_tokens": 1, "messages": [{"role": "user",
                                        "content": [{"type": "image"}]}]},
                                       {"api": "anthropic"}, "bad_request",
                                       "/messages/0/content/0/source"),
    "image embeddings": (chat_with() | {"messages": [{"role": "user", "content": [
        {"type": "text", "text": "x"}, {"type": "image_embeds", "image_embeds": "AAAA"}]}]},
        {}, "unsupported_image", "/messages/0/content/1"),
    "decoded picture without a type": ({"input": [{"role": "user", "content": [
        {"image_pil": "x"}]}]}, {}, "unsupported_image", "/input/0/content/0"),
    "members of odd types": ({"messages": [{"role": ["user"], "content": [
        {"type": {"x": 1}}, {"type": "image_url", "image_url": {"url": 7}}]}]}, {},
        "bad_request", "/messages/0/content/1/image_url/url"),
    "not an object": ([{"role": "user"}], {}, "unknown_request", ""),
    "no known shape": ({"prompt": "hello"}, {}, "unknown_request", ""),
    "two shapes": ({"contents": [], "messages": []}, {}, "unknown_request", ""),
    "anthropic blocks beside openai roles": (
        {"messages": [{"role": "tool", "content": "x"}, {"role": "user", "content": [
            {"type": "image", "source": {"type": "base64", "data": b64(PNG)}}]}]},
        {}, "unknown_request", ""),
}


@pytest.mark.parametrize("body, keywords, reason, where", REFUSALS.values(),
                         ids=REFUSALS.keys())
def test_refusal_names_its_reason_and_place(body, keywords, reason, where):
    before = copy.deepcopy(body)
    with pytest.raises(tessary.Refused) as caught:
        tessary.sanitize_request(body, **keywords)
    error = caught.value
    assert (error.reason, error.where) == (reason, where), str(error)
    assert body == before
    message = str(error)
    assert "secret" not in message and "token" not in message
    # No payload bytes: no run of the base64 texts the body holds.
    for text in ("iVBORw0KGgo", "PHN2Zy", "JVBERi", "PCFkb2N0", "UklGRi", "%89PNG"):
        assert text not in message


def test_gemini_takes_url_safe_and_unpadded_base64():
    # A picture whose base64 holds both '+' or '/' and a padding '='.
    data = next(d for d in (si.png(si.natural_image(20, 20 + i, seed=i)) for i in range(50))
                if any(c in b64(d) for c in "+/") and b64(d).endswith("="))
    url_safe = base64.urlsafe_b64encode(data).decode().rstrip("=")
    body = {"contents": [{"parts": [{"inline_data": {"mime_type": "image/png",
                                                     "data": url_safe}}]}]}
    out = tessary.sanitize_request(body, **EXACT)
    assert out["contents"][0]["parts"][0]["inline_data"]["data"] == b64(
        tessary.sanitize(data, output="jpeg", **EXACT))


BASE64_CASES = {
    # text, url_safe/unpadded, the bytes or None for refused
    "empty": ("", False, b""),
    "one byte": ("QQ==", False, b"A"),
    "two bytes": ("QUI=", False, b"AB"),
    "three bytes": ("QUJD", False, b"ABC"),
    "url-safe where allowed": ("-_-_", True, b"\xfb\xff\xbf"),
    "unpadded where allowed": ("QQ", True, b"A"),
    "unpadded": ("QQ", False, None),
    "url-safe": ("-_-_", False, None),
    "both alphabets": ("+_-/", True, None),
    "three padding": ("Q===", False, None),
    "padding too short": ("QQ=", False, None),
    "data after padding": ("QQ==QUJD", False, None),
    "stray bits, one pad": ("QUJ=", False, None),
    "stray bits, two pads": ("QR==", False, None),
    "length 4n+1": ("QUJDR", True, None),
    "space": ("QU JD", False, None),
    "non-ascii": ("QUJ\u00e9", False, None),
}


@pytest.mark.parametrize("text, lenient, expected", BASE64_CASES.values(),
                         ids=BASE64_CASES.keys())
def test_strict_base64(text, lenient, expected):
    # The same text at the start of a string and after a data URL's header
    # (read in place, from an offset).
    for whole, start in ((text, 0), ("data:image/png;base64," + text, 22)):
        if expected is None:
            with pytest.raises(_base64.Base64Error):
                _base64.decode(whole, lenient=lenient, start=start)
        else:
            assert _base64.decode(whole, lenient=lenient, start=start) == expected
            assert _base64.decoded_size(whole, start) == len(expected)


def test_base64_encodes_what_it_decodes():
    for size in range(0, 40):
        data = bytes(range(256))[size:size * 7 % 256] + bytes(size)
        text = _base64.encode(data)
        assert text == base64.b64encode(data)
        assert _base64.decode(text.decode()) == data


def test_request_limits_are_validated():
    assert tessary.RequestLimits().max_image_bytes == tessary.Limits().max_file_size
    for bad, error in (({"max_images": 0}, ValueError), ({"max_images": 1.5}, TypeError),
                       ({"max_request_bytes": -1}, ValueError),
                       ({"max_image_bytes": True}, TypeError)):
        with pytest.raises(error):
            tessary.RequestLimits(**bad)


def test_refused_keeps_its_place_across_pickling():
    error = pickle.loads(pickle.dumps(tessary.Refused("why", "bomb", "/messages/0")))
    assert (str(error), error.reason, error.where) == ("why", "bomb", "/messages/0")
    assert tessary.Refused("why", "bomb").where is None


def test_run_all_returns_in_order_and_raises_the_first_failure():
    assert _request.run_all([lambda i=i: i * i for i in range(7)]) == [i * i for i in range(7)]
    def fail(i):
        def job():
            raise ValueError(i)
        return job

    with pytest.raises(ValueError) as caught:
        _request.run_all([lambda: 0, fail(1), fail(2), lambda: 3])
    assert caught.value.args == (1,)


def test_a_failed_job_stops_the_jobs_not_yet_started():
    # The first job fails at once while the others each take a moment: the
    # threads already busy finish theirs, and no further job starts.
    ran = []

    def fail():
        raise ValueError("first")

    def slow(i):
        def job():
            ran.append(i)
            time.sleep(0.01)
            return i
        return job

    with pytest.raises(ValueError):
        _request.run_all([fail] + [slow(i) for i in range(1, 60)])
    # Time for all 59 to run on two threads, were they still handed out.
    time.sleep(0.7)
    assert len(ran) < 20


def test_the_caller_leaves_the_pictures_to_threads_of_the_call():
    # A third thread running pictures beside the call's own on the same
    # cores slows the request: the caller only waits, and the call uses at
    # most one thread per core.
    caller = threading.current_thread()
    running, most, lock = 0, 0, threading.Lock()

    def job():
        nonlocal running, most
        with lock:
            running += 1
            most = max(most, running)
        time.sleep(0.02)
        with lock:
            running -= 1
        return threading.current_thread()

    ran_on = _request.run_all([job for _ in range(5)])
    assert caller not in ran_on
    assert all(thread.name.startswith("tessary-request") for thread in ran_on)
    assert most <= (os.cpu_count() or 1)


def test_a_request_made_from_inside_a_picture_job_finishes():
    # A caller already running one of run_all's jobs (as a server might,
    # nesting one call in another) still gets its own request done.
    body = openai_chat(BEFORE)
    expected = json.dumps(openai_chat(AFTER))
    results = _request.run_all([lambda: json.dumps(tessary.sanitize_request(body, **EXACT))
                                for _ in range(3)])
    assert results == [expected] * 3


def test_sanitize_calls_never_outnumber_the_cores(monkeypatch):
    # Callers on plain threads and inside another call's jobs at once: still
    # at most one picture per core, and every request finishes.
    cores = os.cpu_count() or 1
    running, most, lock = 0, 0, threading.Lock()
    real = _request.sanitize

    def counted(data, **options):
        nonlocal running, most
        with lock:
            running += 1
            most = max(most, running)
        try:
            time.sleep(0.02)
            return real(data, **options)
        finally:
            with lock:
                running -= 1

    monkeypatch.setattr(_request, "sanitize", counted)
    body = openai_chat(BEFORE)
    expected = json.dumps(openai_chat(AFTER))
    callers = cores + 2
    results = [None] * (2 * callers)

    def call(index):
        results[index] = json.dumps(tessary.sanitize_request(body, **EXACT))

    threads = [threading.Thread(target=call, args=(i,)) for i in range(callers)]
    for thread in threads:
        thread.start()
    # Callers inside another call's jobs too.
    _request.run_all([lambda i=i: call(callers + i) for i in range(callers)])
    for thread in threads:
        thread.join(120)
    assert results == [expected] * (2 * callers)
    assert 1 <= most <= cores


# ---------------------------------------------------------------------------
# tessary request IN.json --out OUT.json

def run_cli(capsys, *argv):
    from tessary.cli import main
    try:
        status = main(["request", *map(str, argv)])
    except SystemExit as exit:  # argparse's usage errors
        status = exit.code
    return status, capsys.readouterr().err


def test_cli_writes_the_sanitized_request(tmp_path, capsys):
    source, out = tmp_path / "in.json", tmp_path / "out.json"
    source.write_text(json.dumps(anthropic(BEFORE)))
    status, err = run_cli(capsys, source, "--out", out, "--quality", "80", "80",
                          "--quantize", "truncate")
    assert (status, err) == (0, "")
    assert json.loads(out.read_text()) == anthropic(AFTER)


CLI_FAILURES = {
    # body (None: not JSON), extra arguments, status, what stderr says
    "refused image": (chat_with(data_url(SVG)), [], 1,
                      "refused: unknown_format at /messages/0/content/1/image_url/url"),
    "refused url": (chat_with("https://example.com/a.png?sig=secret"), [], 1,
                    "refused: url_not_allowed at /messages/0/content/1/image_url/url:"),
    "not json": (None, [], 1, "refused: bad_request at /"),
    "unknown shape": ({"prompt": "x"}, [], 1, "refused: unknown_request at /"),
    "wrong api named": (chat_with(data_url(PNG)), ["--api", "bard"], 2, "invalid choice"),
    "bad option": (chat_with(data_url(PNG)), ["--bit-depth", "9"], 2, "bit"),
    "format": (chat_with(data_url(PNG)), ["--format", "png"], 2, "--format"),
}


@pytest.mark.parametrize("body, extra, status, says", CLI_FAILURES.values(),
                         ids=CLI_FAILURES.keys())
def test_cli_refusals_and_usage_errors_write_nothing(tmp_path, capsys, body, extra, status,
                                                     says):
    source, out = tmp_path / "in.json", tmp_path / "out.json"
    source.write_text("{not json" if body is None else json.dumps(body))
    got, err = run_cli(capsys, source, "--out", out, *extra)
    assert got == status and says in err, err
    assert len(err.strip().splitlines()) == 1 and "secret" not in err
    assert not out.exists() and list(tmp_path.iterdir()) == [source]


def test_cli_usage_errors_for_missing_input_and_output_folder(tmp_path, capsys):
    source = tmp_path / "in.json"
    source.write_text(json.dumps(chat_with(data_url(PNG))))
    assert run_cli(capsys, tmp_path / "absent.json", "--out", tmp_path / "o.json")[0] == 2
    assert run_cli(capsys, source, "--out", tmp_path / "no" / "o.json")[0] == 2
    assert run_cli(capsys, source, "--out", source)[0] == 2
    assert json.loads(source.read_text()) == chat_with(data_url(PNG))
