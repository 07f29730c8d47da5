#!/usr/bin/env python3
"""Checks that a knowledge base is in step with a watched folder.

usage: kb_invariant.py STANDIN_URL NAMESPACE FOLDER MODE [MODE is cards or text]

For every page name that some present document maps to (its last path
element without the extension), the namespace must hold exactly one page,
posted for the first such document in byte order of the paths, with that
document's current content; and nothing else. In cards mode the folder's
cards must be exactly those pages, each equal to what the page holds.
Documents are written by the tests with a first line that is unique to
their current content, which the card carries as its first point.
Prints a JSON summary; exits 1 when anything is off.
"""
import json
import os
import sys
import urllib.request

SUPPORTED = {".md", ".markdown", ".txt", ".docx", ".pptx", ".pdf", ".csv", ".xlsx"}


def present_docs(root):
    root_b = os.fsencode(root)
    out = []
    for dirpath, dirnames, filenames in os.walk(root_b):
        dirnames[:] = [d for d in dirnames if not d.startswith(b".") and d != b"system-dev"]
        for name in filenames:
            if name.startswith(b".") or name.startswith(b"~$"):
                continue
            rel = os.path.relpath(os.path.join(dirpath, name), root_b)
            if rel == b"CLAUDE.md":
                continue
            ext = os.path.splitext(name)[1].lower()
            if ext.decode("ascii", "replace") not in SUPPORTED:
                continue
            if os.path.islink(os.path.join(dirpath, name)):
                continue
            out.append(rel)
    return sorted(out)


def page_of(rel):
    name = rel.rsplit("/", 1)[-1]
    dot = name.rfind(".")
    return name[:dot] if dot >= 0 else name


def main():
    url, ns, root, mode = sys.argv[1:5]
    cards = mode == "cards"
    owners = {}
    for rel_b in present_docs(root):
        try:
            rel = rel_b.decode("utf-8")
        except UnicodeDecodeError:
            continue  # refused by the collector, never posted
        if not cards and os.path.splitext(rel)[1].lower() not in (".md", ".txt"):
            continue
        owners.setdefault(page_of(rel), rel)  # paths come sorted: the first owns the page
    with urllib.request.urlopen(f"{url}/_admin/pages?namespace={ns}") as r:
        pages = json.load(r)["pages"]
    problems = {"orphan": [], "missing": [], "wrong": [], "cards_extra": [], "cards_missing": [], "cards_wrong": []}
    for name in pages:
        if name not in owners:
            problems["orphan"].append(name)
    for name, rel in owners.items():
        page = pages.get(name)
        if page is None:
            problems["missing"].append(name)
            continue
        data = open(os.path.join(root, rel), "rb").read().decode("utf-8", "replace")
        if cards:
            first = data.split("\n", 1)[0].strip()
            ok = page["path"] == rel and ("- " + first + "\n") in page["content"]
        else:
            ok = page["path"] == rel and page["content"] == data
        if not ok:
            problems["wrong"].append(name)
    if cards:
        card_dir = os.path.join(root, "system-dev", "wiki", "cards")
        have = set()
        if os.path.isdir(card_dir):
            have = {f[:-3] for f in os.listdir(card_dir) if f.endswith(".md")}
        problems["cards_extra"] = sorted(have - set(owners))
        problems["cards_missing"] = sorted(set(owners) - have)
        for name in sorted(have & set(owners)):
            if name in pages and open(os.path.join(card_dir, name + ".md"), encoding="utf-8").read() != pages[name]["content"]:
                problems["cards_wrong"].append(name)
    summary = {k: len(v) for k, v in problems.items()}
    summary["pages"] = len(pages)
    summary["documents"] = len(owners)
    summary["details"] = {k: v for k, v in problems.items() if v}
    print(json.dumps(summary, ensure_ascii=False))
    return 1 if any(problems.values()) else 0


if __name__ == "__main__":
    sys.exit(main())
