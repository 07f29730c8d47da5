#!/usr/bin/env python3
"""Random odd folder contents against `collector direct --once` (by hand, from run.sh).

Each round adds and removes random entries in a watched folder (links to
files outside, to devices, dangling and looping links, FIFOs, sockets,
unreadable files and directories, deep and over-long paths, huge, wide and
empty tables, names with control characters or bytes that are not UTF-8),
runs one pass under an address-space limit and checks that:
  * the pass ends by itself (no hang) and is not killed (no crash, no abort);
  * every regular, readable document with text is delivered (its manifest
    entry carries its current hash as delivered);
  * nothing was taken down that is still there;
  * nothing outside the folder changed.
"""
import argparse
import hashlib
import json
import os
import random
import resource
import shutil
import socket
import stat
import subprocess
import sys
import time
import zipfile

EXTS = [".md", ".txt", ".csv", ".xlsx"]


def sha(data):
    return "sha256:" + hashlib.sha256(data).hexdigest()


def outside_state(path):
    state = []
    for dirpath, dirnames, filenames in os.walk(path):
        for n in sorted(dirnames + filenames):
            p = os.path.join(dirpath, n)
            st = os.lstat(p)
            digest = ""
            if stat.S_ISREG(st.st_mode):
                with open(p, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
            state.append((p, stat.S_IFMT(st.st_mode), st.st_size, digest))
    return sorted(state)


class Folder:
    def __init__(self, root, outside, rng, can_lock):
        self.root = root
        self.outside = outside
        self.rng = rng
        self.can_lock = can_lock  # whether unreadable entries are unreadable to the collector
        self.serial = 0
        self.locked = set()  # paths made unreadable
        self.removed_pages = set()

    def name(self, ext):
        self.serial += 1
        base = f"d{self.serial:05d}"
        odd = self.rng.random()
        if odd < 0.1:
            base += " 空白與中文"
        elif odd < 0.15:
            base += "\u2028line"  # fine for the gemma path
        elif odd < 0.2:
            base += "\x01ctl"
        return base + ext

    def subdir(self):
        choice = self.rng.random()
        if choice < 0.5:
            return self.root
        if choice < 0.8:
            d = os.path.join(self.root, "sub", f"s{self.rng.randrange(5)}")
        elif choice < 0.9:
            d = self.root
            for _ in range(self.rng.randrange(20, 120)):
                d = os.path.join(d, "deep")
        else:
            d = os.path.join(self.root, "gone-dir", f"g{self.rng.randrange(3)}")
        os.makedirs(d, exist_ok=True)
        return d

    def add_document(self):
        ext = self.rng.choice(EXTS)
        path = os.path.join(self.subdir(), self.name(ext))
        kind = self.rng.random()
        if ext == ".csv":
            if kind < 0.1:
                data = b"," * self.rng.randrange(10000, 1000000) + b"\nend,x\n"
            elif kind < 0.2:
                data = b""
            elif kind < 0.3:
                data = b",,,\n,,,\n"
            else:
                data = "".join(f"{i},值{i},{self.rng.random()}\n" for i in range(self.rng.randrange(1, 2000))).encode()
            with open(path, "wb") as f:
                f.write(data)
        elif ext == ".xlsx":
            col = self.rng.choice(["A", "Z", "IV", "IW", "ZZZ", "XFD"])
            rows = "".join(
                f'<row r="{i}"><c r="A{i}"><v>{i}</v></c><c r="{col}{i}" t="inlineStr"><is><t>x{i}</t></is></c></row>'
                for i in range(1, self.rng.randrange(2, 1500)))
            with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
                z.writestr("[Content_Types].xml", "<Types/>")
                z.writestr("xl/worksheets/sheet1.xml",
                           '<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">'
                           f"<sheetData>{rows}</sheetData></worksheet>")
        else:
            with open(path, "w") as f:
                f.write(f"# {os.path.basename(path)}\n" + "內容 " * self.rng.randrange(1, 5000))

    def add_odd(self):
        d = self.subdir()
        ext = self.rng.choice(EXTS)
        n = os.path.join(d, self.name(ext))
        kind = self.rng.randrange(9)
        try:
            if kind == 0:
                os.symlink(os.path.join(self.outside, "secret.md"), n)
            elif kind == 1:
                os.symlink("/dev/zero", n)
            elif kind == 2:
                os.symlink("nowhere" + ext, n)
            elif kind == 3:
                os.symlink(os.path.basename(n), n)  # a loop
            elif kind == 4:
                os.mkfifo(n)
            elif kind == 5:
                s = socket.socket(socket.AF_UNIX)
                try:
                    s.bind(n)
                finally:
                    s.close()
            elif kind == 6:
                os.symlink(self.outside, os.path.join(d, f"linkdir{self.serial}"))
            elif kind == 7 and self.can_lock:
                with open(n, "w") as f:
                    f.write("locked")
                os.chmod(n, 0)
                self.locked.add(n)
            elif kind == 8:
                # Bytes that are not UTF-8 in the name.
                with open(os.fsencode(d) + b"/bad\xff\xfe" + str(self.serial).encode() + b".md", "wb") as f:
                    f.write(b"# bad name\n")
        except OSError:
            pass

    def mutate(self):
        for _ in range(self.rng.randrange(2, 8)):
            self.add_document()
        for _ in range(self.rng.randrange(1, 5)):
            self.add_odd()
        # Remove a few documents, and now and then lock or unlock a directory.
        docs = [p for p in self.documents() if self.rng.random() < 0.05]
        for p in docs:
            os.unlink(p)
            self.removed_pages.add(os.path.splitext(os.path.basename(p))[0])
        gone = os.path.join(self.root, "gone-dir")
        if self.can_lock and os.path.isdir(gone) and self.rng.random() < 0.3:
            mode = os.stat(gone).st_mode & 0o777
            os.chmod(gone, 0o755 if mode == 0 else 0)

    def documents(self):
        """Regular files the collector must treat as documents (readable or not)."""
        out = []
        for dirpath, dirnames, filenames in os.walk(self.root):
            dirnames[:] = [d for d in dirnames if not d.startswith(".") and d != "system-dev"
                           and not os.path.islink(os.path.join(dirpath, d))]
            for n in filenames:
                p = os.path.join(dirpath, n)
                if n.startswith(".") or n.startswith("~$") or os.path.splitext(n)[1].lower() not in EXTS:
                    continue
                st = os.lstat(p)
                if stat.S_ISREG(st.st_mode):
                    out.append(p)
        return out

    def readable(self, path):
        if path in self.locked:
            return False
        d = os.path.dirname(path)
        while d.startswith(self.root) and len(d) > len(self.root):
            if os.stat(d).st_mode & 0o777 == 0 and self.can_lock:
                return False
            d = os.path.dirname(d)
        return True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--collector", required=True)
    ap.add_argument("--url", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--rounds", type=int, default=20)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--memory-mib", type=int, default=1024)
    ap.add_argument("--timeout", type=int, default=120)
    args = ap.parse_args()

    rng = random.Random(args.seed)
    work = args.work
    root = os.path.join(work, "docs")
    outside = os.path.join(work, "outside")
    os.makedirs(root)
    os.makedirs(os.path.join(outside, "dir"))
    with open(os.path.join(outside, "secret.md"), "w") as f:
        f.write("secret outside\n")
    before = outside_state(outside)

    runner = []
    can_lock = True
    if os.getuid() == 0:
        if shutil.which("setpriv"):
            runner = ["setpriv", "--bounding-set", "-dac_override,-dac_read_search", "--inh-caps=-all"]
        else:
            can_lock = False
            print("note: running as root without setpriv: unreadable entries are left out")
    config = os.path.join(work, "config.json")
    with open(config, "w") as f:
        json.dump({"manifest": os.path.join(work, "state", "manifest.json"), "cypher_url": args.url,
                   "namespace": "soak", "api_key": "k", "extractor": "gemma", "gemini_api_key": "gem",
                   "watch_folder": root, "max_removed_ratio": 1}, f)

    folder = Folder(root, outside, rng, can_lock)
    limit = args.memory_mib << 20

    def limited():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    problems = 0
    causes = {}  # failure texts (first 40 characters) and how often they came
    slowest = 0.0
    delivered_total = 0
    for round_no in range(1, args.rounds + 1):
        folder.mutate()
        start = time.monotonic()
        try:
            proc = subprocess.run(runner + [args.collector, "direct", "--config", config, "--once"],
                                  capture_output=True, timeout=args.timeout, preexec_fn=limited)
        except subprocess.TimeoutExpired:
            print(f"round {round_no}: the pass hung (over {args.timeout} s)")
            problems += 1
            continue
        took = time.monotonic() - start
        slowest = max(slowest, took)
        if proc.returncode not in (0, 1):
            print(f"round {round_no}: exit {proc.returncode}; stderr: {proc.stderr[-500:]!r}")
            problems += 1
            continue
        report = json.loads(proc.stdout)
        errors = {r["path"]: r.get("error", "") for r in report["results"] if r["status"] == "failed"}
        for e in errors.values():
            key = e.split("/")[0][:40]
            causes[key] = causes.get(key, 0) + 1
        manifests = [p for p in os.listdir(os.path.join(work, "state")) if p.startswith("manifest-")]
        entries = json.load(open(os.path.join(work, "state", manifests[0])))["entries"]
        missing = []
        for p in folder.documents():
            if not folder.readable(p):
                continue
            data = open(p, "rb").read()
            rel = os.path.relpath(p, root)
            try:
                rel.encode("utf-8")
            except UnicodeEncodeError:
                continue  # a name that is not UTF-8 fails alone ("檔名不是有效的 UTF-8…")
            if len(data) == 0 and os.path.splitext(p)[1] in (".csv", ".xlsx"):
                continue  # nothing to extract: "檔案裡沒有可抽取的文字"
            e = entries.get(rel)
            if e is None or e.get("ingested_hash") != sha(data):
                missing.append((rel, errors.get(rel, "no record")))
        locked_entries = sum(1 for p in folder.documents() if not folder.readable(p))
        delivered_total = len(entries)
        if missing:
            print(f"round {round_no}: {len(missing)} readable documents not delivered, e.g. {missing[:3]}")
            problems += 1
        takedowns = json.loads(subprocess.run(["curl", "-sf", args.url + "/_admin/state"],
                                              capture_output=True).stdout)["kb"]["soak"].get("takedowns", [])
        wrong = [t["page_name"] for t in takedowns if t["page_name"] not in folder.removed_pages]
        if wrong:
            print(f"round {round_no}: taken down but still there: {wrong[:3]}")
            problems += 1
        if outside_state(outside) != before:
            print(f"round {round_no}: files outside the folder changed")
            problems += 1
        print(f"round {round_no}: exit {proc.returncode}, {len(report['results'])} records, "
              f"{len(errors)} failed, {locked_entries} unreadable on purpose, {took:.1f} s")
    peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    print(f"{args.rounds} rounds under a {args.memory_mib} MiB address-space limit: slowest pass {slowest:.1f} s, "
          f"peak RSS {peak} KiB, {delivered_total} manifest entries, {problems} problems")
    for cause, n in sorted(causes.items(), key=lambda kv: -kv[1]):
        print(f"  {n:5d} failed records: {cause}")
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
