#!/usr/bin/env bash
# The local stand-in: every service it plays, its key checks, fault
# injection, the request log and the admin endpoints. Later end-to-end tests
# rely on all of this.
set -euo pipefail

STANDIN="${BIN_DIR:-}/standin"
if [ ! -x "$STANDIN" ]; then
  echo "standin not built at $STANDIN" >&2
  exit 125
fi
for tool in curl jq; do
  command -v "$tool" >/dev/null || { echo "$tool missing" >&2; exit 125; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
check() {  # check <what> <got> <want>
  if [ "$2" != "$3" ]; then
    echo "FAIL: $1: got [$2], want [$3]" >&2
    failures=$((failures + 1))
  fi
}

# start_standin <dir> <args...>: starts it, waits for its port file, sets $port and $pid.
start_standin() {
  local dir=$1; shift
  mkdir -p "$dir"
  "$STANDIN" --port-file "$dir/port" --info-file "$dir/info.json" --log "$dir/log.jsonl" \
    --max-seconds 120 "$@" 2>"$dir/stderr" &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 100); do
    [ -s "$dir/port" ] && break
    sleep 0.05
  done
  port=$(cat "$dir/port")
}

s="$work/main"
start_standin "$s" \
  --account namespace=alpha,api_key=key-a,email=a@example.test,password=pw-a,instance_name=Alpha,extractor=gemma,gemini_api_key=gem-a \
  --account namespace=beta,port=auto,bundle_version=v9.9.9 \
  --account namespace=gamma,email=g@example.test,password=pw-g,portal_error=此帳號已停用 \
  --r2-token r2tok
base="http://127.0.0.1:$port"
beta_url=$(jq -r '.accounts[1].cypher_url' "$s/info.json")
check "info main port" "$(jq -r .port "$s/info.json")" "$port"
check "alpha served on the main port" "$(jq -r '.accounts[0].cypher_url' "$s/info.json")" "$base"
[ "$beta_url" != "$base" ] || check "beta has its own port" "$beta_url" "not $base"

# status <curl args...>: prints the HTTP status only.
status() { curl -s -o /dev/null -w '%{http_code}' "$@"; }
post_json() {  # post_json <url> <key-header-value> <body>
  curl -s -o /dev/null -w '%{http_code}' -X POST -H 'Content-Type: application/json' \
    -H "X-Ostrel-API-Key: $2" --data-binary "$3" "$1"
}
state() { curl -s "$base/_admin/state"; }

card=$'# 週報\n## 一句話定義\n一行\n## 要點\n- a\n## 關鍵實體\n- **週報** — b\n## 關聯\n- 週報 >> 是 >> 週報\n'
card_body=$(jq -cn --arg c "$card" '{card_content:$c, library:"kb", page_name:"週報", path:"docs/週報.docx"}')

# --- knowledge base ---------------------------------------------------------
hook="$base/webhooks/named/alpha"
check "card ingest" "$(post_json "$hook/rag_ingest_card/trigger" key-a "$card_body")" 200
check "card ingest again" "$(post_json "$hook/rag_ingest_card/trigger" key-a "$card_body")" 200
check "text ingest" "$(post_json "$hook/rag_ingest_direct/trigger" key-a \
  '{"content":"hello <b>","library":"notes","page_name":"readme","path":"readme.md"}')" 200
check "wrong key" "$(post_json "$hook/rag_ingest_card/trigger" wrong "$card_body")" 401
check "missing key" "$(status -X POST -H 'Content-Type: application/json' --data-binary "$card_body" \
  "$hook/rag_ingest_card/trigger")" 401
check "namespace as key for another namespace" "$(post_json "$base/webhooks/named/delta/rag_ingest_card/trigger" delta "$card_body")" 200
check "namespace key refused when the account has its own" "$(post_json "$hook/rag_ingest_card/trigger" alpha "$card_body")" 401
check "unknown workflow" "$(post_json "$hook/no_such_wf/trigger" key-a "$card_body")" 404
check "card body without card_content" "$(post_json "$hook/rag_ingest_card/trigger" key-a '{"page_name":"x","path":"x","library":"kb"}')" 400
check "path prefix before /webhooks" "$(post_json "$base/kb/prefix/webhooks/named/alpha/rag_ingest_card/trigger" key-a "$card_body")" 200

st=$(state)
check "card stored exactly" "$(jq --arg c "$card" '.kb.alpha.pages["週報"].content == $c' <<<"$st")" true
check "card shape" "$(jq -r '.kb.alpha.pages["週報"].shape_ok' <<<"$st")" true
check "posts counted" "$(jq -r '.kb.alpha.pages["週報"].posts' <<<"$st")" 3
check "text stored" "$(jq -r '.kb.alpha.pages.readme | .kind + " " + .library + " " + .content' <<<"$st")" "text notes hello <b>"

