#!/usr/bin/env bash
# Uploading one large document through `collector upload` against the local
# stand-in, next to `curl -T` of the same file to the same endpoint. Run by
# hand (never in CI):
#   bench/upload/run.sh BUILD_DIR [SIZE_MB] [RUNS]
# Prints the wall time of each run and the collector's peak resident memory
# (from /usr/bin/time -v). Needs curl, jq and GNU time.
set -euo pipefail

BUILD=${1:?usage: run.sh BUILD_DIR [SIZE_MB] [RUNS]}
SIZE_MB=${2:-1024}
RUNS=${3:-5}
BIN=$BUILD/bin
[ -x "$BIN/collector" ] && [ -x "$BIN/standin" ] || { echo "build collector and standin first" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "GNU time (/usr/bin/time) is needed" >&2; exit 2; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-bench-upload-XXXXXX")
standin_pid=
cleanup() {
  [ -n "$standin_pid" ] && kill "$standin_pid" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/docs"
head -c "$((SIZE_MB * 1024 * 1024))" /dev/urandom >"$WORK/docs/big.pdf"
"$BIN/standin" --port-file "$WORK/port" --r2-token bench --max-seconds 3600 2>"$WORK/standin.err" &
standin_pid=$!
while [ ! -s "$WORK/port" ]; do sleep 0.05; done
URL="http://127.0.0.1:$(cat "$WORK/port")"

export CF_ACCOUNT_ID=acc CF_API_TOKEN=bench R2_BUCKET=bkt CF_API_BASE=$URL/client/v4
hex=$(sha256sum "$WORK/docs/big.pdf" | cut -c1-64)
object_url="$URL/client/v4/accounts/acc/r2/buckets/bkt/objects/raw/$hex"
reset() { curl -sf -X POST -d '{}' "$URL/_admin/reset" >/dev/null; }

# One scan first, so the timed runs find the manifest's hash (as a scheduled
# run would) and do what every upload does: re-hash, check, send.
"$BIN/collector" scan --root "$WORK/docs" --manifest "$WORK/m.json" >/dev/null

now() { date +%s.%N; }
echo "document: $SIZE_MB MiB; runs: $RUNS"
for i in $(seq "$RUNS"); do
  reset
  t0=$(now)
  curl -sf -T "$WORK/docs/big.pdf" -H 'Authorization: Bearer bench' -H 'Expect:' \
    -H 'Content-Type: application/pdf' "$object_url" >/dev/null
  t1=$(now)
  reset
  /usr/bin/time -v -o "$WORK/time.txt" "$BIN/collector" upload --root "$WORK/docs" --manifest "$WORK/m.json" >"$WORK/out.json"
  t2=$(now)
  status=$(jq -r '.uploads[0].status' "$WORK/out.json")
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$WORK/time.txt")
  awk -v i="$i" -v c="$t1" -v a="$t0" -v u="$t2" -v s="$status" -v r="$rss" -v mb="$SIZE_MB" 'BEGIN {
    printf "run %d: curl -T %.2f s (%.0f MiB/s); collector upload %.2f s (%.0f MiB/s, %s), peak RSS %.1f MiB; ratio %.2f\n",
      i, c - a, mb / (c - a), u - c, mb / (u - c), s, r / 1024, (u - c) / (c - a) }'
done
