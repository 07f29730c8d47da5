#!/usr/bin/env bash
# The tray's icon at a glance, on a virtual X display with a real system
# tray (trayer): a first pass under way (syncing), all delivered (synced), a
# document that fails and then goes through (attention, then synced again),
# an unreachable knowledge base (offline), and syncing paused from the menu
# (paused, kept across a restart of the tray). Each state is photographed;
# the icons must all differ. OSTREL_TRAY_SHOTS=<dir> keeps the pictures.
source "$(dirname "$0")/lib.sh"
TRAY=$BIN_DIR/ostrel-tray
[ -x "$TRAY" ] || exit 125
[ -x "$BIN_DIR/standin" ] || exit 125
for tool in Xvfb xdotool trayer xwd xwdtopnm pamcut pnmtopng pngtopnm ppmhist jq md5sum; do
  command -v "$tool" >/dev/null || exit 125
done

start_standin "$WORK/standin" --account namespace=ns-a,instance_name=工作庫 --gemini-key gem-key
URL_A=$(jq -r '.accounts[0].cypher_url' "$WORK/standin/info.json")
HOST_A=${URL_A#http://}

start_xvfb
start_trayer --tint 0x303030

H=$WORK/home
APP=$H/.ostrel-rag
mkdir -p "$APP" "$H/docs"
printf '# 甲\n第一份文件\n' >"$H/docs/a.md"
cat >"$APP/config.json" <<JSON
{"accounts": [{"instance_name": "工作庫", "cypher_url": "$URL_A", "namespace": "ns-a", "watch_folders": ["$H/docs"]}],
 "manifest": "$APP/manifest.json", "extractor": "gemma", "gemini_api_key": "gem-key", "poll_interval_sec": 3600}
JSON
export HOME=$H OSTREL_GEMINI_BASE_URL=$STANDIN_URL OSTREL_TRAY_MENU_DUMP=$WORK/menu.txt
unset QT_QPA_PLATFORM WAYLAND_DISPLAY
SHOTS=${OSTREL_TRAY_SHOTS:-$WORK/shots}
mkdir -p "$SHOTS"

# The tray's own slot in trayer's window: where the icon is drawn.
icon_box() {
  for w in $(xdotool search --class trayer 2>/dev/null); do
    xdotool getwindowgeometry --shell "$w"
    echo END
  done | awk -F= '/^X=/{x=$2} /^Y=/{y=$2} /^WIDTH=/{w=$2} /^HEIGHT=/{h=$2} /^END/{if (w > 16 && h > 16) print x, y, w, h}' | tail -n1
}
screen() { xwd -root -silent | xwdtopnm 2>/dev/null; }
icon_picture() {
  local x y w h
  read -r x y w h <<<"$(icon_box)"
  [ -n "$h" ] && screen | pamcut -left "$x" -top "$y" -width "$w" -height "$h"
}
# shot NAME: the tray icon's picture once its new state (the icon NAME) is
# painted: drawn (more than one colour), the same on two looks in a row, and
# unlike every state photographed before. Fails, keeping the last look, if
# none comes or the tray left the state meanwhile.
shot() {
  local deadline=$((SECONDS + 15)) last="" now
  while :; do
    icon_picture >"$WORK/icon.pnm" 2>/dev/null || true
    now=$(md5sum <"$WORK/icon.pnm" | cut -d' ' -f1)
    if [ "$now" = "$last" ] && [ "$(ppmhist -noheader <"$WORK/icon.pnm" 2>/dev/null | wc -l)" -gt 1 ] &&
      ! grep -qx "$now" "$WORK/shot-sums" 2>/dev/null; then
      break
    fi
    if [ "$SECONDS" -ge "$deadline" ]; then
      pnmtopng <"$WORK/icon.pnm" >"$SHOTS/tray-$1.png" 2>/dev/null || true
      return 1
    fi
    last=$now
    sleep 0.1
  done
  pnmtopng <"$WORK/icon.pnm" >"$SHOTS/tray-$1.png"
  icon_is "$1" || return 1
  echo "$now" >>"$WORK/shot-sums"
}
# The menu is a shown window of the tray that is not its icon (22 wide), a
# hidden helper (1x1) or the main window.
menu_shown() {
  local w
  for w in $(xdotool search --onlyvisible --classname '^ostrel-tray$' 2>/dev/null); do
    case $(window_size "$w") in 22x* | 1x1 | 520x560 | "") ;; *) return 0 ;; esac
  done
  return 1
}
menu_closed() { ! menu_shown; }
open_menu() {  # left click on the icon; waits for the menu
  local x y w h
  read -r x y w h <<<"$(icon_box)"
  xdotool mousemove $((x + w / 2)) $((y + h / 2)) click 1
  wait_for 10 menu_shown
}
menu_area() { screen | pamcut -left 400 -top 0 -width 400 -height 400; }
# menu_painted BEFORE-SUM: the area the menu opens in, unlike BEFORE-SUM and
# the same on two looks in a row, is in $WORK/menu.pnm.
menu_painted() {
  local deadline=$((SECONDS + 10)) last="" now
  while [ "$SECONDS" -lt "$deadline" ]; do
    menu_area >"$WORK/menu.pnm"
    now=$(md5sum <"$WORK/menu.pnm")
    [ "$now" != "$1" ] && [ "$now" = "$last" ] && return 0
    last=$now
    sleep 0.1
  done
  return 1
}
focus_named() { local w; w=$(focused_window) && [ -n "$w" ] && [ "$(xdotool getwindowname "$w" 2>/dev/null)" = "$1" ]; }
sync_now() { touch "$APP/sync-now"; }

