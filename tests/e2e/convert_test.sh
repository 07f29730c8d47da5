#!/usr/bin/env bash
# `collector convert FILE` end to end, the PDF engine child included.
set -uo pipefail
bin="${COLLECTOR_BIN:?}"
real="${FIXTURES_DIR:?}/real"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$bin" convert >"$tmp/out" 2>"$tmp/err"
rc=$?
if ! grep -q "collector convert" "$tmp/err"; then
  echo "collector has no convert subcommand yet" >&2
  exit 125
fi
[ "$rc" -eq 2 ] || fail "usage exit $rc"

printf '# Ｔｉｔｌｅ\r\n\r\n\r\nbody\n' >"$tmp/a.md"
"$bin" convert "$tmp/a.md" >"$tmp/out" 2>"$tmp/err" || fail "markdown exit $?"
printf '# Title\n\nbody\n' | cmp -s - "$tmp/out" || fail "markdown text: $(cat "$tmp/out")"

"$bin" convert "$tmp/missing.md" >"$tmp/out" 2>"$tmp/err"
[ $? -eq 1 ] || fail "missing file exit"
grep -q "^collector: " "$tmp/err" || fail "missing file message: $(cat "$tmp/err")"

echo x >"$tmp/a.bin"
"$bin" convert "$tmp/a.bin" >"$tmp/out" 2>"$tmp/err"
[ $? -eq 1 ] || fail "unsupported exit"
[ "$(cat "$tmp/err")" = "collector: 尚未支援的檔案格式：.bin" ] || fail "unsupported message: $(cat "$tmp/err")"
[ ! -s "$tmp/out" ] || fail "unsupported printed text"

"$bin" convert "$real/sample-files__pdflatex-4-pages.pdf" >"$tmp/out" 2>"$tmp/err" || fail "pdf exit: $(cat "$tmp/err")"
grep -q "Hello, here is some text" "$tmp/out" || fail "pdf text"

"$bin" convert "$real/markitdown__random.bin-renamed.pdf" >"$tmp/out" 2>"$tmp/err"
[ $? -eq 1 ] || fail "damaged pdf exit"
grep -q "^collector: PDF 打不開（可能損壞或有密碼保護）：" "$tmp/err" || fail "damaged pdf message: $(cat "$tmp/err")"

"$bin" convert "$real/python-pptx__prs-notes.pptx" >"$tmp/out" 2>"$tmp/err" || fail "pptx exit"
grep -q "（備註）" "$tmp/out" || fail "pptx notes marker"

# Pictures and scans, read by OCR in the engine program beside the collector.
real3="${FIXTURES_DIR:?}/real3"
"$bin" convert "$real3/tesseractjs__chinese.png" >"$tmp/out" 2>"$tmp/err" || fail "png exit: $(cat "$tmp/err")"
tr -d ' \n' <"$tmp/out" | grep -q "繁體中文測試" || fail "png text: $(cat "$tmp/out")"
"$bin" convert --ocr-languages eng "$real3/kreuzberg__non_searchable.pdf" >"$tmp/out" 2>"$tmp/err" ||
  fail "scanned pdf exit: $(cat "$tmp/err")"
grep -q "Non-text-searchable PDF" "$tmp/out" || fail "scanned pdf text: $(cat "$tmp/out")"
"$bin" convert --ocr-languages 'eng;rm' "$real3/tesseractjs__chinese.png" >"$tmp/out" 2>"$tmp/err"
[ $? -eq 2 ] || fail "bad languages exit"
"$bin" convert --ocr-languages xx_none "$real3/tesseractjs__chinese.png" >"$tmp/out" 2>"$tmp/err"
[ $? -eq 1 ] || fail "missing language exit"
grep -q "^collector: OCR 語言未安裝：xx_none" "$tmp/err" || fail "missing language message: $(cat "$tmp/err")"
# The collector itself loads none of the readers' libraries.
if command -v ldd >/dev/null; then
  ! ldd "$bin" | grep -Eq 'poppler|tesseract|lept|heif' || fail "collector links a reader library: $(ldd "$bin")"
fi
echo ok
