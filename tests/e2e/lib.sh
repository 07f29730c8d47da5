# Shared helpers for the end-to-end scripts (sourced, not run).
set -euo pipefail

: "${COLLECTOR_BIN:?COLLECTOR_BIN must name the built collector}"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-e2e-XXXXXX")
cleanup_hooks=()
# A hook "kill [-SIGNAL] PID ..." runs only while PID is still this script's
# child: a process that ended long ago may have left its number to another
# program (process numbers come round again within minutes on a busy machine).
own_child() { [ "$(ps -o ppid= -p "$1" 2>/dev/null | tr -d ' ')" = "$$" ]; }
on_exit() {
  local status=$? hook
  for hook in "${cleanup_hooks[@]}"; do
    if [[ $hook =~ ^kill\ (-[A-Z0-9]+\ )?([0-9]+) ]] && ! own_child "${BASH_REMATCH[2]}"; then continue; fi
    eval "$hook" || true
  done
  if [ $status -eq 0 ]; then rm -rf "$WORK"; else echo "kept $WORK" >&2; fi
}
trap on_exit EXIT

failures=0
passes=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then
    passes=$((passes + 1))
  else
    echo "FAIL: $what" >&2
    failures=$((failures + 1))
  fi
}
# expect_status WANT DESCRIPTION COMMAND...: runs COMMAND with output in $WORK/out and $WORK/err.
expect_status() {
  local want=$1 what=$2
  shift 2
  local got=0
  "$@" >"$WORK/out" 2>"$WORK/err" || got=$?
  if [ "$got" != "$want" ]; then
    echo "FAIL: $what: exit $got, want $want; stderr:" >&2
    sed 's/^/    /' "$WORK/err" >&2
    failures=$((failures + 1))
  else
    passes=$((passes + 1))
  fi
}
contains() { grep -qF -- "$2" "$1"; }
json_get() {  # json_get FILE PYTHON-EXPRESSION-ON-d
  python3 -c "import json,sys; d=json.load(open(sys.argv[1])); print($2)" "$1"
}
finish() {
  echo "$passes passed, $failures failed"
  [ "$failures" -eq 0 ]
}

# start_standin DIR ARGS...: starts the stand-in, waits for its port; sets STANDIN_PORT and STANDIN_URL.
start_standin() {
  local dir=$1
  shift
  mkdir -p "$dir"
  "$BIN_DIR/standin" --port-file "$dir/port" --info-file "$dir/info.json" --log "$dir/log.jsonl" \
    --max-seconds 600 "$@" 2>"$dir/stderr" &
  local pid=$!
  cleanup_hooks+=("kill $pid 2>/dev/null")
  for _ in $(seq 200); do
    [ -s "$dir/port" ] && break
    sleep 0.05
  done
  STANDIN_PORT=$(cat "$dir/port")
  STANDIN_URL="http://127.0.0.1:$STANDIN_PORT"
}
standin_state() { curl -sf "$STANDIN_URL/_admin/state"; }
# gemma_account DIR NAMESPACE FOLDER CONFIG MANIFEST: the stand-in (in DIR)
# with one account NAMESPACE playing Gemini too, and CONFIG naming that
# account watching FOLDER with the gemma extractor.
gemma_account() {
  start_standin "$1" --account "namespace=$2,api_key=key-$2" --gemini-key gem-key
  export OSTREL_GEMINI_BASE_URL=$STANDIN_URL
  printf '{"manifest": "%s", "extractor": "gemma", "gemini_api_key": "gem-key",
  "accounts": [{"cypher_url": "%s", "namespace": "%s", "api_key": "key-%s", "watch_folders": ["%s"]}]}' \
    "$5" "$(jq -r '.accounts[0].cypher_url' "$1/info.json")" "$2" "$2" "$3" >"$4"
}

# wait_for SECONDS COMMAND...: runs COMMAND until it succeeds, 20 tries a
# second, and fails after SECONDS worth of tries (longer on a busy machine,
# where each try takes longer). Conditions must be commands (functions, or
# eval 'CONDITION'), so that each try looks again.
wait_for() {
  local tries=$(($1 * 20))
  shift
  for _ in $(seq "$tries"); do
    "$@" && return 0
    sleep 0.05
  done
  return 1
}
gone() { ! kill -0 "$1" 2>/dev/null; }

# The stand-in's faults (a JSON body) and how many requests a service had.
faults() { curl -sf -d "$1" "$STANDIN_URL/_admin/faults" >/dev/null; }
calls() { curl -sf "$STANDIN_URL/_admin/requests?service=$1" | jq '.requests|length'; }
# True once the stand-in's queue of faults is used up: the last queued
# fault (a delay, say) has been drawn by a request now under way.
faults_drawn() { test "$(curl -sf "$STANDIN_URL/_admin/faults" | jq '.queue|length')" = 0; }

# start_xvfb: a virtual X display of its own (DISPLAY is set); exits 125
# (skipped) where none starts. The display is taken once a client reaches
# it: a number another test's server let go of a moment ago can be left
# unreachable, and then a new server is started. -noreset: the server
# would otherwise reset when that first client leaves, and a client
# connecting during the reset (the tray) is refused.
start_xvfb() {
  local fd display pid
  for _ in 1 2 3; do
    exec {fd}<> <(:)
    Xvfb -displayfd "$fd" -screen 0 800x600x24 -nolisten tcp -noreset >"$WORK/xvfb.log" 2>&1 &
    pid=$!
    cleanup_hooks+=("kill $pid 2>/dev/null")
    read -r -t 10 -u "$fd" display || exit 125
    exec {fd}<&-
    if wait_for 5 env DISPLAY=":$display" xdotool getdisplaygeometry >/dev/null 2>&1; then
      export DISPLAY=:$display
      return 0
    fi
    echo "display :$display cannot be reached; starting another" >&2
    kill "$pid" 2>/dev/null || true
  done
  exit 125
}
# start_trayer ARGS...: a system tray at the top right of the display.
start_trayer() {
  trayer --edge top --align right --widthtype request --height 32 --SetDockType true --transparent false \
    "$@" >"$WORK/trayer.log" 2>&1 &
  cleanup_hooks+=("kill $! 2>/dev/null")
}

# The tray: its menu as OSTREL_TRAY_MENU_DUMP=$WORK/menu.txt writes it, the
# collectors it started, and the passes in $APP/collector.log.
icon_is() { grep -qx "icon: $1" "$WORK/menu.txt" 2>/dev/null; }
menu_has() { grep -qF -- "$1" "$WORK/menu.txt" 2>/dev/null; }
collectors() { ps -o pid=,args= --ppid "$1" | awk '$2 ~ /ostrel-collector$/ {print $1}'; }
has_collector() { test -n "$(collectors "$1")"; }
pass_count() {
  local n
  n=$(grep -c '"at"' "$APP/collector.log" 2>/dev/null) || true
  echo "${n:-0}"
}
passes_above() { test "$(pass_count)" -gt "$1"; }
# window_size ID: its width x height; focused_window: the window with the
# keyboard's focus (nothing while none has it).
window_size() { xdotool getwindowgeometry "$1" 2>/dev/null | awk '/Geometry/ {print $2}'; }
focused_window() { xdotool getwindowfocus 2>/dev/null || true; }
