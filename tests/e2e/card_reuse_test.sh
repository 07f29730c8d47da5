#!/usr/bin/env bash
# Cards and the folders they live in: a renamed folder keeps its cards (no
# model call), only the root's system-dev is the workspace, and the Claude
# program runs once per folder at a time whatever extract_workers says, so
# each document is posted with its own card.
source "$(dirname "$0")/lib.sh"
C=$COLLECTOR_BIN
[ -x "$BIN_DIR/standin" ] || exit 125
command -v jq >/dev/null || exit 125

start_standin "$WORK/standin" --account namespace=ns,api_key=key --gemini-key gem
export OSTREL_GEMINI_BASE_URL=$STANDIN_URL
setup() {  # setup NAME EXTRACTOR [EXTRA-JSON]
  D=$WORK/$1/docs
  S=$WORK/$1/state
  CFG=$WORK/$1/config.json
  mkdir -p "$D" "$S"
  printf '{"manifest": "%s", "extractor": "%s", "gemini_api_key": "gem",
    "cypher_url": "%s", "namespace": "ns", "api_key": "key", "watch_folder": "%s"%s}' \
    "$S/manifest.json" "$2" "$STANDIN_URL" "$D" "${3:-}" >"$CFG"
}
pass() { "$C" direct --config "$CFG" --once >"$WORK/out" 2>"$WORK/err" || true; }
status_of() { jq -r --arg p "$1" '[.results[]|select(.path==$p)|.status]|join(",")' "$WORK/out"; }

# A renamed folder: the same bytes, page names and card files; the cards
# are posted under the new paths without asking the model again. A file
# renamed to another page name is a new card.
setup rename gemma
mkdir -p "$D/a/deep"
printf '# 甲\n內容甲\n' >"$D/a/x.md"
printf '# 乙\n內容乙\n' >"$D/a/deep/y.md"
printf '# 丙\n內容丙\n' >"$D/z.md"
pass
check "first delivery" test "$(jq '[.results[]|select(.status=="ingested")]|length' "$WORK/out")" = 3
asked=$(calls gemini)
mv "$D/a" "$D/b"
mv "$D/z.md" "$D/w.md"
pass
check "renamed folder: x delivered" test "$(status_of b/x.md)" = ingested
check "renamed folder: y delivered" test "$(status_of b/deep/y.md)" = ingested
check "only the new page name cost a model call" test "$(calls gemini)" = $((asked + 1))
check "posted under the new path" test "$(standin_state | jq -r '.kb["ns"].pages["x"].path')" = b/x.md
pass
check "settled" test "$(jq '[.results[]|select(.status=="failed")]|length' "$WORK/out")" = 0

# Only the root's system-dev is the workspace: a folder of that name deeper
# down holds the user's documents.
setup workspace gemma
mkdir -p "$D/system-dev" "$D/proj/system-dev"
printf '# 工作區\n' >"$D/system-dev/notes.md"
printf '# 專案\n' >"$D/proj/system-dev/plan.md"
pass
check "a deeper system-dev is delivered" test "$(status_of proj/system-dev/plan.md)" = ingested
check "the root's is not" test -z "$(status_of system-dev/notes.md)"

# Claude with extract_workers 4: one run at a time, and each document is
# posted once, with the card that names it.
setup claude claude ', "extract_workers": 4'
mkdir -p "$WORK/bin"
cat >"$WORK/bin/claude" <<'SH'
#!/usr/bin/env bash
# Fake Claude Code: notes overlapping runs, then writes one card for the
# document named in the prompt.
log=$CLAUDE_LOG
mkdir "$log.running" 2>/dev/null || echo overlap >>"$log"
rel=${2#/rag-extract-file }
rel=${rel#\"}; rel=${rel%\"}
echo "$rel" >>"$log"
name=$(basename "$rel"); name=${name%.*}
sleep 0.3
mkdir -p system-dev/wiki/cards
printf '# %s\n\n## 摘要\n%s 的卡\n' "$name" "$name" >"system-dev/wiki/cards/$name.md"
rmdir "$log.running"
SH
chmod +x "$WORK/bin/claude"
jq --arg b "$WORK/bin/claude" '.claude_bin = $b' "$CFG" >"$CFG.new" && mv "$CFG.new" "$CFG"
for i in 1 2 3 4; do printf '# 文件 %s\n' "$i" >"$D/c$i.md"; done
posts=$(calls kb)
CLAUDE_LOG=$WORK/claude.log pass
check "every document delivered" test "$(jq '[.results[]|select(.status=="ingested")]|length' "$WORK/out")" = 4
check "no two Claude runs at once" test "$(grep -c overlap "$WORK/claude.log" || true)" = 0
check "one post per document" test "$(($(calls kb) - posts))" = 4
for i in 1 2 3 4; do
  check "c$i posted with its own card" test "$(standin_state | jq -r ".kb[\"ns\"].pages[\"c$i\"].path")" = "c$i.md"
done

finish
