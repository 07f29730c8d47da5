#!/usr/bin/env bash
# The daemon's own files read by the rules documents are read by: a FIFO,
# a link to /dev/zero or an oversized file at the configuration, manifest,
# journal or status path is a clear error (set aside where it can be
# rebuilt), never a hang or an abort; `convert` likewise.
source "$(dirname "$0")/lib.sh"
C=$COLLECTOR_BIN
[ -x "$BIN_DIR/standin" ] || exit 125
command -v jq >/dev/null || exit 125

start_standin "$WORK/standin" --account namespace=ns,api_key=key
D=$WORK/docs
S=$WORK/state
mkdir -p "$D" "$S"
printf '# 一\n' >"$D/one.md"
printf '{"manifest": "%s", "cypher_url": "%s", "namespace": "ns", "api_key": "key", "watch_folder": "%s"}' \
  "$S/manifest.json" "$STANDIN_URL" "$D" >"$WORK/config.json"
# pass: one bounded pass (a hang is a failure, not a stuck test).
pass() { timeout 20 "$C" direct --config "$1" --once >"$WORK/out" 2>"$WORK/err"; }

expect_status 0 "a first pass" pass "$WORK/config.json"
M=$(ls "$S"/manifest-*.json)

# status.json: a FIFO, a link to /dev/zero, a file far too large. Each is
# set aside and written anew.
for kind in fifo zero large; do
  rm -rf "$S/status.json" "$S/status.json.bad"
  case $kind in
    fifo) mkfifo "$S/status.json" ;;
    zero) ln -s /dev/zero "$S/status.json" ;;
    large) truncate -s 40M "$S/status.json" ;;
  esac
  printf '# %s\n' "$kind" >"$D/$kind.md"
  expect_status 0 "status.json $kind: the pass runs" pass "$WORK/config.json"
  check "status.json $kind: set aside" test -e "$S/status.json.bad" -o -L "$S/status.json.bad"
  check "status.json $kind: written anew" test -f "$S/status.json" -a ! -L "$S/status.json"
  check "status.json $kind: said so" grep -q "status.json" "$WORK/err"
done

# The journal: set aside, the folder's pass goes on.
for kind in fifo zero; do
  rm -rf "$M.journal" "$M.journal.bad"
  case $kind in
    fifo) mkfifo "$M.journal" ;;
    zero) ln -s /dev/zero "$M.journal" ;;
  esac
  printf '# j%s\n' "$kind" >"$D/j$kind.md"
  expect_status 0 "journal $kind: the pass runs" pass "$WORK/config.json"
  check "journal $kind: delivered" test "$(jq -r '.results[0].status' "$WORK/out")" = ingested
  check "journal $kind: set aside" test -e "$M.journal.bad" -o -L "$M.journal.bad"
done

# The manifest cannot be rebuilt (it holds what was delivered): the folder
# fails clearly and the file stays where it is.
cp "$M" "$WORK/manifest.keep"
for kind in fifo zero; do
  rm -f "$M"
  case $kind in
    fifo) mkfifo "$M" ;;
    zero) ln -s /dev/zero "$M" ;;
  esac
  expect_status 1 "manifest $kind: the folder fails" pass "$WORK/config.json"
  check "manifest $kind: the reason" grep -q "不是一般檔案" <<<"$(jq -r '.results[0].error' "$WORK/out")"
  check "manifest $kind: left in place" test -p "$M" -o -L "$M"
done
rm -f "$M"
cp "$WORK/manifest.keep" "$M"

# The configuration: exit 2 with the reason.
mkfifo "$WORK/fifo.json"
ln -s /dev/zero "$WORK/zero.json"
for cfg in fifo zero; do
  expect_status 2 "config $cfg" timeout 20 "$C" direct --config "$WORK/$cfg.json" --once
  check "config $cfg: the reason" grep -q "collector direct: 讀 config 失敗：.*不是一般檔案" "$WORK/err"
done

# convert: "collector: <error>" and exit 1.
ln -s /dev/zero "$WORK/zero.md"
mkfifo "$WORK/fifo.md"
for f in fifo.md zero.md; do
  expect_status 1 "convert $f" timeout 20 "$C" convert "$WORK/$f"
  check "convert $f: the reason" grep -q "^collector: .*不是一般檔案" "$WORK/err"
done

finish
