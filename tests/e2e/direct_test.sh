#!/usr/bin/env bash
# `collector direct` against the stand-in: the legacy raw-text path, the
# gemma and claude card paths, removals, the guard, dry runs, two accounts,
# the sync-now signal, status.json and every start-up error.
source "$(dirname "$0")/lib.sh"
C=$COLLECTOR_BIN
[ -x "$BIN_DIR/standin" ] || exit 125
command -v jq >/dev/null || exit 125

start_standin "$WORK/standin" --account namespace=ns-a,api_key=key-a --account namespace=ns-b,port=auto \
  --bundle-version v9.1.0 --gemini-key gem-key --gemini-key k
URL_A=$(jq -r '.accounts[0].cypher_url' "$WORK/standin/info.json")
URL_B=$(jq -r '.accounts[1].cypher_url' "$WORK/standin/info.json")
HOST_A=${URL_A#http://}
export OSTREL_GEMINI_BASE_URL=$STANDIN_URL

write_config() {  # write_config FILE JSON
  printf '%s' "$2" >"$1"
}
page_count() { standin_state | jq "[.kb[\"$1\"].pages // {} | keys[]] | length"; }

# --- start-up errors -------------------------------------------------------
expect_status 2 "no --config" "$C" direct
check "config required message" contains "$WORK/err" "錯誤：--config 為必填"
expect_status 2 "missing config file" "$C" direct --config "$WORK/none.json"
check "read error message" contains "$WORK/err" "collector direct: 讀 config 失敗："
write_config "$WORK/bad.json" '{"manifest": 5}'
expect_status 2 "malformed config" "$C" direct --config "$WORK/bad.json" --once
check "parse error message" contains "$WORK/err" "collector direct: config JSON 解析失敗："
write_config "$WORK/empty.json" '{}'
expect_status 2 "config without required fields" "$C" direct --config "$WORK/empty.json" --once
check "required fields message" contains "$WORK/err" "config 缺必填欄位：manifest, accounts（或 cypher_url 連線設定）"
expect_status 2 "bad flag" "$C" direct --bogus
check "flag list" contains "$WORK/err" "direct 模式設定檔（JSON）路徑（必填）"
expect_status 0 "help" "$C" direct -h

# --- legacy raw-text path --------------------------------------------------
L=$WORK/legacy
mkdir -p "$L/docs/sub" "$L/state"
printf '# 甲\n內容 <A&B>\n' >"$L/docs/a.md"
printf 'plain\n' >"$L/docs/sub/b.TXT"
printf 'x' >"$L/docs/c.markdown"
cp "$FIXTURES_DIR/real/markitdown__test.pdf" "$L/docs/d.pdf"
write_config "$L/config.json" "{\"manifest\": \"$L/state/manifest.json\", \"cypher_url\": \"$URL_A/\",
  \"namespace\": \"ns-a\", \"api_key\": \"key-a\", \"watch_folder\": \"$L/docs\"}"
expect_status 1 "legacy pass with unsupported types" "$C" direct --config "$L/config.json" --once
cp "$WORK/out" "$L/report1.json"
check "report is JSON with at/folders/results" test "$(jq -r 'keys_unsorted|join(",")' "$L/report1.json")" = "at,folders,results"
check "md ingested" test "$(jq -r '.results[]|select(.path=="a.md")|.status' "$L/report1.json")" = ingested
check "txt ingested (case-insensitive ext)" test "$(jq -r '.results[]|select(.path=="sub/b.TXT")|.status' "$L/report1.json")" = ingested
check "markdown refused" test "$(jq -r '.results[]|select(.path=="c.markdown")|.error' "$L/report1.json")" = "萃取器未設定，已跳過（不直送原文）"
check "pdf refused" test "$(jq -r '.results[]|select(.path=="d.pdf")|.status' "$L/report1.json")" = failed
check "account tag" test "$(jq -r '.results[0].account' "$L/report1.json")" = "$HOST_A"
check "http status recorded" test "$(jq -r '.results[]|select(.path=="a.md")|.http_status' "$L/report1.json")" = 200
check "raw text arrived" test "$(standin_state | jq -r '.kb["ns-a"].pages["a"].content')" = "$(printf '# 甲\n內容 <A&B>\n')"
check "library is the folder slug" test "$(standin_state | jq -r '.kb["ns-a"].pages["a"].library')" = docs
check "no template in --once" test ! -e "$L/docs/system-dev"
check "per-folder manifest" sh -c "ls '$L'/state/manifest-*.json >/dev/null"
check "manifest 0600" test "$(stat -c %a "$L"/state/manifest-*.json)" = 600
check "status.json written" test -f "$L/state/status.json"
check "legacy: no extraction counts" test "$(jq -r '.extracted_ok,.extract_failed' "$L/state/status.json" | tr '\n' ,)" = "0,0,"
check "single account carries the version" test "$(jq -r .cloud_version "$L/state/status.json")" = v9.1.0
expect_status 1 "second legacy pass" "$C" direct --config "$L/config.json" --once
check "delivered files are quiet" test "$(jq '[.results[]|select(.status=="ingested")]|length' "$WORK/out")" = 0
check "refused files come back" test "$(jq '[.results[]|select(.status=="failed")]|length' "$WORK/out")" = 2
posts_before=$(standin_state | jq '.kb["ns-a"].pages["a"].posts')
rm "$L/docs/c.markdown" "$L/docs/d.pdf"
expect_status 0 "pass after fixing the folder" "$C" direct --config "$L/config.json" --once
check "a.md not posted again" test "$(standin_state | jq '.kb["ns-a"].pages["a"].posts')" = "$posts_before"

# --- gemma path, removals and the guard --------------------------------------
G=$WORK/gemma
mkdir -p "$G/docs" "$G/state"
printf '# 週報\n本週完成同步。\n' >"$G/docs/週報.md"
printf '品項,數量\n筆電,2\n' >"$G/docs/items.csv"
cp "$FIXTURES_DIR/real/markitdown__test.docx" "$G/docs/report.docx"
cp "$FIXTURES_DIR/real/markitdown__test.xlsx" "$G/docs/sheet.xlsx"
cp "$FIXTURES_DIR/real/tika__testPPT.pptx" "$G/docs/deck.pptx"
cp "$FIXTURES_DIR/real/sample-files__pdflatex-4-pages.pdf" "$G/docs/paper.pdf"
write_config "$G/config.json" "{\"manifest\": \"$G/state/manifest.json\", \"extractor\": \"gemma\",
  \"gemini_api_key\": \"gem-key\", \"max_removed_ratio\": 0.5,
  \"accounts\": [{\"cypher_url\": \"$URL_A\", \"namespace\": \"ns-a\", \"api_key\": \"key-a\", \"watch_folders\": [\"$G/docs\"]}]}"
expect_status 0 "gemma pass" "$C" direct --config "$G/config.json" --once
check "six documents ingested" test "$(jq '[.results[]|select(.status=="ingested")]|length' "$WORK/out")" = 6
check "cards written" test "$(ls "$G/docs/system-dev/wiki/cards" | wc -l)" = 6
check "card of the Chinese name" test -f "$G/docs/system-dev/wiki/cards/週報.md"
check "card pages arrived in shape" test "$(standin_state | jq '[.kb["ns-a"].pages[]|select(.kind=="card" and .shape_ok)]|length')" -ge 6
check "status counts" test "$(jq -r '.extracted_ok,.extract_failed,.extractor_ok' "$G/state/status.json" | tr '\n' ,)" = "6,0,true,"
check "manifest records the extractor" sh -c "grep -q '\"extracted_by\": \"gemma\"' '$G'/state/manifest-*.json"
rm "$G/docs/items.csv"
expect_status 0 "removal pass" "$C" direct --config "$G/config.json" --once
check "removed record" test "$(jq -r '.results[0].type+":"+.results[0].status' "$WORK/out")" = "removed:removed"
check "local card deleted" test ! -e "$G/docs/system-dev/wiki/cards/items.md"
check "take-down reached the service" test "$(standin_state | jq '[.kb["ns-a"].takedowns[]|select(.page_name=="items")]|length')" = 1
rm "$G/docs/report.docx" "$G/docs/sheet.xlsx" "$G/docs/deck.pptx"
expect_status 0 "guard pass" "$C" direct --config "$G/config.json" --once
check "guard warning record" test "$(jq -r '.results[0].type+":"+.results[0].status' "$WORK/out")" = "warning:skipped"
check "guard message" sh -c "jq -r '.results[0].error' '$WORK/out' | grep -q '^mass_delete_guard: 本輪偵測到 3/5 個檔案消失'"
check "cards kept under the guard" test -f "$G/docs/system-dev/wiki/cards/report.md"
check "status.json names the held removals" test "$(jq -r '.held_removals[0] | "\(.removed_count)/\(.manifest_count) \(.root)"' "$G/state/status.json")" = "3/5 $G/docs"
# Released once from the tray: the next pass takes them down, the one after guards again.
touch "$G/state/release-removals"
expect_status 0 "dry run keeps the release" "$C" direct --config "$G/config.json" --once --dry-run
check "release not used by a dry run" test -e "$G/state/release-removals"
expect_status 0 "released pass" "$C" direct --config "$G/config.json" --once
check "release consumed" test ! -e "$G/state/release-removals"
check "held removals taken down" test "$(jq '[.results[]|select(.type=="removed" and .status=="removed")]|length' "$WORK/out")" = 3
check "nothing held any more" test "$(jq '.held_removals // [] | length' "$G/state/status.json")" = 0
mkdir -p "$G/aside" && mv "$G/docs/週報.md" "$G/docs/paper.pdf" "$G/aside/"
expect_status 0 "guard again after the release" "$C" direct --config "$G/config.json" --once --dry-run
check "the guard holds again" test "$(jq -r '.results[0].type' "$WORK/out")" = warning
mv "$G/aside/週報.md" "$G/aside/paper.pdf" "$G/docs/"

# A failing model: the document fails, status.json lists it, the next pass retries.
printf 'new' >"$G/docs/late.md"
write_config "$G/bad-key.json" "$(sed 's/gem-key/wrong-key/' "$G/config.json")"
expect_status 1 "wrong Gemini key" "$C" direct --config "$G/bad-key.json" --once
check "extraction failure record" sh -c "jq -r '.results[]|select(.path==\"late.md\")|.error' '$WORK/out' | grep -q '^本地萃取失敗：'"
check "failure listed in status.json" test "$(jq -r '.failures[0].path' "$G/state/status.json")" = late.md

# --- dry run -----------------------------------------------------------------
D=$WORK/dry
mkdir -p "$D/docs" "$D/state"
printf 'x' >"$D/docs/x.md"
write_config "$D/config.json" "{\"manifest\": \"$D/state/manifest.json\", \"extractor\": \"gemma\", \"gemini_api_key\": \"k\",
  \"cypher_url\": \"$URL_A\", \"namespace\": \"ns-a\", \"watch_folder\": \"$D/docs\"}"
expect_status 0 "dry run" "$C" direct --config "$D/config.json" --once --dry-run
check "planned record" test "$(jq -r '.results[0].status' "$WORK/out")" = planned
check "dry run writes nothing" test -z "$(ls "$D/state")"
check "dry run lays no template" test ! -e "$D/docs/system-dev"

# --- claude path ---------------------------------------------------------------
K=$WORK/claude
mkdir -p "$K/docs" "$K/state" "$K/bin"
cat >"$K/bin/claude" <<'SH'
#!/usr/bin/env bash
# Fake Claude Code: writes one card for the document named in the prompt.
rel=${2#/rag-extract-file \"}; rel=${rel%\"}  # the path comes in double quotes
name=$(basename "$rel"); name=${name%.*}
mkdir -p system-dev/wiki/cards
printf '# %s\n\n## 摘要\n假卡片\n' "$name" >"system-dev/wiki/cards/$name.md"
SH
chmod +x "$K/bin/claude"
printf 'hello' >"$K/docs/note.md"
write_config "$K/config.json" "{\"manifest\": \"$K/state/manifest.json\", \"extractor\": \"claude\",
  \"cypher_url\": \"$URL_A\", \"namespace\": \"ns-a\", \"api_key\": \"key-a\", \"watch_folder\": \"$K/docs\"}"
PATH="$K/bin:$PATH" expect_status 0 "claude pass" "$C" direct --config "$K/config.json" --once
check "claude card ingested" test "$(jq -r '.results[0].status' "$WORK/out")" = ingested
check "claude_bin written back" test "$(jq -r .claude_bin "$K/config.json")" = "$K/bin/claude"
check "write-back leaves 0600" test "$(stat -c %a "$K/config.json")" = 600
check "write-back completes the record" test "$(jq -r '.accounts[0].namespace' "$K/config.json")" = ns-a
cp "$K/config.json" "$K/after-first.json"
PATH="$K/bin:$PATH" expect_status 0 "second claude pass" "$C" direct --config "$K/config.json" --once
check "no second write-back" cmp -s "$K/config.json" "$K/after-first.json"
write_config "$K/missing.json" "{\"manifest\": \"$K/state2/manifest.json\", \"extractor\": \"claude\", \"claude_bin\": \"$K/none\",
  \"cypher_url\": \"$URL_A\", \"namespace\": \"ns-a\", \"watch_folder\": \"$K/docs\"}"
HOME=$K PATH=/usr/bin:/bin expect_status 1 "claude missing" "$C" direct --config "$K/missing.json" --once
check "not-ready message" test "$(jq -r .extractor_error "$K/state2/status.json")" = "找不到 Claude 指令——請確認 Claude Code 已安裝，或改用 Gemma 萃取路"

# --- two accounts ----------------------------------------------------------------
T=$WORK/two
mkdir -p "$T/one" "$T/two" "$T/state"
printf 'a' >"$T/one/a.md"
printf 'b' >"$T/two/b.md"
write_config "$T/config.json" "{\"manifest\": \"$T/state/manifest.json\",
  \"accounts\": [{\"cypher_url\": \"$URL_A\", \"namespace\": \"ns-a\", \"api_key\": \"key-a\", \"watch_folders\": [\"$T/one\"]},
                 {\"cypher_url\": \"$URL_B\", \"namespace\": \"ns-b\", \"watch_folders\": [\"$T/two\"]}]}"
expect_status 0 "two accounts" "$C" direct --config "$T/config.json" --once
check "two account keys" test "$(jq '.account_details|length' "$T/state/status.json")" = 2
check "no top-level version with two accounts" test "$(jq -r '.cloud_check_ok, (.cloud_version // "none")' "$T/state/status.json" | tr '\n' ,)" = "false,none,"
check "second account's page" test "$(standin_state | jq -r '.kb["ns-b"].pages["b"].kind')" != null
check "wrong key is refused" sh -c "curl -s -o /dev/null -w '%{http_code}' -X POST -H 'X-Ostrel-API-Key: nope' '$URL_A/webhooks/named/ns-a/rag_ingest_direct/trigger' -d '{}' | grep -q 401"

# --- daemon: template, start line, sync-now ---------------------------------------
S=$WORK/daemon
mkdir -p "$S/docs" "$S/state"
printf 'first' >"$S/docs/first.md"
write_config "$S/config.json" "{\"manifest\": \"$S/state/manifest.json\", \"poll_interval_sec\": 3600,
  \"cypher_url\": \"$URL_A\", \"namespace\": \"ns-a\", \"api_key\": \"key-a\", \"watch_folder\": \"$S/docs\",
  \"poll_intervall_sec\": 1, \"accounts\": [{\"cypher_url\": \"$URL_A\", \"namespace\": \"ns-a\", \"api_key\": \"key-a\",
  \"watch_folders\": [\"$S/docs\"], \"namespce\": \"x\"}, {\"instance_name\": \"乙庫\", \"cypher_url\": \"$URL_B\", \"namespace\": \"ns-b\"}]}"
"$C" direct --config "$S/config.json" >"$S/out" 2>"$S/err" &
daemon=$!
cleanup_hooks+=("kill $daemon 2>/dev/null")
wait_for 10 test -f "$S/state/status.json" || true
check "template laid" test -f "$S/docs/system-dev/wiki/status.md"
check "template line" grep -q "^template v1.18.0 已鋪進 $S/docs（新 " "$S/err"
check "unknown keys named at start" grep -qF "collector direct: config 有不認得的欄位，已略過：poll_intervall_sec（是不是 poll_interval_sec？）、accounts[0].namespce（是不是 namespace？）" "$S/err"
check "one start line per account" grep -qF "  帳號 ns-a（$HOST_A）：監看 $S/docs → $URL_A/webhooks/named/***/rag_ingest_direct/trigger" "$S/err"
check "an account without folders says so" grep -qF "  帳號 乙庫（${URL_B#http://}）：監看 （尚無資料夾） → $URL_B/webhooks/named/***/rag_ingest_direct/trigger" "$S/err"
check "start line masks the namespace" grep -qF "collector direct daemon 啟動：監看 $S/docs → $URL_A/webhooks/named/***/rag_ingest_direct/trigger（每 3600s 掃一輪）" "$S/err"
printf 'second' >"$S/docs/second.md"
touch "$S/state/sync-now"
wait_for 5 eval '[ "$(grep -c "\"at\"" "$S/out")" -ge 2 ]' || true
check "sync-now starts a pass" test "$(grep -c '"at"' "$S/out")" -ge 2
check "signal consumed" test ! -e "$S/state/sync-now"
check "second document delivered" test "$(standin_state | jq -r '.kb["ns-a"].pages["second"].kind')" != null
kill $daemon

finish