# --- syncing: the first pass waits on a slow knowledge base ---------------
# Four seconds, time to read the tooltip and photograph the icon (the
# collector waits five for the answer; a slow model instead would put the
# pass's progress in the tooltip).
faults '{"queue":["delay:4000"],"services":["health"]}'
"$TRAY" >"$WORK/tray.out" 2>"$WORK/tray.err" &
T=$!
cleanup_hooks+=("kill -9 $T 2>/dev/null")
has_icon() { test -n "$(icon_box)"; }
check "tray icon in the system tray" wait_for 20 has_icon
check "first pass shows syncing" wait_for 10 icon_is syncing
check "tooltip carries the status line" wait_for 10 menu_has "tooltip: Ostrel RAG|狀態：啟動中…"
check "the syncing icon is painted" shot syncing

# --- synced -----------------------------------------------------------------
check "pass done: synced" wait_for 20 icon_is synced
check "status line after the pass" menu_has "[ ] 狀態：看守中 · 上次同步 "
check "the synced icon is painted" shot synced
check "the document arrived" sh -c "curl -sf '$STANDIN_URL/_admin/state' | jq -e '.kb[\"ns-a\"].pages[\"a\"]' >/dev/null"
# A left click opens the menu.
before_click=$(menu_area | md5sum)
check "left click opens the menu" open_menu
check "the menu is drawn" menu_painted "$before_click"
pnmtopng <"$WORK/menu.pnm" >"$SHOTS/tray-menu.png"
xdotool key Escape
check "Escape closes the menu" wait_for 10 menu_closed

# --- syncing with the collector's progress in the tooltip -------------------
for n in 1 2 3; do printf '# 文件 %s\n內容\n' "$n" >"$H/docs/more-$n.md"; done
faults '{"rate":1,"kinds":["delay"],"delay_ms":1500,"services":["gemini"]}'
sync_now
check "a pass under way shows its progress" wait_for 20 menu_has "tooltip: Ostrel RAG|狀態：同步中 "
check "and the syncing icon" icon_is syncing
faults '{"rate":0,"queue":[]}'
check "done: synced" wait_for 30 icon_is synced

# --- attention: a document fails; the failure goes once it goes through ----
printf '# 乙\n第二份文件\n' >"$H/docs/b.md"
faults '{"rate":1,"kinds":["status"],"statuses":[400],"services":["gemini"]}'
n=$(pass_count)
sync_now
check "failing pass ran" wait_for 20 passes_above "$n"
check "failure shows attention" wait_for 10 icon_is attention
check "failure count in the menu" menu_has "[x] ⚠ 萃取失敗 1 檔"
check "the attention icon is painted" shot attention
faults '{"rate":0,"queue":[]}'
n=$(pass_count)
sync_now
check "next pass ran" wait_for 20 passes_above "$n"
check "fixed: synced again" wait_for 10 icon_is synced
check "fixed: the failure line is gone" sh -c "! grep -qF '萃取失敗' '$WORK/menu.txt'"

