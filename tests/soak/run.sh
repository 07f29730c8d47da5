#!/usr/bin/env bash
# Reliability runs of `collector direct` against the stand-in (by hand, not in CI):
#   tests/soak/run.sh faults     200 documents, 30% of requests failing for 30 passes (edits, renames and
#                                deletions meanwhile), then healthy: the knowledge base must match the folder
#   tests/soak/run.sh crashes    300 documents, the daemon killed with SIGKILL 30 times (KILLS=) at random
#                                moments, every third while a manifest is written; edits, renames and
#                                deletions between kills. Both print posts per document and orphan,
#                                missing and wrong-content pages
#   tests/soak/run.sh endurance  2,000 passes over 1,000 documents: memory and descriptors
#   tests/soak/run.sh hostile    random odd entries (links, FIFOs, sockets, unreadable and deep
#                                entries, huge and empty tables, odd names), passes under a memory
#                                limit: no hang, no crash, every readable document delivered,
#                                nothing outside the folder changed (ROUNDS, SEED, MEMORY_MIB)
# Needs a built tree in build/ (collector and standin).
set -euo pipefail
cd "$(dirname "$0")/../.."
BIN_DIR=${BIN_DIR:-$PWD/build/bin}
COLLECTOR_BIN=$BIN_DIR/collector
FIXTURES_DIR=${FIXTURES_DIR:-$PWD/tests/fixtures}
export COLLECTOR_BIN BIN_DIR FIXTURES_DIR
source tests/e2e/lib.sh
C=$COLLECTOR_BIN

HERE=$PWD/tests/e2e

make_docs() {  # make_docs DIR COUNT
  mkdir -p "$1"
  for i in $(seq -w 1 "$2"); do printf 'tok-%s-%s\n內容 %s\n' "$i" "$RANDOM" "$i" >"$1/doc$i.md"; done
}
write_config() {  # write_config DIR POLL: cards through the stand-in's model
  export OSTREL_GEMINI_BASE_URL=$STANDIN_URL
  cat >"$1/config.json" <<JSON
{"manifest": "$1/state/manifest.json", "extractor": "gemma", "gemini_api_key": "gem",
 "cypher_url": "$STANDIN_URL", "namespace": "soak", "api_key": "k", "watch_folder": "$1/docs", "poll_interval_sec": $2}
JSON
}
admin() { curl -sf -X POST -d "$2" "$STANDIN_URL/_admin/$1" >/dev/null; }
kb_posts() { curl -sf "$STANDIN_URL/_admin/requests?service=kb" | jq '.requests | length'; }
card_posts() {
  curl -sf "$STANDIN_URL/_admin/requests?service=kb" | jq '[.requests[] | select(.path | contains("/rag_ingest_card/"))] | length'
}
model_calls() { curl -sf "$STANDIN_URL/_admin/requests?service=gemini" | jq '.requests | length'; }
# Between kills and passes: what a user does. Counts the deliveries it makes due.
changes=0
churn() {  # churn DIR: edit three documents, rename one, delete one, add one
  local docs=$1/docs f
  for _ in 1 2 3; do
    f=$(ls "$docs" | grep '\.md$' | shuf -n 1) || continue
    printf 'tok-e%s-%s\n改過 %s\n' "$RANDOM" "$RANDOM" "$f" >"$docs/$f"
    changes=$((changes + 1))
  done
  f=$(ls "$docs" | grep '\.md$' | shuf -n 1) && mv "$docs/$f" "$docs/r$RANDOM-$f" && changes=$((changes + 1))
  f=$(ls "$docs" | grep '\.md$' | shuf -n 1) && rm "$docs/$f"
  printf 'tok-n%s\n新檔\n' "$RANDOM" >"$docs/new$RANDOM.md"
  changes=$((changes + 1))
}
# The invariant, and the figures asked for.
converged() {  # converged DIR DOCS_DUE
  local d=$1 due=$2 summary posts
  admin faults '{"rate":0,"queue":[],"services":[],"workflows":[]}'
  "$C" direct --config "$d/config.json" --once >"$d/final1" 2>/dev/null || true
  "$C" direct --config "$d/config.json" --once >"$d/final2" 2>/dev/null || true
  summary=$(python3 "$HERE/kb_invariant.py" "$STANDIN_URL" soak "$d/docs" cards) || true
  posts=$(card_posts)
  echo "deliveries due (documents, edits, renames, additions): $due; card posts: $posts" \
    "($(python3 -c "print(f'{$posts/$due:.2f}')") per document); model calls: $(model_calls)"
  echo "pages: $(jq .pages <<<"$summary"); orphan pages: $(jq .orphan <<<"$summary"); missing pages: $(jq .missing <<<"$summary");" \
    "wrong-content pages: $(jq .wrong <<<"$summary"); cards extra/missing/wrong: $(jq -r '[.cards_extra,.cards_missing,.cards_wrong]|join("/")' <<<"$summary")"
  check "converged: $summary" test "$(jq '.orphan+.missing+.wrong+.cards_extra+.cards_missing+.cards_wrong' <<<"$summary")" = 0
  local before
  before=$(kb_posts)/$(model_calls)
  "$C" direct --config "$d/config.json" --once >"$d/final3" 2>/dev/null || true
  check "a further pass posts nothing" test "$(kb_posts)/$(model_calls)" = "$before"
  POSTS_PER_DOC=$(python3 -c "print($posts/$due)")
}