check "take-down" "$(post_json "$hook/rag_takedown_direct/trigger" key-a '{"page_name":"readme","path":"readme.md"}')" 200
check "take-down of a missing page" "$(post_json "$hook/rag_takedown_direct/trigger" key-a '{"page_name":"nope","path":"nope.md"}')" 200
st=$(state)
check "page gone" "$(jq -r '.kb.alpha.pages | has("readme")' <<<"$st")" false
check "take-downs kept" "$(jq -c '[.kb.alpha.takedowns[] | [.page_name, .existed]]' <<<"$st")" '[["readme",true],["nope",false]]'

# --- health -----------------------------------------------------------------
check "health" "$(curl -s "$base/health" | jq -r .bundle_version)" v0.15.0
check "health on an account's own port" "$(curl -s "$beta_url/health" | jq -r .bundle_version)" v9.9.9
check "beta webhooks on its port" "$(post_json "$beta_url/webhooks/named/beta/rag_ingest_card/trigger" beta "$card_body")" 200
curl -s -X POST --data-binary '{"bundle_version":"v1.2.3"}' "$base/_admin/config" >/dev/null
check "bundle version changed at run time" "$(curl -s "$base/health" | jq -r .bundle_version)" v1.2.3

# --- Gemini -----------------------------------------------------------------
prompt=$'把以下原稿重寫成定稿知識卡（正體中文）。直接輸出卡片本身：第一行必須是「# 會議紀錄」，不要任何前言、思考過程、英文草稿或說明。格式：\n# 會議紀錄\n## 一句話定義\n（一行）\n\n原稿：\n# 會議紀錄\n預算 120 萬 <審核中> & 待決\n'
gem_body=$(jq -cn --arg p "$prompt" '{contents:[{parts:[{text:$p}]}], generationConfig:{temperature:0.2, maxOutputTokens:8192}}')
gemini() {  # gemini <key>: prints the body, then the status on its own line
  curl -s -w '\n%{http_code}' -X POST -H 'Content-Type: application/json' -H "x-goog-api-key: $1" \
    --data-binary "$gem_body" "$base/v1beta/models/gemma-4-31b-it:generateContent"
}
out=$(gemini gem-a)
check "gemini status" "$(tail -n1 <<<"$out")" 200
answer=$(sed '$d' <<<"$out" | jq -r '.candidates[0].content.parts[-1].text')
check "card title" "$(head -n1 <<<"$answer")" "# 會議紀錄"
check "card sections" "$(grep '^## ' <<<"$answer" | tr '\n' '|')" "## 一句話定義|## 要點|## 關鍵實體|## 關聯|"
grep -q '預算 120 萬 <審核中> & 待決' <<<"$answer" || check "source line in the card" missing present
check "same prompt, same card" "$(gemini gem-a | sed '$d' | jq -r '.candidates[0].content.parts[-1].text')" "$answer"
check "gemini wrong key" "$(gemini wrong | tail -n1)" 401
check "gemini no key" "$(status -X POST --data-binary "$gem_body" "$base/v1beta/models/m:generateContent")" 401
check "gemini bad body" "$(status -X POST -H 'x-goog-api-key: gem-a' --data-binary '{"contents":[]}' \
  "$base/v1beta/models/m:generateContent")" 400
curl -s -X POST --data-binary '{"gemini_style":"thought"}' "$base/_admin/config" >/dev/null
check "thought part first" "$(gemini gem-a | sed '$d' | jq -c '[.candidates[0].content.parts[] | .thought // false]')" '[true,false]'
curl -s -X POST --data-binary '{"gemini_style":"plain"}' "$base/_admin/config" >/dev/null

# --- R2 ---------------------------------------------------------------------
obj="$base/client/v4/accounts/acct1/r2/buckets/bucket1/objects/raw/0123abcd"
printf 'hello\377world' >"$work/blob"
check "put wrong token" "$(status -X PUT -H 'Authorization: Bearer nope' --data-binary @"$work/blob" "$obj")" 401
check "exists before put" "$(status -H 'Authorization: Bearer r2tok' -H 'Range: bytes=0-0' "$obj")" 404
check "put" "$(status -X PUT -H 'Authorization: Bearer r2tok' -H 'Content-Type: application/pdf' --data-binary @"$work/blob" "$obj")" 200
check "exists after put" "$(status -H 'Authorization: Bearer r2tok' -H 'Range: bytes=0-0' "$obj")" 206
check "first byte" "$(curl -s -H 'Authorization: Bearer r2tok' -H 'Range: bytes=0-0' "$obj")" h
check "get whole" "$(curl -s -H 'Authorization: Bearer r2tok' "$obj" | od -An -tx1 | tr -d ' \n')" "$(od -An -tx1 "$work/blob" | tr -d ' \n')"
check "get without token" "$(status "$obj")" 401
check "object listed" "$(state | jq -c '.objects[0] | [.account, .bucket, .key, .size, .content_type]')" \
  '["acct1","bucket1","raw/0123abcd",11,"application/pdf"]'

