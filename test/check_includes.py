#!/usr/bin/env python3
"""Fails when the includes of src/ do not run one way.

The folders of src/ are floors, from the top: flow, discovery, probe, platform, common. A file
may include the headers of its own floor and of the floors below it, never of one above.
src/testing/ holds test support: it may include anything, and only tests (*_test.cc) and
src/testing/ itself may include it. No files may include each other in a circle. Only quoted
includes count ("floor/name.h", relative to src/). The checkout is the folder above test/, or
the one argument given."""
import os
import re
import sys

FLOORS = ['common', 'platform', 'probe', 'discovery', 'flow']  # from the ground up
TESTING = 'testing'
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def sources(src):
    """Every .h and .cc file under src, as paths relative to it with '/', sorted."""
    found = []
    for folder, _, names in os.walk(src):
        for name in names:
            if name.endswith(('.h', '.cc')):
                path = os.path.relpath(os.path.join(folder, name), src)
                found.append(path.replace(os.sep, '/'))
    return sorted(found)


def includes(src, path):
    """The quoted includes of src/path, in order."""
    with open(os.path.join(src, path), encoding='utf-8') as f:
        return INCLUDE.findall(f.read())


def floor_problems(path, included):
    """What is wrong with path including included, by their folders; None when it may."""
    folder = path.split('/')[0]
    target = included.split('/')[0]
    is_test = path.endswith('_test.cc')
    if target == TESTING:
        if folder != TESTING and not is_test:
            return '%s includes %s: only tests include src/testing/' % (path, included)
        return None
    if target not in FLOORS:
        return '%s includes %s, of no floor' % (path, included)
    if folder == TESTING:
        return None
    if folder not in FLOORS:
        return '%s is in a folder of no floor' % path
    if FLOORS.index(target) > FLOORS.index(folder):
        return '%s includes %s, a floor above its own' % (path, included)
    return None


def circles(graph):
    """One list of files for each circle of includes found in graph (file -> files it includes),
    each starting and ending with the same file."""
    found = []
    state = {}  # file -> 1 while on the path, 2 when done
    path = []

    def visit(node):
        state[node] = 1
        path.append(node)
        for nxt in graph.get(node, []):
            if state.get(nxt) == 1:
                found.append(path[path.index(nxt):] + [nxt])
            elif nxt not in state:
                visit(nxt)
        path.pop()
        state[node] = 2

    for node in sorted(graph):
        if node not in state:
            visit(node)
    return found


def problems(root):
    """Every include of root/src/ that runs upward, reaches into src/testing/ from outside the
    tests, names no file, or closes a circle; sorted by file."""
    src = os.path.join(root, 'src')
    files = sources(src)
    known = set(files)
    found = []
    graph = {}
    for path in files:
        graph[path] = []
        for included in includes(src, path):
            if included not in known:
                found.append('%s includes %s, which src/ does not hold' % (path, included))
                continue
            graph[path].append(included)
            problem = floor_problems(path, included)
            if problem:
                found.append(problem)
    for circle in circles(graph):
        found.append('a circle of includes: ' + ' -> '.join(circle))
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else \
        os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    found = problems(root)
    for problem in found:
        print('FAIL ' + problem)
    if not found:
        print('PASS the includes of src/ run one way, with no circle')
    return 1 if found else 0


if __name__ == '__main__':
    sys.exit(main())
