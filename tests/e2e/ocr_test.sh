#!/usr/bin/env bash
# A scanned PDF and a phone photo dropped into a watched folder become cards
# through the daemon (Gemini path, stand-in), read by OCR in the engine
# program; while a page is read, status.json's progress says so
# ("文字辨識 1/1 頁：<document>").
source "$(dirname "$0")/lib.sh"
C=$COLLECTOR_BIN
[ -x "$BIN_DIR/standin" ] || exit 125
[ -x "$BIN_DIR/ostrel-engine" ] || exit 125
command -v jq >/dev/null || exit 125

# The model answers after 2.5 s, so the progress written at most once a
# second cannot miss a document's OCR state (it lasts until the document ends).
start_standin "$WORK/standin" --account namespace=ns,api_key=key --gemini-key gem \
  --fault-rate 1 --fault-kinds delay --fault-delay-ms 2500 --fault-services gemini
export OSTREL_GEMINI_BASE_URL=$STANDIN_URL
D=$WORK/docs
S=$WORK/state
mkdir -p "$D" "$S"
printf '{"manifest": "%s", "extractor": "gemma", "gemini_api_key": "gem", "extract_workers": 1,
  "ocr_languages": "chi_sim+eng", "cypher_url": "%s", "namespace": "ns", "api_key": "key", "watch_folder": "%s"}' \
  "$S/manifest.json" "$STANDIN_URL" "$D" >"$WORK/config.json"
cp "$FIXTURES_DIR/real3/kreuzberg__ocr_test.pdf" "$D/掃描.pdf"
cp "$FIXTURES_DIR/real3/paddleocr__11.jpg" "$D/相片.jpg"

"$C" direct --config "$WORK/config.json" --once >"$WORK/report.json" 2>"$WORK/err" &
pass=$!
mkdir -p "$WORK/seen"
n=0
while kill -0 $pass 2>/dev/null; do
  if cp "$S/status.json" "$WORK/snap.json" 2>/dev/null && jq -e .progress "$WORK/snap.json" >/dev/null 2>&1; then
    n=$((n + 1))
    mv "$WORK/snap.json" "$WORK/seen/$n.json"
  fi
  sleep 0.2
done
wait $pass
check "the pass succeeded" test $? -eq 0
check "both documents delivered" test "$(jq .extracted_ok "$S/status.json")" = 2
check "two cards in the knowledge base" test "$(curl -sf "$STANDIN_URL/_admin/state" | jq '.kb.ns.pages | length')" = 2
check "the photo's text reached the model" sh -c "curl -sf '$STANDIN_URL/_admin/state' | grep -q '产品信息'"
check "OCR progress seen" test "$(cat "$WORK"/seen/*.json 2>/dev/null | jq -rs '[.[].progress.reading // empty|test("^文字辨識 1/1 頁：")]|any')" = true
finish
