#!/usr/bin/env bash
# wiki-secret-scan.sh — 寫檔前（PreToolUse: Write|Edit）掃描要寫進 system-dev/wiki/ 的文字，
# 看起來像密碼、金鑰、權杖或個人資料的就擋下（狀態 2）。wiki 之外的檔案不管。
#
# 擋下時只說明命中哪一類規則、在第幾行，不會把疑似機密的內容印出來。
# 確定不是機密（例如說明格式用的假資料）的那一行，行尾加上
#   <!-- secret-scan: allow -->
# 即可略過該行。要加規則，在 RULES 增加一行「名稱|擴充正規表示式」。
set -u

RULES=(
  "私鑰區塊|-----BEGIN ([A-Z0-9]+ )*PRIVATE KEY-----"
  "AWS 存取金鑰|(AKIA|ASIA)[0-9A-Z]{16}"
  "Google API 金鑰|AIza[0-9A-Za-z_-]{35}"
  "OpenAI／Anthropic 類 API 金鑰|sk-(ant-|proj-)?[A-Za-z0-9_-]{20,}"
  "GitHub 權杖|(gh[pousr]_[A-Za-z0-9]{30,}|github_pat_[A-Za-z0-9_]{30,})"
  "GitLab 權杖|glpat-[A-Za-z0-9_-]{20,}"
  "Slack 權杖|xox[abposr]-[A-Za-z0-9-]{10,}"
  "JWT|eyJ[A-Za-z0-9_-]{10,}\.eyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}"
  "Bearer 權杖|[Bb]earer[[:space:]]+[A-Za-z0-9._~+/-]{20,}"
  "連線字串裡的帳密|[a-zA-Z][a-zA-Z0-9+.-]*://[^/[:space:]:@]+:[^/[:space:]@]{3,}@"
  "密碼或金鑰的賦值|([Pp][Aa][Ss][Ss][Ww]([Oo][Rr])?[Dd]|[Pp][Ww][Dd]|[Ss][Ee][Cc][Rr][Ee][Tt]|[Tt][Oo][Kk][Ee][Nn]|[Aa][Pp][Ii][_-]?[Kk][Ee][Yy]|密碼|口令|金鑰|密鑰)[\"']?[[:space:]]*[:=：][[:space:]]*[\"']?[^[:space:]\"'<>()（）「」*]{8,}"
  "身分證字號|(^|[^A-Za-z0-9])[A-Z][12][0-9]{8}([^0-9]|$)"
  "信用卡號|(^|[^0-9])[0-9]{4}[- ]?[0-9]{4}[- ]?[0-9]{4}[- ]?[0-9]{4}([^0-9]|$)"
  "手機號碼|(^|[^0-9])09[0-9]{2}-?[0-9]{3}-?[0-9]{3}([^0-9]|$)"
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

target=$(json_get tool_input.file_path)
[ -n "$target" ] || exit 0
rel=$(rel_path "$target")
case $rel in
  system-dev/wiki/*) ;;
  *) exit 0 ;;
esac

# Write 帶 content，Edit 帶 new_string，MultiEdit 帶 edits[].new_string。
text=$(json_get tool_input.content)
[ -n "$text" ] || text=$(json_get tool_input.new_string)
[ -n "$text" ] || text=$(json_get 'tool_input.edits[].new_string')
if [ -z "$text" ] && [ -z "$_json_tool" ]; then
  # 沒有 JSON 工具又解不出內容時，寧可掃整份輸入。
  text=$HOOK_INPUT
fi
[ -n "$text" ] || exit 0

text=$(printf '%s\n' "$text" | sed 's/.*secret-scan: allow.*//')

# 先用一次 grep 看有沒有任何命中；大多數寫入是乾淨的，不必逐條規則跑。
patterns=()
for rule in "${RULES[@]}"; do patterns+=(-e "${rule#*|}"); done
printf '%s\n' "$text" | grep -qE "${patterns[@]}" 2>/dev/null || exit 0

hits=()
for rule in "${RULES[@]}"; do
  name=${rule%%|*}
  regex=${rule#*|}
  found=$(printf '%s\n' "$text" | grep -nE -e "$regex" 2>/dev/null) || continue
  lines=""
  count=0
  while IFS=: read -r number _ && [ "$count" -lt 5 ]; do
    lines+="${lines:+,}$number"
    count=$((count + 1))
  done <<<"$found"
  hits+=("$name（第 $lines 行）")
done

if [ "${#hits[@]}" -gt 0 ]; then
  {
    echo "wiki-secret-scan：要寫進 $rel 的內容看起來含有機密或個人資料，已擋下："
    printf '  - %s\n' "${hits[@]}"
    echo "wiki 會被同步、分享與搜尋，請改寫成不含實際值的說明（例如「API 金鑰放在 .env 的 X 變數」）。"
    echo "若確定是假資料，在該行行尾加 <!-- secret-scan: allow -->。"
  } >&2
  exit 2
fi

exit 0
