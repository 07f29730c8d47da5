#!/usr/bin/env bash
# Instant pickup: with a 60-second interval, a document saved into a watched
# folder is posted within 3 seconds; a file still being written waits until
# it settles; new directories, moves in and out, and removals are seen; files
# that are no documents wake nothing.
source "$(dirname "$0")/lib.sh"
C=$COLLECTOR_BIN
[ -x "$BIN_DIR/standin" ] || exit 125
command -v jq >/dev/null || exit 125
[ "$(uname -s)" = Linux ] || exit 125

start_standin "$WORK/standin" --account namespace=ns,api_key=key --gemini-key gem
export OSTREL_GEMINI_BASE_URL=$STANDIN_URL
D=$WORK/docs
S=$WORK/state
mkdir -p "$D/old" "$S" "$WORK/outside/batch"
printf '# 舊\n已在\n' >"$D/old/kept.md"
printf '{"manifest": "%s", "extractor": "gemma", "gemini_api_key": "gem", "poll_interval_sec": 60,
  "cypher_url": "%s", "namespace": "ns", "api_key": "key", "watch_folder": "%s"}' \
  "$S/manifest.json" "$STANDIN_URL" "$D" >"$WORK/config.json"

"$C" direct --config "$WORK/config.json" >"$WORK/out" 2>"$WORK/err" &
daemon=$!
cleanup_hooks+=("kill $daemon 2>/dev/null")
passes() { grep -c '^  "at"' "$WORK/out" || true; }
page() { standin_state | jq -r --arg p "$1" '.kb["ns"].pages[$p] // empty | .card_content // .content'; }
# wait_page NAME SECONDS: waits for the page; prints how long it took.
wait_page() {
  local start limit=$2
  start=$(date +%s.%N)
  while :; do
    [ -n "$(page "$1")" ] && break
    awk -v s="$start" -v n="$(date +%s.%N)" -v l="$limit" 'BEGIN{exit !(n - s > l + 5)}' && break
    sleep 0.05
  done
  awk -v s="$start" -v n="$(date +%s.%N)" 'BEGIN{printf "%.2f", n - s}'
}
wait_for 10 eval '[ "$(passes)" -ge 1 ]' || true
check "first pass delivered the folder" test -n "$(page kept)"

# A saved document: posted within 3 s although the interval is 60 s.
printf '# 週報\n本週完成同步。\n' >"$D/週報.md"
took=$(wait_page 週報 3)
echo "saved document posted after ${took}s" >&2
check "saved document posted in ${took}s (want < 3)" awk -v t="$took" 'BEGIN{exit !(t < 3)}'

check "card posted" test -n "$(page 週報)"

# A document written in two parts, 1 s apart: only the whole is read.
before=$(passes)
{ printf '# 草稿\n第一段\n'; sleep 1; printf '第二段\n'; } >"$D/draft.md"
wait_page draft 4 >/dev/null
check "half-written document waited for: card has the second part" grep -q 第二段 <<<"$(page draft)"
check "one post for the draft" test "$(standin_state | jq '.kb["ns"].pages["draft"].posts')" = 1

# A new directory with documents, and a directory moved in from outside.
mkdir -p "$D/new/deep"
printf 'deep\n' >"$D/new/deep/a.txt"
printf 'b\n' >"$WORK/outside/batch/b.md"
mv "$WORK/outside/batch" "$D/batch"
wait_page a 4 >/dev/null
wait_page b 4 >/dev/null
check "document in a new directory" test -n "$(page a)"
check "document in a directory moved in" test -n "$(page b)"

# Removed: a file and a directory moved out; both taken down.
rm "$D/draft.md"
mv "$D/batch" "$WORK/outside/gone"
taken_down() { standin_state | jq -r '[.kb["ns"].takedowns[]?.page_name]|sort|join(",")'; }
wait_for 4 eval '[ "$(taken_down)" = "b,draft" ]' || true
check "removals taken down" test "$(taken_down)" = "b,draft"

# Files that are no documents, and hidden ones, wake nothing.
sleep 2.5
before=$(passes)
printf '{}' >"$D/notes.json"
printf 'x' >"$D/.hidden.md"
mkdir -p "$D/system-dev/wiki/cards" && printf 'x' >"$D/system-dev/wiki/cards/c.md"
sleep 3
check "no pass for non-documents" test "$(passes)" = "$before"

kill $daemon
finish
