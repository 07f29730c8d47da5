#!/usr/bin/env bash
# tasks-project-sync.local.sh — 把 tasks.md 的項目單向投影到議題追蹤器（GitHub）的議題與專案看板。
# 這是在自己電腦上跑的那一半；另一半 tasks-project-sync.yaml 在 GitHub Actions 上跑，規則相同。
#
# 用法：
#   bash system-dev/workflows/tasks-project-sync.local.sh [--dry-run] [--project 編號 --owner 擁有者] [tasks.md]
#     不給 tasks.md 時，取唯一 active 設計文件同資料夾的 tasks.md。
#     --project/--owner：GitHub Projects（新版）的編號與擁有者；給了就把新議題加進看板。
#     也可用環境變數 TASKS_SYNC_PROJECT、TASKS_SYNC_OWNER 指定。
#
# 規則（單向：tasks.md → 議題；不會改 tasks.md）：
#   - 「- [ ] 文字」：沒有對應議題 → 建立；對應議題已關閉 → 重新開啟。
#   - 「- [x] 文字」：對應議題開著 → 以 completed 關閉；沒有對應議題 → 不建立。
#   - 對應方式：議題內文裡的「同步鍵：tasks-sync:KEY」，KEY 由「設計資料夾名稱＋項目文字」算出。
#     項目文字改了就會視為新項目；舊議題不會被自動關閉，報告中會列出。
#   - 看板上的欄位移動交給 GitHub Projects 內建的工作流程（議題關閉 → Done）。
# 需要：已登入的 gh（gh auth status），且有權限在本 repo 建議題；加入看板需要 project 權限
#（gh auth refresh -s project）。任務標記的解讀見 system-dev/docs/4-guides/logseq-markers.md。
set -euo pipefail

dry_run=0
project=${TASKS_SYNC_PROJECT:-}
owner=${TASKS_SYNC_OWNER:-}
tasks=""
while [ $# -gt 0 ]; do
  case $1 in
    --dry-run) dry_run=1 ;;
    --project) project=${2:?--project 需要編號}; shift ;;
    --owner) owner=${2:?--owner 需要擁有者}; shift ;;
    -h|--help) sed -n '2,20p' "$0"; exit 0 ;;
    -*) echo "不認得的選項：$1" >&2; exit 2 ;;
    *) tasks=$1 ;;
  esac
  shift
done

LABEL="tasks-sync"

if [ -z "$tasks" ]; then
  mapfile -t active < <(grep -rlE --include=design.md '^[[:space:]]*<!--[[:space:]]*sdd-status:[[:space:]]*active[[:space:]]*-->' \
    system-dev/docs/3-specs 2>/dev/null | sort)
  if [ "${#active[@]}" -ne 1 ]; then
    echo "需要剛好一份 active 設計文件（現在 ${#active[@]} 份）；或直接指定 tasks.md 路徑。" >&2
    exit 2
  fi
  tasks="$(dirname "${active[0]}")/tasks.md"
fi
[ -f "$tasks" ] || { echo "找不到 $tasks" >&2; exit 2; }
feature=$(basename "$(dirname "$tasks")")

sha() {
  if command -v sha256sum >/dev/null 2>&1; then sha256sum; else shasum -a 256; fi
}

run() {  # 會改動遠端的指令：dry-run 時只印出
  if [ "$dry_run" -eq 1 ]; then
    printf '（dry-run）%s\n' "$*"
  else
    "$@"
  fi
}

if [ "$dry_run" -eq 0 ]; then
  command -v gh >/dev/null 2>&1 || { echo "需要 GitHub 命令列工具 gh" >&2; exit 2; }
  gh label create "$LABEL" --description "由 tasks.md 投影的工作項目" --color BFD4F2 >/dev/null 2>&1 || true
fi

created=0 closed=0 reopened=0 unchanged=0
# 從 fd 3 讀，免得 gh 吃掉標準輸入。
while IFS= read -r -u 3 line; do
  [[ $line =~ ^[[:space:]]*[-*][[:space:]]+\[([[:space:]xX])\][[:space:]]+(.+)$ ]] || continue
  mark=${BASH_REMATCH[1]}
  text=${BASH_REMATCH[2]}
  text=${text%"${text##*[![:space:]]}"}
  [ -n "$text" ] || continue
  key=$(printf '%s\n%s' "$feature" "$text" | sha | cut -c1-16)

  found=""
  if [ "$dry_run" -eq 0 ] || command -v gh >/dev/null 2>&1; then
    found=$(gh issue list --label "$LABEL" --state all --search "\"tasks-sync:$key\" in:body" \
      --json number,state --jq '.[0] | select(.) | "\(.number) \(.state)"' 2>/dev/null || true)
  fi
  number=${found%% *}
  state=${found#* }

  if [ "$mark" = " " ]; then
    if [ -z "$found" ]; then
      body=$(printf '來自 `%s`。\n\n由 system-dev/workflows/tasks-project-sync 自動建立；請在 tasks.md 修改，不要只改這裡。\n\n同步鍵：tasks-sync:%s' "$tasks" "$key")
      if [ "$dry_run" -eq 1 ]; then
        run gh issue create --title "[$feature] $text" --label "$LABEL"
      else
        url=$(gh issue create --title "[$feature] $text" --body "$body" --label "$LABEL")
        echo "建立：$url"
        if [ -n "$project" ] && [ -n "$owner" ]; then
          gh project item-add "$project" --owner "$owner" --url "$url" >/dev/null
        fi
      fi
      created=$((created + 1))
    elif [ "$state" = "CLOSED" ]; then
      run gh issue reopen "$number"
      reopened=$((reopened + 1))
    else
      unchanged=$((unchanged + 1))
    fi
  else
    if [ -n "$found" ] && [ "$state" = "OPEN" ]; then
      run gh issue close "$number" --reason completed
      closed=$((closed + 1))
    else
      unchanged=$((unchanged + 1))
    fi
  fi
done 3< "$tasks"

echo "tasks-project-sync：$tasks → 新建 $created、關閉 $closed、重開 $reopened、不變 $unchanged"
