#!/usr/bin/env bash
# An RTF document, an Internet message and an Outlook message in a watched
# folder become cards through `collector direct` with the gemma extractor
# against the stand-in.
source "$(dirname "$0")/lib.sh"
C=$COLLECTOR_BIN
[ -x "$BIN_DIR/standin" ] || exit 125
command -v jq >/dev/null || exit 125

M=$WORK/mail
mkdir -p "$M/docs" "$M/state"
gemma_account "$WORK/standin" ns-m "$M/docs" "$M/config.json" "$M/state/manifest.json"
cp "$FIXTURES_DIR/real3/tika__testRTF.rtf" "$M/docs/note.rtf"
cp "$FIXTURES_DIR/real3/msgreader__UTF-8_Test.eml" "$M/docs/予約.eml"
cp "$FIXTURES_DIR/real3/tika__testMSG_chinese.msg" "$M/docs/會議.MSG"

expect_status 0 "direct pass over the three documents" "$C" direct --config "$M/config.json" --once
check "three documents ingested" test "$(jq '[.results[]|select(.status=="ingested")]|length' "$WORK/out")" = 3
cards=$M/docs/system-dev/wiki/cards
check "rtf card holds the document's text" contains "$cards/note.md" "Test d’indexation Word"
check "eml card holds the decoded subject" contains "$cards/予約.md" "再予約通知"
check "msg card holds the Big5 subject" contains "$cards/會議.md" "MSG 格式測試"
check "cards reached the knowledge base" \
  test "$(standin_state | jq '[.kb["ns-m"].pages[]|select(.kind=="card" and .shape_ok)]|length')" = 3
finish
