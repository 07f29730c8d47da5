#!/usr/bin/env bash
# Times the engine's readers against the plain tools a user would script, in
# one run, both pinned to one core (taskset -c 0) and one thread
# (OMP_THREAD_LIMIT=1):
#   one A4 page scanned at 300 dpi (English, Traditional Chinese):
#     collector convert SCAN.pdf  vs  pdftoppm -r 300 -gray SCAN.pdf | tesseract - - -l chi_tra+eng
#   character error rate (white space ignored), both, on every page: classical
#     and modern Traditional Chinese, Chinese with English words, English;
#   peak memory of the engine on that page (/usr/bin/time: the largest process);
#   a ~300-page PDF with a text layer: collector convert vs pdftotext;
#   a Word document: collector convert vs docx2txt (bench/convert's corpus).
# Usage: bench/ocr/run.sh   (RUNS=5; COLLECTOR_BIN; BENCH_DIR=/tmp/ostrel-bench-ocr;
#   BENCH_FONT="WenQuanYi Micro Hei" with another BENCH_DIR typesets the pages in that font)
# Needs chromium, fonts-arphic-uming, poppler-utils, tesseract-ocr(-chi-tra), docx2txt.
set -euo pipefail
cd "$(dirname "$0")/../.."
C=${COLLECTOR_BIN:-$PWD/build/bin/collector}
RUNS=${RUNS:-5}
work=${BENCH_DIR:-/tmp/ostrel-bench-ocr}
export OMP_THREAD_LIMIT=1
[ -f "$work/long.pdf" ] && [ -f "$work/scan-zh2.pdf" ] || python3 bench/ocr/make_pages.py "$work"

# median_of CMD...: runs CMD $RUNS times pinned to core 0; prints the median
# wall seconds and the largest peak RSS (KiB).
median_of() {
  local times=() rss=0
  for _ in $(seq "$RUNS"); do
    /usr/bin/time -f '%e %M' -o "$work/time" taskset -c 0 "$@" >/dev/null 2>&1 || true
    read -r t m <"$work/time"
    times+=("$t")
    [ "$m" -gt "$rss" ] && rss=$m
  done
  printf '%s %s\n' "$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((RUNS + 1) / 2))p")" "$rss"
}
ratio() { python3 -c "print(f'{$1/$2:.2f}x')"; }
row() {  # name, ours, peer
  read -r a am <<<"$2"
  read -r b bm <<<"$3"
  printf '%-28s %8ss %8ss %7s   peak %6d KiB vs %6d KiB\n' "$1" "$a" "$b" "$(ratio "$a" "$b")" "$am" "$bm"
}

printf '%-28s %9s %9s %7s\n' case collector peer ratio
for lang in en zh zh2; do
  scan=$work/scan-$lang.pdf
  row "scan page ($lang)" "$(median_of "$C" convert "$scan")" \
    "$(median_of sh -c "pdftoppm -r 300 -gray '$scan' | tesseract - - -l chi_tra+eng")"
done
row "300-page PDF vs pdftotext" "$(median_of "$C" convert "$work/long.pdf")" \
  "$(median_of pdftotext -q "$work/long.pdf" -)"
docx=${DOCX:-/tmp/ostrel-bench-convert/big.docx}
if [ -f "$docx" ]; then
  row "docx vs docx2txt" "$(median_of "$C" convert "$docx")" "$(median_of docx2txt "$docx" -)"
else
  echo "docx: run bench/convert first (it generates $docx)"
fi

for page in zh zh2 mix en; do
  "$C" convert "$work/scan-$page.pdf" >"$work/$page-collector.txt"
  pdftoppm -r 300 -gray "$work/scan-$page.pdf" | tesseract - - -l chi_tra+eng 2>/dev/null >"$work/$page-peer.txt"
  "$C" convert --ocr-languages chi_tra "$work/scan-$page.pdf" >"$work/$page-collector-chi_tra.txt"
  cer() { python3 bench/ocr/cer.py "$work/truth-$page.txt" "$work/$page-$1.txt"; }
  printf 'CER %-4s collector %7s, peer %7s, collector --ocr-languages chi_tra %7s\n' \
    "$page" "$(cer collector)" "$(cer peer)" "$(cer collector-chi_tra)"
done
/usr/bin/time -v "$C" convert "$work/scan-zh.pdf" 2>&1 >/dev/null | sed -n 's/.*Maximum resident set size (kbytes): /engine peak on an A4 page (KiB): /p'
