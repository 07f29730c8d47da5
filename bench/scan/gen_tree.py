#!/usr/bin/env python3
"""Generates N small documents (1-7 KiB, about 100 per folder, fixed modification times)."""
import os
import random
import sys

root, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(42)
words = "collector manifest folder card knowledge base sync 同步 卡片 知識 資料夾".split()
for i in range(count):
    d = os.path.join(root, f"d{i // 10000:02d}", f"f{(i // 100) % 100:02d}")
    os.makedirs(d, exist_ok=True)
    p = os.path.join(d, f"doc{i:06d}.md")
    size = rng.randint(1024, 7 * 1024)
    text = []
    n = 0
    while n < size:
        w = rng.choice(words)
        text.append(w)
        n += len(w.encode()) + 1
    with open(p, "w", encoding="utf-8") as f:
        f.write(" ".join(text)[:size])
    os.utime(p, (1_700_000_000, 1_700_000_000))
