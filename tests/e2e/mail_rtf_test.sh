#!/usr/bin/env bash
# An RTF document, an Internet message and an Outlook message in a watched
# folder become cards through `collector direct` with the gemma extractor
# against the stand-in.
source "$(dirname "$0")/lib.sh"
C=$COLLECTOR_BIN
[ -x "$BIN_DIR/standin" ] || exit 125
command -v jq >/dev/null || exit 125

start_standin "$WORK/standin" --account namespace=ns-m,api_key=key-m --gemini-key gem-key
URL=$(jq -r '.accounts[0].cypher_url' "$WORK/standin/info.json")
export OSTREL_GEMINI_BASE_URL=$STANDIN_URL

M=$WORK/mail
mkdir -p "$M/docs" "$M/state"
cp "$FIXTURES_DIR/real3/tika__testRTF.rtf" "$M/docs/note.rtf"
cp "$FIXTURES_DIR/real3/msgreader__UTF-8_Test.eml" "$M/docs/予約.eml"
cp "$FIXTURES_DIR/real3/tika__testMSG_chinese.msg" "$M/docs/會議.MSG"
printf '{"manifest": "%s", "extractor": "gemma", "gemini_api_key": "gem-key",
  "accounts": [{"cypher_url": "%s", "namespace": "ns-m", "api_key": "key-m", "watch_folders": ["%s"]}]}' \
  "$M/state/manifest.json" "$URL" "$M/docs" >"$M/config.json"

expect_status 0 "direct pass over the three documents" "$C" direct --config "$M/config.json" --once
check "three documents ingested" test "$(jq '[.results[]|select(.status=="ingested")]|length' "$WORK/out")" = 3
cards=$M/docs/system-dev/wiki/cards
check "rtf card holds the document's text" contains "$cards/note.md" "Test d’indexation Word"
check "eml card holds the decoded subject" contains "$cards/予約.md" "再予約通知"
check "msg card holds the Big5 subject" contains "$cards/會議.md" "MSG 格式測試"
check "cards reached the knowledge base" \
  test "$(standin_state | jq '[.kb["ns-m"].pages[]|select(.kind=="card" and .shape_ok)]|length')" = 3
finish
