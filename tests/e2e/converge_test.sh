#!/usr/bin/env bash
# The knowledge base converges on the folders: a table of scenarios (file
# operations, daemon kills, injected faults), each ending with passes against
# a healthy service and the check that every present document's page, and
# nothing else, is in the knowledge base with the document's current content,
# that the cards folder matches, and that one more pass posts nothing.
# Then: two accounts on one folder, the daemon lock, names that are not
# UTF-8, per-account extractor counts, and manifests written before.
source "$(dirname "$0")/lib.sh"
C=$COLLECTOR_BIN
HERE=$(cd "$(dirname "$0")" && pwd)
[ -x "$BIN_DIR/standin" ] || exit 125
command -v jq >/dev/null || exit 125

start_standin "$WORK/standin" --gemini-key gem
export OSTREL_GEMINI_BASE_URL=$STANDIN_URL
admin() { curl -sf -X POST -d "$2" "$STANDIN_URL/_admin/$1" >/dev/null; }
requests() { curl -sf "$STANDIN_URL/_admin/requests?service=$1" | jq '.requests | length'; }
card_posts() {  # card_posts NS
  curl -sf "$STANDIN_URL/_admin/requests?service=kb" |
    jq "[.requests[] | select(.path | contains(\"/$1/rag_ingest_card/\"))] | length"
}

