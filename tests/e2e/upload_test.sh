#!/usr/bin/env bash
# `collector upload` and `collector sync` against the stand-in's object store
# and trigger endpoint: settings, uploads, content addressing, documents that
# change under the run, error statuses, the trigger's outcomes and what the
# manifest records.
source "$(dirname "$0")/lib.sh"
C=$COLLECTOR_BIN
[ -x "$BIN_DIR/standin" ] || exit 125
command -v jq >/dev/null || exit 125

start_standin "$WORK/standin" --r2-token tok-1
admin() { curl -sf -X POST -d "${2:-{\}}" "$STANDIN_URL/_admin/$1" >/dev/null; }
# fault SERVICE FAULT...: the next requests of SERVICE meet these faults ("delay:0" passes one through).
fault() {
  local service=$1
  shift
  admin faults "$(jq -cn --arg s "$service" '{services: [$s], queue: $ARGS.positional}' --args "$@")"
}
r2_requests() {  # r2_requests METHOD: how many such object requests were logged
  curl -sf "$STANDIN_URL/_admin/requests?service=r2" | jq "[.requests[] | select(.method == \"$1\")] | length"
}
trigger_count() { standin_state | jq '.triggers | length'; }
out() { jq -r "$1" "$WORK/out"; }
statuses() { out '[.uploads[] | .path + ":" + .status] | join(" ")'; }
entry() { jq -r ".entries[\"$2\"].$3 // \"\"" "$1"; }

unset CF_ACCOUNT_ID CF_API_TOKEN R2_BUCKET CF_API_BASE OSTREL_TRIGGER_URL
R2_ENV=(CF_ACCOUNT_ID=acc-1 CF_API_TOKEN=tok-1 R2_BUCKET=bkt-1 "CF_API_BASE=$STANDIN_URL/client/v4/")
SYNC_ENV=("${R2_ENV[@]}" "OSTREL_TRIGGER_URL=$STANDIN_URL/trigger/sync")
upload() { env "${R2_ENV[@]}" "$C" upload "$@"; }
sync_() { env "${SYNC_ENV[@]}" "$C" sync "$@"; }

# ---- Dry runs need no settings and touch neither the network nor the manifest.
D=$WORK/dry
mkdir -p "$D"
printf 'alpha' >"$D/a.md"
printf 'beta' >"$D/b.txt"
for cmd in upload sync; do
  expect_status 0 "$cmd dry run without settings" "$C" $cmd --root "$D" --manifest "$WORK/dry.json" --dry-run
  check "$cmd dry run plans both" test "$(statuses)" = "a.md:planned b.txt:planned"
  check "$cmd dry run keys" test "$(out '.uploads[0].r2_key == .trigger.events[0].r2_key')" = true
done
check "sync dry run dispatch is planned" test "$(out '.dispatch | tojson')" = '{"status":"planned","marked_count":0}'
check "sync dry run prints the scan's whole payload" test "$(out '.trigger.events | length')" = 2
check "key order of the sync result" test "$(out 'keys_unsorted | join(",")')" = "trigger,uploads,dispatch"
check "dry runs write no manifest" test ! -e "$WORK/dry.json"
check "dry runs send nothing" test "$(r2_requests GET)$(r2_requests PUT)$(trigger_count)" = 000

# ---- Missing and malformed settings: exit 2 before anything is scanned.
expect_status 2 "upload with only the token" env CF_API_TOKEN=t "$C" upload --root "$D" --manifest "$WORK/m0.json"
check "names the missing variables in order" test "$(cat "$WORK/err")" = \
  "collector: R2 上傳缺環境變數：CF_ACCOUNT_ID, R2_BUCKET（設定只走環境變數，絕不寫進 repo/code）"
check "nothing printed" test ! -s "$WORK/out"
expect_status 2 "empty values count as missing" env CF_ACCOUNT_ID= CF_API_TOKEN=t R2_BUCKET=b "$C" sync --root "$D" --manifest "$WORK/m0.json"
check "empty account named" contains "$WORK/err" "R2 上傳缺環境變數：CF_ACCOUNT_ID（"
expect_status 2 "sync without a trigger URL" env "${R2_ENV[@]}" "$C" sync --root "$D" --manifest "$WORK/m0.json"
check "missing trigger message" test "$(cat "$WORK/err")" = \
  "collector: sync 缺環境變數：OSTREL_TRIGGER_URL（named-webhook 觸發完整 URL，設定只走環境變數，絕不寫進 repo/code）"
