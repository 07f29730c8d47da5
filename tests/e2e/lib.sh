# Shared helpers for the end-to-end scripts (sourced, not run).
set -euo pipefail

: "${COLLECTOR_BIN:?COLLECTOR_BIN must name the built collector}"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-e2e-XXXXXX")
cleanup_hooks=()
on_exit() {
  local status=$?
  for hook in "${cleanup_hooks[@]}"; do eval "$hook" || true; done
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
