#!/usr/bin/env bash
# What the tray tells, on a virtual X display with a real system tray
# (trayer), started on the configuration sign-in writes (the extractor inside
# the account, none at the top level): a document that fails shows as a ⚠
# row with its actions and the attention icon; a config.json with a stray
# comma is named by line and column, starts no collector and is never
# rewritten, and once mended the collector starts; broken by hand while the
# tray runs, it says so at once. Also --help and
# --version, and a second launch that brings the running tray's window up.
source "$(dirname "$0")/lib.sh"
TRAY=$BIN_DIR/ostrel-tray
[ -x "$TRAY" ] || exit 125
[ -x "$BIN_DIR/standin" ] || exit 125
for tool in Xvfb xdotool trayer jq md5sum; do
  command -v "$tool" >/dev/null || exit 125
done

# --- the command line answers without a display -----------------------------
expect_status 0 "--help answers" env -u DISPLAY "$TRAY" --help
check "--help says what it is" contains "$WORK/out" "用法：ostrel-tray"
expect_status 0 "--version answers" env -u DISPLAY "$TRAY" --version
check "--version names the program" grep -q '^ostrel-tray ' "$WORK/out"
expect_status 2 "an unknown option is refused" env -u DISPLAY "$TRAY" --bogus
check "and named" contains "$WORK/err" "--bogus"

start_standin "$WORK/standin" --account namespace=ns-a,instance_name=工作庫 --gemini-key gem-key
URL_A=$(jq -r '.accounts[0].cypher_url' "$WORK/standin/info.json")

start_xvfb
start_trayer

H=$WORK/home
APP=$H/.ostrel-rag
mkdir -p "$APP" "$H/docs"
printf '# 甲\n第一份文件\n' >"$H/docs/a.md"
head -c 3000 /dev/urandom >"$H/docs/damaged.docx"
# What sign-in writes: the engine settings inside the account.
cat >"$APP/config.json" <<JSON
{
  "accounts": [
    {
      "instance_name": "工作庫",
      "cypher_url": "$URL_A",
      "namespace": "ns-a",
      "api_key": "ns-a",
      "watch_folders": [
        "$H/docs"
      ],
      "extractor": "gemma",
      "gemini_api_key": "gem-key"
    }
  ],
  "manifest": "$APP/manifest.json",
  "poll_interval_sec": 3600
}
JSON
cp "$APP/config.json" "$WORK/good-config.json"
export HOME=$H OSTREL_GEMINI_BASE_URL=$STANDIN_URL OSTREL_TRAY_MENU_DUMP=$WORK/menu.txt
unset QT_QPA_PLATFORM WAYLAND_DISPLAY XDG_CONFIG_HOME

main_window_shown() { xdotool search --onlyvisible --name '^Ostrel RAG$' 2>/dev/null | while read -r w; do
  xdotool getwindowgeometry "$w" | awk '/Geometry/ {print $2}'
done | grep -qx 520x560; }

# --- a failed document on the sign-in configuration --------------------------
"$TRAY" >"$WORK/tray.out" 2>"$WORK/tray.err" &
T=$!
cleanup_hooks+=("kill -9 $T 2>/dev/null")
check "the failure is counted" wait_for 30 menu_has "[x] ⚠ 萃取失敗 1 檔"
check "the attention icon" wait_for 10 icon_is attention
check "the document has its own row" menu_has "[x]     damaged.docx"
check "which can be opened" menu_has "    [x] 打開"
check "retried" menu_has "    [x] 立刻重試"
check "or left out from now on" menu_has "    [x] 不再同步這個檔案"
check "status line names the pass" menu_has "[ ] 狀態：看守中 · 上次同步 "
check "the good document arrived" sh -c "curl -sf '$STANDIN_URL/_admin/state' | jq -e '.kb[\"ns-a\"].pages[\"a\"]' >/dev/null"
check "nothing says the sign-in is missing" sh -c "! grep -q '尚未連線' '$WORK/menu.txt'"

# --- a second launch brings the running tray's window forward -----------------
check "the window starts hidden" sh -c "! xdotool search --onlyvisible --name '^Ostrel RAG\$' 2>/dev/null | grep -q ."
expect_status 0 "a second launch leaves at once" timeout 20 "$TRAY"
check "saying the first one runs" contains "$WORK/err" "已在執行中"
check "the running tray shows its window" wait_for 10 main_window_shown
check "still one tray's collector" test "$(collectors "$T" | wc -l)" = 1

