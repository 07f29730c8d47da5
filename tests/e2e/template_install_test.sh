#!/usr/bin/env bash
# `collector template-install` on empty, partly filled and conflicting folders.
source "$(dirname "$0")/lib.sh"
C=$COLLECTOR_BIN

# Options and usage errors.
expect_status 2 "no --folder" "$C" template-install
check "missing folder message" test "$(cat "$WORK/err")" = "錯誤：--folder 為必填"
check "nothing on stdout" test ! -s "$WORK/out"
expect_status 2 "unknown flag" "$C" template-install --bogus
check "parser message" contains "$WORK/err" "flag provided but not defined: -bogus"
check "flag list" contains "$WORK/err" "要鋪 template 的資料夾（必填）"
expect_status 2 "flag without value" "$C" template-install --folder
expect_status 0 "help" "$C" template-install -h
check "help lists the flag" contains "$WORK/err" "-folder string"

# An empty folder (with missing parents), written as the user wrote it.
cd "$WORK"
expect_status 0 "empty folder" "$C" template-install --folder new/../new/ws
check "first run message" test "$(cat "$WORK/out")" = "template v1.18.0：新鋪 37 檔、跳過既有 0 檔 → new/../new/ws"
check "status file laid" test -f new/ws/system-dev/wiki/status.md
check "version file" test "$(cat new/ws/.claude/VERSION)" = "1.18.0"
check "no card folder" test ! -e new/ws/system-dev/wiki/cards
check "37 files" test "$(find new/ws -type f | wc -l)" -eq 37
check "hooks are not executable" test -z "$(find new/ws -type f -perm -u+x)"
check "files are 0644" test -z "$(find new/ws -type f ! -perm 0644)"

# A second run writes nothing.
expect_status 0 "second run" "$C" template-install -folder=new/ws
check "second run message" test "$(cat "$WORK/out")" = "template v1.18.0：新鋪 0 檔、跳過既有 37 檔 → new/ws"

# A folder with some of its own files: they stay, the rest is added.
mkdir -p mine/system-dev/wiki/status.md mine/.claude
printf 'my own\n' >mine/CLAUDE.md
printf '{"permissions":{}}\n' >mine/.claude/settings.json
expect_status 0 "partly filled folder" "$C" template-install --folder "$WORK/mine"
check "partly filled message" test "$(cat "$WORK/out")" = "template v1.18.0：新鋪 34 檔、跳過既有 3 檔 → $WORK/mine"
check "own CLAUDE.md kept" test "$(cat mine/CLAUDE.md)" = "my own"
check "own settings kept" test "$(cat mine/.claude/settings.json)" = '{"permissions":{}}'
check "directory in the way kept" test -d mine/system-dev/wiki/status.md

# Conflicts that stop the installation.
printf 'x' >afile
expect_status 1 "folder under a file" "$C" template-install --folder afile/sub
check "folder error" grep -q '^collector template-install: 建目標資料夾失敗：' "$WORK/err"
mkdir -p blocked
printf 'not a folder' >blocked/scripts
expect_status 1 "file where a template folder goes" "$C" template-install --folder blocked
check "error names the path" grep -q '^collector template-install: .*blocked/scripts' "$WORK/err"
check "files before it stay" test -f blocked/CLAUDE.md
check "the file in the way is untouched" test "$(cat blocked/scripts)" = "not a folder"

finish