# --- scenario steps: they act on $D (folder), $NS (namespace) ------------------
n=0
w() {  # w PATH: new content, with a first line unique to it
  n=$((n + 1))
  mkdir -p "$(dirname "$D/docs/$1")"
  printf 'tok-%s-%s\n內容 %s\n' "$n" "$RANDOM" "$1" >"$D/docs/$1"
}
rmf() { rm -f "$D/docs/$1"; }
mvf() { mkdir -p "$(dirname "$D/docs/$2")"; mv "$D/docs/$1" "$D/docs/$2"; }
pass() { "$C" direct --config "$D/config.json" --once >"$D/last.json" 2>>"$D/err" || true; }
fail_takedowns() {  # the next N take-downs answer 500
  admin faults "$(jq -cn --argjson n "$1" '{services:["kb"], workflows:["rag_takedown_direct"], queue:[range($n)|"status:500"]}')"
}
fail_cards() {
  admin faults "$(jq -cn --argjson n "$1" '{services:["kb"], workflows:["rag_ingest_card"], queue:[range($n)|"status:503"]}')"
}
fail_all_kb() { admin faults '{"services":["kb"],"workflows":[],"rate":1,"kinds":["status","truncate"]}'; }
heal() { admin faults '{"rate":0,"queue":[],"services":[],"workflows":[]}'; }
killpass() {  # killpass MS: a daemon killed with SIGKILL after MS milliseconds
  "$C" direct --config "$D/config.json" >/dev/null 2>>"$D/err" &
  local pid=$!
  sleep "$(awk "BEGIN{print $1/1000}")"
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
slow_model() { admin faults '{"services":["gemini"],"rate":1,"kinds":["delay"],"delay_ms":150}'; }
# Checks against the report of the last pass.
last_has() {  # last_has TYPE PATH STATUS
  jq -e --arg t "$1" --arg p "$2" --arg s "$3" 'any(.results[]; .type == $t and .path == $p and .status == $s)' \
    "$D/last.json" >/dev/null
}
page_has() { curl -sf "$STANDIN_URL/_admin/pages?namespace=$NS" | jq -e --arg p "$1" '.pages | has($p)' >/dev/null; }
expect() {  # expect DESCRIPTION COMMAND...: a check inside a scenario
  local what=$1
  shift
  if ! "$@"; then
    echo "FAIL: $SCENARIO: $what" >&2
    scenario_ok=false
  fi
}

scenario() {  # scenario NAME STEPS: runs the steps, then the convergence checks
  SCENARIO=$1
  NS=ns-$1
  D=$WORK/s/$1
  mkdir -p "$D/docs" "$D/state"
  cat >"$D/config.json" <<JSON
{"manifest": "$D/state/manifest.json", "extractor": "gemma", "gemini_api_key": "gem", "poll_interval_sec": 1,
 "accounts": [{"cypher_url": "$STANDIN_URL", "namespace": "$NS", "watch_folders": ["$D/docs"]}]}
JSON
  scenario_ok=true
  eval "$2"
  heal
  pass
  pass
  local summary
  summary=$(python3 "$HERE/kb_invariant.py" "$STANDIN_URL" "$NS" "$D/docs" cards) || {
    echo "FAIL: $SCENARIO: not converged: $summary" >&2
    scenario_ok=false
  }
  local posts_before gemini_before
  posts_before=$(requests kb)
  gemini_before=$(requests gemini)
  pass
  expect "a quiet pass posts nothing" test "$(requests kb)/$(requests gemini)" = "$posts_before/$gemini_before"
  expect "a quiet pass reports nothing" test "$(jq '.results | length' "$D/last.json")" = 0
  expect "no journal left" test -z "$(ls "$D/state" | grep journal || true)"
  check "scenario $SCENARIO" $scenario_ok
}

# name | steps
while IFS='|' read -r name steps; do
  [ -n "$name" ] && scenario "$(echo $name)" "$steps"
done <<'TABLE'
plain            | w a.md; w sub/b.md; pass; w a.md; pass
takedown_retry   | w a.md; w b.md; w c.md; pass; rmf a.md; fail_takedowns 1; pass; expect "take-down failed" last_has removed a.md failed; expect "page kept meanwhile" page_has a; pass; expect "retried" last_has removed a.md removed
takedown_twice   | w a.md; w b.md; w c.md; w d.md; pass; rmf a.md; fail_takedowns 5; pass; pass; expect "still pending" page_has a
rename           | w a.md; w b.md; w c.md; pass; mvf a.md sub/z.md; pass; expect "renamed delivered" last_has renamed sub/z.md ingested; expect "old page down" last_has removed a.md removed
rename_fails     | w a.md; w b.md; w c.md; pass; mvf a.md z.md; fail_cards 1; pass; expect "old page stays while the new one is not up" page_has a; pass; expect "new name delivered on retry" last_has added z.md ingested
rename_same_name | w x/a.md; w b.md; w c.md; pass; mvf x/a.md y/a.md; pass; expect "page kept" page_has a
rename_then_edit | w a.md; w b.md; w c.md; pass; mvf a.md z.md; w z.md; pass
shared_delete    | w x/a.md; w y/a.md; w b.md; pass; expect "warning names both" last_has warning y/a.md skipped; pass; expect "warned once" test "$(jq '[.results[]|select(.type=="warning")]|length' "$D/last.json")" = 0; rmf x/a.md; pass; expect "survivor delivered" last_has added y/a.md ingested
shared_ext       | w b.md; w b.txt; w c.md; pass; rmf b.md; pass
shared_new_owner | w x/a.md; w b.md; w c.md; pass; w 0/a.md; pass; rmf 0/a.md; pass
shared_no_pingpong | w x/a.md; w y/a.md; w b.md; pass; pass; pass; expect "one card post per page" test "$(card_posts $NS)" = 2
edits            | w a.md; pass; w a.md; w a.md; pass; w a.md; pass
kill_then_delete | slow_model; for i in $(seq 12); do w d$i.md; done; killpass 900; heal; rmf d1.md; rmf d2.md; rmf d3.md; rmf d12.md
kill_then_rename | slow_model; for i in $(seq 10); do w d$i.md; done; killpass 700; heal; mvf d1.md r1.md; mvf d9.md r9.md; w d5.md
kills_repeated   | slow_model; for i in $(seq 10); do w d$i.md; done; killpass 400; killpass 500; w d2.md; rmf d3.md; killpass 600; mvf d4.md e4.md; killpass 300
faults_then_heal | w a.md; w b.md; w c.md; w d.md; pass; fail_all_kb; rmf a.md; mvf b.md bb.md; w c.md; w e.md; pass; pass
TABLE

# Kills cost at most the documents in flight.
SCENARIO=kill_posts
D=$WORK/s/kills_repeated
check "kills: at most 1.2 card posts per document" python3 -c "import sys; sys.exit(0 if $(card_posts ns-kills_repeated) <= 1.2 * 11 + 1 else 1)"

# --- two accounts on one host, one folder ------------------------------------------
D=$WORK/twoacc
mkdir -p "$D/docs" "$D/state"
for f in s t u; do printf 'tok-%s\nx\n' $f >"$D/docs/$f.md"; done
cat >"$D/config.json" <<JSON
{"manifest": "$D/state/manifest.json", "extractor": "gemma", "gemini_api_key": "gem",
 "accounts": [{"cypher_url": "$STANDIN_URL", "namespace": "acc-one", "watch_folders": ["$D/docs"]},
              {"cypher_url": "$STANDIN_URL", "namespace": "acc-two", "watch_folders": ["$D/docs"]}]}
JSON
# The folder's manifest from before: it holds the first account's deliveries.
expect_status 0 "two accounts, first pass" "$C" direct --config "$D/config.json" --once
check "both accounts got the page" test "$(NS=acc-one page_has s && NS=acc-two page_has s && echo yes)" = yes
check "one manifest per account" test "$(ls "$D"/state/manifest-*.json | wc -l)" = 2
rm "$D/docs/s.md"
expect_status 0 "two accounts, removal" "$C" direct --config "$D/config.json" --once
check "both took the page down" test "$(NS=acc-one page_has s || NS=acc-two page_has s || echo gone)" = gone

D=$WORK/twoacc-migrate
mkdir -p "$D/docs" "$D/state"
printf 'tok-m\nx\n' >"$D/docs/m.md"
cat >"$D/one.json" <<JSON
{"manifest": "$D/state/manifest.json", "extractor": "gemma", "gemini_api_key": "gem",
 "accounts": [{"cypher_url": "$STANDIN_URL", "namespace": "mig-one", "watch_folders": ["$D/docs"]}]}
JSON
expect_status 0 "one account delivers" "$C" direct --config "$D/one.json" --once
jq --arg u "$STANDIN_URL" --arg d "$D/docs" '.accounts += [{cypher_url: $u, namespace: "mig-two", watch_folders: [$d]}]' \
  "$D/one.json" >"$D/two.json"
posts=$(card_posts mig-one)
expect_status 0 "a second account joins" "$C" direct --config "$D/two.json" --once
check "the first account keeps its deliveries" test "$(card_posts mig-one)" = "$posts"
check "the second account gets everything" test "$(card_posts mig-two)" = 1

# --- the daemon lock ----------------------------------------------------------------
D=$WORK/lock
mkdir -p "$D/docs" "$D/state"
printf 'tok-l\n' >"$D/docs/l.md"
cat >"$D/config.json" <<JSON
{"manifest": "$D/state/manifest.json", "cypher_url": "$STANDIN_URL", "namespace": "lock", "watch_folder": "$D/docs",
 "poll_interval_sec": 3600}
JSON
"$C" direct --config "$D/config.json" >/dev/null 2>"$D/err1" &
daemon=$!
cleanup_hooks+=("kill $daemon 2>/dev/null")
wait_for 10 test -f "$D/state/status.json" || true
expect_status 1 "second daemon refused" "$C" direct --config "$D/config.json"
check "lock message" contains "$WORK/err" "已有另一個 collector direct 在同步這份設定"
expect_status 1 "--once refused too" "$C" direct --config "$D/config.json" --once
expect_status 0 "a dry run may look" "$C" direct --config "$D/config.json" --once --dry-run
kill -9 $daemon
wait $daemon 2>/dev/null || true
expect_status 0 "a killed daemon leaves no stale lock" "$C" direct --config "$D/config.json" --once

# --- the daemon, woken by notifications: a page's other document takes over --------------
D=$WORK/notified
NS=notified
mkdir -p "$D/docs/x" "$D/docs/y" "$D/state"
for f in x/a y/a b c; do printf 'tok-%s\n' "${f//\//-}" >"$D/docs/$f.md"; done
cat >"$D/config.json" <<JSON
{"manifest": "$D/state/manifest.json", "extractor": "gemma", "gemini_api_key": "gem", "poll_interval_sec": 3600,
 "cypher_url": "$STANDIN_URL", "namespace": "$NS", "watch_folder": "$D/docs"}
JSON
"$C" direct --config "$D/config.json" >/dev/null 2>"$D/err" &
daemon=$!
cleanup_hooks+=("kill $daemon 2>/dev/null")
wait_for 10 test -f "$D/state/status.json" || true
rm "$D/docs/x/a.md"
wait_for 15 python3 "$HERE/kb_invariant.py" "$STANDIN_URL" "$NS" "$D/docs" cards >/dev/null || true
check "notified pass: the survivor holds the page" python3 "$HERE/kb_invariant.py" "$STANDIN_URL" "$NS" "$D/docs" cards
kill $daemon
wait $daemon 2>/dev/null || true

# --- names that are not UTF-8 ----------------------------------------------------------
D=$WORK/bytes
mkdir -p "$D/docs" "$D/state"
printf 'tok-1\n' >"$D/docs/$(printf 'r\xff.md')"
printf 'tok-2\n' >"$D/docs/$(printf 'r\xfe.md')"
printf 'tok-3\n' >"$D/docs/ok.md"
cat >"$D/config.json" <<JSON
{"manifest": "$D/state/manifest.json", "extractor": "gemma", "gemini_api_key": "gem",
 "cypher_url": "$STANDIN_URL", "namespace": "bytes", "watch_folder": "$D/docs"}
JSON
gem_before=$(requests gemini)
expect_status 1 "pass with two undecodable names" "$C" direct --config "$D/config.json" --once
check "refused once each" test "$(jq '[.results[]|select(.status=="failed" and (.error|contains("檔名不是有效的 UTF-8")))]|length' "$WORK/out")" = 2
check "only the good one extracted" test "$(requests gemini)" = $((gem_before + 1))
expect_status 1 "next pass" "$C" direct --config "$D/config.json" --once
check "refused again, still two, no extraction" \
  test "$(jq '[.results[]|select(.status=="failed")]|length' "$WORK/out")/$(requests gemini)" = "2/$((gem_before + 1))"
check "manifest holds only the good name" test "$(jq -c '.entries|keys' "$D"/state/manifest-*.json)" = '["ok.md"]'

# --- the account's own extractor decides readiness and counts ------------------------
D=$WORK/perac
mkdir -p "$D/docs" "$D/state"
printf 'tok-p\n' >"$D/docs/p.md"
cat >"$D/config.json" <<JSON
{"manifest": "$D/state/manifest.json",
 "accounts": [{"cypher_url": "$STANDIN_URL", "namespace": "perac", "extractor": "gemma", "gemini_api_key": "wrong",
               "watch_folders": ["$D/docs"]}]}
JSON
expect_status 1 "account extractor fails" "$C" direct --config "$D/config.json" --once
check "failure counted" test "$(jq -c '[.extract_failed, .failures[0].path, .account_details[].extract_failed]' "$D/state/status.json")" = '[1,"p.md",1]'
jq '.accounts[0].gemini_api_key = " "' "$D/config.json" >"$D/blank.json"
expect_status 1 "blank account key" "$C" direct --config "$D/blank.json" --once
check "not ready by the account's key" test "$(jq -r '.extractor_ok, .extractor_error' "$D/state/status.json" | tr '\n' ,)" = "false,金鑰是空的——請在設定裡輸入 Gemini API Key,"

# --- a manifest written before: loads, nothing is posted again ------------------------------
D=$WORK/old
mkdir -p "$D/docs" "$D/state"
printf 'tok-o\n' >"$D/docs/o.md"
python3 - "$D" "$STANDIN_URL" <<'PY'
import hashlib, json, os, sys, urllib.parse
d, url = sys.argv[1:3]
root = d + "/docs"
host = urllib.parse.urlparse(url).netloc
name = hashlib.sha256((host + "\n" + root).encode()).hexdigest()[:8]
st = os.stat(root + "/o.md")
h = "sha256:" + hashlib.sha256(open(root + "/o.md", "rb").read()).hexdigest()
m = {"folder_id": "11111111-2222-4333-8444-555555555555", "root": root,
     "entries": {"o.md": {"content_hash": h, "size": st.st_size, "mtime": int(st.st_mtime),
                          "ingested_hash": h, "ingested_at": 1, "extracted_by": "gemma"}}}
open(f"{d}/state/manifest-{name}.json", "w").write(json.dumps(m, indent=2) + "\n")
PY
cat >"$D/config.json" <<JSON
{"manifest": "$D/state/manifest.json", "extractor": "gemma", "gemini_api_key": "gem",
 "cypher_url": "$STANDIN_URL", "namespace": "old", "watch_folder": "$D/docs"}
JSON
expect_status 0 "old manifest" "$C" direct --config "$D/config.json" --once
check "nothing re-posted" test "$(jq '.results|length' "$WORK/out")/$(card_posts old)" = "0/0"

finish
