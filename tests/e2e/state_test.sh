#!/usr/bin/env bash
# What the user is told is true: a failure keeps its cause through retries;
# delivery failures are said in plain words; a missing watched folder is
# reported (never made) and synced once it appears; `collector status`
# tells how the daemon is doing; .ostrelignore keeps documents out of scan
# and sync, and takes down those it comes to name.
source "$(dirname "$0")/lib.sh"
C=$COLLECTOR_BIN
[ -x "$BIN_DIR/standin" ] || exit 125
command -v jq >/dev/null || exit 125

start_standin "$WORK/standin" --account namespace=ns,api_key=key --gemini-key gem
export OSTREL_GEMINI_BASE_URL=$STANDIN_URL
D=$WORK/docs
M=$WORK/missing
S=$WORK/state
mkdir -p "$D" "$S"
for i in 1 2 3 4 5 6; do printf '# 文件 %s\n內容 %s\n' "$i" "$i" >"$D/doc$i.md"; done
config() {  # config URL FOLDER...
  local url=$1 folders
  shift
  folders=$(printf '"%s",' "$@")
  printf '{"manifest": "%s", "extractor": "gemma", "gemini_api_key": "gem", "poll_interval_sec": 3600,
    "cypher_url": "%s", "namespace": "ns", "api_key": "key", "watch_folders": [%s]}' \
    "$S/manifest.json" "$url" "${folders%,}" >"$WORK/config.json"
}
pages() { standin_state | jq -r '[.kb["ns"].pages // {} | keys[]]|sort|join(",")'; }
once() { "$C" direct --config "$WORK/config.json" --once >"$WORK/out" 2>"$WORK/err" || true; }

# --- A watched folder that is not there -----------------------------------
config "$STANDIN_URL" "$D" "$M"
once
check "missing folder: one record" test "$(jq -r '.results[]|select((.error // "")|startswith("找不到資料夾"))|.error' "$WORK/out")" = "找不到資料夾：$M"
check "missing folder: on standard error" grep -qxF "找不到資料夾：$M" "$WORK/err"
check "missing folder: in status.json" test "$(jq -r '.failures[]|.error' "$S/status.json")" = "找不到資料夾：$M"
check "missing folder: not made" test ! -e "$M"
check "the other folder synced" test "$(pages)" = "doc1,doc2,doc3,doc4,doc5,doc6"
expect_status 1 "status: a missing folder is trouble" "$C" status --config "$WORK/config.json"
check "status names the missing folder" contains "$WORK/out" "找不到資料夾：$M"
check "status: no daemon" contains "$WORK/out" "同步程式：沒有在執行"

# The daemon: no template laid into it, and it is synced once it appears.
"$C" direct --config "$WORK/config.json" >"$WORK/daemon.out" 2>"$WORK/daemon.err" &
daemon=$!
cleanup_hooks+=("kill $daemon 2>/dev/null")
wait_for 10 grep -q '找不到資料夾' "$WORK/daemon.err" || true
check "daemon: missing folder on standard error" grep -qF "找不到資料夾：$M" "$WORK/daemon.err"
check "daemon: no template laid, no folder made" test ! -e "$M"
expect_status 1 "status while the daemon runs" "$C" status --config "$WORK/config.json" --json
check "status --json: daemon running" test "$(jq .daemon_running "$WORK/out")" = true
check "status --json: not healthy" test "$(jq .healthy "$WORK/out")" = false
mkdir -p "$M.tmp" && printf '# 新資料夾\n' >"$M.tmp/appeared.md" && mv "$M.tmp" "$M"
wait_for 10 eval '[[ "$(pages)" == *appeared* ]]' || true
check "picked up as soon as it appears" grep -q appeared <<<"$(pages)"
wait_for 5 eval '[ "$(jq ".failures|length" "$S/status.json")" = 0 ]' || true
check "no failure once it is there" test "$(jq '.failures|length' "$S/status.json")" = 0
expect_status 0 "status: healthy" "$C" status --config "$WORK/config.json"
check "status: daemon running" contains "$WORK/out" "同步程式：執行中"
check "status: the account's version" grep -q "知識庫可連線" "$WORK/out"
kill $daemon
wait $daemon 2>/dev/null || true
expect_status 2 "status: a usage error" "$C" status --config "$WORK/config.json" --bogus
expect_status 2 "status: an argument too many" "$C" status --config "$WORK/config.json" extra

