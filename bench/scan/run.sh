#!/usr/bin/env bash
# Times collector scan against peer tools on generated trees, in one run:
#   warm scan (manifest up to date, every entry delivered, nothing changed: answered by the
#     scan cache after the first run) vs `git status --porcelain` (all committed, index
#     refreshed) and `find -printf`;
#   warm scan with one document's time changed (--dry-run, so it stays changed: the cache
#     cannot answer and the manifest is read) vs git status after the same touch;
#   cold scan (no manifest, every file hashed) vs `find | xargs openssl dgst -sha256`.
# Usage: bench/scan/run.sh [COUNT ...]   (default: 10000 100000). Needs a built tree in build/.
set -euo pipefail
cd "$(dirname "$0")/../.."
C=${COLLECTOR_BIN:-$PWD/build/bin/collector}
RUNS=${RUNS:-5}
work=${BENCH_DIR:-/tmp/ostrel-bench-scan}
mkdir -p "$work"

# median_of CMD...: runs CMD $RUNS times, prints the median wall time and the max peak RSS (KiB).
median_of() {
  local times=() rss=0
  for _ in $(seq "$RUNS"); do
    /usr/bin/time -f '%e %M' -o "$work/time" "$@" >/dev/null 2>&1 || true
    read -r t m <"$work/time"
    times+=("$t")
    [ "$m" -gt "$rss" ] && rss=$m
  done
  printf '%s %s\n' "$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((RUNS + 1) / 2))p")" "$rss"
}
ratio() { python3 -c "print(f'{$1/$2:.2f}x')"; }

for count in "${@:-10000 100000}"; do
  for n in $count; do
    tree=$work/tree-$n
    if [ ! -d "$tree" ]; then
      python3 bench/scan/gen_tree.py "$tree" "$n"
      (cd "$tree" && git init -q && git add -A && git -c user.email=b@b -c user.name=b commit -qm tree)
    fi
    (cd "$tree" && git update-index --refresh >/dev/null)
    m=$work/manifest-$n.json
    rm -f "$m" "$(dirname "$m")/.$(basename "$m").scan-cache"
    "$C" scan --root "$tree" --manifest "$m" >/dev/null
    # Mark every entry delivered, so the warm scan has nothing to report.
    python3 - "$m" <<'PY'
import json, sys
p = sys.argv[1]
d = json.load(open(p))
for e in d["entries"].values():
    e["ingested_hash"] = e["content_hash"]; e["ingested_at"] = 1700000000
json.dump(d, open(p, "w"), indent=2)
PY
    read -r warm warm_rss < <(median_of "$C" scan --root "$tree" --manifest "$m")
    read -r git_t _ < <(median_of git -C "$tree" status --porcelain)
    read -r find_t _ < <(median_of find "$tree" -type f -printf '%s %T@ %p\n')
    last=$(find "$tree" -name '*.md' | sort | tail -1)
    touch -d @1700000100 "$last"
    read -r touched touched_rss < <(median_of "$C" scan --dry-run --root "$tree" --manifest "$m")
    read -r git_touched _ < <(median_of git -C "$tree" status --porcelain)
    touch -d @1700000000 "$last"
    (cd "$tree" && git update-index --refresh >/dev/null)
    cold_m=$work/cold-$n.json
    read -r cold cold_rss < <(median_of sh -c "rm -f '$cold_m'; exec '$C' scan --root '$tree' --manifest '$cold_m'")
    read -r ossl _ < <(median_of sh -c "find '$tree' -type f -name '*.md' -print0 | xargs -0 openssl dgst -sha256")
    size=$(stat -c %s "$m")
    echo "== $n documents (manifest $((size / 1024)) KiB)"
    echo "warm scan   ${warm}s  peak ${warm_rss} KiB ($(ratio "$warm_rss*1024" "$size") of manifest)"
    echo "git status  ${git_t}s   warm/git  $(ratio "$warm" "$git_t")"
    echo "find        ${find_t}s   warm/find $(ratio "$warm" "$find_t")"
    echo "one touched ${touched}s  peak ${touched_rss} KiB   vs git status ${git_touched}s: $(ratio "$touched" "$git_touched")"
    echo "cold scan   ${cold}s  peak ${cold_rss} KiB"
    echo "openssl     ${ossl}s   cold/openssl $(ratio "$cold" "$ossl")"
  done
done
