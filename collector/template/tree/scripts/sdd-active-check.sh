#!/usr/bin/env bash
# sdd-active-check.sh — 檢查設計文件的「一次只有一份 active」規則。
#
# 用法：bash scripts/sdd-active-check.sh [專案根目錄]
#   找出 system-dev/docs/3-specs/ 底下所有 design.md，列出標成 active 的那些。
#   至多一份 active → 狀態 0；超過一份 → 狀態 1。
#
# 適合放在提交前（git pre-commit hook）或自動建置裡：
#   printf '#!/bin/sh\nexec bash scripts/sdd-active-check.sh\n' > .git/hooks/pre-commit
#   chmod +x .git/hooks/pre-commit
#
# 狀態標記寫在 design.md 裡，獨佔一行：<!-- sdd-status: active -->
# （其他值：draft、paused、closed；規則見 system-dev/docs/3-specs/SDD-LIFECYCLE.md）
set -u

root=${1:-.}
specs="$root/system-dev/docs/3-specs"
if [ ! -d "$specs" ]; then
  echo "sdd-active-check：找不到 $specs，沒有可檢查的設計文件。"
  exit 0
fi

active=()
unmarked=()
while IFS= read -r -d '' doc; do
  if grep -Eq '^[[:space:]]*<!--[[:space:]]*sdd-status:[[:space:]]*active[[:space:]]*-->' "$doc"; then
    active+=("${doc#"$root"/}")
  elif ! grep -Eq '^[[:space:]]*<!--[[:space:]]*sdd-status:[[:space:]]*(draft|paused|closed)[[:space:]]*-->' "$doc"; then
    unmarked+=("${doc#"$root"/}")
  fi
done < <(find "$specs" -type f -name design.md -print0 | sort -z)

for doc in "${unmarked[@]+"${unmarked[@]}"}"; do
  echo "sdd-active-check：警告：$doc 沒有可辨識的狀態標記（視為非 active）。" >&2
done

case ${#active[@]} in
  0)
    echo "sdd-active-check：目前沒有 active 的設計文件（改程式碼前要先有一份）。"
    exit 0
    ;;
  1)
    echo "sdd-active-check：OK，唯一的 active 設計文件是 ${active[0]}"
    exit 0
    ;;
  *)
    echo "sdd-active-check：錯誤：同時有 ${#active[@]} 份 active 設計文件，只准一份：" >&2
    printf '  - %s\n' "${active[@]}" >&2
    echo "請把其餘的標成 paused 或 closed 再提交。" >&2
    exit 1
    ;;
esac
