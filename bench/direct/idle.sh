#!/usr/bin/env bash
# The cost of an idle pass of `collector direct` (nothing changed) on a
# 10,000-document folder, in CPU time, against `git status` on the same tree;
# then the daemon's CPU share when idle at the default 5-second interval,
# between its whole walks (file notifications in between).
# Usage: bench/direct/idle.sh [COUNT]   Needs a built tree in build/.
set -euo pipefail
cd "$(dirname "$0")/../.."
BIN=${BIN_DIR:-$PWD/build/bin}
n=${1:-10000}
RUNS=${RUNS:-7}
work=${BENCH_DIR:-/tmp/ostrel-bench-direct}
mkdir -p "$work"
tree=$work/tree-$n
if [ ! -d "$tree" ]; then
  python3 bench/scan/gen_tree.py "$tree" "$n"
  (cd "$tree" && git init -q && git add -A && git -c user.email=b@b -c user.name=b commit -qm tree)
fi
(cd "$tree" && git update-index --refresh >/dev/null)

"$BIN/standin" --port-file "$work/port" --account namespace=bench,api_key=k 2>/dev/null &
standin=$!
trap 'kill $standin 2>/dev/null' EXIT
rm -f "$work/port"; while [ ! -s "$work/port" ]; do sleep 0.05; done
url=http://127.0.0.1:$(cat "$work/port")
rm -rf "$work/state"
cat >"$work/config.json" <<JSON
{"manifest": "$work/state/manifest.json", "cypher_url": "$url", "namespace": "bench", "api_key": "k",
 "watch_folder": "$tree", "poll_interval_sec": 5}
JSON
# Every document delivered: a manifest from a scan with each entry marked,
# placed where the daemon takes it over (posting 100,000 texts first would
# take longer than the measurement).
mkdir -p "$work/state"
"$BIN/collector" scan --root "$tree" --manifest "$work/state/manifest.json" >/dev/null
python3 - "$work/state/manifest.json" <<'PY'
import json, sys
p = sys.argv[1]
d = json.load(open(p))
for e in d["entries"].values():
    e["ingested_hash"] = e["content_hash"]; e["ingested_at"] = 1700000000
json.dump(d, open(p, "w"), indent=2)
PY
"$BIN/collector" direct --config "$work/config.json" --once >"$work/first.json"
[ "$(grep -c '"status"' "$work/first.json" || true)" = 0 ] || { echo "the folder is not idle" >&2; exit 1; }

cpu_of() {  # median user+sys seconds of RUNS runs
  local all=()
  for _ in $(seq "$RUNS"); do
    /usr/bin/time -f '%U %S' -o "$work/t" "$@" >/dev/null 2>&1 || true
    all+=("$(awk '{print $1 + $2}' "$work/t")")
  done
  printf '%s\n' "${all[@]}" | sort -n | sed -n "$(((RUNS + 1) / 2))p"
}
pass=$(cpu_of "$BIN/collector" direct --config "$work/config.json" --once)
git_cpu=$(cpu_of git -C "$tree" status --porcelain)
echo "idle pass CPU ${pass}s, git status CPU ${git_cpu}s, ratio $(python3 -c "print(f'{$pass/max($git_cpu,0.001):.2f}x')")"

# The daemon: its first pass walks the whole folder, then file notifications
# stand in for the walk until the hourly one; passes still run every 5 s.
"$BIN/collector" direct --config "$work/config.json" >"$work/daemon.out" 2>"$work/daemon.err" &
daemon=$!
for _ in $(seq 600); do grep -q '"at"' "$work/daemon.out" 2>/dev/null && break; sleep 0.1; done
sleep 1
ticks() { awk '{print $14 + $15}' "/proc/$daemon/stat"; }
t0=$(ticks)
p0=$(grep -c '"at"' "$work/daemon.out")
sleep "${IDLE_SECONDS:-60}"
t1=$(ticks)
p1=$(grep -c '"at"' "$work/daemon.out")
kill $daemon
hz=$(getconf CLK_TCK)
python3 -c "print(f'daemon idle CPU share at 5 s interval: {($t1-$t0)/$hz/${IDLE_SECONDS:-60}*100:.3f}% of one core ({$p1-$p0} passes, {($t1-$t0)/$hz:.2f}s CPU in ${IDLE_SECONDS:-60}s)')"
