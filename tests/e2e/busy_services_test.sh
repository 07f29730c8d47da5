#!/usr/bin/env bash
# Slow, busy, silent or lying services never hold a pass for minutes:
# back-offs count from when the failure is known, deadlines beyond the
# largest back-off step (a clock that ran ahead, a tampered file) count as
# due, a busy or silent model ends the account's extraction for the pass,
# a knowledge base that trickles its answer is given up on, and what the
# services send is stored without control characters.
source "$(dirname "$0")/lib.sh"
C=$COLLECTOR_BIN
[ -x "$BIN_DIR/standin" ] || exit 125
command -v jq >/dev/null || exit 125

start_standin "$WORK/standin" --account namespace=ns,api_key=key --gemini-key gem
export OSTREL_GEMINI_BASE_URL=$STANDIN_URL
export OSTREL_RETRY_BASE_SEC=2
admin_config() { curl -sf -d "$1" "$STANDIN_URL/_admin/config" >/dev/null; }
now() { date +%s.%N; }
elapsed_below() { python3 -c "import sys; sys.exit(0 if $2 - $1 < $3 else 1)"; }
# setup NAME EXTRACTOR [EXTRA-JSON]: a folder and a configuration of its own.
setup() {
  D=$WORK/$1/docs
  S=$WORK/$1/state
  CFG=$WORK/$1/config.json
  mkdir -p "$D" "$S"
  printf '{"manifest": "%s", "extractor": "%s", "gemini_api_key": "gem",
    "cypher_url": "%s", "namespace": "ns", "api_key": "key", "watch_folder": "%s"%s}' \
    "$S/manifest.json" "$2" "$STANDIN_URL" "$D" "${3:-}" >"$CFG"
}
pass() { "$C" direct --config "$CFG" --once >"$WORK/out" 2>"$WORK/err" || true; }
manifest() { cat "$S"/manifest-*.json; }

# A model call that fails after 3 s backs off from the failure, not from
# the start of the call: the next pass, at once, leaves it alone.
setup backoff gemma
printf '# 慢\n' >"$D/slow.md"
admin_config '{"gemini_style":"not-card"}'
faults '{"queue":["delay:3000"],"services":["gemini"]}'
pass
ended=$(date +%s)
check "the slow call failed" test "$(jq -r '.results[0].status' "$WORK/out")" = failed
check "retry counted from the failure" test "$(manifest | jq '.entries["slow.md"].retry_at')" -gt "$ended"
pass
check "backed off: no second call" test "$(calls gemini)" = 1

# A deadline years ahead (a clock that ran ahead, a tampered manifest or
# status.json) counts as due.
admin_config '{"gemini_style":"plain"}'
jq '.entries["slow.md"].retry_at = 99999999999' <(manifest) >"$WORK/m" && cp "$WORK/m" "$S"/manifest-*.json
pass
check "a far deadline is due: the model is asked" test "$(calls gemini)" = 2
check "and the document delivered" test "$(jq -r '.results[0].status' "$WORK/out")" = ingested
printf '# 新\n' >"$D/new.md"
jq '.account_details[.account_details|keys[0]] += {"unreachable": 4, "retry_at": "2030-01-01T00:00:00+08:00"}' \
  "$S/status.json" >"$WORK/st" && cp "$WORK/st" "$S/status.json"
health=$(calls health)
pass
check "a far account deadline is due: health asked" test "$(calls health)" -gt "$health"
check "and the account worked" test "$(jq -r '.results[]|select(.path=="new.md")|.status' "$WORK/out")" = ingested