# --- offline: the knowledge base does not answer -------------------------
faults '{"rate":1,"kinds":["status"],"statuses":[503],"services":["health"]}'
n=$(pass_count)
sync_now
check "offline pass ran" wait_for 20 passes_above "$n"
check "unreachable: offline" wait_for 10 icon_is offline
check "unreachable: explained below the status line" menu_has "[ ] ⚠ 連不上知識庫（$HOST_A）——恢復後會自動補送"
check "the offline icon is painted" shot offline
before_click=$(menu_area | md5sum)
check "the menu opens while offline" open_menu
check "and is drawn" menu_painted "$before_click"
pnmtopng <"$WORK/menu.pnm" >"$SHOTS/tray-menu-offline.png"
xdotool key Escape
check "and closes" wait_for 10 menu_closed
faults '{"rate":0,"queue":[]}'

# --- removals held back by the guard, released once from the menu ---------
rm "$H/docs/more-1.md" "$H/docs/more-2.md" "$H/docs/more-3.md"
n=$(pass_count)
sync_now
check "guard pass ran" wait_for 20 passes_above "$n"
check "held removals: attention" wait_for 10 icon_is attention
check "held removals explained" menu_has "[ ] ⚠ 「docs」有 3/5 個檔案不見了，先不下架"
check "release offered" menu_has "[x]   放行這次下架（確認資料夾沒問題再按）"
takedowns() { curl -sf "$STANDIN_URL/_admin/state" | jq '.kb["ns-a"].takedowns | length'; }
check "nothing taken down yet" test "$(takedowns)" = 0
check "the menu opens to release" open_menu
# Enabled rows from the top: the folder, add folder, web page, release.
xdotool key Down Down Down Down Return
check "release asks first" wait_for 10 focus_named 放行下架
xdotool key Return  # "Yes" in the confirmation
three_down() { test "$(takedowns)" = 3; }
check "released: the three are taken down" wait_for 20 three_down
check "released: nothing held any more" wait_for 10 sh -c "! grep -qF '先不下架' '$WORK/menu.txt'"
check "released: synced again" wait_for 10 icon_is synced
check "sync-now item back" wait_for 15 menu_has "[x] 立刻同步"

# --- paused from the menu, kept across a restart ---------------------------
C=$(collectors $T | head -n1)
check "the menu opens to pause" open_menu
# Enabled rows from the top: the folder, add folder, web page, sync now, pause.
xdotool key Down Down Down Down Down Return
check "pause stops the collector" wait_for 10 gone "$C"
check "paused icon" wait_for 10 icon_is paused
check "paused: the menu offers to resume" menu_has "[x] 繼續同步"
check "paused: said below the status line" menu_has "[ ] 同步已暫停——資料夾的變動會在繼續後補上"
check "paused: the status line says so" menu_has "[ ] 狀態：已暫停"
check "pause is remembered" test -e "$APP/paused"
kill -TERM "$T"
check "tray ends" wait_for 10 gone "$T"
n=$(pass_count)
"$TRAY" >"$WORK/tray2.out" 2>"$WORK/tray2.err" &
T=$!
cleanup_hooks+=("kill -9 $T 2>/dev/null")
check "restarted tray is still paused" wait_for 20 icon_is paused
check "the paused icon is painted" shot paused
# The tray has settled into its state and painted it: no collector was
# started on the way (none runs, and none wrote a pass).
check "no collector while paused" test -z "$(collectors $T)"
check "no pass while paused" test "$(pass_count)" = "$n"
check "restarted and paused: not called not started" menu_has "[ ] 狀態：已暫停"
rm "$APP/paused"
kill -TERM "$T"
check "tray ends again" wait_for 10 gone "$T"

# Five states, five different pictures.
for s in syncing synced attention offline paused; do check "picture of $s" test -s "$SHOTS/tray-$s.png"; done
check "every state has its own icon" test "$(for s in syncing synced attention offline paused; do
  pngtopnm "$SHOTS/tray-$s.png" 2>/dev/null | md5sum; done | sort -u | wc -l)" = 5

finish
