#!/usr/bin/env bash
# A knowledge base that lost its pages gets them back on request:
# `collector direct --once --redeliver` posts every present document again,
# reusing the cards made from the same bytes (no model call), and the
# daemon does the same when the tray leaves its "redeliver" signal.
source "$(dirname "$0")/lib.sh"
C=$COLLECTOR_BIN
[ -x "$BIN_DIR/standin" ] || exit 125
command -v jq >/dev/null || exit 125

start_standin "$WORK/standin" --account namespace=ns,api_key=key --gemini-key gem
export OSTREL_GEMINI_BASE_URL=$STANDIN_URL HOME=$WORK/home
D=$WORK/docs
mkdir -p "$D/sub" "$WORK/state" "$HOME"
printf '# 甲\n內容\n' >"$D/a.md"
printf '# 乙\n內容\n' >"$D/sub/b.md"
printf '# 丙\n內容\n' >"$D/c.txt"
printf '{"manifest": "%s", "extractor": "gemma", "gemini_api_key": "gem", "poll_interval_sec": 3600,
  "cypher_url": "%s", "namespace": "ns", "api_key": "key", "watch_folder": "%s"}' \
  "$WORK/state/manifest.json" "$STANDIN_URL" "$D" >"$WORK/config.json"
pages() { standin_state | jq -r '.kb["ns"].pages // {} | keys | join(",")'; }
model_calls() { curl -sf "$STANDIN_URL/_admin/requests?service=gemini" | jq '.requests | length'; }

expect_status 0 "first pass" "$C" direct --config "$WORK/config.json" --once
check "three pages" test "$(pages)" = "a,b,c"
calls=$(model_calls)
check "three model calls" test "$calls" = 3

# The service loses its pages; an ordinary pass does not notice.
curl -sf -X POST --data-binary "{}" "$STANDIN_URL/_admin/reset" >/dev/null
expect_status 0 "pass after the loss" "$C" direct --config "$WORK/config.json" --once
check "an ordinary pass posts nothing" test "$(pages)" = ""

# One document changed meanwhile, one card deleted by hand.
printf '# 乙\n改過\n' >"$D/sub/b.md"
rm "$D/system-dev/wiki/cards/c.md"
expect_status 0 "redeliver" "$C" direct --config "$WORK/config.json" --once --redeliver
check "every page back" test "$(pages)" = "a,b,c"
check "records: a and c redelivered, b modified" \
  test "$(jq -r '[.results[] | "\(.type) \(.path) \(.status)"] | sort | join(";")' "$WORK/out")" = "modified sub/b.md ingested;redelivered a.md ingested;redelivered c.txt ingested"
check "model asked only for the changed document and the lost card" test "$(model_calls)" = 2
expect_status 2 "--redeliver needs --once" "$C" direct --config "$WORK/config.json" --redeliver

# The daemon: the tray's signal asks for the same in the running collector.
curl -sf -X POST --data-binary "{}" "$STANDIN_URL/_admin/reset" >/dev/null
"$C" direct --config "$WORK/config.json" >"$WORK/d.out" 2>"$WORK/d.err" &
daemon=$!
cleanup_hooks+=("kill $daemon 2>/dev/null")
wait_for 10 grep -q '"at"' "$WORK/d.out" || true
check "daemon's first pass posts nothing" test "$(pages)" = ""
touch "$WORK/state/redeliver"
wait_for 10 eval '[ "$(pages)" = "a,b,c" ]' || true
check "signal: every page back" test "$(pages)" = "a,b,c"
check "signal consumed" test ! -e "$WORK/state/redeliver"
check "signal: no model call" test "$(model_calls)" = 0
kill $daemon

finish
