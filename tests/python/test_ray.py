"""tessary.ray.sanitize_batch on a local Ray instance: sanitized rows equal
tessary.sanitize's result, refused rows stay in the dataset with their reason,
and the folder example writes the sanitized set and a manifest."""

import importlib.util
import json
import os
import pathlib

import numpy as np
import pytest

import sample_images as si
import tessary
from tessary.ray import sanitize_batch

ray = pytest.importorskip("ray", reason="Ray is not installed (pip install 'tessary[ray]')")

FIXED = (80, 80)
# With a fixed quality and the deterministic quantizer every row can be
# compared with tessary.sanitize's own output byte for byte.
EXACT = {"quality": FIXED, "quantize": "truncate"}
EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "ray_folder.py"

# name -> encoded file; good ones of two sizes and both formats, and refusals
# of several kinds (the expected outcome is always asked of tessary.sanitize).
FILES = {
    "photo.png": si.png(si.natural_image(40, 56, seed=11)),
    "photo.jpg": si.jpeg(si.natural_image(24, 32, seed=12), 90),
    "notes.png": b"these are not the pixels you are looking for",
    "cut.png": si.png(si.natural_image(40, 56, seed=13))[:60],
    "wide.jpg": si.jpeg(si.natural_image(8, 300, seed=14), 90),
}
LIMITS = tessary.Limits(max_width=256)


def expected(data, **options):
    try:
        return "sanitized", None, tessary.sanitize(data, **EXACT, limits=LIMITS, **options)
    except tessary.Refused as refused:
        return "refused", refused.reason, None


@pytest.fixture(scope="module")
def local_ray():
    with pytest.MonkeyPatch.context() as env:
        env.setenv("RAY_USAGE_STATS_ENABLED", "0")
        ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False,
                 configure_logging=False)
        yield ray
        ray.shutdown()


def test_the_refused_kinds_are_all_there():
    outcomes = {name: expected(data)[:2] for name, data in FILES.items()}
    assert sum(o == "sanitized" for o, _ in outcomes.values()) == 2
    assert {r for _, r in outcomes.values() if r} >= {"unknown_format", "too_wide"}


@pytest.mark.parametrize("output", ["array", "jpeg"])
def test_a_dataset_keeps_refused_rows_with_their_reason(local_ray, output):
    names = sorted(FILES)
    items = [{"bytes": FILES[n], "name": n} for n in names]
    # Two rows per block: batches of only refusals, of one shape and of mixed
    # shapes must all come back together.
    ds = ray.data.from_items(items, override_num_blocks=3)
    ds = ds.map_batches(sanitize_batch, batch_format="numpy", batch_size=2,
                        fn_kwargs={"output": output, **EXACT, "limits": LIMITS})
    rows = {row["name"]: row for row in ds.take_all()}
    assert sorted(rows) == names
    for name in names:
        row = rows[name]
        assert "bytes" not in row
        outcome, reason, want = expected(FILES[name], output=output)
        assert (row["outcome"], row["reason"]) == (outcome, reason), name
        if want is None:
            assert row["sanitized"] is None, name
        elif output == "jpeg":
            assert bytes(row["sanitized"]) == want, name
        else:
            np.testing.assert_array_equal(row["sanitized"], want, err_msg=name)


def test_the_batch_function_runs_without_ray_and_keeps_the_input_when_asked():
    batch = {"bytes": np.array([FILES["photo.png"], FILES["notes.png"]], dtype=object),
             "id": np.array([1, 2])}
    out = sanitize_batch(batch, keep_input=True, **EXACT)
    assert out["bytes"] is batch["bytes"] and list(out["id"]) == [1, 2]
    assert list(out["outcome"]) == ["sanitized", "refused"]
    assert list(out["reason"]) == [None, "unknown_format"]
    np.testing.assert_array_equal(out["sanitized"][0],
                                  tessary.sanitize(FILES["photo.png"], **EXACT))


@pytest.mark.parametrize("kwargs,error", [
    ({"quality": (90, 80)}, ValueError), ({"bit_depth": 0}, ValueError),
    ({"alpha": "keep"}, ValueError), ({"limits": {"max_ratio": 0}}, TypeError),
    ({"column": "image"}, KeyError), ({"output": "png"}, ValueError),
])
def test_wrong_options_fail_at_once_instead_of_every_row(kwargs, error):
    with pytest.raises(error):
        sanitize_batch({"bytes": np.array([FILES["photo.png"]], dtype=object)}, **kwargs)


def test_the_folder_example_writes_the_sanitized_set_and_a_manifest(local_ray, tmp_path):
    found = importlib.util.spec_from_file_location("ray_folder", EXAMPLE)
    example = importlib.util.module_from_spec(found)
    found.loader.exec_module(example)
    source, dest = tmp_path / "in", tmp_path / "out"
    for i, (name, data) in enumerate(sorted(FILES.items())):
        path = source / f"set{i % 2}" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)

    counts = example.run(str(source), str(dest), **EXACT, limits=LIMITS)

    outcomes = {(f"set{i % 2}", name): expected(data)
                for i, (name, data) in enumerate(sorted(FILES.items()))}
    good = {k for k, (o, _, _) in outcomes.items() if o == "sanitized"}
    assert counts == {"sanitized": len(good), "refused": len(outcomes) - len(good)}
    written = sorted(p.relative_to(dest).as_posix() for p in dest.rglob("*") if p.is_file())
    assert written == sorted([f"{d}/{os.path.splitext(n)[0]}.jpg" for d, n in good]
                             + ["refusals.jsonl"])
    for d, name in good:
        want = tessary.sanitize(FILES[name], **EXACT, limits=LIMITS, output="jpeg")
        assert (dest / d / (os.path.splitext(name)[0] + ".jpg")).read_bytes() == want
    manifest = [json.loads(line) for line in (dest / "refusals.jsonl").read_text().splitlines()]
    assert sorted((m["input"], m["outcome"], m["reason"]) for m in manifest) == sorted(
        (str(source / d / n), o, r) for (d, n), (o, r, _) in outcomes.items() if o != "sanitized")
