#!/usr/bin/env bash
# The workspace template's hook scripts and stand-alone check, run with bash
# on sample hook input the way Claude Code runs them: JSON on standard input,
# CLAUDE_PROJECT_DIR set, the command line taken from .claude/settings.json.
# Each parsing path is exercised: jq, python3, and neither (sed fallback).
source "$(dirname "$0")/lib.sh"
: "${SOURCE_DIR:?SOURCE_DIR must name the source tree}"
TEMPLATE="$SOURCE_DIR/collector/template/tree"
command -v jq >/dev/null || { echo "jq is needed to check hook output" >&2; exit 125; }

# A fresh project holding the template (copied from the source tree, so this
# test does not depend on the installer).
new_project() {
  local dir=$WORK/$1
  mkdir -p "$dir"
  tar -C "$TEMPLATE" --exclude=./CMakeLists.txt -cf - . | tar -C "$dir" -xf -
  find "$dir" -type f -exec chmod 0644 {} +
  printf '%s' "$dir"
}

# PATH variants: the normal one, one with python3 but no jq, one with neither.
mkdir -p "$WORK/bin-none" "$WORK/bin-py"
for tool in bash sh cat grep sed find sort tr head tail cut paste awk wc git mkdir rm ls env dirname basename; do
  p=$(command -v "$tool") && ln -sf "$p" "$WORK/bin-none/$tool" && ln -sf "$p" "$WORK/bin-py/$tool"
done
variants=(full none)
if py=$(python3 -c 'import sys; print(sys.executable)' 2>/dev/null) && [ -x "$py" ]; then
  ln -sf "$py" "$WORK/bin-py/python3"
  variants+=(py)
fi
path_of() {
  case $1 in
    full) printf '%s' "$PATH" ;;
    none) printf '%s' "$WORK/bin-none" ;;
    py) printf '%s' "$WORK/bin-py" ;;
  esac
}

# hook PROJECT VARIANT SCRIPT JSON: runs the script as settings.json registers it.
hook() {
  local project=$1 variant=$2 script=$3 input=$4
  local cmd
  cmd=$(jq -r --arg s "$script" '.. | objects | select(.type? == "command") | .command | select(endswith($s + "\""))' \
    "$project/.claude/settings.json" | head -n 1)
  [ -n "$cmd" ] || { echo "FAIL: $script not registered" >&2; return 99; }
  printf '%s' "$input" | (cd "$project" && CLAUDE_PROJECT_DIR=$project PATH=$(path_of "$variant") bash -c "$cmd")
}
# expect_hook WANT DESCRIPTION PROJECT VARIANT SCRIPT JSON
expect_hook() {
  local want=$1 what=$2
  shift 2
  expect_status "$want" "$what [$2]" hook "$@"
}
jq_ok() { jq -e "$@" >/dev/null; }
write_input() {  # write_input TOOL FILE_PATH CONTENT
  jq -cn --arg t "$1" --arg f "$2" --arg c "$3" '{hook_event_name: "PreToolUse", tool_name: $t, tool_input: {file_path: $f, content: $c}}'
}
edit_input() {
  jq -cn --arg f "$1" --arg n "$2" '{tool_name: "Edit", tool_input: {file_path: $f, old_string: "x", new_string: $n}}'
}
set_status() {  # set_status PROJECT NAME STATUS: a design document with that marker
  mkdir -p "$1/system-dev/docs/3-specs/$2"
  printf '<!-- sdd-status: %s -->\n# %s\n' "$3" "$2" >"$1/system-dev/docs/3-specs/$2/design.md"
}

