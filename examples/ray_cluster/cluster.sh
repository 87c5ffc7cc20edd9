#!/usr/bin/env bash
# A Ray cluster as its users run it, here on one machine: a token, a head and two worker nodes
# started with `ray start`, a driver that serves and scores an encrypted model over the three
# nodes (serve_cluster.py), and the nodes stopped again.
#
# Everything stays on this machine: the nodes' address is a loopback one, every port a free one,
# every file below one temporary folder, removed at the end. The nodes are stopped by ending the
# `ray start --block` processes this script started: `ray stop` would end every Ray node of the
# machine, other people's too.
#
# On machines of their own, each step runs where its comment says, with the head's address for
# NODE_IP, Ray's default ports, and `ray start` without --block (then `ray stop` ends a node).
set -Eeuo pipefail
PYTHON=${PYTHON:-python3}
here="$(cd "$(dirname "$0")" && pwd)"
# Ray takes 127.0.0.1 and localhost for "this machine" and puts the machine's outward address in
# their place; 127.0.0.2 is loopback too, and Ray keeps it.
NODE_IP=${NODE_IP:-127.0.0.2}
# Ray's socket paths lie below the nodes' folders and must fit in 107 bytes: a short folder.
work="$(mktemp -d /tmp/orlith-ray-XXXXXX)"
echo "cluster folder: $work"
nodes=()

stop_nodes() {
  # Workers first, then the head: each `ray start --block` ends its node's processes on SIGTERM.
  for ((i = ${#nodes[@]} - 1; i >= 0; i--)); do
    kill -TERM "${nodes[i]}" 2>/dev/null || true
    wait "${nodes[i]}" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap stop_nodes EXIT
trap 'exit 143' TERM INT
# A step that fails says which, even when its own output went to a log.
trap 'echo "cluster.sh: line $LINENO failed: $BASH_COMMAND" >&2' ERR

# The `ray` command of this interpreter: the nodes' workers run the Python that started them,
# which must be the one that has orlith. Run in the background, it takes the place of its
# subshell, so that the process id noted is that of `ray start` itself.
ray() {
  if [ "$BASHPID" != "$$" ]; then exec "$PYTHON" -m ray.scripts.scripts "$@"; fi
  "$PYTHON" -m ray.scripts.scripts "$@"
}
# A port that is free now and stays so until its node binds it, seconds later: one below the
# kernel's ephemeral range, from which the nodes' own connections take their local ports (and
# above Ray's worker ports, 10002-19999), and none handed out before.
free_port() {
  "$PYTHON" - "$NODE_IP" "$work/ports" <<'PICK'
import random, socket, sys
address, taken_file = sys.argv[1:]
with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
    low, high = map(int, f.read().split())
# Below the ephemeral range, else above it, else (a machine whose range takes every port) any.
ranges = [r for r in (range(20000, low), range(high + 1, 65536)) if len(r) >= 100]
candidates = ranges[0] if ranges else range(20000, 65536)
with open(taken_file, "a+") as taken:
    taken.seek(0)
    given = {int(line) for line in taken.read().split()}
    for port in random.sample(candidates, 500):
        if port in given:
            continue
        with socket.socket() as probe:
            try:
                probe.bind((address, port))
            except OSError:
                continue
        taken.write(f"{port}\n")
        print(port)
        break
    else:
        sys.exit("no free port below the ephemeral range")
PICK
}

export RAY_USAGE_STATS_ENABLED=0
# Ray notes the clusters it starts in $RAY_TMPDIR/ray (else /tmp/ray, the machine's).
export RAY_TMPDIR="$work"
# Set to 0, it refuses every worker node on Linux too.
unset RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER

# 0. The model (on the driver): an encrypted ONNX model and its key file, the plain file gone.
umask 077
"$PYTHON" "$here/make_model.py" "$work/model.onnx"
orlith() { "$PYTHON" -m orlith_tools.cli "$@"; }
orlith keygen "$work/model.key"
orlith encrypt "$work/model.onnx" "$work/model.onnx.enc" --key-file "$work/model.key"
rm "$work/model.onnx"

# 1. The token (on the head): Ray refuses to start without one. `ray get-auth-token --generate`
# writes a new one to ~/.ray/auth_token (here the example's folder stands in for ~); every node
# and the driver need the same file, mode 0600 (copy it there), named by RAY_AUTH_TOKEN_PATH or
# at ~/.ray/auth_token.
HOME="$work" ray get-auth-token --generate >/dev/null
export RAY_AUTH_TOKEN_PATH="$work/.ray/auth_token"

# 2. The head (on the head): the cluster's control store, the dashboard (Serve's and Ray's state
# APIs; on the loopback address alone), 4 CPUs for replicas, actors and Ray Data's tasks.
port=$(free_port)
ray start --head --block --node-ip-address="$NODE_IP" --port="$port" --num-cpus=4 \
  --temp-dir="$work/head" --dashboard-host="$NODE_IP" --dashboard-port="$(free_port)" \
  --dashboard-agent-listen-port="$(free_port)" --ray-client-server-port="$(free_port)" \
  --object-store-memory=200000000 --disable-usage-stats >"$work/head.log" 2>&1 &
nodes+=($!)
for _ in $(seq 120); do
  ray status --address="$NODE_IP:$port" >/dev/null 2>&1 && break
  kill -0 "${nodes[0]}" 2>/dev/null || { cat "$work/head.log"; exit 1; }
  sleep 0.5
done

# 3. The workers (on each worker machine), joining the head's address.
for number in 1 2; do
  ray start --block --address="$NODE_IP:$port" --node-ip-address="$NODE_IP" --num-cpus=4 \
    --temp-dir="$work/worker$number" --dashboard-agent-listen-port="$(free_port)" \
    --object-store-memory=200000000 --disable-usage-stats >"$work/worker$number.log" 2>&1 &
  nodes+=($!)
done

# 4. Serving and scoring (on the driver, here the head): models and key travel from the driver.
serve_port=$(free_port)
cd "$work"
"$PYTHON" "$here/serve_cluster.py" --address="$NODE_IP:$port" --node-ip="$NODE_IP" \
  --serve-host="$NODE_IP" --serve-port="$serve_port" --nodes=3 model.onnx.enc model.key

# 5. Stopping: the trap ends the nodes when the script ends, however it ends.
