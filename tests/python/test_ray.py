"""tessary.ray.sanitize_batch on a local Ray instance: sanitized rows equal
tessary.sanitize's result, refused rows stay in the dataset with their reason,
and the folder example writes the sanitized set and a report, taking the same
inputs, giving the same names and exit status as the command line."""

import importlib.util
import json
import os
import pathlib
import shutil

import numpy as np
import pytest

import sample_images as si
import tessary
from tessary import cli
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


def load_example():
    found = importlib.util.spec_from_file_location("ray_folder", EXAMPLE)
    example = importlib.util.module_from_spec(found)
    found.loader.exec_module(example)
    return example


@pytest.fixture(scope="module")
def local_ray():
    with pytest.MonkeyPatch.context() as env:
        env.setenv("RAY_USAGE_STATS_ENABLED", "0")
        # "local": a Ray of our own, even while another cluster runs on this
        # machine (a bare ray.init() would join the one started last).
        ray.init(address="local", num_cpus=2, include_dashboard=False, log_to_driver=False,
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
    assert list(out["message"]) == [None, "unrecognised image format (magic bytes mismatch)"]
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


def test_the_folder_example_writes_each_output_once_and_a_report_row_per_file(local_ray, tmp_path):
    example = load_example()
    source, dest, report = tmp_path / "in", tmp_path / "out", tmp_path / "report.jsonl"
    for i, (name, data) in enumerate(sorted(FILES.items())):
        path = source / f"set{i % 2}" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
    (source / "notes.txt").write_bytes(b"left out: neither named nor encoded as an image")

    results, nodes = example.run(str(source), str(dest), report=str(report), **EXACT,
                                 limits=LIMITS)

    outcomes = {(f"set{i % 2}", name): expected(data)
                for i, (name, data) in enumerate(sorted(FILES.items()))}
    good = {k for k, (o, _, _) in outcomes.items() if o == "sanitized"}
    assert sum(nodes.values()) == len(FILES) and len(nodes) == 1
    written = sorted(p.relative_to(dest).as_posix() for p in dest.rglob("*") if p.is_file())
    assert written == sorted(f"{d}/{os.path.splitext(n)[0]}.jpg" for d, n in good)
    for d, name in good:
        want = tessary.sanitize(FILES[name], **EXACT, limits=LIMITS, output="jpeg")
        assert (dest / d / (os.path.splitext(name)[0] + ".jpg")).read_bytes() == want
    rows = [json.loads(line) for line in report.read_text().splitlines()]
    assert [cli.report_row(r) for r in results] == [json.dumps(row) + "\n" for row in rows]
    want_rows = {(str(source / d / n), o, r) for (d, n), (o, r, _) in outcomes.items()}
    want_rows.add((str(source / "notes.txt"), "left_out", "other_format"))
    assert sorted((row["input"], row["outcome"], row["reason"]) for row in rows) == sorted(want_rows)
    assert all(row["message"] for row in rows if row["outcome"] != "sanitized")


def _mixed_folder(root):
    """Good files under several names (one upper-case, one without an
    extension), a refused one, an unreadable one and two left out."""
    files = {"photo0.JPG": FILES["photo.jpg"], "sub/photo.png": FILES["photo.png"],
             "sub/2f9e41": FILES["photo.jpg"], "notes.png": FILES["notes.png"],
             "readme.txt": b"not an image", "sub/scan.tif": b"II*\0" + bytes(60)}
    for rel, data in files.items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_bytes(data)
    (root / "gone.jpg").symlink_to(root / "no-such-file.jpg")


def _agreed(report, out):
    """A report's rows with each output relative to its output folder."""
    rows = [json.loads(line) for line in report.read_text().splitlines()]
    return sorted((r["input"], r["output"] and os.path.relpath(r["output"], out), r["outcome"],
                   r["reason"], r["message"]) for r in rows)


def test_the_folder_example_and_the_command_line_agree(local_ray, tmp_path, capsys):
    example = load_example()
    source = tmp_path / "in"
    _mixed_folder(source)
    runs = {}
    for name, main, extra in [("cli", cli.main, ["--out"]), ("ray", example.main, [])]:
        out, report = tmp_path / f"{name}-out", tmp_path / f"{name}.jsonl"
        status = main([str(source), *extra, str(out), "--report", str(report)])
        printed = " ".join(capsys.readouterr().out.split())
        runs[name] = (status, _agreed(report, out), printed)
        assert "left out 2, not an image by name or content: " in printed

    assert runs["cli"][0] == runs["ray"][0] == 1  # a refusal and an unreadable file
    assert runs["cli"][1] == runs["ray"][1]
    outputs = {row[1] for row in runs["cli"][1] if row[1]}
    assert outputs == {"photo0.JPG", "sub/photo.jpg", "sub/2f9e41.jpg"}
    for name in ("cli", "ray"):
        assert sorted(p.relative_to(tmp_path / f"{name}-out").as_posix()
                      for p in (tmp_path / f"{name}-out").rglob("*") if p.is_file()) == sorted(outputs)

    # Without the refused and the unreadable file both exit 0; what is left
    # out is no input and changes nothing.
    (source / "notes.png").unlink()
    (source / "gone.jpg").unlink()
    for name, main, extra in [("cli", cli.main, ["--out"]), ("ray", example.main, [])]:
        shutil.rmtree(tmp_path / f"{name}-out")
        assert main([str(source), *extra, str(tmp_path / f"{name}-out")]) == 0, name


@pytest.mark.parametrize("case", ["missing source", "report folder missing"])
def test_the_folder_example_refuses_a_usage_mistake_before_ray_or_any_file(tmp_path, capsys, case):
    example = load_example()
    source = tmp_path / "in"
    if case != "missing source":
        _mixed_folder(source)
    report = tmp_path / ("gone/report.jsonl" if case == "report folder missing" else "report.jsonl")
    before = sorted(tmp_path.rglob("*"))
    assert example.main([str(source), str(tmp_path / "out"), "--report", str(report)]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and str(source if case == "missing source" else report) in err
    assert sorted(tmp_path.rglob("*")) == before
