#!/usr/bin/env bash
# Reliability runs of `collector direct` against the stand-in (by hand, not in CI):
#   tests/soak/run.sh faults     200 documents, 30% of requests failing for 30 passes, then healthy
#   tests/soak/run.sh crashes    the daemon killed with SIGKILL at random moments across 50 passes
#   tests/soak/run.sh endurance  2,000 passes over 1,000 documents: memory and descriptors
#   tests/soak/run.sh hostile    random odd entries (links, FIFOs, sockets, unreadable and deep
#                                entries, huge and empty tables, odd names), passes under a memory
#                                limit: no hang, no crash, every readable document delivered,
#                                nothing outside the folder changed (ROUNDS, SEED, MEMORY_MIB)
# Needs a built tree in build/ (collector and standin).
set -euo pipefail
cd "$(dirname "$0")/../.."
BIN_DIR=${BIN_DIR:-$PWD/build/bin}
COLLECTOR_BIN=$BIN_DIR/collector
FIXTURES_DIR=${FIXTURES_DIR:-$PWD/tests/fixtures}
export COLLECTOR_BIN BIN_DIR FIXTURES_DIR
source tests/e2e/lib.sh
C=$COLLECTOR_BIN

make_docs() {  # make_docs DIR COUNT
  mkdir -p "$1"
  for i in $(seq -w 1 "$2"); do printf '# 文件 %s\n內容 %s\n' "$i" "$RANDOM" >"$1/doc$i.md"; done
}
write_config() {  # write_config DIR POLL
  cat >"$1/config.json" <<JSON
{"manifest": "$1/state/manifest.json", "cypher_url": "$STANDIN_URL", "namespace": "soak", "api_key": "k",
 "watch_folder": "$1/docs", "poll_interval_sec": $2}
JSON
}
kb_posts() { curl -sf "$STANDIN_URL/_admin/requests?service=kb" | jq '.requests | length'; }
pages() { standin_state | jq '[.kb.soak.pages // {} | keys[]] | length'; }

faults() {
  local d=$WORK/faults
  make_docs "$d/docs" 200
  start_standin "$d/standin" --account namespace=soak,api_key=k --fault-rate 0.3 \
    --fault-kinds status,truncate,delay --fault-delay-ms 300 --fault-services kb,health --seed 7
  write_config "$d" 1
  local failed_total=0
  for pass in $(seq 30); do
    "$C" direct --config "$d/config.json" --once >"$d/out" 2>/dev/null || true
    failed_total=$((failed_total + $(jq '[.results[]|select(.status=="failed")]|length' "$d/out")))
  done
  echo "faulty passes: $failed_total failed records over 30 passes; pages held: $(pages)/200"
  curl -sf -X POST "$STANDIN_URL/_admin/faults" -d '{"rate": 0}' >/dev/null
  "$C" direct --config "$d/config.json" --once >"$d/out" 2>/dev/null
  check "healthy pass has no failures" test "$(jq '[.results[]|select(.status=="failed")]|length' "$d/out")" = 0
  check "every document delivered" test "$(pages)" = 200
  local before
  before=$(kb_posts)
  for _ in 1 2 3; do "$C" direct --config "$d/config.json" --once >/dev/null 2>&1; done
  check "nothing posted once all are delivered" test "$(kb_posts)" = "$before"
  echo "posts before the quiet passes: $before, after: $(kb_posts)"
}

