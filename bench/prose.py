"""The words of the benchmark reports, read from Markdown templates that each
family keeps beside its code.

A template file is a run of named blocks, each opened by a line
`<!-- block: NAME -->` and running to the next one; whatever precedes the
first block is a note for whoever edits the file and is never rendered.
Placeholders are string.Template's `$name` and `${name}`. A block's trailing
newlines are dropped: the report decides how blocks are joined.
"""

from __future__ import annotations

import functools
import re
from pathlib import Path
from string import Template

# Where a template given by its bare file name is found.
TEMPLATES = Path(__file__).resolve().parent / "templates"
_BLOCK = re.compile(r"^<!-- block: (\w+) -->\n", re.MULTILINE)


class Prose:
    """The blocks of one template file, filled in by name."""

    def __init__(self, template: str | Path):
        path = TEMPLATES / template  # an absolute path stays as it is
        self.blocks = _load(path)
        self.file_name = path.name

    def __call__(self, block: str, **fields) -> str:
        template = self.blocks[block]
        # Every field must have a place: a misspelt one would otherwise be
        # dropped without a word while the template still filled.
        unused = set(fields) - set(template.get_identifiers())
        if unused:
            raise KeyError(f"{self.file_name}, block {block}: no place for {sorted(unused)}")
        return template.substitute(fields)


@functools.cache
def _load(path: Path) -> dict[str, Template]:
    parts = _BLOCK.split(path.read_text(encoding="utf-8"))
    blocks: dict[str, Template] = {}
    for name, body in zip(parts[1::2], parts[2::2]):
        if name in blocks:
            raise ValueError(f"{path.name}: block {name} appears twice")
        blocks[name] = Template(body.rstrip("\n"))
    return blocks


def rows(cells: list[list[str]]) -> str:
    """Markdown table rows, one line each; the header lives in the template."""
    return "\n".join("| " + " | ".join(row) + " |" for row in cells)


def columns(labels: list[str]) -> str:
    """Header cells of the columns a run decides (one per implementation),
    for a template's header row."""
    return " | ".join(labels)


def rules(count: int) -> str:
    """The rule cells under that many run-decided columns."""
    return "---|" * count
