#!/usr/bin/env python3
"""The layers of doc/layout.md against the includes of src/cli: each file
belongs to a module that a layer names, and includes only modules of
lower layers (or its own).  Prints each fault and exits 1 on any.

usage: tests/layering_test.py SOURCE_TREE
"""

import os
import re
import sys


def layers_of(layout):
    """Module name -> layer number, from the numbered bold lines."""
    layer_of = {}
    for line in open(layout, encoding="utf-8"):
        m = re.match(r"^(\d+)\. \*\*(.+)\*\*\s*$", line)
        if m:
            for name in m.group(2).split(","):
                layer_of[name.strip()] = int(m.group(1))
    return layer_of


def module_of(stem, layer_of):
    """The module a file belongs to: its stem, or the longest module name
    that the stem starts with before a '_' (result_read is result's)."""
    best = None
    for name in layer_of:
        if (stem == name or stem.startswith(name + "_")) and (
                best is None or len(name) > len(best)):
            best = name
    return best


def main():
    source = sys.argv[1]
    layout = os.path.join(source, "doc", "layout.md")
    layer_of = layers_of(layout)
    if not layer_of:
        print("%s names no layers" % layout)
        return 1
    cli = os.path.join(source, "src", "cli")
    files = {f: os.path.join(cli, f) for f in os.listdir(cli)
             if f.endswith((".h", ".cc"))}
    files["program.h"] = os.path.join(source, "src", "program.h")
    faults = []
    seen = set()
    for name, path in sorted(files.items()):
        module = module_of(os.path.splitext(name)[0], layer_of)
        if module is None:
            faults.append("%s: in no layer of doc/layout.md" % name)
            continue
        seen.add(module)
        for n, line in enumerate(open(path, encoding="utf-8"), 1):
            m = re.match(r'^#include "([^"]+)"', line)
            if not m:
                continue
            used = module_of(os.path.splitext(m.group(1))[0], layer_of)
            if used is None:
                faults.append("%s:%d: %s is in no layer" % (name, n, m.group(1)))
            elif used != module and layer_of[used] >= layer_of[module]:
                faults.append(
                    "%s:%d: %s (layer %d) includes %s (layer %d): not lower"
                    % (name, n, module, layer_of[module], m.group(1),
                       layer_of[used]))
    for module in sorted(set(layer_of) - seen):
        faults.append("doc/layout.md: module %s has no file" % module)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
