#!/usr/bin/env bash
# What people install: `cmake --install` into a scratch root puts every file
# in its place and nothing outside the prefix, the Debian package built by
# CPack holds the same files and passes lintian without an error, the tray in
# it stays small (it carries a stripped collector), and the desktop entry and
# the systemd user unit pass their own checkers.
source "$(dirname "$0")/lib.sh"
BUILD_DIR=$(dirname "$BIN_DIR")
[ -f "$BUILD_DIR/CPackConfig.cmake" ] || exit 125
command -v dpkg-deb >/dev/null && command -v desktop-file-validate >/dev/null || exit 125
command -v systemd-analyze >/dev/null || exit 125
tray=0
[ -x "$BIN_DIR/ostrel-tray" ] && tray=1

root=$WORK/root
expect_status 0 "cmake --install into a scratch root" env DESTDIR="$root" cmake --install "$BUILD_DIR" --prefix /usr
want=(usr/bin/collector usr/lib/systemd/user/ostrel-collector.service usr/share/doc/ostrel-rag/README.md
  usr/share/doc/ostrel-rag/copyright usr/share/doc/ostrel-rag/changelog.gz usr/share/man/man1/collector.1.gz)
want+=(usr/bin/ostrel-engine)  # the collector's reader of PDFs and pictures, beside it
want+=(usr/lib/ostrel-rag/ostrel-ocr.so)  # the OCR module the engine loads when a page needs it
if [ $tray = 1 ]; then
  want+=(usr/bin/ostrel-tray usr/share/applications/dev.ostrel.rag.tray.desktop
    usr/share/icons/hicolor/scalable/apps/dev.ostrel.rag.tray.svg usr/share/man/man1/ostrel-tray.1.gz)
fi
for f in "${want[@]}"; do check "installed: $f" test -f "$root/$f"; done
check "nothing outside /usr" test "$(ls "$root")" = usr
# Start at login is each user's choice, made in the tray: nothing system-wide.
check "no autostart entry for every user" test ! -e "$root/etc"
if command -v man >/dev/null; then
  check "a manual page reads" sh -c "MANWIDTH=80 man -l '$root/usr/share/man/man1/collector.1.gz' 2>/dev/null | grep -q 'keep an Ostrel RAG knowledge base'"
fi

carried=$BUILD_DIR/collector/cmd/ostrel-tray/carried-collector.bin
if [ $tray = 1 ] && [ -f "$carried" ] && command -v file >/dev/null; then
  check "the tray carries a stripped collector" sh -c "file -L '$carried' | grep -q ', stripped'"
fi

# Another prefix, no DESTDIR: every file lands under it.
expect_status 0 "cmake --install --prefix DIR" cmake --install "$BUILD_DIR" --prefix "$WORK/prefix"
check "every installed file is under DIR" sh -c "! grep -v '^$WORK/prefix/' '$BUILD_DIR/install_manifest.txt' | grep -q ."
check "collector is executable" test -x "$root/usr/bin/collector"
expect_status 0 "the installed collector runs" "$root/usr/bin/collector" version
# The installed engine finds its module in lib/ostrel-rag: a picture is read.
if [ -f "$FIXTURES_DIR/real3/tesseract__phototest.tif" ]; then
  expect_status 0 "the installed engine reads a picture" sh -c \
    "'$root/usr/bin/collector' convert --ocr-languages eng '$FIXTURES_DIR/real3/tesseract__phototest.tif' | grep -q 'quick brown'"
fi

if [ $tray = 1 ]; then
  expect_status 0 "desktop entry is valid" desktop-file-validate "$root/usr/share/applications/dev.ostrel.rag.tray.desktop"
  check "the entry names the tray's application id" test -n "$(grep -l '^Icon=dev.ostrel.rag.tray$' "$root/usr/share/applications/dev.ostrel.rag.tray.desktop")"
fi
# systemd finds the bare ExecStart name in /usr/bin once installed; here it
# is checked with the staged program put in its place.
mkdir -p "$WORK/unit"
sed "s#^ExecStart=collector #ExecStart=$root/usr/bin/collector #" "$root/usr/lib/systemd/user/ostrel-collector.service" \
  >"$WORK/unit/ostrel-collector.service"
expect_status 0 "systemd user unit verifies" systemd-analyze verify "$WORK/unit/ostrel-collector.service"
check "unit restarts on failure" grep -qx 'Restart=on-failure' "$root/usr/lib/systemd/user/ostrel-collector.service"
check "unit runs the daemon on the tray's config" grep -qx 'ExecStart=collector direct --config %h/.ostrel-rag/config.json' \
  "$root/usr/lib/systemd/user/ostrel-collector.service"

expect_status 0 "cpack builds a Debian package" cpack --config "$BUILD_DIR/CPackConfig.cmake" -B "$WORK/pkg"
deb=$(ls "$WORK"/pkg/*.deb 2>/dev/null | head -n1)
check "one .deb" test -n "$deb"
if [ -n "$deb" ]; then
  dpkg-deb -c "$deb" >"$WORK/listing"
  awk '{print $NF}' "$WORK/listing" | sed 's#^\./##' >"$WORK/contents"
  for f in "${want[@]}"; do check "package holds $f" grep -qx "$f" "$WORK/contents"; done
  check "package runs from /usr/bin" grep -q '^-rwxr-xr-x .* ./usr/bin/collector$' "$WORK/listing"
  check "nothing under /usr/local" sh -c "! grep -q '^usr/local' '$WORK/contents'"
  # Opened when first needed, so the library scan cannot see them.
  for lib in libcurl4 libzip4 libssl3; do
    check "package names $lib" sh -c "dpkg-deb -f '$deb' Depends | grep -qw $lib"
  done
  check "package names the engine's OCR library" sh -c "dpkg-deb -f '$deb' Depends | grep -q libtesseract"
  check "package depends on the default OCR models" sh -c "dpkg-deb -f '$deb' Depends | grep -q tesseract-ocr-chi-tra"
  check "package version is the program's" test "$(dpkg-deb -f "$deb" Version)" = "$("$COLLECTOR_BIN" version | sed 's/^v//; s/ .*//')"
  check "the description has a body" test "$(dpkg-deb -f "$deb" Description | wc -l)" -gt 3
  if [ $tray = 1 ]; then
    tray_size=$(awk '$NF == "./usr/bin/ostrel-tray" {print $3}' "$WORK/listing")
    check "the packaged tray is under 20 MB ($tray_size bytes)" test "${tray_size:-99999999}" -lt 20000000
  fi
  # The sanitized build's programs are for tests, not for installing.
  if command -v lintian >/dev/null && [ "${OSTREL_SANITIZED:-0}" != 1 ]; then
    lintian --tag-display-limit 0 "$deb" >"$WORK/lintian" 2>&1 || true
    check "lintian finds no error" sh -c "! grep -q '^E:' '$WORK/lintian'"
    grep '^[EW]:' "$WORK/lintian" >&2 || true
  fi
fi

finish