expect_status 2 "sync with a capitalised scheme" env "${R2_ENV[@]}" OSTREL_TRIGGER_URL=HTTP://x/y "$C" sync --root "$D" --manifest "$WORK/m0.json"
check "malformed trigger message" test "$(cat "$WORK/err")" = "collector: OSTREL_TRIGGER_URL 必須是完整 URL（http/https），得到：HTTP://x/y"
expect_status 2 "required flags come first" "$C" upload --root "$D"
check "missing-flag message" test "$(cat "$WORK/err")" = "錯誤：--root 與 --manifest 皆為必填"
check "no manifest after setting errors" test ! -e "$WORK/m0.json"
expect_status 1 "missing root with settings" upload --root "$WORK/nowhere" --manifest "$WORK/m0.json"
check "nothing sent for a failed scan" test "$(r2_requests GET)" = 0

# ---- Uploads, identical contents, and a second run that sends nothing.
U=$WORK/up
mkdir -p "$U/sub"
printf 'same text' >"$U/a.md"
printf 'same text' >"$U/dup.md"
head -c 300000 /dev/urandom >"$U/sub/report.pdf"
printf 'col\n1\n' >"$U/t.csv"
expect_status 0 "first upload" upload --root "$U" --manifest "$WORK/up.json"
check "uploads and one skipped duplicate" test "$(statuses)" = \
  "a.md:uploaded dup.md:skipped_exists sub/report.pdf:uploaded t.csv:uploaded"
check "same key for the same content" test "$(out '.uploads[0].r2_key == .uploads[1].r2_key')" = true
check "upload result has no dispatch" test "$(out 'keys_unsorted | join(",")')" = "trigger,uploads"
check "upload prints the scan's payload" test "$(out '.trigger.events | length')" = 4
check "three objects stored" test "$(standin_state | jq '.objects | length')" = 3
pdf_key=$(out '.uploads[2].r2_key')
check "bytes stored intact" cmp -s "$U/sub/report.pdf" <(curl -sf -H 'Authorization: Bearer tok-1' \
  "$STANDIN_URL/client/v4/accounts/acc-1/r2/buckets/bkt-1/objects/$pdf_key")
check "media type of the pdf" test "$(standin_state | jq -r --arg k "$pdf_key" '.objects[] | select(.key == $k) | .content_type')" = application/pdf
check "object key is raw/ + digest" test "$pdf_key" = "raw/$(sha256sum "$U/sub/report.pdf" | cut -c1-64)"
check "upload marks nothing delivered" test "$(entry "$WORK/up.json" a.md ingested_hash)" = ""
puts=$(r2_requests PUT)
expect_status 0 "second upload" upload --root "$U" --manifest "$WORK/up.json"
check "all skipped_exists the second time" test "$(out '[.uploads[].status] | unique | join(",")')" = skipped_exists
check "no bytes sent the second time" test "$(r2_requests PUT)" = "$puts"

# ---- Unexpected statuses and a wrong token fail their document only.
fault r2 status:403
expect_status 1 "existence check answered 403" upload --root "$U" --manifest "$WORK/up.json"
check "403 names the key and status" test "$(out '.uploads[0].error')" = "存在檢查 GET $(out '.uploads[0].r2_key') 非預期狀態 403"
check "the others still ran" test "$(out '[.uploads[1:][].status] | unique | join(",")')" = skipped_exists
check "printed and saved despite the failure" test -s "$WORK/up.json"
fault r2 status:416
expect_status 1 "416 is a failure too" upload --root "$U" --manifest "$WORK/up.json"
check "416 failed" test "$(out '.uploads[0].status')" = failed
mkdir -p "$WORK/put"
printf 'fresh' >"$WORK/put/new.md"
fault r2 delay:0 status:500
expect_status 1 "PUT answered 500" upload --root "$WORK/put" --manifest "$WORK/put.json"
check "PUT failure message" test "$(out '.uploads[0].error')" = \
  "PUT $(out '.uploads[0].r2_key') 失敗（HTTP 500）：standin: injected fault (HTTP 500)"
