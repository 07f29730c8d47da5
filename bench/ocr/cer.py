#!/usr/bin/env python3
"""Character error rate of an OCR text against the truth, white space ignored
(both sides NFKC-folded, as the collector folds its text): edit distance
divided by the truth's length.  Usage: cer.py TRUTH.txt OCR.txt"""
import sys, unicodedata

def chars(path):
    text = unicodedata.normalize("NFKC", open(path, encoding="utf-8").read())
    return [c for c in text if not c.isspace()]

truth, got = chars(sys.argv[1]), chars(sys.argv[2])
prev = list(range(len(got) + 1))
for i, t in enumerate(truth, 1):
    cur = [i] + [0] * len(got)
    for j, g in enumerate(got, 1):
        cur[j] = min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (t != g))
    prev = cur
print(f"{100 * prev[-1] / len(truth):.2f}%")
