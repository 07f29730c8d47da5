#!/usr/bin/env bash
# The built collector's scan and version commands on real folders.
source "$(dirname "$0")/lib.sh"
C=$COLLECTOR_BIN

usage_first_line="用法:"

# Dispatch and usage.
for args in "" "Scan" "help" "-h" "nope"; do
  # shellcheck disable=SC2086
  expect_status 2 "'$args' prints usage" "$C" $args
  check "'$args' usage text" contains "$WORK/err" "$usage_first_line"
  check "'$args' usage mentions direct" contains "$WORK/err" "  collector direct --config <config.json> [--once] [--dry-run]"
  check "'$args' nothing on stdout" test ! -s "$WORK/out"
done
check "usage has nine lines" test "$(wc -l <"$WORK/err")" -eq 9
for v in version --version -v; do
  expect_status 0 "$v" "$C" "$v" extra args
  check "$v prints the version" grep -qE '^v0\.15\.0( \(build .*\))?$' "$WORK/out"
done

# Flag errors and help.
expect_status 2 "root without manifest" "$C" scan --root "$WORK"
check "missing-flag message" contains "$WORK/err" "錯誤：--root 與 --manifest 皆為必填"
expect_status 2 "undefined flag" "$C" scan --bogus
check "undefined flag message" contains "$WORK/err" "flag provided but not defined: -bogus"
check "flag list after the error" contains "$WORK/err" "大量刪除防呆門檻"
expect_status 2 "bad ratio" "$C" scan --root "$WORK" --manifest m --max-removed-ratio abc
expect_status 0 "help" "$C" scan -h
check "help lists flags" contains "$WORK/err" "知識資料夾根路徑（必填）"
# Every subcommand's -h names the subcommand itself.
for sub in scan upload sync direct template-install convert; do
  expect_status 0 "$sub -h" "$C" "$sub" -h
  check "$sub -h shows its own usage" grep -q "^用法: collector $sub " "$WORK/err"
done
expect_status 0 "convert -h" "$C" convert -h
check "convert -h is not taken for a file" contains "$WORK/err" "用法: collector convert [--ocr-languages 語言] <檔案>"

# An empty folder with a new manifest.
mkdir -p "$WORK/docs"
expect_status 0 "empty folder" "$C" scan --root "$WORK/docs" --manifest "$WORK/state/m.json"
check "events is an empty list" contains "$WORK/out" '"events": []'
check "no warnings key" sh -c "! grep -q warnings '$WORK/out'"
check "key order" test "$(python3 -c 'import json,sys; print(list(json.load(open(sys.argv[1])).keys()))' "$WORK/out")" = "['schema_version', 'folder_id', 'root', 'generated_at', 'events']"
check "manifest saved with empty entries" test "$(json_get "$WORK/state/m.json" 'len(d["entries"])')" = 0
check "manifest mode 0600" test "$(stat -c %a "$WORK/state/m.json")" = 600

# Documents, a manifest inside the root, relative paths.
printf 'hello' >"$WORK/docs/a.md"
mkdir -p "$WORK/docs/sub"
printf 'x,y\n1,2\n' >"$WORK/docs/sub/t.csv"
(cd "$WORK" && expect_status 0 "relative paths" "$C" scan --root docs --manifest docs/inside.json)
check "two added" test "$(json_get "$WORK/out" '",".join(e["type"]+":"+e["path"] for e in d["events"])')" = "added:a.md,added:sub/t.csv"
check "size and r2 key" test "$(json_get "$WORK/out" 'd["events"][0]["size"]==5 and d["events"][0]["r2_key"]=="raw/"+d["events"][0]["source_hash"][7:]')" = True
check "root is absolute" test "$(json_get "$WORK/out" 'd["root"]')" = "$WORK/docs"
(cd "$WORK" && expect_status 0 "second run" "$C" scan --root docs --manifest docs/inside.json)
check "manifest never reported" sh -c "! grep -q inside.json '$WORK/out'"
check "undelivered files are added again" test "$(json_get "$WORK/out" 'len(d["events"])')" = 2

# Dry runs neither create nor change the manifest.
expect_status 0 "dry run" "$C" scan --root "$WORK/docs" --manifest "$WORK/dry/m.json" --dry-run
id1=$(json_get "$WORK/out" 'd["folder_id"]')
expect_status 0 "dry run again" "$C" scan --root "$WORK/docs" --manifest "$WORK/dry/m.json" --dry-run
id2=$(json_get "$WORK/out" 'd["folder_id"]')
check "no manifest after dry runs" test ! -e "$WORK/dry/m.json"
check "fresh folder id each dry run" test "$id1" != "$id2"

# A removal is reported once; the guard holds back mass removals.
rm "$WORK/docs/sub/t.csv"
expect_status 0 "removal" "$C" scan --root "$WORK/docs" --manifest "$WORK/state/m.json" --max-removed-ratio 1
expect_status 0 "again" "$C" scan --root "$WORK/docs" --manifest "$WORK/state/m.json"
printf 'x' >"$WORK/docs/b.md"
expect_status 0 "baseline" "$C" scan --root "$WORK/docs" --manifest "$WORK/g.json"
rm "$WORK/docs/a.md"
expect_status 0 "guard" "$C" scan --root "$WORK/docs" --manifest "$WORK/g.json"
check "guard warning" test "$(json_get "$WORK/out" 'd["warnings"][0]["code"]')" = mass_delete_guard
check "guard message" contains "$WORK/out" '本輪偵測到 1/2 個檔案消失（超過 40% 門檻）'

# Failures: nothing on stdout, manifest untouched.
printf '{broken' >"$WORK/bad.json"
expect_status 1 "damaged manifest" "$C" scan --root "$WORK/docs" --manifest "$WORK/bad.json"
check "parse message" contains "$WORK/err" "collector: manifest $WORK/bad.json 解析失敗（不覆寫、直接報錯）: "
check "damaged manifest untouched" test "$(cat "$WORK/bad.json")" = '{broken'
check "nothing printed" test ! -s "$WORK/out"
expect_status 1 "missing root" "$C" scan --root "$WORK/nowhere" --manifest "$WORK/n.json"
check "missing root message" grep -q '^collector: ' "$WORK/err"
check "no manifest for a failed scan" test ! -e "$WORK/n.json"

finish