expect_status 1 "wrong token" env "${R2_ENV[@]}" CF_API_TOKEN=wrong "$C" upload --root "$U" --manifest "$WORK/up.json"
check "401 on every document" test "$(out '[.uploads[].error | test("非預期狀態 401$")] | all')" = true

# ---- Documents changed or removed between the scan and their upload.
X=$WORK/race
mkdir -p "$X"
printf 'first' >"$X/a.md"
printf 'will change' >"$X/b.md"
printf 'will vanish' >"$X/c.md"
fault r2 delay:3000
(sleep 1.2 && printf 'changed!!!!' >"$X/b.md" && rm "$X/c.md") &
changer=$!
expect_status 1 "documents change under the run" upload --root "$X" --manifest "$WORK/race.json"
wait "$changer"
check "the first is uploaded" test "$(out '.uploads[0].status')" = uploaded
check "changed document is refused" test "$(out '.uploads[1].error')" = \
  "檔案在掃描後被改動（hash 不符 key），本輪不上傳；下輪重掃會帶新 hash"
check "removed document fails to read" test "$(out '.uploads[2].error | startswith("讀檔失敗：")')" = true
check "nothing stored for them" test "$(standin_state | jq --arg k "$(out '.uploads[1].r2_key')" '[.objects[] | select(.key == $k)] | length')" = 0

# ---- sync: trigger success, the sent body, marks, and a run with no changes.
S=$WORK/sync
mkdir -p "$S"
printf 'one' >"$S/one.md"
printf 'two' >"$S/two.md"
printf 'three' >"$S/three.md"
admin reset
expect_status 0 "first sync" sync_ --root "$S" --manifest "$WORK/sync.json"
check "dispatch sent" test "$(out '.dispatch | tojson')" = '{"status":"sent","http_status":200,"marked_count":3}'
check "one trigger received" test "$(trigger_count)" = 1
check "received body is the printed trigger" test "$(standin_state | jq -cS '.triggers[0].body')" = "$(out '.trigger' | jq -cS .)"
check "trigger path kept" test "$(standin_state | jq -r '.triggers[0].path')" = /trigger/sync
check "delivery recorded" test "$(entry "$WORK/sync.json" one.md ingested_hash)" = "$(entry "$WORK/sync.json" one.md content_hash)"
expect_status 0 "sync with no changes" sync_ --root "$S" --manifest "$WORK/sync.json"
check "skipped_no_changes" test "$(out '.dispatch | tojson')" = '{"status":"skipped_no_changes","marked_count":0}'
check "no second trigger" test "$(trigger_count)" = 1
check "no uploads" test "$(out '.uploads | tojson')" = '[]'

# ---- A failed upload is dropped from the payload and tried again next time.
printf 'four' >"$S/four.md"
printf 'five' >"$S/five.md"
fault r2 status:503
expect_status 1 "sync with one failed upload" sync_ --root "$S" --manifest "$WORK/sync.json"
check "five.md failed" test "$(statuses)" = "five.md:failed four.md:uploaded"
check "dropped path listed" test "$(out '.dispatch.dropped_paths | join(",")')" = five.md
check "sent without it" test "$(out '[.trigger.events[].path] | join(",")')" = four.md
check "one marked" test "$(out '.dispatch.marked_count')" = 1
check "the stand-in got only four.md" test "$(standin_state | jq -r '[.triggers[-1].body.events[].path] | join(",")')" = four.md
check "five.md not recorded" test "$(entry "$WORK/sync.json" five.md ingested_hash)" = ""
expect_status 0 "next sync retries it" sync_ --root "$S" --manifest "$WORK/sync.json"
check "five.md added again and sent" test "$(out '[.trigger.events[] | .type + ":" + .path] | join(",")')" = added:five.md
check "then recorded" test "$(out '.dispatch.marked_count')" = 1

