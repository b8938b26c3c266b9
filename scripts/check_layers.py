#!/usr/bin/env python3
"""Checks that src/ includes point down only and that no headers include each
other in a cycle. Exit status 1 with one line per fault.

A folder may include its own headers and those of the folders below it:
  base <- hls <- store, net, media <- pipeline <- cli <- main.cc
"""
import os
import re
import sys

ALLOWED = {
    "base": {"base"},
    "hls": {"base", "hls"},
    "store": {"base", "hls", "store"},
    "net": {"base", "hls", "net"},
    "media": {"base", "hls", "store", "media"},
    "pipeline": {"base", "hls", "store", "net", "media", "pipeline"},
    "cli": {"base", "hls", "store", "net", "media", "pipeline", "cli"},
}

def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    root = os.path.normpath(root)
    faults = []
    graph = {}
    include = re.compile(r'^#include "([^"]+)"', re.M)
    for dirpath, _, files in os.walk(root):
        for name in files:
            if not name.endswith((".h", ".cc")):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            folder = rel.split(os.sep)[0] if os.sep in rel else ""
            with open(path, encoding="utf-8") as f:
                targets = include.findall(f.read())
            graph[rel] = targets
            if not folder:
                continue  # main.cc sits on top of everything
            if folder not in ALLOWED:
                faults.append(f"{rel}: folder {folder} has no place in the layers")
                continue
            for t in targets:
                tfolder = t.split("/")[0] if "/" in t else ""
                if name.endswith("_test.cc") and tfolder not in ALLOWED:
                    continue  # tests may use the test support
                if tfolder not in ALLOWED[folder]:
                    faults.append(f"{rel}: includes {t}, a layer above {folder}")
    # Cycles among headers.
    state = {}
    def visit(node, stack):
        state[node] = 1
        for t in graph.get(node, []):
            if not t.endswith(".h") or t not in graph:
                continue
            if state.get(t) == 1:
                faults.append("include cycle: " + " -> ".join(stack[stack.index(t):] + [t]))
            elif t not in state:
                visit(t, stack + [t])
        state[node] = 2
    for node in sorted(graph):
        if node.endswith(".h") and node not in state:
            visit(node, [node])
    for line in faults:
        print(line)
    return 1 if faults else 0

if __name__ == "__main__":
    sys.exit(main())
