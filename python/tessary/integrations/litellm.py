"""tessary as a LiteLLM proxy guardrail: every image of a request is
sanitized before LiteLLM sends the request on to the model.

In the proxy's config.yaml:

    guardrails:
      - guardrail_name: tessary
        litellm_params:
          guardrail: tessary.integrations.litellm.TessaryGuardrail
          mode: pre_call
          default_on: true

Only ``async_pre_call_hook`` is implemented, on purpose: a guardrail class
that defines ``apply_guardrail`` is run through LiteLLM's unified path,
which hands it the request's texts and image URLs but writes back only
texts and tool calls, so sanitized images would be dropped on the floor.
The hook rewrites the request itself and returns it.

Chat completions (``messages``, OpenAI's shape, which LiteLLM uses for every
provider it routes to), Anthropic's ``/v1/messages`` (``system`` and
``messages``) and the Responses API (``input``) are covered; other call
types pass untouched. A refused image raises an HTTP 400 whose detail names
the reason word and the JSON pointer of the image.
"""

from __future__ import annotations

import asyncio
import functools
from typing import Any

# Both come with LiteLLM's proxy; a type check without it installed takes
# them as Any.
from fastapi import HTTPException  # type: ignore[import-not-found, unused-ignore]
from litellm.integrations.custom_guardrail import (  # type: ignore[import-not-found, unused-ignore]
    CustomGuardrail,
)

import tessary
from tessary._sanitize import check_options

# LiteLLM's call types, by the request shape their data carries and the
# members of it that may hold images.
_SHAPES = {
    "completion": ("openai-chat", ("messages",)),
    "acompletion": ("openai-chat", ("messages",)),
    "anthropic_messages": ("anthropic", ("system", "messages")),
    "responses": ("openai-responses", ("input",)),
    "aresponses": ("openai-responses", ("input",)),
}


class TessaryGuardrail(CustomGuardrail):  # type: ignore[misc, unused-ignore]
    """A pre-call guardrail that sanitizes every image of a request.

    Settings (under ``litellm_params`` beside ``guardrail``): ``urls``
    ("refuse", the default, or "keep"; fetching is left to the gateway) and
    ``quality`` (``[low, high]``), ``quantize``, ``bit_depth`` and
    ``max_side`` for :func:`tessary.sanitize`. ``run_in_parallel`` and
    ``scan_raw_request`` are refused: LiteLLM discards what such a guardrail
    returns, and with it the sanitized images.
    """

    def __init__(self, *, urls: str = "refuse", quality: Any = None, quantize: Any = None,
                 bit_depth: Any = None, max_side: Any = None, **kwargs: Any) -> None:
        if kwargs.get("run_in_parallel") or kwargs.get("scan_raw_request"):
            raise ValueError("TessaryGuardrail rewrites requests; run_in_parallel and "
                             "scan_raw_request would discard the sanitized images")
        if urls not in ("refuse", "keep"):
            raise ValueError(f'urls must be "refuse" or "keep", not {urls!r}')
        options: dict[str, Any] = {}
        if quality is not None:
            options["quality"] = tuple(quality)
        if quantize is not None:
            options["quantize"] = str(quantize)
        if bit_depth is not None:
            options["bit_depth"] = int(bit_depth)
        if max_side is not None:
            options["fit"] = tessary.Fit(max_side=int(max_side))
        check_options(**options)
        self.urls = urls
        self.options = options
        kwargs.setdefault("supported_event_hooks", ["pre_call"])
        super().__init__(**kwargs)

    async def async_pre_call_hook(self, user_api_key_dict: Any, cache: Any,
                                  data: dict[str, Any], call_type: Any) -> dict[str, Any] | None:
        # A CallTypes member or its plain value, depending on the caller.
        shape = _SHAPES.get(str(getattr(call_type, "value", call_type)))
        if shape is None or not isinstance(data, dict):
            return data
        api, members = shape
        body = {name: data[name] for name in members if name in data}
        if not body or (api == "openai-responses" and not isinstance(body["input"], list)):
            return data
        work = functools.partial(tessary.sanitize_request, body, api=api, urls=self.urls,
                                 **self.options)
        try:
            # Off the proxy's event loop: sanitize_request waits while its
            # images are sanitized, at most one per core at once.
            clean = await asyncio.to_thread(work)
        except tessary.Refused as refused:
            where = getattr(refused, "where", None) or "/"
            raise HTTPException(status_code=400, detail={
                "error": f"image refused by tessary: {refused.reason} at {where}",
                "reason": refused.reason, "where": where}) from None
        data.update(clean)
        return data