# --- the window's failed documents: retry now, and stop syncing one ----------
# The window's layout is fixed (520x560): the first failed row, then the
# buttons "打開", "立刻重試" and "不再同步這個檔案" below the list.
W=$(xdotool search --onlyvisible --name '^Ostrel RAG$' | head -n1)
xdotool mousemove --window "$W" 60 444 click 1
sleep 0.5
n=$(pass_count)
xdotool mousemove --window "$W" 137 537 click 1
check "立刻重試 runs a pass at once" wait_for 20 passes_above "$n"
# The pass rebuilt the list: the row is chosen again before the button.
xdotool mousemove --window "$W" 60 444 click 1
sleep 0.5
xdotool mousemove --window "$W" 235 537 click 1
confirm_shown() { test -n "$(xdotool search --onlyvisible --name '^不再同步這個檔案$' 2>/dev/null)"; }
check "不再同步這個檔案 asks first" wait_for 10 confirm_shown
xdotool key Return  # yes, stop syncing it
check "不再同步這個檔案 names it in the folder's .ostrelignore" wait_for 5 \
  sh -c "test \"\$(cat '$H/docs/.ostrelignore')\" = /damaged.docx"

# --- config.json broken by hand while the tray runs --------------------------
C=$(collectors "$T" | head -n1)
printf '\n}' >>"$APP/config.json"
slip=$(md5sum <"$APP/config.json")
check "broken while running: the row appears" wait_for 10 menu_has "欄有錯…"
check "the collector keeps what it started with" test "$(collectors "$T" | head -n1)" = "$C"
check "the hand-broken file is untouched" test "$(md5sum <"$APP/config.json")" = "$slip"
cp "$WORK/good-config.json" "$APP/config.json"
restarted() { local now; now=$(collectors "$T" | head -n1); test -n "$now" && test "$now" != "$C"; }
check "mended: the collector starts again on it" wait_for 20 restarted
check "mended: the row is gone" wait_for 10 sh -c "! grep -qF '欄有錯' '$WORK/menu.txt'"

kill -TERM "$T"
check "tray ends" wait_for 10 gone "$T"

# --- a broken config.json: named, never rewritten, no collector ---------------
# A stray comma after the last folder (line 9): JSON stops making sense at
# the bracket that follows, line 10, column 7.
sed -i "s#^        \"$H/docs\"\$#        \"$H/docs\",#" "$APP/config.json"
want_row=$(awk 'NR==10' "$APP/config.json" | grep -qx '      \],' && echo "⚠ 設定檔第 10 行第 7 欄有錯…")
check "the test broke the file as meant" test -n "$want_row"
before=$(md5sum <"$APP/config.json")
log_size() { stat -c %s "$APP/collector.log" 2>/dev/null || echo 0; }
log_before=$(log_size)
rm -f "$WORK/menu.txt"
"$TRAY" >"$WORK/tray.out" 2>"$WORK/tray.err" &
T=$!
cleanup_hooks+=("kill -9 $T 2>/dev/null")
check "the row names line and column" wait_for 20 menu_has "[x] $want_row"
check "the status line says no sync runs" menu_has "[ ] 狀態：設定檔有錯，同步沒有啟動"
check "the attention icon for it" icon_is attention
check "the accounts still show" menu_has "[ ] ◉ 工作庫 · Gemini"
sleep 2
check "no collector starts" test -z "$(collectors "$T")"
check "none was even tried (its log is as it was)" test "$(log_size)" = "$log_before"
check "no sign-in dialog as on a first run" sh -c "! xdotool search --onlyvisible --name '^Ostrel RAG\$' 2>/dev/null | grep -q ."
check "the file is untouched" test "$(md5sum <"$APP/config.json")" = "$before"
check "and not moved aside" test ! -e "$APP/config.json.broken"

# Mended by hand: read again, and the collector starts.
cp "$WORK/good-config.json" "$APP/config.json"
check "mended: the collector starts" wait_for 20 has_collector "$T"
check "mended: the row is gone" wait_for 10 sh -c "! grep -qF '設定檔第' '$WORK/menu.txt'"
check "the mended file is the user's" cmp -s "$APP/config.json" "$WORK/good-config.json"

kill -TERM "$T"
check "tray ends" wait_for 10 gone "$T"
finish
