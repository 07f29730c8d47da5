#!/usr/bin/env bash
# sdd-guard.sh — 寫檔前（PreToolUse: Write|Edit）檢查設計文件的生命週期規則。
#
#   * system-dev/docs/3-specs/ 底下同時有一份以上 design.md 標成 active：擋下所有寫入。
#   * 一份都沒有 active：擋下對程式碼檔的寫入（文件、筆記、卡片照常可寫）。
#   * 剛好一份 active：放行。
#
# 狀態標記寫在 design.md 裡，獨佔一行：<!-- sdd-status: active -->
# 可用的值：active、draft、paused、closed（規則見 system-dev/docs/3-specs/SDD-LIFECYCLE.md）。
# 擋下時以狀態 2 結束，理由寫在標準錯誤，Claude Code 會把它轉給助理。
# 專案沒有 system-dev/docs/3-specs/ 目錄時不管任何事。
set -u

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

SPECS_DIR="$PROJECT_ROOT/system-dev/docs/3-specs"
[ -d "$SPECS_DIR" ] || exit 0

# 視為「程式碼」的副檔名；要加減請直接改這一行。
CODE_EXTENSIONS="c cc cpp cxx h hh hpp hxx m mm go rs py rb php java kt kts scala swift cs fs vb js jsx mjs cjs ts tsx vue svelte sh bash zsh ps1 bat cmd sql lua pl r dart ex exs erl clj groovy gradle cmake"

active=()
while IFS= read -r -d '' doc; do
  if grep -Eq '^[[:space:]]*<!--[[:space:]]*sdd-status:[[:space:]]*active[[:space:]]*-->' "$doc" 2>/dev/null; then
    active+=("$(rel_path "$doc")")
  fi
done < <(find "$SPECS_DIR" -type f -name design.md -print0 2>/dev/null | sort -z)

target=$(json_get tool_input.file_path)
[ -n "$target" ] || target=$(json_get tool_input.notebook_path)
rel=$(rel_path "$target")

if [ "${#active[@]}" -gt 1 ]; then
  {
    echo "sdd-guard：同時有 ${#active[@]} 份設計文件標成 active，一次只能有一份："
    printf '  - %s\n' "${active[@]}"
    echo "在這個狀態下任何寫入都會被擋（這次是：${rel:-未知檔案}）。"
    echo "請使用者決定保留哪一份，並親手把其他份的標記改成 paused 或 closed，再繼續。"
  } >&2
  exit 2
fi

if [ "${#active[@]}" -eq 0 ] && [ -n "$rel" ]; then
  name=${rel##*/}
  ext=""
  case $name in
    *.*) ext=${name##*.} ;;
  esac
  ext=$(printf '%s' "$ext" | tr '[:upper:]' '[:lower:]')
  if [ -n "$ext" ] && [[ " $CODE_EXTENSIONS " == *" $ext "* ]]; then
    {
      echo "sdd-guard：目前沒有任何 active 的設計文件，不能改程式碼（$rel）。"
      echo "先跑 /sdd-check：把這件事寫進一份設計文件（從 system-dev/docs/3-specs/TEMPLATE-sdd/ 複製），"
      echo "經使用者同意後把它標成 <!-- sdd-status: active -->，再動手。"
    } >&2
    exit 2
  fi
fi

exit 0
