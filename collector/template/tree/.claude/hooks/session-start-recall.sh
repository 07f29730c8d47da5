#!/usr/bin/env bash
# session-start-recall.sh — 對話開始時（SessionStart: startup|resume|clear）把 wiki 的重點
# 放進助理的脈絡：system-dev/wiki/ 的 status.md（目前狀態）、principles.md（原則）、
# mistakes.md（踩過的坑）。標準輸出的內容會成為助理的脈絡；這支腳本從不擋任何事。
#
# 也會檢查舊版的 wiki 佈局並提醒：
#   * 專案根目錄或 docs/ 底下還有舊的 wiki/ 資料夾；
#   * .claude/VERSION 與 system-dev/VERSION 不一致（範本只更新了一半）。
#
# 手動執行：bash .claude/hooks/session-start-recall.sh
set -u

[ -t 0 ] || cat >/dev/null 2>&1   # hook 輸入用不到，讀掉即可

ROOT=${CLAUDE_PROJECT_DIR:-$PWD}
ROOT=${ROOT//\\//}
WIKI="$ROOT/system-dev/wiki"

MAX_STATUS_LINES=60
MAX_LIST_LINES=30

# 去掉 HTML 註解（可跨行）與前後空行。
strip_comments() {
  awk '
    {
      line = $0
      out = ""
      while (line != "") {
        if (incomment) {
          i = index(line, "-->")
          if (i == 0) { line = ""; break }
          line = substr(line, i + 3); incomment = 0
        } else {
          i = index(line, "<!--")
          if (i == 0) { out = out line; line = ""; break }
          out = out substr(line, 1, i - 1); line = substr(line, i + 4); incomment = 1
        }
      }
      if (out ~ /[^[:space:]]/ || !incomment) print out
    }' "$1" | awk 'NF { blank = 0; print; next } !blank { blank = 1; print }'
}

# 只取條列行（"- " 或 "* " 或 "1. " 開頭）。
bullets() {
  strip_comments "$1" | grep -E '^[[:space:]]*([-*]|[0-9]+\.)[[:space:]]+' | head -n "$MAX_LIST_LINES"
}

warnings=()
for old in "$ROOT/wiki" "$ROOT/docs/wiki"; do
  if [ -d "$old" ]; then
    warnings+=("發現舊版 wiki 佈局：${old#"$ROOT"/}/ 還在。現行位置是 system-dev/wiki/；請跟使用者確認後用 /wiki-init 的「改寫既有文件」流程搬過去，不要兩邊都寫。")
  fi
done
if [ -f "$ROOT/.claude/VERSION" ] && [ -f "$ROOT/system-dev/VERSION" ]; then
  v1=$(tr -d '\r\n' < "$ROOT/.claude/VERSION")
  v2=$(tr -d '\r\n' < "$ROOT/system-dev/VERSION")
  if [ "$v1" != "$v2" ]; then
    warnings+=(".claude/VERSION（$v1）與 system-dev/VERSION（$v2）不一致：範本只更新了一半，行為可能和文件不符。")
  fi
fi

if [ ! -d "$WIKI" ]; then
  if [ "${#warnings[@]}" -gt 0 ]; then
    echo "【wiki 提醒】"
    printf -- '- %s\n' "${warnings[@]}"
  fi
  exit 0
fi

echo "【wiki 記憶：對話開始自動載入】"
echo "以下摘自 system-dev/wiki/。動手查程式碼或文件之前，先在 system-dev/wiki/ 搜尋相同關鍵字；"
echo "完整閱讀順序見 system-dev/wiki/INDEX.md。"

if [ -f "$WIKI/status.md" ]; then
  echo
  echo "## 目前狀態（status.md）"
  strip_comments "$WIKI/status.md" | grep -v '^# ' | sed '/./,$!d' | head -n "$MAX_STATUS_LINES"
fi

if [ -f "$WIKI/principles.md" ]; then
  list=$(bullets "$WIKI/principles.md")
  if [ -n "$list" ]; then
    echo
    echo "## 設計原則（principles.md）"
    printf '%s\n' "$list"
  fi
fi

if [ -f "$WIKI/mistakes.md" ]; then
  list=$(bullets "$WIKI/mistakes.md")
  if [ -n "$list" ]; then
    echo
    echo "## 已知誤解與開工前檢查（mistakes.md）"
    printf '%s\n' "$list"
  fi
fi

if [ "${#warnings[@]}" -gt 0 ]; then
  echo
  echo "## 提醒"
  printf -- '- %s\n' "${warnings[@]}"
fi

exit 0