# --- trigger ----------------------------------------------------------------
check "trigger" "$(status -X POST -H 'Content-Type: application/json' \
  --data-binary '{"folder_id":"f","events":[{"type":"added","path":"a.md"}]}' "$base/trigger/sync")" 200
check "trigger not JSON" "$(status -X POST -H 'Content-Type: application/json' --data-binary 'nope' "$base/trigger")" 400
check "trigger recorded" "$(state | jq -c '.triggers | map([.path, .body.events[0].path])')" '[["/trigger/sync","a.md"]]'

# --- portal -----------------------------------------------------------------
portal() { curl -s -w '\n%{http_code}' -X POST -H 'Content-Type: application/json' --data-binary "$2" "$base/portal/daemon/$1"; }
out=$(portal config '{"email":"a@example.test","password":"pw-a"}')
check "sign-in status" "$(tail -n1 <<<"$out")" 200
check "sign-in answer" "$(sed '$d' <<<"$out" | jq -c '[.success, .config.cypher_url, .config.namespace, .config.extractor, .config.gemini_api_key, .config.instance_name, .config.email]')" \
  "[true,\"$base\",\"alpha\",\"gemma\",\"gem-a\",\"Alpha\",\"a@example.test\"]"
out=$(portal config '{"email":"a@example.test","password":"wrong"}')
check "wrong password" "$(tail -n1 <<<"$out") $(sed '$d' <<<"$out" | jq -r .success)" "401 false"
out=$(portal config '{"email":"g@example.test","password":"pw-g"}')
check "portal refuses with its message" "$(tail -n1 <<<"$out") $(sed '$d' <<<"$out" | jq -c '[.success, .error]')" '200 [false,"此帳號已停用"]'
out=$(portal libraries '{"email":"a@example.test","libraries":[{"name":"my_docs","display_name":"My Docs"}],"password":"pw-a"}')
check "libraries" "$(tail -n1 <<<"$out")" 200
check "libraries wrong password" "$(portal libraries '{"email":"a@example.test","libraries":[],"password":"x"}' | tail -n1)" 401
check "libraries recorded" "$(state | jq -c '.libraries["a@example.test"]')" '[{"name":"my_docs","display_name":"My Docs"}]'

# --- pages for people -------------------------------------------------------
index=$(curl -s "$base/")
grep -q '週報' <<<"$index" || check "index lists the page" missing present
view=$(curl -s -G --data-urlencode namespace=alpha --data-urlencode 'page=週報' "$base/ui/page")
grep -q '## 關聯' <<<"$view" || check "card view" missing present
check "unknown page view" "$(status "$base/ui/page?namespace=alpha&page=nope")" 404

# --- request log ------------------------------------------------------------
log_lines=$(wc -l <"$s/log.jsonl")
check "log file and admin list agree" "$(curl -s "$base/_admin/requests" | jq '.requests | length')" "$log_lines"
first=$(head -n1 "$s/log.jsonl")
check "log record" "$(jq -c '[.seq, .service, .method, .path, .headers["x-ostrel-api-key"], .status]' <<<"$first")" \
  '[1,"kb","POST","/webhooks/named/alpha/rag_ingest_card/trigger","key-a",200]'
check "log body" "$(jq -r .body <<<"$first" | jq --arg c "$card" '.card_content == $c')" true
check "binary body as base64" "$(jq -r 'select(.method=="PUT" and .status==200) | .body_base64' "$s/log.jsonl" | base64 -d | od -An -tx1 | tr -d ' \n')" \
  "$(od -An -tx1 "$work/blob" | tr -d ' \n')"
check "admin filter by service" "$(curl -s "$base/_admin/requests?service=portal" | jq -c '[.requests[].status]')" '[200,401,200,200,401]'
grep -q '_admin' "$s/log.jsonl" && check "admin calls are not logged" logged "not logged"

