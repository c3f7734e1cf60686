#!/usr/bin/env python3
"""Fails when a file of scripts/ is named in no document of docs/.

Every entry point (and every file beside them) is named as scripts/NAME somewhere in docs/,
where a developer looks for it; a name counts only whole, so scripts/test is not named by
scripts/test-static. The checkout is the folder above test/, or the one argument given."""
import os
import re
import sys


def unnamed(root):
    """The files of root/scripts/ that no root/docs/*.md names, sorted."""
    docs = ''
    for name in sorted(os.listdir(os.path.join(root, 'docs'))):
        if name.endswith('.md'):
            with open(os.path.join(root, 'docs', name), encoding='utf-8') as f:
                docs += f.read()
    scripts = sorted(n for n in os.listdir(os.path.join(root, 'scripts'))
                     if not n.startswith('.'))
    return [n for n in scripts
            if re.search(r'scripts/' + re.escape(n) + r'(?![\w.-])', docs) is None]


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else \
        os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    missing = unnamed(root)
    for name in missing:
        print('FAIL scripts/%s is named in no file of docs/' % name)
    if not missing:
        print('PASS every file of scripts/ is named in docs/')
    return 1 if missing else 0


if __name__ == '__main__':
    sys.exit(main())
