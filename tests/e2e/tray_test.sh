#!/usr/bin/env bash
# The built tray under Qt's offscreen platform against the stand-in: it
# writes its carried collector, converts and protects config.json, runs
# exactly one supervised `collector direct`, shows its passes in the menu,
# refuses a second instance and never leaves the collector behind.
source "$(dirname "$0")/lib.sh"
TRAY=$BIN_DIR/ostrel-tray
[ -x "$TRAY" ] || exit 125
[ -x "$BIN_DIR/standin" ] || exit 125
command -v jq >/dev/null || exit 125

start_standin "$WORK/standin" --account namespace=ns-a,email=a@example.test,password=pw-a
URL_A=$(jq -r '.accounts[0].cypher_url' "$WORK/standin/info.json")

H=$WORK/home
APP=$H/.ostrel-rag
mkdir -p "$APP" "$H/docs"
printf '# 甲\n內容\n' >"$H/docs/a.md"
# The single-account layout, readable by everyone: the tray rewrites it.
printf '{"cypher_url": "%s", "namespace": "ns-a", "watch_folder": "%s", "manifest": "%s", "poll_interval_sec": 1}' \
  "$URL_A" "$H/docs" "$APP/manifest.json" >"$APP/config.json"
chmod 0644 "$APP/config.json"

export HOME=$H QT_QPA_PLATFORM=offscreen OSTREL_TRAY_MENU_DUMP=$WORK/menu.txt
unset DISPLAY WAYLAND_DISPLAY

children() {  # children PID: the collectors a tray runs
  ps -o pid=,args= --ppid "$1" | awk '$2 ~ /ostrel-collector$/ && $3 == "direct" {print $1}'
}
has_child() { test -n "$(children "$1")"; }

"$TRAY" >"$WORK/tray1.out" 2>"$WORK/tray1.err" &
T1=$!
cleanup_hooks+=("kill -9 $T1 2>/dev/null")

check "carried collector written" wait_for 20 test -x "$APP/bin/ostrel-collector"
# The built collector without its debugging information.
strip -o "$WORK/stripped-collector" "$COLLECTOR_BIN"
check "carried collector is the built one, stripped" cmp -s "$APP/bin/ostrel-collector" "$WORK/stripped-collector"
# The engine and its OCR module are written beside it, and the engine's copy
# loads the module's copy: a picture asked for in a language that is not
# installed fails on the language (a missing module would fail first).
check "carried engine and OCR module written" test -x "$APP/bin/ostrel-engine" -a -f "$APP/bin/ostrel-ocr.so"
picture=$FIXTURES_DIR/real3/tesseract__phototest.tif
request=$'kind=image\nlang=xx_none\n'
{ printf 'Q%d\n%sB%d\n' ${#request} "$request" "$(stat -c %s "$picture")"; cat "$picture"; } >"$WORK/engine.in"
"$APP/bin/ostrel-engine" <"$WORK/engine.in" >"$WORK/engine.out" 2>&1 || true
check "the carried engine loads the carried module" grep -q 'OCR 語言未安裝：xx_none' "$WORK/engine.out"
check "collector started" wait_for 10 has_child "$T1"
C1=$(children $T1 | head -n1)
check "config.json converted to accounts" test "$(jq -r '.accounts[0].namespace' "$APP/config.json")" = ns-a
check "config.json left 0600" test "$(stat -c %a "$APP/config.json")" = 600
check "menu shows the account" wait_for 10 menu_has "[ ] ◉ 127.0.0.1:"
check "menu shows the folder" menu_has "[x]   📁 docs"
check "menu shows a finished pass" wait_for 20 menu_has "[ ] 狀態：看守中 · 上次同步 "
check "the document reached the knowledge base" wait_for 10 sh -c "curl -sf '$STANDIN_URL/_admin/state' | jq -e '.kb[\"ns-a\"].pages[\"a\"]' >/dev/null"
check "collector log is private" test "$(stat -c %a "$APP/collector.log")" = 600

# A second tray leaves the first one's collector alone and starts none.
expect_status 0 "second tray exits" timeout 20 "$TRAY"
check "second tray says why" contains "$WORK/err" "已在執行中"
check "still the same single collector" test "$(children $T1)" = "$C1"
check "one collector on the machine for this home" test "$(pgrep -fc "^$APP/bin/ostrel-collector direct")" = 1

# SIGTERM: the tray stops its collector and exits.
kill -TERM "$T1"
check "tray exits on SIGTERM" wait_for 10 gone "$T1"
wait "$T1" 2>/dev/null || true
check "collector stopped with the tray" wait_for 5 gone "$C1"
check "lock released" test ! -e "$APP/tray.lock"

# A tray that dies without cleaning up still takes its collector along.
"$TRAY" >"$WORK/tray2.out" 2>"$WORK/tray2.err" &
T2=$!
cleanup_hooks+=("kill -9 $T2 2>/dev/null")
check "new tray starts a collector" wait_for 20 has_child "$T2"
C2=$(children $T2 | head -n1)
kill -KILL "$T2"
wait "$T2" 2>/dev/null || true
check "collector dies with a killed tray" wait_for 5 gone "$C2"

# A configuration the collector refuses: it ends at every start, and the
# menu says why in its own words instead of only "暫時出錯".
jq '.extractor = "Claude"' "$APP/config.json" >"$WORK/refused.json" && cp "$WORK/refused.json" "$APP/config.json"
"$TRAY" >"$WORK/tray4.out" 2>"$WORK/tray4.err" &
T4=$!
cleanup_hooks+=("kill -9 $T4 2>/dev/null")
check "refused config: the collector's reason in the menu, in a short row" \
  wait_for 20 menu_has '[x] ⚠ 同步程式無法啟動：extractor 只能是 claude / gemma（或留空走舊制）…'
check "refused config: not called temporary" menu_has '[ ] 狀態：同步程式無法啟動'
check "refused config: attention icon" grep -qx "icon: attention" "$WORK/menu.txt"
kill -TERM "$T4"
check "tray exits" wait_for 10 gone "$T4"

# A broken config.json is kept aside before the tray replaces it: with no
# account the tray starts no collector and leaves the file as it was.
printf '{"accounts": [' >"$APP/config.json"
"$TRAY" >"$WORK/tray3.out" 2>"$WORK/tray3.err" &
T3=$!
cleanup_hooks+=("kill -9 $T3 2>/dev/null")
check "no account: menu says so" wait_for 20 menu_has "[ ] 未連線到任何知識庫"
sleep 1
check "no account: no collector" test -z "$(children $T3)"
check "broken config untouched by start" test "$(cat "$APP/config.json")" = '{"accounts": ['
kill -TERM "$T3"
check "tray exits on SIGTERM without a collector" wait_for 10 gone "$T3"

finish
