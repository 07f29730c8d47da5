#!/usr/bin/env bash
# No repeated model work: with the knowledge base refusing cards, a document
# costs one model call; its card is posted again, unchanged, once the
# service is back. Failures back off per document; an unreachable knowledge
# base is not worked for (no model call) and the back-off outlives a restart.
source "$(dirname "$0")/lib.sh"
C=$COLLECTOR_BIN
[ -x "$BIN_DIR/standin" ] || exit 125
command -v jq >/dev/null || exit 125

start_standin "$WORK/standin" --account namespace=ns,api_key=key --gemini-key gem
export OSTREL_GEMINI_BASE_URL=$STANDIN_URL
export OSTREL_RETRY_BASE_SEC=2
D=$WORK/docs
S=$WORK/state
mkdir -p "$D" "$S"
for i in 1 2 3; do printf '# 文件 %s\n內容 %s\n' "$i" "$i" >"$D/doc$i.md"; done
printf '{"manifest": "%s", "extractor": "gemma", "gemini_api_key": "gem",
  "cypher_url": "%s", "namespace": "ns", "api_key": "key", "watch_folder": "%s"}' \
  "$S/manifest.json" "$STANDIN_URL" "$D" >"$WORK/config.json"
pass() { "$C" direct --config "$WORK/config.json" --once >"$WORK/out" 2>"$WORK/err" || true; }
pages() { standin_state | jq '[.kb["ns"].pages // {} | keys[]]|length'; }

# The knowledge base refuses every card: each document costs one model
# call, and its card is posted again at every pass without another.
faults '{"rate":1,"kinds":["status"],"statuses":[503],"services":["kb"]}'
pass
check "one model call per document" test "$(calls gemini),$(calls kb)" = "3,3"
pass
check "retried with the cards made before" test "$(calls gemini),$(calls kb)" = "3,6"
faults '{"rate":0,"queue":[]}'
pass
check "delivered" test "$(pages)" = 3
check "still one model call per document" test "$(calls gemini)" = 3
check "nothing failed" test "$(jq '[.results[]|select(.status=="failed")]|length' "$WORK/out")" = 0
check "a card the service has is the model's" test "$(standin_state | jq -r '.kb["ns"].pages["doc1"].shape_ok')" = true

# A card changed since it was made is not trusted: it is made again.
faults '{"rate":1,"kinds":["status"],"statuses":[503],"services":["kb"]}'
printf '# 文件 4\n' >"$D/doc4.md"
pass
printf '改過\n' >>"$D/system-dev/wiki/cards/doc4.md"
faults '{"rate":0,"queue":[]}'
pass
check "an edited card is made again: one more call" test "$(calls gemini)" = 5
check "doc4 delivered" test "$(standin_state | jq -r '.kb["ns"].pages["doc4"].shape_ok')" = true

# The model fails: that document backs off (no call before its time), then
# is tried again; the back-off doubles.
faults '{"rate":1,"kinds":["status"],"statuses":[503],"services":["gemini"]}'
printf '# 壞\n' >"$D/bad.md"
pass
check "a model failure" test "$(calls gemini)" = 6
check "failed with a next try" test "$(jq '[.results[]|select(.path=="bad.md" and .status=="failed" and .retry_at != null)]|length' "$WORK/out")" = 1
check "status.json tells the next try" test "$(jq '[.failures[]|select(.retry_at != null)]|length' "$S/status.json")" = 1
pass
check "backed off: no model call" test "$(calls gemini)" = 6
check "backed-off record says so" grep -q '連續失敗 1 次' <<<"$(jq -r '.results[]|select(.path=="bad.md")|.error' "$WORK/out")"
sleep 2.2
pass
check "tried again after its time" test "$(calls gemini)" = 7
pass
check "the back-off doubles" grep -q '連續失敗 2 次' <<<"$(jq -r '.results[]|select(.path=="bad.md")|.error' "$WORK/out")"
faults '{"rate":0,"queue":[]}'
sleep 4.2
pass
check "the model back: delivered" test "$(standin_state | jq -r '.kb["ns"].pages["bad"].kind')" != null

# A changed document is a new content: one more call, at once.
printf '# 文件 1\n改過了\n' >"$D/doc1.md"
pass
check "changed content: one new call" test "$(calls gemini)" = 9

# The knowledge base gives no answer at all: not worked for.
printf '# 新\n' >"$D/new.md"
faults '{"rate":1,"kinds":["reset"],"services":["health","kb"]}'
pass
check "unreachable: no model call" test "$(calls gemini)" = 9
check "one record for the folder" test "$(jq -r '[.results[]|.error]|join("|")' "$WORK/out" | grep -c '知識庫連不上')" = 1
check "account back-off in status.json" test "$(jq -r '.account_details[]|"\(.unreachable) \(.retry_at != null)"' "$S/status.json")" = "1 true"
health_before=$(calls health)
pass  # a new process: the back-off was kept
check "restart keeps the back-off: /health not asked" test "$(calls health)" = "$health_before"
check "still no model call" test "$(calls gemini)" = 9
faults '{"rate":0,"queue":[]}'
sleep 2.2
pass
check "back: the new document is delivered" test "$(standin_state | jq -r '.kb["ns"].pages["new"].kind')" != null
check "no back-off left" test "$(jq -r '.account_details[]|has("retry_at")' "$S/status.json")" = false
finish