faults() {
  local d=$WORK/faults
  make_docs "$d/docs" 200
  start_standin "$d/standin" --account namespace=soak,api_key=k --gemini-key gem --fault-rate 0.3 \
    --fault-kinds status,truncate,delay --fault-delay-ms 300 --fault-services kb,health,gemini --seed 7
  write_config "$d" 1
  local failed_total=0
  changes=0
  for pass in $(seq 30); do
    "$C" direct --config "$d/config.json" --once >"$d/out" 2>/dev/null || true
    failed_total=$((failed_total + $(jq '[.results[]|select(.status=="failed")]|length' "$d/out")))
    if [ $((pass % 5)) = 0 ]; then churn "$d"; fi
  done
  echo "faulty passes: $failed_total failed records over 30 passes, $changes changes made meanwhile"
  converged "$d" $((200 + changes))
}

crashes() {
  local d=$WORK/crashes kills=${KILLS:-30} docs=${DOCS:-300}
  make_docs "$d/docs" "$docs"
  start_standin "$d/standin" --account namespace=soak,api_key=k --gemini-key gem
  # A model answer takes 20 ms, so a pass over every document takes seconds
  # and the kills land in all of its phases.
  admin faults '{"services":["gemini"],"rate":1,"kinds":["delay"],"delay_ms":20}'
  write_config "$d" 1
  changes=0
  local saves=0
  for round in $(seq "$kills"); do
    "$C" direct --config "$d/config.json" >>"$d/out" 2>>"$d/err" &
    local pid=$!
    if [ $((round % 3)) = 0 ]; then
      # Kill while a manifest is being written: as soon as its temporary file shows.
      if python3 "$HERE/../soak/kill_on_save.py" "$d/state" "$pid"; then saves=$((saves + 1)); fi
    else
      sleep "$((RANDOM % 3)).$((RANDOM % 10))$((RANDOM % 10))"
    fi
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    for m in "$d"/state/manifest-*.json; do
      [ -e "$m" ] || continue
      jq -e . "$m" >/dev/null 2>&1 || echo "round $round: manifest $m does not parse" >&2
    done
    churn "$d"
  done
  echo "$kills SIGKILLs ($saves of them while a manifest was being written); $changes changes between kills"
  converged "$d" $((docs + changes))
  check "at most 1.2 posts per document under kills" python3 -c "import sys; sys.exit(0 if $POSTS_PER_DOC <= 1.2 else 1)"
}

endurance() {
  local d=$WORK/endurance want=${PASSES:-2000}
  make_docs "$d/docs" 1000
  start_standin "$d/standin" --account namespace=soak,api_key=k
  write_config "$d" 1
  "$C" direct --config "$d/config.json" >"$d/out" 2>/dev/null &
  local pid=$!
  cleanup_hooks+=("kill $pid 2>/dev/null")
  local count=0 first_rss="" last_rss="" first_fds="" last_fds=""
  while [ "$count" -lt "$want" ]; do
    sleep 10
    count=$(grep -c '"at":' "$d/out" || true)
    last_rss=$(awk '/VmRSS/{print $2}' "/proc/$pid/status")
    last_fds=$(ls "/proc/$pid/fd" | wc -l)
    if [ -z "$first_rss" ] && [ "$count" -ge $((want < 40 ? want / 2 : 20)) ]; then first_rss=$last_rss; first_fds=$last_fds; fi
    echo "passes $count rss ${last_rss} KiB fds $last_fds" >>"$d/samples"
    # Touch a document now and then so some passes deliver.
    printf 'x' >>"$d/docs/doc0001.md"
  done
  kill "$pid"
  echo "after $count passes: rss ${first_rss} -> ${last_rss} KiB, descriptors ${first_fds} -> ${last_fds}"
  check "resident memory flat (within 10%)" python3 -c "import sys; sys.exit(0 if $last_rss <= $first_rss * 1.1 + 512 else 1)"
  check "no descriptor leak" test "$last_fds" -le "$first_fds"
}

hostile() {
  local d=$WORK/hostile
  mkdir -p "$d"
  start_standin "$d/standin" --account namespace=soak,api_key=k --gemini-key gem
  OSTREL_GEMINI_BASE_URL=$STANDIN_URL check "hostile folder soak" python3 tests/soak/hostile.py \
    --collector "$C" --url "$STANDIN_URL" --work "$d/run" --rounds "${ROUNDS:-20}" --seed "${SEED:-1}" \
    --memory-mib "${MEMORY_MIB:-1024}"
}

"${1:?usage: tests/soak/run.sh faults|crashes|endurance|hostile}"
finish
