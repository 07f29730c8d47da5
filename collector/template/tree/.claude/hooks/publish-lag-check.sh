#!/usr/bin/env bash
# publish-lag-check.sh — 對話開始時（SessionStart）檢查「發佈鏡像」是否落後於工作樹，
# 落後就提醒；從不擋任何事，也不連網（只比對本機已知的參照）。
#
# 發佈鏡像是工作樹對外公開的那一份，例如另一個 remote 的分支。設定方式（擇一）：
#   git config publish.mirror mirror/main     # 任何 git 參照
#   export PUBLISH_MIRROR_REF=mirror/main     # 環境變數優先
# 都沒設定時，拿目前分支的上游（@{upstream}）來比。
# 也會提醒尚未提交的變更，因為那些變更一定還沒發佈。
#
# 另可設定 PUBLISH_LAG_MAX_DAYS（預設 7）：鏡像最新提交比 HEAD 舊超過這麼多天時一併提醒。
#
# 手動執行：bash .claude/hooks/publish-lag-check.sh
set -u

[ -t 0 ] || cat >/dev/null 2>&1

ROOT=${CLAUDE_PROJECT_DIR:-$PWD}
ROOT=${ROOT//\\//}
MAX_DAYS=${PUBLISH_LAG_MAX_DAYS:-7}

command -v git >/dev/null 2>&1 || exit 0
cd "$ROOT" 2>/dev/null || exit 0
git rev-parse --is-inside-work-tree >/dev/null 2>&1 || exit 0
git rev-parse --verify -q HEAD >/dev/null 2>&1 || exit 0

mirror=${PUBLISH_MIRROR_REF:-$(git config --get publish.mirror 2>/dev/null || true)}
source="publish.mirror"
if [ -z "$mirror" ]; then
  mirror=$(git rev-parse --abbrev-ref --symbolic-full-name '@{upstream}' 2>/dev/null || true)
  source="上游分支"
fi
[ -n "$mirror" ] || exit 0

if ! git rev-parse --verify -q "$mirror^{commit}" >/dev/null 2>&1; then
  echo "【發佈提醒】找不到發佈鏡像 $mirror（$source）；若它是遠端分支，可能還沒 fetch 過。"
  exit 0
fi

notes=()
ahead=$(git rev-list --count "$mirror..HEAD" 2>/dev/null || echo 0)
behind=$(git rev-list --count "HEAD..$mirror" 2>/dev/null || echo 0)
if [ "${ahead:-0}" -gt 0 ]; then
  notes+=("工作樹比發佈鏡像 $mirror 多 $ahead 個提交尚未發佈。")
fi
if [ "${behind:-0}" -gt 0 ]; then
  notes+=("發佈鏡像 $mirror 有 $behind 個提交不在工作樹裡（兩邊已分岔，發佈前要先整合）。")
fi

dirty=$(git status --porcelain --untracked-files=no 2>/dev/null | wc -l | tr -d ' ')
if [ "${dirty:-0}" -gt 0 ]; then
  notes+=("有 $dirty 個已追蹤檔案的變更尚未提交，也就還沒發佈。")
fi

if [ "${ahead:-0}" -gt 0 ]; then
  head_time=$(git log -1 --format=%ct HEAD 2>/dev/null || echo 0)
  mirror_time=$(git log -1 --format=%ct "$mirror" 2>/dev/null || echo 0)
  lag_days=$(( (head_time - mirror_time) / 86400 ))
  if [ "$lag_days" -gt "$MAX_DAYS" ]; then
    notes+=("發佈鏡像已落後 $lag_days 天（門檻 $MAX_DAYS 天）。")
  fi
fi

if [ "${#notes[@]}" -gt 0 ]; then
  echo "【發佈提醒】"
  printf -- '- %s\n' "${notes[@]}"
  echo "- 這只是提醒：要不要發佈、何時發佈，由使用者決定；不要自行 push。"
fi
exit 0
