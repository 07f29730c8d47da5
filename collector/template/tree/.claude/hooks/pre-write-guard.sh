#!/usr/bin/env bash
# pre-write-guard.sh — 寫檔前（PreToolUse: Write|Edit）的路徑黑名單。
#
# 在下面的 FORBIDDEN_PATTERNS 填入不准助理寫入的路徑樣式（相對於專案根目錄，
# 用 shell 萬用字元：* 可跨越目錄，? 單一字元，[abc] 字元集合）。
# 命中任何一條就以狀態 2 結束（擋下），理由寫在標準錯誤。
# 清單預設是空的，所以什麼都不擋。
#
# 範例：
#   FORBIDDEN_PATTERNS=(
#     ".env"
#     ".env.*"
#     "secrets/*"
#     "*.pem"
#     "原始資料/*"        # 原稿只准讀不准改
#   )
set -u

FORBIDDEN_PATTERNS=(
)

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

[ "${#FORBIDDEN_PATTERNS[@]}" -gt 0 ] || exit 0

target=$(json_get tool_input.file_path)
[ -n "$target" ] || target=$(json_get tool_input.notebook_path)
[ -n "$target" ] || exit 0
rel=$(rel_path "$target")
name=${rel##*/}

for pattern in "${FORBIDDEN_PATTERNS[@]}"; do
  [ -n "$pattern" ] || continue
  # 樣式不含 / 時也比對檔名本身，所以 "*.pem" 會擋到任何目錄裡的 .pem。
  # shellcheck disable=SC2053
  if [[ $rel == $pattern ]] || { [[ $pattern != */* ]] && [[ $name == $pattern ]]; }; then
    {
      echo "pre-write-guard：$rel 符合禁止寫入的樣式「$pattern」，已擋下。"
      echo "這條規則在 .claude/hooks/pre-write-guard.sh 的 FORBIDDEN_PATTERNS；需要改這個檔請先問使用者。"
    } >&2
    exit 2
  fi
done

exit 0
