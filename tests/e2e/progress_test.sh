#!/usr/bin/env bash
# Live progress: while a pass with a slow model runs, status.json carries a
# "progress" object (documents to do, done, failed, the current file, the
# start and an estimated end) beside the last finished pass's keys; it is gone
# once the pass ends. On a terminal, standard error shows one progress line;
# the pass report on standard output keeps its shape.
source "$(dirname "$0")/lib.sh"
C=$COLLECTOR_BIN
[ -x "$BIN_DIR/standin" ] || exit 125
command -v jq >/dev/null || exit 125

# Every model answer takes 1.5 s.
start_standin "$WORK/standin" --account namespace=ns,api_key=key --gemini-key gem \
  --fault-rate 1 --fault-kinds delay --fault-delay-ms 1500 --fault-services gemini
export OSTREL_GEMINI_BASE_URL=$STANDIN_URL
D=$WORK/docs
S=$WORK/state
mkdir -p "$D" "$S"
printf '{"manifest": "%s", "extractor": "gemma", "gemini_api_key": "gem", "extract_workers": 1,
  "cypher_url": "%s", "namespace": "ns", "api_key": "key", "watch_folder": "%s"}' \
  "$S/manifest.json" "$STANDIN_URL" "$D" >"$WORK/config.json"

expect_status 0 "a first, empty pass" "$C" direct --config "$WORK/config.json" --once
first_done=$(date +%s)
before=$(jq -r .last_sync "$S/status.json")
check "no progress after a pass" test "$(jq 'has("progress")' "$S/status.json")" = false
spec_keys='last_sync,extracted_ok,extract_failed,extractor_ok,cloud_version,cloud_check_ok,account_details'
check "the file's keys" test "$(jq -r 'keys_unsorted|join(",")' "$S/status.json")" = "$spec_keys"

for i in 1 2 3 4; do printf '# 文件 %s\n內容\n' "$i" >"$D/doc$i.md"; done
# A later second for the pass's own last_sync.
later_second() { test "$(date +%s)" -gt "$first_done"; }
wait_for 5 later_second
t0=$SECONDS
"$C" direct --config "$WORK/config.json" --once >"$WORK/report.json" 2>"$WORK/err" &
pass=$!
mkdir -p "$WORK/seen"
n=0
while kill -0 $pass 2>/dev/null; do
  # Copy first, then look: the pass may replace the file between a look and a copy.
  if cp "$S/status.json" "$WORK/snap.json" 2>/dev/null && jq -e .progress "$WORK/snap.json" >/dev/null 2>&1; then
    n=$((n + 1))
    mv "$WORK/snap.json" "$WORK/seen/$n.json"
  fi
  sleep 0.2
done
wait $pass || true
first=$WORK/seen/1.json
last=$WORK/seen/$n.json
check "progress seen mid-pass" test "$n" -ge 3
check "every snapshot is whole JSON" sh -c "for f in '$WORK'/seen/*.json; do jq -e . \"\$f\" >/dev/null || exit 1; done"
check "to do: 4 documents" test "$(jq .progress.todo "$first")" = 4
# The first write may come between the scan and the first document.
check "one current file, a document" test "$(jq -s '[.[].progress.current|select(length == 1)|.[0]|test("^doc[1-4][.]md$")]|any' "$WORK"/seen/*.json)" = true
check "never more than one current file" test "$(jq -s '[.[].progress.current|length]|max' "$WORK"/seen/*.json)" = 1
check "start time" test -n "$(jq -r .progress.started "$first")"
check "last finished pass stays in the specified keys" test "$(jq -r .last_sync "$first")" = "$before"
check "done grows" test "$(jq .progress.done "$last")" -gt "$(jq .progress.done "$first")"
check "an estimate once a document is done" test -n "$(jq -r '.progress.estimated_end // empty' "$last")"
check "nothing failed" test "$(jq .progress.failed "$last")" = 0
check "at most one write a second" test "$(md5sum "$WORK"/seen/*.json | cut -d' ' -f1 | sort -u | wc -l)" -le $((SECONDS - t0 + 2))
check "progress gone after the pass" test "$(jq 'has("progress")' "$S/status.json")" = false
check "the pass's own status" test "$(jq .extracted_ok "$S/status.json")" = 4
check "status keys unchanged" test "$(jq -r 'keys_unsorted|join(",")' "$S/status.json")" = "$spec_keys"
check "one report on stdout" test "$(jq -s length "$WORK/report.json")" = 1
check "report shape" test "$(jq -r 'keys_unsorted|join(",")' "$WORK/report.json")" = "at,folders,results"
check "no progress line when stderr is no terminal" test ! -s "$WORK/err"

# On a terminal: one line, rewritten in place.
if command -v script >/dev/null; then
  for i in 5 6; do printf '# 文件 %s\n' "$i" >"$D/doc$i.md"; done
  script -qec "'$C' direct --config '$WORK/config.json' --once >'$WORK/report2.json'" "$WORK/tty" >/dev/null
  check "progress line on the terminal" grep -q '同步中 [0-9]/2' "$WORK/tty"
  check "line cleared at the end" python3 -c "import sys; t=open(sys.argv[1], encoding='utf-8', newline='').read(); assert '同步中' not in t.rsplit('\r\x1b[K', 1)[1]" "$WORK/tty"
  check "report still whole on stdout" test "$(jq -r '.results|length' "$WORK/report2.json")" = 2
  check "the line shows the estimated end" grep -q '預計 [0-9][0-9]:[0-9][0-9] 完成' "$WORK/tty"
  check "one summary line at the end" grep -qE '2 份完成、0 失敗、[0-9]+ 秒' "$WORK/tty"
fi
finish
