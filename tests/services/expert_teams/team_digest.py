#!/usr/bin/env python3
# An independent digest of a team folder, for comparison with the native one: the tagged,
# length-prefixed stream of every regular file below the root, sorted by UTF-8 path bytes.
import hashlib
import os
import struct
import sys

root = sys.argv[1]
snapshot = len(sys.argv) > 2 and sys.argv[2] == "snapshot"
files = []
for base, dirs, names in os.walk(root):
    for n in names:
        full = os.path.join(base, n)
        rel = os.path.relpath(full, root).replace(os.sep, "/")
        if snapshot and rel == ".ready":
            continue
        files.append((rel.encode("utf-8"), full))
files.sort()
h = hashlib.sha256(b"corvane-team-resources-v1\0")
for rel, full in files:
    with open(full, "rb") as f:
        data = f.read()
    h.update(struct.pack("<Q", len(rel)) + rel + struct.pack("<Q", len(data)))
    h.update(data)
print(h.hexdigest())
