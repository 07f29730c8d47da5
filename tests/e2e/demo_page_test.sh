#!/usr/bin/env bash
# The stand-in's page as a person sees it, in a real browser (headless
# Chromium): after `scripts/demo --once` (one sample per format), a changed
# document and a removed one, every sample's card is listed newest first,
# rendered from Markdown, with its arrival and update times, the totals on
# top and the take-down in the same list.
source "$(dirname "$0")/lib.sh"
[ -x "$BIN_DIR/standin" ] || exit 125
CHROMIUM=$(command -v chromium || true)
[ -n "$CHROMIUM" ] || exit 125
command -v jq >/dev/null || exit 125

# The demo itself, against a stand-in of ours so its page outlives --once.
start_standin "$WORK/standin" --account namespace=demo,api_key=demo-key,instance_name=示範知識庫 --gemini-key demo-gemini-key
demo=$WORK/demo
expect_status 0 "scripts/demo --once" env OSTREL_DEMO_DIR="$demo" OSTREL_DEMO_BIN_DIR="$BIN_DIR" \
  OSTREL_DEMO_STANDIN_URL="$STANDIN_URL" "$SOURCE_DIR/scripts/demo" --once
folder=$demo/folder
check "the demo delivered its samples" test "$(curl -sf "$STANDIN_URL/_admin/state" | jq '.kb.demo.pages | length')" = 9
# Then what a person does next: changes one document and removes another.
sleep 1.1  # the changed card's update time must differ from its arrival
printf '# 會議紀錄\n\n- 決議：改為每週一同步。\n- 負責人：小林\n' >"$folder/會議紀錄.md"
rm "$folder/待辦.txt"
expect_status 0 "second pass" env OSTREL_GEMINI_BASE_URL="$STANDIN_URL" "$COLLECTOR_BIN" direct --config "$demo/config.json" --once

dump_dom() {  # dump_dom FILE: the page's DOM after the browser loaded it
  "$CHROMIUM" --headless --no-sandbox --disable-gpu --disable-background-networking --no-first-run \
    --user-data-dir="$WORK/chrome" --dump-dom "$STANDIN_URL/" >"$1" 2>"$WORK/chrome.err"
}
check "the browser renders the page" dump_dom "$WORK/dom.html"
check "the page is not empty" test -s "$WORK/dom.html"

check "the page shows what a person expects" python3 - "$WORK/dom.html" <<'PY'
import re, sys
from html.parser import HTMLParser

class Feed(HTMLParser):
    """Collects the list entries of the demo namespace and the totals."""
    def __init__(self):
        super().__init__()
        self.entries, self.totals, self.stack, self.cur, self.total_id = [], {}, [], None, None
    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        cls = a.get("class", "")
        if tag == "li" and cls in ("page", "takedown"):
            self.cur = {"kind": cls, "seq": int(a["data-seq"]), "page": a["data-page"], "tags": [], "times": {}, "text": ""}
            self.entries.append(self.cur)
        if self.cur is not None:
            self.cur["tags"].append(tag)
            if tag == "time":
                self.stack.append(cls)
        if tag == "b" and a.get("id", "").startswith("total-"):
            self.total_id = a["id"]
    def handle_endtag(self, tag):
        if tag == "time" and self.stack:
            self.stack.pop()
    def handle_data(self, data):
        if self.total_id:
            self.totals[self.total_id] = int(data)
            self.total_id = None
        if self.cur is not None:
            self.cur["text"] += data
            if self.stack:
                self.cur["times"][self.stack[-1]] = data

f = Feed()
f.feed(open(sys.argv[1], encoding="utf-8").read())
problems = []
def want(cond, what):
    if not cond:
        problems.append(what)

samples = ["會議紀錄", "預算", "週報", "簡報", "採購", "manual", "掃描文件", "產品相片"]
pages = {e["page"]: e for e in f.entries if e["kind"] == "page"}
stamp = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")
for name in samples:
    e = pages.get(name)
    want(e is not None, f"card {name} listed")
    if not e:
        continue
    want("h1" in e["tags"] and "h2" in e["tags"] and "ul" in e["tags"], f"{name}: card rendered as Markdown")
    want("## " not in e["text"] and "**" not in e["text"], f"{name}: no raw Markdown marks")
    want("一句話定義" in e["text"], f"{name}: card sections shown")
    for t in ("arrived", "updated"):
        want(bool(stamp.match(e["times"].get(t, ""))), f"{name}: {t} time shown")
seqs = [e["seq"] for e in f.entries]
want(seqs == sorted(seqs, reverse=True), f"newest first: {seqs}")
want(f.entries and f.entries[0]["page"] in ("會議紀錄", "待辦"), "the last change is on top")
changed = pages.get("會議紀錄", {})
want(changed.get("times", {}).get("arrived") != changed.get("times", {}).get("updated"), "changed card: updated after arrival")
want("改為每週一同步" in changed.get("text", ""), "changed card shows its new content")
downs = [e for e in f.entries if e["kind"] == "takedown"]
want(len(downs) == 1 and downs[0]["page"] == "待辦", "the take-down is in the list")
want(downs and bool(stamp.match(downs[0]["times"].get("removed", ""))), "the take-down has its time")
want("待辦" not in pages, "a taken-down page is no longer listed as a page")
want(f.totals.get("total-pages") == 8 and f.totals.get("total-takedowns") == 1, f"totals on top: {f.totals}")
want(f.totals.get("total-posts") == 9, f"posts counted: {f.totals}")
for p in problems:
    print("  -", p, file=sys.stderr)
sys.exit(1 if problems else 0)
PY

check "the page refreshes itself" grep -q 'setInterval' "$WORK/dom.html"
check "nothing is loaded from elsewhere" sh -c "! grep -Eq '<(script|link|img)[^>]+(src|href)=\"https?://' '$WORK/dom.html'"

finish
