#!/usr/bin/env bash
# wiki-first-search.sh — 搜尋或讀取程式碼、文件之前（PreToolUse: Grep|Glob|Read|Bash），
# 先用同樣的關鍵字搜 system-dev/wiki/，把命中的行交給助理參考。從不擋任何事。
#
#   Grep → 搜尋樣式裡的字詞；Glob → 樣式裡非萬用字元的部分；Read → 檔名（不含副檔名）；
#   Bash → 只看 grep／rg／ag／find／cat 之類查找指令的引數。
# 目標本身就在 system-dev/wiki/ 裡時不做事。
# 關掉：export WIKI_FIRST_SEARCH=off
set -u

MAX_KEYWORDS=5
MAX_HITS=20

# ---- 共用：讀 hook 輸入（stdin 的 JSON）----------------------------------
# 有 jq 用 jq，沒有就用 python3，兩者都沒有時退回 sed 粗解析（只取第一個同名欄位）。
HOOK_INPUT=$(cat 2>/dev/null || true)
PROJECT_ROOT=${CLAUDE_PROJECT_DIR:-$PWD}
PROJECT_ROOT=${PROJECT_ROOT//\\//}
PROJECT_ROOT=${PROJECT_ROOT%/}

_json_tool=""
if command -v jq >/dev/null 2>&1; then
  _json_tool=jq
elif command -v python3 >/dev/null 2>&1 && python3 -c 'import json' >/dev/null 2>&1; then
  _json_tool=python3
fi

# json_get 路徑：印出欄位文字；路徑用點分隔，陣列寫成 "edits[]"，多個值以換行相接。
json_get() {
  local path=$1
  case $_json_tool in
    jq)
      printf '%s' "$HOOK_INPUT" |
        jq -r "[(.${path//\[\]/[]?})?] | map(select(type == \"string\")) | join(\"\n\")" 2>/dev/null
      ;;
    python3)
      printf '%s' "$HOOK_INPUT" | PYTHONIOENCODING=utf-8 python3 -c '
import json, sys
def walk(v, parts):
    if not parts:
        if isinstance(v, str):
            yield v
        return
    p = parts[0]
    many = p.endswith("[]")
    v = v.get(p[:-2] if many else p) if isinstance(v, dict) else None
    for x in (v if many and isinstance(v, list) else [] if many else [v]):
        yield from walk(x, parts[1:])
try:
    data = json.loads(sys.stdin.read())
except ValueError:
    sys.exit(0)
sys.stdout.write("\n".join(walk(data, sys.argv[1].split("."))))
' "$path" 2>/dev/null
      ;;
    *)
      local key=${path##*.}
      key=${key%\[\]}
      local raw
      raw=$(printf '%s' "$HOOK_INPUT" |
        sed -nE 's/.*"'"$key"'"[[:space:]]*:[[:space:]]*"(([^"\\]|\\.)*)".*/\1/p' | head -n 1)
      raw=${raw//\\\//\/}
      raw=${raw//\\\"/\"}
      printf '%b' "$raw"
      ;;
  esac
}

# json_escape 文字：轉成 JSON 字串內容（不含外層引號）。
json_escape() {
  local s=$1
  s=${s//\\/\\\\}
  s=${s//\"/\\\"}
  s=${s//$'\t'/\\t}
  s=${s//$'\r'/\\r}
  s=${s//$'\n'/\\n}
  printf '%s' "$s" | tr -d '\000-\010\013\014\016-\037'
}

# rel_path 絕對或相對路徑：印出相對於專案根目錄的路徑（以 / 分隔）。
rel_path() {
  local p=${1//\\//}
  # 去掉 "/./" 與 "目錄/../"，免得繞過以路徑比對的規則。
  while [[ $p == *"/./"* ]]; do p=${p//\/.\//\/}; done
  while [[ $p =~ (^|/)([^/]+)/\.\.(/|$) && ${BASH_REMATCH[2]} != ".." ]]; do
    p=${p/"${BASH_REMATCH[0]}"/${BASH_REMATCH[1]}}
  done
  case $p in
    "$PROJECT_ROOT"/*) p=${p#"$PROJECT_ROOT"/} ;;
  esac
  p=${p#./}
  printf '%s' "$p"
}
# ---------------------------------------------------------------------------

[ "${WIKI_FIRST_SEARCH:-on}" != "off" ] || exit 0
WIKI="$PROJECT_ROOT/system-dev/wiki"
[ -d "$WIKI" ] || exit 0

tool=$(json_get tool_name)
source_text=""
case $tool in
  Grep)
    source_text=$(json_get tool_input.pattern)
    scope=$(json_get tool_input.path)
    ;;
  Glob)
    source_text=$(json_get tool_input.pattern)
    scope=$(json_get tool_input.path)
    ;;
  Read)
    scope=$(json_get tool_input.file_path)
    name=${scope//\\//}
    name=${name##*/}
    source_text=${name%.*}
    ;;
  Bash)
    cmd=$(json_get tool_input.command)
    scope=""
    case ${cmd#"${cmd%%[![:space:]]*}"} in
      grep\ *|egrep\ *|rg\ *|ag\ *|ack\ *|find\ *|fd\ *|cat\ *|less\ *|head\ *|tail\ *|git\ grep\ *)
        # 只取引數，去掉選項與指令名稱本身。
        source_text=$(printf '%s' "$cmd" | tr -s ' \t' '\n\n' | grep -v '^-' | tail -n +2)
        ;;
      *) exit 0 ;;
    esac
    ;;
  *) exit 0 ;;
esac

case $(rel_path "${scope:-}") in
  system-dev/wiki|system-dev/wiki/*) exit 0 ;;
esac

# 拆成字詞：英數至少 3 個字元，中文至少 2 個字；去掉常見的程式語法字。
keywords=$(printf '%s\n' "$source_text" |
  sed -E 's/\\[a-zA-Z]//g; s/[][(){}|^$*+?.,:;<>=!"`'"'"'\\/@#%&~-]+/ /g' |
  tr -s ' \t' '\n\n' |
  grep -Ev '^(the|and|for|src|lib|test|tests|main|index|README|md|txt|json|yaml|yml|cpp|hpp|js|ts|py|go|sh)$' |
  awk '{ n = length($0) } ($0 ~ /^[ -~]+$/ && n >= 3) || ($0 !~ /^[ -~]+$/ && n >= 2)' |
  awk '!seen[tolower($0)]++' | head -n "$MAX_KEYWORDS")
[ -n "$keywords" ] || exit 0

hits=""
while IFS= read -r word; do
  [ -n "$word" ] || continue
  found=$(grep -rIiF --include='*.md' -n -e "$word" "$WIKI" 2>/dev/null | head -n "$MAX_HITS")
  [ -n "$found" ] && hits+="$found"$'\n'
done <<< "$keywords"
[ -n "$hits" ] || exit 0

hits=$(printf '%s' "$hits" | awk '!seen[$0]++' | head -n "$MAX_HITS" |
  sed "s|^$WIKI/|system-dev/wiki/|" | cut -c1-300)
message="wiki 裡已有相關記載（關鍵字：$(printf '%s\n' "$keywords" | awk 'NR > 1 { printf "、" } { printf "%s", $0 }')），先看這些，必要時再繼續原本的搜尋：
$hits"

printf '{"hookSpecificOutput":{"hookEventName":"PreToolUse","additionalContext":"%s"}}\n' "$(json_escape "$message")"
exit 0