# --- faults -----------------------------------------------------------------
curl -s -X POST --data-binary '{"queue":["status:503","reset","truncate","delay:300"],"services":["kb"]}' "$base/_admin/faults" >/dev/null
check "health is not in the faulted services" "$(status "$base/health")" 200
check "queued status fault" "$(post_json "$hook/rag_ingest_card/trigger" key-a "$card_body")" 503
curl_rc() {  # curl's exit code for one card post on a fresh connection
  set +e
  curl -s -o /dev/null -X POST -H 'Content-Type: application/json' -H 'X-Ostrel-API-Key: key-a' \
    --data-binary "$card_body" "$hook/rag_ingest_card/trigger"
  echo $?
  set -e
}
check "queued reset drops the connection (curl: empty reply)" "$(curl_rc)" 52
check "queued truncate cuts the answer (curl: partial file)" "$(curl_rc)" 18
t0=$(date +%s%N)
check "queued delay still answers" "$(post_json "$hook/rag_ingest_card/trigger" key-a "$card_body")" 200
elapsed_ms=$(( ($(date +%s%N) - t0) / 1000000 ))
[ "$elapsed_ms" -ge 300 ] || check "delay of at least 300 ms" "$elapsed_ms" ">=300"
check "queue used up" "$(post_json "$hook/rag_ingest_card/trigger" key-a "$card_body")" 200
check "faults in the log" "$(jq -r 'select(.fault) | .fault + " " + (.status|tostring)' "$s/log.jsonl" | tr '\n' '|')" \
  "status:503 503|reset 0|truncate 0|delay:300 200|"
# A 503 and a reset lose their post; a truncated answer comes after the post took effect.
check "posts count" "$(state | jq -r '.kb.alpha.pages["週報"].posts')" 6

curl -s -X POST --data-binary '{"rate":1,"kinds":["status"],"statuses":[429],"services":[]}' "$base/_admin/faults" >/dev/null
check "rate 1 fails every service" "$(status "$base/health") $(portal config '{}' | tail -n1)" "429 429"
curl -s -X POST --data-binary '{"rate":0}' "$base/_admin/faults" >/dev/null
check "faults off again" "$(status "$base/health")" 200
check "bad fault settings refused" "$(status -X POST --data-binary '{"kinds":["fire"]}' "$base/_admin/faults")" 400

# --- reset ------------------------------------------------------------------
curl -s -X POST --data-binary "{}" "$base/_admin/reset" >/dev/null
check "reset empties the state" "$(state | jq -c '[(.kb|length), (.objects|length), (.triggers|length), (.libraries|length)]')" '[0,0,0,0]'
check "reset empties the log" "$(wc -l <"$s/log.jsonl") $(curl -s "$base/_admin/requests" | jq '.requests | length')" "0 0"
post_json "$hook/rag_ingest_card/trigger" key-a "$card_body" >/dev/null
check "logging goes on after reset" "$(wc -l <"$s/log.jsonl")" 1

# --- stop on SIGTERM --------------------------------------------------------
kill -TERM "$pid"
set +e
wait "$pid"
rc=$?
set -e
check "SIGTERM ends with 0" "$rc" 0

# --- seeded faults repeat, and --max-seconds ends the run ---------------------
run_seeded() {
  start_standin "$work/seeded$1" --fault-rate 0.5 --fault-kinds status --fault-statuses 500,503 --seed 7
  local seq=""
  for _ in $(seq 12); do seq+="$(status "http://127.0.0.1:$port/health") "; done
  kill -TERM "$pid"
  wait "$pid" || true
  echo "$seq"
}
a=$(run_seeded 1)
b=$(run_seeded 2)
check "same seed, same faults" "$a" "$b"
[[ "$a" == *200* && "$a" == *50* ]] || check "rate 0.5 gives both outcomes" "$a" "some 200 and some 5xx"

# --- objects kept in a folder outlive the run; keys never leave the folder ----
r2dir="$work/r2"
start_standin "$work/disk1" --r2-dir "$r2dir"
dobj="http://127.0.0.1:$port/accounts/a/r2/buckets/b/objects/raw/../../escape"
check "put to folder" "$(status --path-as-is -X PUT -H 'Authorization: Bearer t' --data-binary 'kept' "$dobj")" 200
kill -TERM "$pid"; wait "$pid" || true
check "files stay inside the folder" "$(cd "$r2dir" && find . -type f | sort | tr '\n' ' ')" "./a/b/raw%2F%2E%2E%2F%2E%2E%2Fescape "
start_standin "$work/disk2" --r2-dir "$r2dir"
check "served after a restart" "$(curl -s --path-as-is -H 'Authorization: Bearer t' "http://127.0.0.1:$port/accounts/a/r2/buckets/b/objects/raw/../../escape")" kept
kill -TERM "$pid"; wait "$pid" || true

start_standin "$work/short" --max-seconds 0.3
set +e
wait "$pid"
rc=$?
set -e
check "--max-seconds ends the run" "$rc" 0

set +e
"$STANDIN" --fault-rate 2 2>/dev/null
rc=$?
set -e
check "bad flag value exits 2" "$rc" 2

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "standin: all checks passed"