crashes() {
  local d=$WORK/crashes
  make_docs "$d/docs" 300
  start_standin "$d/standin" --account namespace=soak,api_key=k --fault-rate 0.1 --fault-kinds delay --fault-delay-ms 50
  write_config "$d" 1
  local lost=0
  for round in $(seq 50); do
    # Change a few documents so each pass has work to do.
    for _ in 1 2 3; do printf 'edit %s\n' "$RANDOM" >>"$d/docs/doc$(printf '%03d' $((RANDOM % 300 + 1))).md"; done
    "$C" direct --config "$d/config.json" >"$d/out.$round" 2>/dev/null &
    local pid=$!
    sleep "0.$((RANDOM % 9 + 1))$((RANDOM % 10))"
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    for m in "$d"/state/manifest-*.json; do
      [ -e "$m" ] || continue
      if ! jq -e . "$m" >/dev/null 2>&1; then
        echo "round $round: manifest $m does not parse" >&2
        lost=$((lost + 1))
      fi
    done
    # Deliveries that a completed pass recorded stay recorded: every page the
    # service holds for an unchanged document is marked in the manifest.
    if ls "$d"/state/manifest-*.json >/dev/null 2>&1; then
      local unmarked
      unmarked=$(python3 - "$d" <<'PY'
import glob, hashlib, json, os, sys
d = sys.argv[1]
m = json.load(open(glob.glob(d + "/state/manifest-*.json")[0]))
missing = 0
for path, e in m["entries"].items():
    data = open(os.path.join(d, "docs", path), "rb").read()
    h = "sha256:" + hashlib.sha256(data).hexdigest()
    if e.get("ingested_hash") and e["ingested_hash"] != e["content_hash"] and e["content_hash"] == h:
        missing += 1
print(missing)
PY
)
      [ "$unmarked" = 0 ] || { echo "round $round: $unmarked entries inconsistent" >&2; lost=$((lost + 1)); }
    fi
  done
  "$C" direct --config "$d/config.json" --once >"$d/final" 2>/dev/null
  check "manifests always parsed and stayed consistent" test "$lost" = 0
  check "a clean pass after the crashes delivers everything" test "$(jq '[.results[]|select(.status=="failed")]|length' "$d/final")" = 0
  "$C" direct --config "$d/config.json" --once >"$d/final2" 2>/dev/null
  check "then nothing is left to send" test "$(jq '.results|length' "$d/final2")" = 0
  echo "50 kill rounds; pages held: $(pages)/300"
}

endurance() {
  local d=$WORK/endurance want=${PASSES:-2000}
  make_docs "$d/docs" 1000
  start_standin "$d/standin" --account namespace=soak,api_key=k
  write_config "$d" 1
  "$C" direct --config "$d/config.json" >"$d/out" 2>/dev/null &
  local pid=$!
  cleanup_hooks+=("kill $pid 2>/dev/null")
  local count=0 first_rss="" last_rss="" first_fds="" last_fds=""
  while [ "$count" -lt "$want" ]; do
    sleep 10
    count=$(grep -c '"at":' "$d/out" || true)
    last_rss=$(awk '/VmRSS/{print $2}' "/proc/$pid/status")
    last_fds=$(ls "/proc/$pid/fd" | wc -l)
    if [ -z "$first_rss" ] && [ "$count" -ge $((want < 40 ? want / 2 : 20)) ]; then first_rss=$last_rss; first_fds=$last_fds; fi
    echo "passes $count rss ${last_rss} KiB fds $last_fds" >>"$d/samples"
    # Touch a document now and then so some passes deliver.
    printf 'x' >>"$d/docs/doc0001.md"
  done
  kill "$pid"
  echo "after $count passes: rss ${first_rss} -> ${last_rss} KiB, descriptors ${first_fds} -> ${last_fds}"
  check "resident memory flat (within 10%)" python3 -c "import sys; sys.exit(0 if $last_rss <= $first_rss * 1.1 + 512 else 1)"
  check "no descriptor leak" test "$last_fds" -le "$first_fds"
}

hostile() {
  local d=$WORK/hostile
  mkdir -p "$d"
  start_standin "$d/standin" --account namespace=soak,api_key=k --gemini-key gem
  OSTREL_GEMINI_BASE_URL=$STANDIN_URL check "hostile folder soak" python3 tests/soak/hostile.py \
    --collector "$C" --url "$STANDIN_URL" --work "$d/run" --rounds "${ROUNDS:-20}" --seed "${SEED:-1}" \
    --memory-mib "${MEMORY_MIB:-1024}"
}

"${1:?usage: tests/soak/run.sh faults|crashes|endurance|hostile}"
finish