# --- A failure keeps its cause through retries ----------------------------
config "$STANDIN_URL" "$D"
printf 'PK\003\004 damaged' >"$D/broken.docx"
once
first=$(jq -r '.failures[]|select(.path=="broken.docx")|.error' "$S/status.json")
check "cause first: the reader's words" grep -q '^本地萃取失敗：' <<<"$first"
check "then the retry note" grep -qE '（連續失敗 1 次，[0-9]{2}:[0-9]{2} 再試）$' <<<"$first"
once  # backed off: no new try, the same cause
again=$(jq -r '.failures[]|select(.path=="broken.docx")|.error' "$S/status.json")
check "the cause survives the retry" test "$again" = "$first"
check "and in the pass report" test "$(jq -r '.results[]|select(.path=="broken.docx")|.error' "$WORK/out")" = "$first"
expect_status 1 "status: a failed document is trouble" "$C" status --config "$WORK/config.json"
check "status names the failed document with its cause" grep -qF "broken.docx：${first}" "$WORK/out"
expect_status 1 "status --json" "$C" status --config "$WORK/config.json" --json
check "status --json: the failure" test "$(jq -r '.status.failures[0].path' "$WORK/out")" = broken.docx
rm "$D/broken.docx"

# --- Delivery failures in plain words -------------------------------------
printf '# 七\n' >"$D/doc7.md"
faults '{"rate":1,"kinds":["status"],"statuses":[401],"services":["kb"]}'
once
check "401: the key is refused" test "$(jq -r '.results[]|select(.path=="doc7.md")|.error' "$WORK/out")" = "知識庫不接受這組金鑰——請重新登入"
faults '{"rate":0,"queue":[]}'
closed=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
config "http://127.0.0.1:$closed" "$D"
rm -f "$S/status.json"
once
check "refused connection" grep -qF "知識庫拒絕連線——服務可能沒有在執行，暫停萃取（連續失敗 1 次，" <<<"$(jq -r '.results[0].error' "$WORK/out")"
check "the account says why" test "$(jq -r '.account_details[].error' "$S/status.json")" = "知識庫拒絕連線——服務可能沒有在執行"
check "no path-less failed document" test "$(jq '.failures|length' "$S/status.json")" = 0
expect_status 1 "status: an unreachable knowledge base is trouble" "$C" status --config "$WORK/config.json"
check "status tells why" grep -qF "連不上（知識庫拒絕連線" "$WORK/out"
if command -v openssl >/dev/null; then
  openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 1 \
    -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>/dev/null
  python3 - "$WORK" >"$WORK/tls.port" <<'EOF' &
import http.server, ssl, sys, threading
d = sys.argv[1]
srv = http.server.HTTPServer(("127.0.0.1", 0), http.server.BaseHTTPRequestHandler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(d + "/cert.pem", d + "/key.pem")
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print(srv.server_address[1], flush=True)
threading.Timer(60, srv.shutdown).start()
srv.serve_forever()
EOF
  tls=$!
  cleanup_hooks+=("kill $tls 2>/dev/null")
  wait_for 5 test -s "$WORK/tls.port" || true
  config "https://127.0.0.1:$(cat "$WORK/tls.port")" "$D"
  rm -f "$S/status.json"
  once
  check "untrusted certificate" test "$(jq -r '.account_details[].error' "$S/status.json")" = "知識庫的憑證不受信任，連線已中止——請確認網址，或請管理員檢查憑證"
fi
config "$STANDIN_URL" "$D"
rm -f "$S/status.json"
once
check "back: delivered" grep -q doc7 <<<"$(pages)"

# --- .ostrelignore ----------------------------------------------------------
mkdir -p "$D/私人"
printf '# 日記\n' >"$D/私人/日記.md"
printf '# 草稿\n' >"$D/draft 1.md"
printf '# 私人\n/私人/\n/draft\\ 1.md\n' >"$D/.ostrelignore"
"$C" scan --root "$D" --manifest "$WORK/scan-manifest.json" >"$WORK/scan.json"
check "scan skips what it names" test "$(jq -r '[.events[].path]|map(select(test("日記|draft")))|length' "$WORK/scan.json")" = 0
check "scan reports the rest" test "$(jq -r '[.events[].path]|length' "$WORK/scan.json")" -ge 7
once
check "sync skips what it names" test "$(jq '[.results[]|select(.path|test("日記|draft"))]|length' "$WORK/out")" = 0
check "nothing of it delivered" test "$(pages | grep -c '日記\|draft')" = 0
# A delivered document that the file comes to name is taken down.
printf '/doc1.md\n' >>"$D/.ostrelignore"
once
check "newly ignored: taken down" test "$(jq -r '.results[]|select(.path=="doc1.md")|.status' "$WORK/out")" = removed
check "its page is gone" test "$(pages | tr , '\n' | grep -cx doc1)" = 0
# Naming most of the folder at once is held by the mass-delete guard.
printf 'doc*.md\n' >>"$D/.ostrelignore"
once
check "mass ignore held back" test "$(jq -r '[.results[]|select(.type=="warning")|.error|startswith("mass_delete_guard")]|any' "$WORK/out")" = true
check "nothing taken down" grep -q doc2 <<<"$(pages)"
finish