# ---- Trigger failures: an error status and a dropped connection.
printf 'six' >"$S/six.md"
fault trigger status:500
expect_status 1 "trigger answers 500" sync_ --root "$S" --manifest "$WORK/sync.json"
check "dispatch failed with the status" test "$(out '[.dispatch.status, .dispatch.http_status, .dispatch.marked_count] | join(",")')" = "failed,500,0"
check "error text" test "$(out '.dispatch.error')" = "觸發回 HTTP 500（不回寫 manifest，下輪自然重試）：standin: injected fault (HTTP 500)"
check "manifest saved without a delivery" test "$(entry "$WORK/sync.json" six.md ingested_hash)" = ""
check "but with the scan's state" test "$(entry "$WORK/sync.json" six.md size)" = 3
fault trigger reset
expect_status 1 "trigger connection dropped" sync_ --root "$S" --manifest "$WORK/sync.json"
check "no http_status without a response" test "$(out '.dispatch | has("http_status")')" = false
check "transport error text" test "$(out '.dispatch.error | startswith("觸發 POST 失敗（不回寫 manifest，下輪自然重試）：POST http://127.0.0.1:")')" = true
check "the trigger path stays out of the error" test "$(out '.dispatch.error | contains("/trigger/sync")')" = false
check "six.md still undelivered" test "$(entry "$WORK/sync.json" six.md ingested_hash)" = ""
expect_status 0 "sync after the failures" sync_ --root "$S" --manifest "$WORK/sync.json"
check "six.md delivered at last" test "$(entry "$WORK/sync.json" six.md ingested_hash)" != ""

# ---- Moves and removals only: no uploads, the events are sent.
mv "$S/one.md" "$S/uno.md"
rm "$S/two.md"
gets=$(r2_requests GET)
expect_status 0 "sync of a move and a removal" sync_ --root "$S" --manifest "$WORK/sync.json"
check "renamed and removed sent" test "$(out '[.trigger.events[] | .type + ":" + .path] | join(",")')" = "renamed:uno.md,removed:two.md"
check "no object requests" test "$(r2_requests GET)" = "$gets"
check "the move is marked" test "$(out '.dispatch.marked_count')" = 1
check "new entry carries the delivery" test "$(entry "$WORK/sync.json" uno.md ingested_hash)" = "$(entry "$WORK/sync.json" uno.md content_hash)"

# ---- A failed trigger keeps its moves and removals for the next run.
mv "$S/uno.md" "$S/one-again.md"
rm "$S/three.md"
fault trigger status:500
expect_status 1 "move and removal, trigger fails" sync_ --root "$S" --manifest "$WORK/sync.json"
check "both were in the failed payload" test "$(out '[.trigger.events[] | .type + ":" + .path] | join(",")')" = "renamed:one-again.md,removed:three.md"
check "the old entries stay" test "$(jq -c '[.entries | has("uno.md", "three.md", "one-again.md")]' "$WORK/sync.json")" = '[true,true,false]'
expect_status 0 "the next run sends them" sync_ --root "$S" --manifest "$WORK/sync.json"
check "sent again" test "$(out '[.trigger.events[] | .type + ":" + .path] | join(",")')" = "renamed:one-again.md,removed:three.md"
check "now recorded" test "$(jq -c '[.entries | has("uno.md", "three.md", "one-again.md")]' "$WORK/sync.json")" = '[false,false,true]'

# ---- The guard's warning is sent alone.
G=$WORK/guard
mkdir -p "$G"
printf 'g1' >"$G/g1.md"
printf 'g2' >"$G/g2.md"
expect_status 0 "guard folder delivered" sync_ --root "$G" --manifest "$WORK/guard.json"
rm "$G/g1.md" "$G/g2.md"
before=$(trigger_count)
expect_status 0 "sync under the guard" sync_ --root "$G" --manifest "$WORK/guard.json"
check "warning sent with no events" test "$(out '[.dispatch.status, (.trigger.events | length), .trigger.warnings[0].code] | join(",")')" = "sent,0,mass_delete_guard"
check "the stand-in got the warning" test "$(standin_state | jq -r '.triggers[-1].body.warnings[0].removed_count')" = 2
check "one more trigger" test "$(trigger_count)" = $((before + 1))

finish
