#!/usr/bin/env bash
# The resident daemon and its watched folders over time:
# * deletions spread over several seconds are held by the mass-delete guard
#   like deletions made at once (notified passes take nothing down; the
#   whole walk after them counts every removal together);
# * a lone deletion is still taken down;
# * a watched folder deleted and made again gets its notifications and its
#   template back;
# * a folder configured through a symbolic link is delivered and watched.
source "$(dirname "$0")/lib.sh"
C=$COLLECTOR_BIN
[ -x "$BIN_DIR/standin" ] || exit 125
command -v jq >/dev/null || exit 125
[ "$(uname -s)" = Linux ] || exit 125

start_standin "$WORK/standin" --account namespace=ns,api_key=key --gemini-key gem
export OSTREL_GEMINI_BASE_URL=$STANDIN_URL HOME=$WORK/home
mkdir -p "$HOME"
D=$WORK/docs          # 100 documents, 90 deleted one by one
R=$WORK/returns       # deleted and made again
L=$WORK/real/target   # reached through $WORK/link
mkdir -p "$D" "$R" "$L" "$WORK/state"
for i in $(seq -f '%03g' 1 100); do printf '# doc %s\n' "$i" >"$D/doc$i.md"; done
printf 'r\n' >"$R/r0.md"
printf 'l\n' >"$L/l0.md"
ln -s "$WORK/real/target" "$WORK/link"
printf '{"manifest": "%s", "extractor": "gemma", "gemini_api_key": "gem", "poll_interval_sec": 3600,
  "cypher_url": "%s", "namespace": "ns", "api_key": "key", "watch_folders": ["%s", "%s", "%s"]}' \
  "$WORK/state/manifest.json" "$STANDIN_URL" "$D" "$R" "$WORK/link" >"$WORK/config.json"

"$C" direct --config "$WORK/config.json" >"$WORK/out" 2>"$WORK/err" &
daemon=$!
cleanup_hooks+=("kill $daemon 2>/dev/null")
passes() { grep -c '^  "at"' "$WORK/out" || true; }
pages() { standin_state | jq '.kb["ns"].pages | length'; }
takedowns() { standin_state | jq '[.kb["ns"].takedowns[]?] | length'; }
page() { standin_state | jq -r --arg p "$1" '.kb["ns"].pages[$p].content // empty'; }
wait_for 60 eval 'test "$(passes)" -ge 1' || true
check "first pass delivered every folder" test "$(pages)" = 102
check "linked folder delivered" test -n "$(page l0)"
check "linked folder is watched" bash -c "! grep -qF '即時偵測無法使用（$WORK/link）' '$WORK/err'"

# A document saved into the linked folder is picked up by notification.
printf 'l1\n' >"$L/l1.md"
check "saved through the link: posted within 4 s" wait_for 4 eval 'test -n "$(page l1)"'

# --- deletions spread over 9 seconds -------------------------------------------
for i in $(seq -f '%03g' 1 90); do rm "$D/doc$i.md"; sleep 0.1; done
sleep 5
check "spread-out deletions: nothing taken down" test "$(takedowns)" = 0
check "spread-out deletions: held by the guard as one" \
  grep -qF "本輪偵測到 90/100 個檔案消失" <(jq -r '.results[].error // empty' "$WORK/out")
check "status.json offers the release" \
  test "$(jq -c '[.held_removals[] | [.removed_count, .manifest_count]]' "$WORK/state/status.json")" = "[[90,100]]"
# The files come back: the guard lets go, nothing was lost.
for i in $(seq -f '%03g' 1 90); do printf '# doc %s\n' "$i" >"$D/doc$i.md"; done
touch "$WORK/state/sync-now"
check "files back: no more held removals" \
  wait_for 10 eval 'test "$(jq '\''.held_removals // [] | length'\'' "$WORK/state/status.json")" = 0'
# A lone deletion is still taken down, by the walk that follows it.
rm "$D/doc100.md"
check "a lone deletion is taken down" wait_for 8 eval 'test "$(takedowns)" = 1'

# --- a watched folder deleted and made again -------------------------------------
rm -rf "$R"
sleep 3
mkdir -p "$R"
printf 'r1\n' >"$R/r1.md"
touch "$WORK/state/sync-now"
check "made again: its document delivered at the next pass" wait_for 10 eval 'test -n "$(page r1)"'
check "made again: the template laid again" test -f "$R/system-dev/wiki/status.md"
printf 'r2\n' >"$R/r2.md"
check "made again: notifications restored (posted within 4 s)" wait_for 4 eval 'test -n "$(page r2)"'

# --- a link that leads nowhere fails the folder loudly -----------------------------
kill $daemon
wait $daemon 2>/dev/null || true
rm "$WORK/link"
ln -s "$WORK/real/gone" "$WORK/link"
expect_status 1 "dangling linked folder: the pass fails" "$C" direct --config "$WORK/config.json" --once
check "the failure names the folder" \
  grep -qF "$WORK/link" <(jq -r '.results[] | select(.type == "" and .status == "failed") | .error' "$WORK/out")
check "no take-down for the linked folder's documents" \
  test "$(standin_state | jq '[.kb["ns"].takedowns[]? | select(.page_name | startswith("l"))] | length')" = 0

finish
