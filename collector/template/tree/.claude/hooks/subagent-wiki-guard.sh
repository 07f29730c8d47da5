#!/usr/bin/env bash
# subagent-wiki-guard.sh — 派出子代理之前（PreToolUse: Task），替「查找」與「實作」類的任務
# 在子代理的提示前面加上「先搜 wiki」的指示。子代理看不到主對話的脈絡，
# 不提醒的話常會重新摸索 wiki 裡早已寫好的結論。從不擋任何事。
#
# 做法：回傳 hookSpecificOutput.updatedInput，內容是原本的 tool_input，只把 prompt 換成
# 「指示 + 原提示」。提示裡已有指示（標記 [wiki-first]）時不重複加。
# 需要 jq 或 python3 才能改寫 JSON；兩者都沒有時什麼都不做。
# 關掉：export SUBAGENT_WIKI_GUARD=off
set -u

# 判斷任務類型的關鍵字（不分大小寫，擴充正規表示式）。
LOOKUP_WORDS='查|找|搜|讀|看看|調查|研究|了解|釐清|分析|盤點|search|find|look|locate|explore|investigate|research|read|review|analy[sz]e|where|how does'
IMPLEMENT_WORDS='實作|實現|修|改|寫|新增|加上|重構|建立|移除|刪除|implement|fix|change|modify|write|add|refactor|build|create|update|remove|migrate'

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

[ "${SUBAGENT_WIKI_GUARD:-on}" != "off" ] || exit 0
[ -d "$PROJECT_ROOT/system-dev/wiki" ] || exit 0
[ -n "$_json_tool" ] || exit 0

prompt=$(json_get tool_input.prompt)
[ -n "$prompt" ] || exit 0
case $prompt in
  *"[wiki-first]"*) exit 0 ;;
esac

description=$(json_get tool_input.description)
subagent=$(json_get tool_input.subagent_type)
probe="$description $subagent $prompt"
if ! printf '%s' "$probe" | grep -Eiq -e "$LOOKUP_WORDS" -e "$IMPLEMENT_WORDS"; then
  exit 0
fi

PREFIX="[wiki-first] 開始之前，先在 system-dev/wiki/ 搜尋與這個任務相關的關鍵字（Grep 即可），
先讀 system-dev/wiki/INDEX.md 指到的 status.md、principles.md、mistakes.md 與相關卡片；
wiki 已有結論的就直接採用並註明出處（檔名），不要重新推導；wiki 與程式碼不一致時，
兩邊都列出來回報，不要自行決定哪邊對。回報時另列「wiki 未涵蓋、值得補記」的發現。

---

"

case $_json_tool in
  jq)
    printf '%s' "$HOOK_INPUT" | jq -c --arg prefix "$PREFIX" '{
      hookSpecificOutput: {
        hookEventName: "PreToolUse",
        permissionDecision: "allow",
        permissionDecisionReason: "wiki-first 指示已加入子代理提示",
        updatedInput: (.tool_input | .prompt = $prefix + .prompt)
      }
    }' 2>/dev/null
    ;;
  python3)
    printf '%s' "$HOOK_INPUT" | PREFIX=$PREFIX PYTHONIOENCODING=utf-8 python3 -c '
import json, os, sys
data = json.loads(sys.stdin.read())
tool_input = dict(data.get("tool_input") or {})
tool_input["prompt"] = os.environ["PREFIX"] + tool_input.get("prompt", "")
json.dump({"hookSpecificOutput": {
    "hookEventName": "PreToolUse",
    "permissionDecision": "allow",
    "permissionDecisionReason": "wiki-first 指示已加入子代理提示",
    "updatedInput": tool_input,
}}, sys.stdout, ensure_ascii=False)
print()
' 2>/dev/null
    ;;
esac
exit 0
