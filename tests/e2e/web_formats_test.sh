#!/usr/bin/env bash
# A folder holding one document of each OpenDocument, web-page and e-book
# kind becomes cards through `collector direct --once` (extractor gemma,
# the stand-in playing Gemini), and the scan reports every one of them.
source "$(dirname "$0")/lib.sh"
C=$COLLECTOR_BIN
[ -x "$BIN_DIR/standin" ] || exit 125
command -v jq >/dev/null || exit 125

R=$FIXTURES_DIR/real3
D=$WORK/docs
mkdir -p "$D" "$WORK/state"
gemma_account "$WORK/standin" ns-a "$D" "$WORK/config.json" "$WORK/state/manifest.json"
cp "$R/tika__LibreOfficeWriter_odt_1.3.odt" "$D/writer.odt"
cp "$R/odftoolkit__spreadsheet4.ods" "$D/名單.ods"
cp "$R/tika__LibreOfficeImpress_odp_1.3.odp" "$D/slides.odp"
cp "$R/tika__testHTML_utf8.html" "$D/page.html"
printf '<meta charset="big5"><p>\xa4\xa4\xa4\xe5\xba\xf4\xad\xb6</p>' >"$D/old.htm"
printf '<?xml version="1.0"?><html xmlns="http://www.w3.org/1999/xhtml"><body><p>xhtml page</p></body></html>' >"$D/x.xhtml"
cp "$R/markitdown__test.epub" "$D/book.epub"
cat >"$D/flat.fodt" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"><office:body><office:text><text:p>flat document</text:p></office:text></office:body></office:document>
XML

expect_status 0 "scan reports every kind" "$C" scan --root "$D" --manifest "$WORK/scan-manifest.json"
check "eight documents added" test "$(jq '[.events[]|select(.type=="added")]|length' "$WORK/out")" = 8

expect_status 0 "gemma pass over the new kinds" "$C" direct --config "$WORK/config.json" --once
check "every document ingested" test "$(jq '[.results[]|select(.status=="ingested")]|length' "$WORK/out")" = 8
check "a card per document" test "$(ls "$D/system-dev/wiki/cards" | wc -l)" = 8
check "cards arrived in shape" test "$(standin_state | jq '[.kb["ns-a"].pages[]|select(.kind=="card" and .shape_ok)]|length')" = 8
check "status counts" test "$(jq -r '.extracted_ok,.extract_failed' "$WORK/state/status.json" | tr '\n' ,)" = "8,0,"
# The converted text reached the model (the stand-in's card quotes the first lines).
cards=$D/system-dev/wiki/cards
check "Big5 page decoded" grep -qF '中文網頁' "$cards/old.md"
check "sheet as a table" grep -qF '姓名' "$cards/名單.md"
check "book title first" grep -qF 'Test EPUB Document' "$cards/book.md"
check "flat document read" grep -qF 'flat document' "$cards/flat.md"

finish
