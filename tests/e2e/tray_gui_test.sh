#!/usr/bin/env bash
# The tray's first run on a virtual X display, driven by the keyboard: the
# sign-in dialog against the stand-in's portal (a wrong password, then the
# right one), the account in a 0600 config.json, the collector it starts,
# and a SIGTERM while the main window and a dialog are shown.
source "$(dirname "$0")/lib.sh"
TRAY=$BIN_DIR/ostrel-tray
[ -x "$TRAY" ] || exit 125
[ -x "$BIN_DIR/standin" ] || exit 125
command -v Xvfb >/dev/null && command -v xdotool >/dev/null && command -v jq >/dev/null || exit 125

start_standin "$WORK/standin" --account namespace=ns-a,email=a@example.test,password=pw-a,instance_name=工作庫

start_xvfb

H=$WORK/home
mkdir -p "$H"
export HOME=$H OSTREL_PORTAL_SCHEME=http
unset QT_QPA_PLATFORM WAYLAND_DISPLAY XDG_CONFIG_HOME
APP=$H/.ostrel-rag

# The sign-in dialog is 460x320; the other windows of that title are the
# main window (520x560), the tray's hidden helpers and the error box.
sign_in_window() { [ "$(xdotool getwindowname "$1" 2>/dev/null)" = "Ostrel RAG" ] && [ "$(window_size "$1")" = 460x320 ]; }
error_window() {
  [ "$(xdotool getwindowname "$1" 2>/dev/null)" = "Ostrel RAG" ] || return 1
  case $(window_size "$1") in 460x320 | 420x220 | 520x560 | 1x1 | 22x* | "") return 1 ;; esac
}
shown() {  # shown KIND: a visible window of that kind (sign_in, error)
  local w
  for w in $(xdotool search --onlyvisible --name '^Ostrel RAG$' 2>/dev/null); do "$1_window" "$w" && return 0; done
  return 1
}
sign_in_dialog() { shown sign_in; }
error_box() { shown error; }
# Typed keys go to the window with the focus: wait for it before typing.
focus_on() { local w; w=$(focused_window) && [ -n "$w" ] && "$1_window" "$w"; }
portal_calls() { curl -sf "$STANDIN_URL/_admin/requests" | jq '[.requests[] | select(.service=="portal")] | length'; }
portal_calls_are() { test "$(portal_calls)" = "$1"; }
account_added_box() { test -n "$(xdotool search --onlyvisible --name '^帳號已加入$' 2>/dev/null)"; }
# The dialog stays until the portal answers (the stand-in logs a request as
# its answer goes out): fails if it goes while the request is outstanding.
dialog_waits_for_answer() {
  local deadline=$((SECONDS + 20))
  until portal_calls_are 2; do
    sign_in_dialog || portal_calls_are 2 || return 1
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}

"$TRAY" >"$WORK/tray.out" 2>"$WORK/tray.err" &
T=$!
cleanup_hooks+=("kill -9 $T 2>/dev/null")

check "first run opens the sign-in dialog" wait_for 20 sign_in_dialog
check "no collector before sign-in" test -z "$(collectors $T)"
check "the sign-in dialog takes the focus" wait_for 10 focus_on sign_in
# The address entry has the focus.
xdotool type --delay 10 "http://127.0.0.1:$STANDIN_PORT/portal/"
xdotool key Tab
xdotool type --delay 10 "a@example.test"
xdotool key Tab
xdotool type --delay 10 "wrong"
xdotool key Return
check "wrong password reaches the portal once" wait_for 10 portal_calls_are 1
check "error dialog shown" wait_for 10 error_box
check "the error box takes the focus" wait_for 10 focus_on error
xdotool key Return
check "the sign-in dialog is still there" wait_for 10 sign_in_dialog
check "the sign-in dialog has the focus again" wait_for 10 focus_on sign_in
# Address and e-mail are kept; the emptied password entry has the focus.
xdotool type --delay 10 "pw-a"
# A slow portal: the dialog stays up, waiting ("連線中…"), and a second
# Return meanwhile sends nothing.
faults '{"queue":["delay:3000"],"services":["portal"]}'
xdotool key Return
check "the slow sign-in reached the portal" wait_for 10 faults_drawn
xdotool key Return
check "the dialog waits for the answer" dialog_waits_for_answer
check "account added" wait_for 20 account_added_box
check "the dialog closed on success" sh -c "! xdotool search --onlyvisible --name '^Ostrel RAG\$' 2>/dev/null | while read -r w; do xdotool getwindowgeometry \$w; done | grep -q 460x320"
check "one request while waiting" portal_calls_are 2
check "config.json holds the account" test "$(jq -r '.accounts[0].namespace + " " + .accounts[0].instance_name' "$APP/config.json")" = "ns-a 工作庫"
check "config.json is 0600" test "$(stat -c %a "$APP/config.json")" = 600
check "the password is not stored" sh -c "! grep -q pw-a '$APP/config.json'"
check "the collector runs" wait_for 10 has_collector "$T"
AUTOSTART=$H/.config/autostart/dev.ostrel.rag.tray.desktop
check "start at login is on after the first sign-in" test -f "$AUTOSTART"
check "it starts this tray" grep -qx "Exec=$TRAY" "$AUTOSTART"
if command -v desktop-file-validate >/dev/null; then
  expect_status 0 "the autostart entry is valid" desktop-file-validate "$AUTOSTART"
fi
C=$(collectors $T | head -n1)

# SIGTERM while the main window and a dialog are shown still ends the tray and its collector.
kill -TERM "$T"
check "tray exits on SIGTERM with windows shown" wait_for 10 gone "$T"
check "collector ends with it" wait_for 5 gone "$C"

finish
