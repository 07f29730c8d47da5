#!/usr/bin/env bash
# A folder of Word, Excel and PowerPoint 97–2003 files becomes cards through
# `collector direct` on the Gemini path, against the stand-in.
source "$(dirname "$0")/lib.sh"
C=$COLLECTOR_BIN
[ -x "$BIN_DIR/standin" ] || exit 125
command -v jq >/dev/null || exit 125

F=$WORK/office
mkdir -p "$F/docs" "$F/state"
gemma_account "$WORK/standin" ns-a "$F/docs" "$F/config.json" "$F/state/manifest.json"
cp "$FIXTURES_DIR/real3/poi__61490.doc" "$F/docs/報告.doc"
cp "$FIXTURES_DIR/real3/poi__chinese-provinces.xls" "$F/docs/provinces.XLS"
cp "$FIXTURES_DIR/real3/kreuzberg__simple.ppt" "$F/docs/deck.ppt"

expect_status 0 "pass over legacy Office files" "$C" direct --config "$F/config.json" --once
check "three documents ingested" test "$(jq '[.results[]|select(.status=="ingested")]|length' "$WORK/out")" = 3
for card in 報告 provinces deck; do
  check "card $card written" test -f "$F/docs/system-dev/wiki/cards/$card.md"
done
check "cards arrived in shape" test "$(standin_state | jq '[.kb["ns-a"].pages[]|select(.kind=="card" and .shape_ok)]|length')" = 3
# The model was shown the documents' text: a table row, a sheet and a slide.
check "document text reached the model" grep -q '| 11 | 12 | 13 |' "$WORK/standin/log.jsonl"
check "sheet text reached the model" grep -q '安徽省' "$WORK/standin/log.jsonl"
check "slide text reached the model" grep -q '投影片 2' "$WORK/standin/log.jsonl"
finish
