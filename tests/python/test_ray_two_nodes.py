"""The Ray folder example on a cluster of two nodes, a head and a worker,
both started on this machine: every node takes part, and every output is
written once, whole, with the bytes tessary.sanitize gives."""

import importlib.util
import inspect
import os
import pathlib
import shutil
import tempfile
from collections import Counter

import pytest

import sample_images as si
import tessary

ray = pytest.importorskip("ray", reason="Ray is not installed (pip install 'tessary[ray]')")
cluster_utils = pytest.importorskip("ray.cluster_utils")

# A fixed quality and the deterministic quantizer: each output can be
# compared with tessary.sanitize's byte for byte.
EXACT = {"quality": (80, 80), "quantize": "truncate"}
EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "ray_folder.py"
GOOD = {f"batch{i % 3}/photo{i:02}.{'png' if i % 2 else 'jpg'}":
        (si.png if i % 2 else lambda p: si.jpeg(p, 90))(si.natural_image(32 + i, 48, seed=100 + i))
        for i in range(24)}
REFUSED = {"batch0/notes.png": b"a text file that calls itself a PNG"}


@pytest.fixture(scope="module")
def two_nodes():
    # Ray records the address of the cluster it started last in
    # RAY_TMPDIR/ray/ray_current_cluster, where any bare ray.init() on this
    # machine would find it and join it; this cluster's goes to a folder of
    # its own. A short path: Ray's socket paths must stay under 108 bytes.
    temp = tempfile.mkdtemp(prefix="tsy-", dir="/tmp")
    with pytest.MonkeyPatch.context() as env:
        env.setenv("RAY_TMPDIR", temp)
        env.setenv("RAY_USAGE_STATS_ENABLED", "0")
        # Ray 2.61 asks whether to turn token authentication on; 2.60, the
        # last release with wheels for Python 3.10, has no such switch.
        no_auth = ({"enable_token_auth": False}
                   if "enable_token_auth" in inspect.signature(cluster_utils.Cluster).parameters
                   else {})
        cluster = cluster_utils.Cluster(
            initialize_head=True, head_node_args={"num_cpus": 1, "include_dashboard": False},
            **no_auth)
        try:
            cluster.add_node(num_cpus=1)
            cluster.wait_for_nodes()
            ray.init(address=cluster.address, log_to_driver=False, configure_logging=False)
            yield cluster
        finally:
            ray.shutdown()
            cluster.shutdown()
    shutil.rmtree(temp, ignore_errors=True)


def test_the_folder_example_spreads_over_both_nodes_and_writes_each_output_once(two_nodes, tmp_path):
    found = importlib.util.spec_from_file_location("ray_folder", EXAMPLE)
    example = importlib.util.module_from_spec(found)
    found.loader.exec_module(example)
    source, dest = tmp_path / "in", tmp_path / "out"
    for rel, data in {**GOOD, **REFUSED}.items():
        (source / rel).parent.mkdir(parents=True, exist_ok=True)
        (source / rel).write_bytes(data)

    results, nodes = example.run(str(source), str(dest), **EXACT)

    alive = {node["NodeID"] for node in ray.nodes() if node["Alive"]}
    assert len(alive) == 2
    assert set(nodes) == alive, nodes  # both nodes took inputs
    assert sum(nodes.values()) == len(GOOD) + len(REFUSED)
    # One result per input, and each output named by exactly one of them.
    assert sorted(r.task.source for r in results) == sorted(str(source / rel) for rel in {**GOOD, **REFUSED})
    outputs = Counter(r.task.output for r in results if r.outcome == "sanitized")
    assert set(outputs.values()) == {1}
    want = {os.path.splitext(rel)[0] + ".jpg": data for rel, data in GOOD.items()}
    assert {os.path.relpath(path, dest) for path in outputs} == set(want)
    assert [(r.outcome, r.reason) for r in results if r.outcome != "sanitized"] == [
        ("refused", "unknown_format")]
    # On disk: those files and nothing else (no temporary file), each whole.
    assert sorted(p.relative_to(dest).as_posix() for p in dest.rglob("*") if p.is_file()) == sorted(want)
    for rel, data in want.items():
        assert (dest / rel).read_bytes() == tessary.sanitize(data, **EXACT, output="jpeg"), rel
