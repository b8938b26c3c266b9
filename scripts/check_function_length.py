#!/usr/bin/env python3
"""Checks that no function of src/ is longer than 80 lines, counted from the
line of its opening brace to the line of its closing brace. Looks at the
definitions of free functions and member functions (in a class body or out of
it) in the .h and .cc files of src/, tests aside. Exit status 1 with one line
per function too long.

  check_function_length.py [--limit N] [--skip PATH]...

--skip leaves out a file (a path below src/, such as pipeline/download.cc).
"""
import argparse
import os
import re
import sys

# Comments, string and character literals (raw strings included) blanked out,
# line breaks kept, so that braces inside them do not count.
TOKENS = re.compile(
    r'//[^\n]*|/\*.*?\*/|R"([^(\s]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'',
    re.S)


def blank(text):
    def keep_lines(m):
        return re.sub(r'[^\n]', ' ', m.group(0))
    text = TOKENS.sub(keep_lines, text)
    # Preprocessor lines (a macro's braces are not a function's).
    return re.sub(r'^[ \t]*#[^\n]*', lambda m: ' ' * len(m.group(0)), text, flags=re.M)


def kind_of(head, outer):
    """What a "{" opens, given the text since the last ";", "{" or "}"."""
    if outer in ("function", "other"):
        return "other"
    head = head.strip()
    if re.search(r'\bnamespace\b', head) or head.startswith('extern'):
        return "namespace"
    if re.search(r'=\s*$', head) or "(" not in head:
        if re.search(r'\b(class|struct|union)\b', head):
            return "class"
        return "other"
    if re.match(r'(template\s*<.*>\s*)?(class|struct|union|enum)\b', head, re.S):
        return "class"
    if re.search(r'=\s*\[', head):
        return "other"  # a lambda held in a variable
    return "function"


def name_of(head):
    before = head.split("(")[0]
    names = re.findall(r'[~A-Za-z_][\w:~<>]*|operator\S*', before)
    return names[-1] if names else "?"


def functions(text):
    """(name, first line, last line) of each function definition."""
    text = blank(text)
    stack = []   # (kind, name, line of its "{")
    head = []
    line = 1
    for c in text:
        if c == "\n":
            line += 1
        if c == "{":
            outer = stack[-1][0] if stack else "namespace"
            h = "".join(head)
            k = kind_of(h, outer)
            stack.append((k, name_of(h) if k == "function" else "", line))
            head = []
        elif c == "}":
            if stack:
                k, name, first = stack.pop()
                if k == "function":
                    yield name, first, line
            head = []
        elif c == ";":
            head = []
        else:
            head.append(c)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--limit", type=int, default=80)
    parser.add_argument("--skip", action="append", default=[])
    args = parser.parse_args()
    root = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src"))
    faults = []
    for dirpath, _, files in os.walk(root):
        for name in sorted(files):
            if not name.endswith((".h", ".cc")) or name.endswith("_test.cc"):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            if rel in args.skip:
                continue
            with open(path, encoding="utf-8") as f:
                text = f.read()
            for fn, first, last in functions(text):
                n = last - first + 1
                if n > args.limit:
                    faults.append(f"src/{rel}:{first}: {fn} is {n} lines, over {args.limit}")
    for f in sorted(faults):
        print(f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
