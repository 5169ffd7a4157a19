#!/usr/bin/env python3
"""Holds the sources to the folder layering declared in CMake.

Every `#include "dir/..."` in src/<folder>/ must name the folder itself or one listed in
NERIN_DEPS_<folder> (CMakeLists.txt; ALL means every folder but cmd), the declared dependencies
must not form a cycle, and a third-party header may only appear in a folder that links that
library (NERIN_LIBS_<folder>, in CMakeLists.txt or cmake/third_party.cmake). Prints every
violation and exits 1 when there is one."""

import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Third-party headers and a pattern the linking target's name must match. fmt and nlohmann-json
# are in every folder's interface (errors, logging, JSON) and are not listed.
THIRD_PARTY = [
    (re.compile(r"^boost/"), re.compile(r"^Boost::")),
    (re.compile(r"^curl/"), re.compile(r"^CURL::")),
    (re.compile(r"^openssl/"), re.compile(r"^OpenSSL::")),
    (re.compile(r"^zip\.h$"), re.compile(r"zip", re.I)),
    (re.compile(r"^expat"), re.compile(r"expat", re.I)),
    (re.compile(r"^xlsxwriter"), re.compile(r"xlsx", re.I)),
    (re.compile(r"^libssh/"), re.compile(r"ssh", re.I)),
    (re.compile(r"^re2/"), re.compile(r"re2", re.I)),
    (re.compile(r"^archive(_entry)?\.h$"), re.compile(r"archive", re.I)),
    (re.compile(r"^jemalloc/"), re.compile(r"jemalloc", re.I)),
]

SET_RE = re.compile(r"^\s*set\(NERIN_(DEPS|LIBS)_(\w+)\s*([^)]*)\)", re.M)
APPEND_RE = re.compile(r"^\s*list\(APPEND\s+NERIN_LIBS_(\w+)\s+([^)]*)\)", re.M)
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def declared():
    deps, libs = {}, {}
    texts = [read(os.path.join(ROOT, "CMakeLists.txt"))]
    extra = os.path.join(ROOT, "cmake", "third_party.cmake")
    if os.path.exists(extra):
        texts.append(read(extra))
    for text in texts:
        for kind, folder, value in SET_RE.findall(text):
            items = value.replace('"', " ").split()
            (deps if kind == "DEPS" else libs)[folder] = items
        for folder, value in APPEND_RE.findall(text):
            libs.setdefault(folder, []).extend(value.split())
    return deps, libs


def main():
    src = os.path.join(ROOT, "src")
    folders = sorted(d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d)))
    deps, libs = declared()
    allowed = {}
    for f in folders:
        d = deps.get(f, ["common", "platform", "config"])
        allowed[f] = set(folders) - {f, "cmd"} if d == ["ALL"] else set(d)
    problems = []
    for f, d in deps.items():
        if f not in folders:
            problems.append("CMakeLists.txt: NERIN_DEPS_%s names no folder under src/" % f)
        for x in d:
            if x != "ALL" and x not in folders:
                problems.append("CMakeLists.txt: NERIN_DEPS_%s names %s, which is no folder" % (f, x))

    # A cycle among the declared dependencies (ALL expanded).
    state = {}

    def visit(f, path):
        state[f] = "open"
        for x in sorted(allowed.get(f, ())):
            if state.get(x) == "open":
                problems.append("folder cycle: " + " -> ".join(path + [f, x]))
            elif x not in state:
                visit(x, path + [f])
        state[f] = "done"

    for f in folders:
        if f not in state:
            visit(f, [])

    for f in folders:
        for dirpath, _, names in os.walk(os.path.join(src, f)):
            for name in sorted(names):
                if not name.endswith((".h", ".cpp", ".hpp", ".inc")):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, ROOT)
                for quote, target in INCLUDE_RE.findall(read(path)):
                    if quote == '"':
                        top = target.split("/", 1)[0] if "/" in target else None
                        if top in folders and top != f and top not in allowed[f]:
                            problems.append("%s: includes \"%s\", but %s does not build on %s"
                                            % (rel, target, f, top))
                        continue
                    for header, lib in THIRD_PARTY:
                        if header.search(target) and not any(lib.search(l) for l in libs.get(f, [])):
                            problems.append("%s: includes <%s>, but %s does not link that library"
                                            % (rel, target, f))
    for p in problems:
        print(p)
    if problems:
        print("layering: %d problem(s)" % len(problems))
        return 1
    print("layering: %d folders, every include follows the declared dependencies" % len(folders))
    return 0


if __name__ == "__main__":
    sys.exit(main())