# --- settings.json registers every hook as the template describes ----------
P=$(new_project settings)
check "settings.json is JSON" jq_ok . "$P/.claude/settings.json"
registered=$(jq -r '.hooks | to_entries[] | .key as $e | .value[] | "\($e) \(.matcher) \(.hooks | map(.command | capture("hooks/(?<n>[^\"]+)").n) | join(","))"' "$P/.claude/settings.json")
want_registered="SessionStart startup|resume|clear session-start-recall.sh,publish-lag-check.sh
PreToolUse Write|Edit sdd-guard.sh,pre-write-guard.sh,wiki-secret-scan.sh
PreToolUse Grep|Glob|Read|Bash wiki-first-search.sh
PreToolUse Task subagent-wiki-guard.sh"
check "hook registration" test "$registered" = "$want_registered"
for script in "$P"/.claude/hooks/*.sh "$P"/scripts/*.sh "$P"/system-dev/workflows/*.sh; do
  check "$(basename "$script") parses" bash -n "$script"
  check "$(basename "$script") is not executable" test ! -x "$script"
done
if command -v shellcheck >/dev/null; then
  check "shellcheck" shellcheck -s bash -S warning "$P"/.claude/hooks/*.sh "$P"/scripts/*.sh "$P"/system-dev/workflows/*.sh
fi

# --- sdd-guard ---------------------------------------------------------------
for v in "${variants[@]}"; do
  P=$(new_project "sdd-$v")
  code=$(write_input Write "$P/src/main.cpp" "int main() {}")
  doc=$(write_input Write "$P/notes/plan.md" "計畫")
  expect_hook 2 "no active design: code write blocked" "$P" "$v" sdd-guard.sh "$code"
  check "names the way out [$v]" contains "$WORK/err" "/sdd-check"
  expect_hook 0 "no active design: document write allowed" "$P" "$v" sdd-guard.sh "$doc"
  set_status "$P" feature-a active
  expect_hook 0 "one active design: code write allowed" "$P" "$v" sdd-guard.sh "$code"
  set_status "$P" feature-b active
  expect_hook 2 "two active designs: code write blocked" "$P" "$v" sdd-guard.sh "$code"
  expect_hook 2 "two active designs: any write blocked" "$P" "$v" sdd-guard.sh "$doc"
  check "lists both active designs [$v]" contains "$WORK/err" "system-dev/docs/3-specs/feature-b/design.md"
  check "lists both active designs [$v]" contains "$WORK/err" "system-dev/docs/3-specs/feature-a/design.md"
  set_status "$P" feature-b paused
  expect_hook 0 "paused design does not count" "$P" "$v" sdd-guard.sh "$code"
  expect_hook 0 "relative file path" "$P" "$v" sdd-guard.sh "$(write_input Write "lib/x.py" "")"
done
P=$(new_project sdd-plain)
rm -rf "$P/system-dev/docs/3-specs"
expect_hook 0 "project without design folder is left alone" "$P" full sdd-guard.sh "$(write_input Write "$P/a.go" "")"

# --- scripts/sdd-active-check.sh --------------------------------------------
P=$(new_project active-check)
expect_status 0 "template alone: none active" bash "$P/scripts/sdd-active-check.sh" "$P"
set_status "$P" one active
expect_status 0 "one active" bash "$P/scripts/sdd-active-check.sh" "$P"
check "names it" contains "$WORK/out" "system-dev/docs/3-specs/one/design.md"
set_status "$P" two active
expect_status 1 "two active" bash "$P/scripts/sdd-active-check.sh" "$P"
check "names both" contains "$WORK/err" "system-dev/docs/3-specs/two/design.md"
expect_status 1 "from the project root" bash -c "cd '$P' && bash scripts/sdd-active-check.sh"

# --- pre-write-guard ---------------------------------------------------------
P=$(new_project prewrite)
expect_hook 0 "empty list blocks nothing" "$P" full pre-write-guard.sh "$(write_input Write "$P/.env" "A=1")"
sed -i.bak 's|^FORBIDDEN_PATTERNS=($|FORBIDDEN_PATTERNS=(\n  "*.pem"\n  "原始資料/*"|' "$P/.claude/hooks/pre-write-guard.sh"
for v in "${variants[@]}"; do
  expect_hook 2 "pattern without slash matches any folder" "$P" "$v" pre-write-guard.sh "$(write_input Write "$P/a/b/key.pem" "")"
  expect_hook 2 "folder pattern" "$P" "$v" pre-write-guard.sh "$(write_input Edit "$P/原始資料/報價.docx" "")"
  check "names the pattern [$v]" contains "$WORK/err" "原始資料/*"
  expect_hook 2 "dot-dot does not get round it" "$P" "$v" pre-write-guard.sh "$(write_input Write "$P/x/../原始資料/a.md" "")"
  expect_hook 0 "other paths pass" "$P" "$v" pre-write-guard.sh "$(write_input Write "$P/筆記/原始資料.md" "")"
done

# --- wiki-secret-scan ----------------------------------------------------------
P=$(new_project secrets)
card="$P/system-dev/wiki/cards/報價流程.md"
# want|description|content
cases=(
  "2|Anthropic-style key|# 卡\n- 金鑰 sk-ant-api03-Xy7Qm2Lp9Rt4Vb8Nc1Dz6Hk3"
  "2|AWS access key|- 帳號 AKIAIOSFODNN7EXAMPLE 用於備份"
  "2|private key block|-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA\n-----END RSA PRIVATE KEY-----"
  "2|GitHub token|token ghp_aBcDeFgHiJkLmNoPqRsTuVwXyZ0123456789"
  "2|password assignment|db_password = Tr0ub4dor&3xyz"
  "2|Chinese password label|- 管理員密碼：Zx9!pQ72mmk"
  "2|credentials in a URL|postgres://admin:s3cretpw@db.internal:5432/app"
  "2|national identity number|- 聯絡人身分證 A123456789"
  "2|card number|- 卡號 4111 1111 1111 1111"
  "0|an ordinary card|# 報價流程\n\n## 一句話定義\n報價單的簽核流程。\n\n## 要點\n- 金額超過 50 萬需財務長簽核，3 個工作天內回覆\n- 密碼：請見保管庫\n- 客服專線 02-2345-6789"
  "0|allowed example line|- 格式範例 A123456789 <!-- secret-scan: allow -->"
)
for v in "${variants[@]}"; do
  # The rules are the same whichever way the input is parsed: the whole table
  # once, a blocked and a clean case for the other parsers.
  selected=("${cases[@]}")
  [ "$v" = full ] || selected=("${cases[1]}" "${cases[9]}")
  for c in "${selected[@]}"; do
    IFS='|' read -r want what content <<<"$c"
    content=$(printf '%b' "$content")
    expect_hook "$want" "secret scan: $what" "$P" "$v" wiki-secret-scan.sh "$(write_input Write "$card" "$content")"
  done
  expect_hook 2 "secret in an Edit" "$P" "$v" wiki-secret-scan.sh "$(edit_input "$P/system-dev/wiki/status.md" "api_key: 9f8e7d6c5b4a39281706")"
  check "does not echo the secret [$v]" test "$(grep -c 9f8e7d6c5b4a39281706 "$WORK/err")" -eq 0
  check "says which rule and line [$v]" contains "$WORK/err" "（第 1 行）"
  multi=$(jq -cn --arg f "$P/system-dev/wiki/status.md" '{tool_name: "MultiEdit", tool_input: {file_path: $f, edits: [{old_string: "a", new_string: "ok"}, {old_string: "b", new_string: "AKIAIOSFODNN7EXAMPLE"}]}}')
  expect_hook 2 "secret in a MultiEdit" "$P" "$v" wiki-secret-scan.sh "$multi"
  expect_hook 0 "outside the wiki is not scanned" "$P" "$v" wiki-secret-scan.sh "$(write_input Write "$P/src/config.md" "AKIAIOSFODNN7EXAMPLE")"
done

# --- session-start-recall ---------------------------------------------------
P=$(new_project recall)
printf -- '- 正在做：報價模組\n' >>"$P/system-dev/wiki/status.md"
printf -- '- 金額一律用整數分儲存\n' >>"$P/system-dev/wiki/principles.md"
expect_hook 0 "recall" "$P" full session-start-recall.sh '{"hook_event_name":"SessionStart","source":"startup"}'
check "recall shows status" contains "$WORK/out" "正在做：報價模組"
check "recall shows principles" contains "$WORK/out" "金額一律用整數分儲存"
check "recall shows the check-list" contains "$WORK/out" "先搜 system-dev/wiki/"
check "recall leaves out comments" test "$(grep -c '<!--' "$WORK/out")" -eq 0
check "no layout warning" test "$(grep -c '舊版 wiki' "$WORK/out")" -eq 0
mkdir -p "$P/wiki"
printf '1.2.0\n' >"$P/.claude/VERSION"
expect_hook 0 "recall with old layout" "$P" none session-start-recall.sh '{}'
check "warns about the old wiki folder" contains "$WORK/out" "舊版 wiki 佈局"
check "warns about mixed versions" contains "$WORK/out" "1.2.0"
rm -rf "$P/system-dev/wiki"
expect_hook 0 "recall without a wiki" "$P" full session-start-recall.sh '{}'

# --- publish-lag-check -------------------------------------------------------
P=$(new_project publish)
expect_hook 0 "not a git repository" "$P" full publish-lag-check.sh '{}'
check "silent outside git" test ! -s "$WORK/out"
git -C "$P" init -q -b main
git -C "$P" -c user.email=t@example.com -c user.name=t commit -q --allow-empty -m one
git -C "$P" branch published
git -C "$P" config publish.mirror published
expect_hook 0 "mirror up to date" "$P" full publish-lag-check.sh '{}'
check "silent when up to date" test ! -s "$WORK/out"
git -C "$P" -c user.email=t@example.com -c user.name=t commit -q --allow-empty -m two
git -C "$P" -c user.email=t@example.com -c user.name=t commit -q --allow-empty -m three
expect_hook 0 "mirror behind" "$P" full publish-lag-check.sh '{}'
check "counts unpublished commits" contains "$WORK/out" "多 2 個提交"
git -C "$P" config publish.mirror no-such-ref
expect_hook 0 "unknown mirror never blocks" "$P" full publish-lag-check.sh '{}'

# --- wiki-first-search --------------------------------------------------------
P=$(new_project search)
mkdir -p "$P/system-dev/wiki/cards"
printf '# 報價流程\n\n## 要點\n- PaymentGateway 重試上限 3 次\n- 報價單需經理簽核\n' >"$P/system-dev/wiki/cards/報價流程.md"
for v in "${variants[@]}"; do
  expect_hook 0 "grep with a match" "$P" "$v" wiki-first-search.sh '{"tool_name":"Grep","tool_input":{"pattern":"PaymentGateway.*retry"}}'
  check "hit reaches the assistant [$v]" bash -c "jq -r .hookSpecificOutput.additionalContext '$WORK/out' | grep -qF 'cards/報價流程.md:4:- PaymentGateway 重試上限 3 次'"
  expect_hook 0 "read of a document" "$P" "$v" wiki-first-search.sh "{\"tool_name\":\"Read\",\"tool_input\":{\"file_path\":\"$P/docs/報價流程.docx\"}}"
  check "read finds the card by name [$v]" bash -c "jq -e '.hookSpecificOutput.hookEventName == \"PreToolUse\"' '$WORK/out' >/dev/null"
  expect_hook 0 "bash grep" "$P" "$v" wiki-first-search.sh '{"tool_name":"Bash","tool_input":{"command":"grep -rn \"簽核\" src"}}'
  check "bash grep finds the line [$v]" contains "$WORK/out" "報價單需經理簽核"
  expect_hook 0 "no match" "$P" "$v" wiki-first-search.sh '{"tool_name":"Grep","tool_input":{"pattern":"zzqqxx"}}'
  check "no match is silent [$v]" test ! -s "$WORK/out"
  expect_hook 0 "other bash command" "$P" "$v" wiki-first-search.sh '{"tool_name":"Bash","tool_input":{"command":"make test"}}'
  check "other bash is silent [$v]" test ! -s "$WORK/out"
  expect_hook 0 "reading the wiki itself" "$P" "$v" wiki-first-search.sh "{\"tool_name\":\"Read\",\"tool_input\":{\"file_path\":\"$P/system-dev/wiki/cards/報價流程.md\"}}"
  check "wiki reads are silent [$v]" test ! -s "$WORK/out"
done

# --- subagent-wiki-guard --------------------------------------------------------
P=$(new_project subagent)
task='{"tool_name":"Task","tool_input":{"description":"找出簽核規則","prompt":"請找出報價單的簽核規則","subagent_type":"general-purpose"}}'
for v in "${variants[@]}"; do
  expect_hook 0 "look-up task" "$P" "$v" subagent-wiki-guard.sh "$task"
  if [ "$v" = none ]; then
    check "without a JSON tool nothing is changed" test ! -s "$WORK/out"
    continue
  fi
  check "prompt gets the wiki-first instruction [$v]" \
    jq_ok '.hookSpecificOutput.updatedInput.prompt | startswith("[wiki-first]") and endswith("請找出報價單的簽核規則")' "$WORK/out"
  check "other task fields kept [$v]" jq_ok '.hookSpecificOutput.updatedInput.subagent_type == "general-purpose"' "$WORK/out"
  expect_hook 0 "already instructed" "$P" "$v" subagent-wiki-guard.sh '{"tool_name":"Task","tool_input":{"prompt":"[wiki-first] 請找出"}}'
  check "not instructed twice [$v]" test ! -s "$WORK/out"
  expect_hook 0 "unrelated task" "$P" "$v" subagent-wiki-guard.sh '{"tool_name":"Task","tool_input":{"prompt":"翻譯成英文"}}'
  check "unrelated task untouched [$v]" test ! -s "$WORK/out"
done

# --- tasks-project-sync.local.sh against a stand-in gh ------------------------
P=$(new_project tasks-sync)
set_status "$P" quote active
printf '# 工作\n- [ ] 寫報價 API\n- [x] 已完成的事\n  - [ ] 子項目  \n- 不是項目\n' >"$P/system-dev/docs/3-specs/quote/tasks.md"
mkdir -p "$WORK/fake-gh"
cat >"$WORK/fake-gh/gh" <<'GH'
#!/usr/bin/env bash
# Logs each call; "issue list" answers from $FAKE_GH_ISSUES ("key number state" lines).
printf '%s\n' "$*" >>"$FAKE_GH_LOG"
case "$1 $2" in
  "issue list")
    while read -r key number state; do
      [[ "$*" == *"tasks-sync:$key"* ]] && echo "$number $state"
    done <"$FAKE_GH_ISSUES"
    ;;
  "issue create") echo "https://github.com/o/r/issues/42" ;;
esac
exit 0
GH
chmod +x "$WORK/fake-gh/gh"
key_of() { printf 'quote\n%s' "$1" | sha256sum | cut -c1-16; }
export FAKE_GH_LOG=$WORK/gh.log FAKE_GH_ISSUES=$WORK/gh.issues
printf '%s 7 CLOSED\n%s 8 OPEN\n' "$(key_of 子項目)" "$(key_of 已完成的事)" >"$FAKE_GH_ISSUES"
: >"$FAKE_GH_LOG"
expect_status 0 "tasks sync" env PATH="$WORK/fake-gh:$PATH" bash -c "cd '$P' && bash system-dev/workflows/tasks-project-sync.local.sh --project 3 --owner o"
check "tasks sync summary" contains "$WORK/out" "新建 1、關閉 1、重開 1、不變 0"
check "new item becomes an issue" grep -q '^issue create --title \[quote\] 寫報價 API --body' "$FAKE_GH_LOG"
check "issue body carries the sync key" grep -q "同步鍵：tasks-sync:$(key_of '寫報價 API')" "$FAKE_GH_LOG"
check "new issue goes on the board" grep -qx 'project item-add 3 --owner o --url https://github.com/o/r/issues/42' "$FAKE_GH_LOG"
check "closed issue of an open item is reopened" grep -qx 'issue reopen 7' "$FAKE_GH_LOG"
check "done item closes its issue" grep -qx 'issue close 8 --reason completed' "$FAKE_GH_LOG"
check "tasks.md untouched" contains "$P/system-dev/docs/3-specs/quote/tasks.md" "- [ ] 寫報價 API"
: >"$FAKE_GH_LOG"
expect_status 0 "tasks sync dry run" env PATH="$WORK/fake-gh:$PATH" bash -c "cd '$P' && bash system-dev/workflows/tasks-project-sync.local.sh --dry-run"
check "dry run changes nothing" test "$(grep -cvE '^(issue list)' "$FAKE_GH_LOG")" -eq 0
set_status "$P" other active
expect_status 2 "tasks sync needs one active design" env PATH="$WORK/fake-gh:$PATH" bash -c "cd '$P' && bash system-dev/workflows/tasks-project-sync.local.sh"

finish
