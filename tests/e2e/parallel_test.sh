#!/usr/bin/env bash
# Bounded parallel extraction: a first pass over 40 documents with the model
# answering in 1 s each takes under 15 s (4 at once by default with the
# Gemini API); records keep the scan's order; extract_workers 1 works one at
# a time.
source "$(dirname "$0")/lib.sh"
C=$COLLECTOR_BIN
[ -x "$BIN_DIR/standin" ] || exit 125
command -v jq >/dev/null || exit 125

start_standin "$WORK/standin" --account namespace=ns,api_key=key --gemini-key gem \
  --fault-rate 1 --fault-kinds delay --fault-delay-ms 1000 --fault-services gemini
export OSTREL_GEMINI_BASE_URL=$STANDIN_URL
D=$WORK/docs
S=$WORK/state
mkdir -p "$D" "$S"
for i in $(seq -w 1 40); do printf '# 文件 %s\n內容 %s\n' "$i" "$i" >"$D/doc$i.md"; done
config() {  # config EXTRA-JSON
  printf '{"manifest": "%s", "extractor": "gemma", "gemini_api_key": "gem", %s
    "cypher_url": "%s", "namespace": "ns", "api_key": "key", "watch_folder": "%s"}' \
    "$S/manifest.json" "$1" "$STANDIN_URL" "$D" >"$WORK/config.json"
}
config ''
start=$(date +%s.%N)
expect_status 0 "first pass over 40 documents" "$C" direct --config "$WORK/config.json" --once
took=$(awk -v s="$start" -v n="$(date +%s.%N)" 'BEGIN{printf "%.1f", n - s}')
echo "40 documents, 1 s per model answer: ${took}s" >&2
check "under 15 s (took ${took}s)" awk -v t="$took" 'BEGIN{exit !(t < 15)}'
check "all 40 delivered" test "$(standin_state | jq '.kb["ns"].pages|length')" = 40
check "records in path order" test "$(jq -r '[.results[].path]|join(",")' "$WORK/out")" = "$(cd "$D" && ls doc*.md | paste -sd, -)"
check "one model call each" test "$(curl -sf "$STANDIN_URL/_admin/requests?service=gemini" | jq '.requests|length')" = 40

# One at a time when asked.
for i in 1 2 3; do printf '# 新 %s\n' "$i" >"$D/new$i.md"; done
config '"extract_workers": 1,'
start=$(date +%s.%N)
expect_status 0 "one worker" "$C" direct --config "$WORK/config.json" --once
took=$(awk -v s="$start" -v n="$(date +%s.%N)" 'BEGIN{printf "%.1f", n - s}')
check "one at a time: 3 documents take 3 s or more (took ${took}s)" awk -v t="$took" 'BEGIN{exit !(t >= 3)}'

# A busy model (429 with Retry-After: 1): no request goes out during the
# pause, and the documents after it go one at a time. Without the pause, 4
# workers would be done in about 0.6 s.
for i in $(seq 1 6); do printf '# 忙 %s\n' "$i" >"$D/busy$i.md"; done
config ''
curl -sf -d '{"rate":1,"kinds":["delay"],"delay_ms":300,"services":["gemini"],"queue":["status:429"]}' \
  "$STANDIN_URL/_admin/faults" >/dev/null
since=$(curl -sf "$STANDIN_URL/_admin/requests?service=gemini" | jq '.requests[-1].seq')
start=$(date +%s.%N)
"$C" direct --config "$WORK/config.json" --once >"$WORK/out" 2>"$WORK/err" || true
took=$(awk -v s="$start" -v n="$(date +%s.%N)" 'BEGIN{printf "%.2f", n - s}')
check "the busy answer came" test "$(curl -sf "$STANDIN_URL/_admin/requests?since=$since&service=gemini" | jq '[.requests[]|select(.status==429)]|length')" = 1
check "Retry-After honoured (took ${took}s)" awk -v t="$took" 'BEGIN{exit !(t >= 1.2)}'
check "the others delivered" test "$(jq '[.results[]|select(.status=="ingested")]|length' "$WORK/out")" = 5
check "the busy one waits for its retry" test "$(jq '[.results[]|select(.status=="failed" and .retry_at != null)]|length' "$WORK/out")" = 1
finish
