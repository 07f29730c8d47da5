#!/usr/bin/env bash
# What people install: `cmake --install` into a scratch root puts every file
# in its place, the Debian package built by CPack holds the same files, and
# the desktop entries and the systemd user unit pass their own checkers.
source "$(dirname "$0")/lib.sh"
BUILD_DIR=$(dirname "$BIN_DIR")
[ -f "$BUILD_DIR/CPackConfig.cmake" ] || exit 125
command -v dpkg-deb >/dev/null && command -v desktop-file-validate >/dev/null || exit 125
command -v systemd-analyze >/dev/null || exit 125
tray=0
[ -x "$BIN_DIR/ostrel-tray" ] && tray=1

root=$WORK/root
expect_status 0 "cmake --install into a scratch root" env DESTDIR="$root" cmake --install "$BUILD_DIR" --prefix /usr
want=(usr/bin/collector usr/lib/systemd/user/ostrel-collector.service usr/share/doc/ostrel_collector/README.md)
want+=(usr/bin/ostrel-engine)  # the collector's reader of PDFs and pictures, beside it
if [ $tray = 1 ]; then
  want+=(usr/bin/ostrel-tray usr/share/applications/dev.ostrel.rag.tray.desktop
    usr/share/icons/hicolor/scalable/apps/dev.ostrel.rag.tray.svg etc/xdg/autostart/dev.ostrel.rag.tray.desktop)
fi
for f in "${want[@]}"; do check "installed: $f" test -f "$root/$f"; done
check "collector is executable" test -x "$root/usr/bin/collector"
expect_status 0 "the installed collector runs" "$root/usr/bin/collector" version

if [ $tray = 1 ]; then
  expect_status 0 "desktop entry is valid" desktop-file-validate "$root/usr/share/applications/dev.ostrel.rag.tray.desktop"
  expect_status 0 "autostart entry is valid" desktop-file-validate "$root/etc/xdg/autostart/dev.ostrel.rag.tray.desktop"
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
  check "package names its library needs" sh -c "dpkg-deb -f '$deb' Depends | grep -q libcurl"
  check "package names the engine's OCR library" sh -c "dpkg-deb -f '$deb' Depends | grep -q libtesseract"
  check "package depends on the default OCR models" sh -c "dpkg-deb -f '$deb' Depends | grep -q tesseract-ocr-chi-tra"
  check "package version is the program's" test "$(dpkg-deb -f "$deb" Version)" = "$("$COLLECTOR_BIN" version | sed 's/^v//; s/ .*//')"
fi

finish
