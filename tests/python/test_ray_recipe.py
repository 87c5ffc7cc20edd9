"""The cluster recipe of the Ray documentation, run as written: examples/ray_cluster/cluster.sh
makes a token, starts a head and two worker nodes with `ray start` on a loopback address, serves
and scores an encrypted model over them, and stops the nodes it started."""
import os
import re
import shutil
import subprocess
import sys

import pytest

pytest.importorskip("ray")

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "ray_cluster",
                      "cluster.sh")


def processes_naming(text):
    """The ids of running processes whose command line contains text."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    if text.encode() in f.read():
                        found.append(int(entry))
            except OSError:
                pass
    return found


def own_network(command):
    """command in a network namespace of its own, with its loopback up and no other interface:
    the nodes the recipe starts listen on every interface they see (Ray binds its raylets so on
    an address other than 127.0.0.1), and there that is loopback alone."""
    return ["unshare", "--net", "sh", "-c", 'ip link set lo up && exec "$@"', "sh", *command]


@pytest.mark.slow
@pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("ip"),
                    reason="needs a network namespace of its own (root, unshare and ip)")
def test_the_documented_cluster_recipe_runs_and_leaves_nothing_behind():
    interpreter_bin = os.path.dirname(sys.executable)
    env = dict(os.environ, PYTHON=sys.executable,
               PATH=interpreter_bin + os.pathsep + os.environ.get("PATH", ""),
               # The single-machine advice the documentation once gave: it must not stop workers
               # from joining.
               RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER="0")
    for name in ("RAY_ADDRESS", "RAY_AUTH_TOKEN_PATH", "RAY_AUTH_TOKEN", "ORLITH_KEY"):
        env.pop(name, None)
    done = subprocess.run(own_network(["bash", SCRIPT]), capture_output=True, text=True,
                          timeout=600, env=env)
    output = done.stdout + done.stderr
    assert done.returncode == 0, output[-6000:]
    assert "served: 20 requests answered a + b by replicas on 3 nodes" in output
    assert "scored: 100000 rows, each c = a + b" in output
    assert "verdict: the cluster served and scored the encrypted model exactly" in output
    assert "MISMATCH" not in output
    folder = re.search(r"cluster folder: (\S+)", output).group(1)
    assert not os.path.exists(folder)
    assert processes_naming(folder) == []


def test_the_documentation_quotes_the_recipe_as_the_script_runs_it():
    with open(SCRIPT) as f:
        script = f.read()
    with open(os.path.join(os.path.dirname(SCRIPT), "..", "..", "docs", "ray.md")) as f:
        documentation = f.read()
    quoted = re.search(r"```sh\n(# 1\. The token.*?)\n```", documentation, re.S).group(1)
    assert quoted == script[script.index("# 1. The token"):].rstrip("\n")