# A busy model (429, Retry-After 300) with two workers: the pass ends at
# once, the other documents wait for a later pass; the daemon's next pass
# (asked for with sync-now) sends nothing to the model during the pause and
# is answered within seconds.
setup busy gemma ', "extract_workers": 2'
for i in 1 2 3 4 5 6; do printf '# 文件 %s\n' "$i" >"$D/d$i.md"; done
faults '{"rate":1,"kinds":["status"],"statuses":[429],"retry_after":300,"services":["gemini"],"queue":[]}'
before=$(calls gemini)
"$C" direct --config "$CFG" >"$WORK/daemon.out" 2>"$WORK/daemon.err" &
daemon=$!
cleanup_hooks+=("kill $daemon 2>/dev/null")
started=$(now)
wait_for 20 eval '[ "$(jq -s length "$WORK/daemon.out" 2>/dev/null || echo 0)" -ge 1 ]' || true
check "the busy pass ended within seconds" elapsed_below "$started" "$(now)" 15
check "the model was asked at most once per worker" test "$(($(calls gemini) - before))" -le 2
check "the rest wait for a later pass" test "$(jq -s '[.[0].results[]|select(.error|tostring|contains("模型忙碌或沒有回應"))]|length' "$WORK/daemon.out")" -ge 4
asked=$(calls gemini)
touch "$S/sync-now"
started=$(now)
wait_for 20 eval '[ "$(jq -s length "$WORK/daemon.out" 2>/dev/null || echo 0)" -ge 2 ]' || true
check "sync-now answered within seconds" elapsed_below "$started" "$(now)" 10
check "no model call while it asked for a pause" test "$(calls gemini)" = "$asked"
kill "$daemon"
wait "$daemon" 2>/dev/null || true
faults '{"rate":0,"queue":[],"retry_after":1}'

# A model that drops every connection: one call (one worker), not one per
# document.
setup silent gemma ', "extract_workers": 1'
for i in 1 2 3; do printf '# 文件 %s\n' "$i" >"$D/s$i.md"; done
faults '{"rate":1,"kinds":["reset"],"services":["gemini"],"queue":[]}'
before=$(calls gemini)
pass
check "a silent model costs one call a pass" test "$(($(calls gemini) - before))" = 1
check "the others are left for the next pass" test "$(jq '[.results[]|select(.error|tostring|contains("模型忙碌或沒有回應"))]|length' "$WORK/out")" = 2
faults '{"rate":0,"queue":[]}'

# A knowledge base that sends its answer one byte a second: given up on
# within seconds, and the account's other documents wait.
setup trickle ""
for i in 1 2 3; do printf '# 文件 %s\n' "$i" >"$D/t$i.md"; done
faults '{"queue":["trickle:1000","trickle:1000","trickle:1000"],"services":["kb"]}'
started=$(now)
timeout 60 "$C" direct --config "$CFG" --once >"$WORK/out" 2>"$WORK/err" || true
check "a trickling answer does not hold the pass" elapsed_below "$started" "$(now)" 25
check "nothing counted as delivered" test "$(jq '[.results[]|select(.status=="ingested")]|length' "$WORK/out")" = 0
check "the others wait" test "$(jq '[.results[]|select(.error|tostring|contains("本輪暫停，下一輪再送"))]|length' "$WORK/out")" = 2
faults '{"rate":0,"queue":[]}'

# Control characters from the services are not stored: the model's answer
# (NUL, BEL, SOH, colour sequences) and the knowledge base's version.
setup control gemma
printf '# 控制\n' >"$D/ctl.md"
admin_config '{"gemini_style":"control","bundle_version":"v9\u001b[31m\u0007.1\u001b]0;title\u0007"}'
pass
card=$D/system-dev/wiki/cards/ctl.md
check "the card was written" test -s "$card"
check "no control characters in the card" python3 -c "
import sys; b = open(sys.argv[1], 'rb').read()
sys.exit(1 if any(c < 32 and c not in (9, 10) or c == 127 for c in b) or '控制字元' not in b.decode() else 0)" "$card"
posted=$(standin_state | jq -r '.kb["ns"].pages["ctl"].content')
check "none in the posted card" python3 -c "
import sys; sys.exit(1 if any(ord(c) < 32 and c not in '\t\n' for c in sys.argv[1]) else 0)" "$posted"
check "the version stored clean" test "$(jq -r '.cloud_version' "$S/status.json")" = "v9.1"
admin_config '{"gemini_style":"plain","bundle_version":"v0.15.0"}'

finish
