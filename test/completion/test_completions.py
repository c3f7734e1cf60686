#!/usr/bin/env python3
"""The shell completions of vkfind, as each real shell runs them.

The build is installed into a private prefix (cmake --install), and each shell finds the
completion there the way it finds an installed one: bash-completion loads it by the command's
name from XDG_DATA_DIRS, zsh's compinit from fpath by its #compdef line, fish from the vendor
folder under XDG_DATA_DIRS (for a vkfind it finds on PATH). Every case of the table then completes one command line in bash,
zsh and fish and compares the words offered.

Environment: VKFIND_BUILD_DIR (the build to install), CMAKE_COMMAND. A shell that is missing
(bash-completion, zsh, fish: the test completion.packages installs them as root) is a SKIP, or a
FAIL under CI=true.
"""
import os
import shutil
import subprocess
import sys
import tempfile

SKIP = 77
ALL = {'-h', '-i', '-n', '-v'}
# (command line, words offered). A flag given once is not offered again; after -n its number
# follows, which is not completed. fish offers flags only for a word that starts with "-", as
# it does for every command, so the empty word has its own answer there.
CASES = [
    ('vkfind -', ALL, {}),
    ('vkfind ', ALL, {'fish': set()}),
    ('vkfind -v', {'-v'}, {}),
    ('vkfind -i -', {'-h', '-n', '-v'}, {}),
    ('vkfind -n ', set(), {}),
    ('vkfind -v -n 2 -', {'-h', '-i'}, {}),
    ('vkfind -n 2 -i -v -', {'-h'}, {}),
]

# Completes $1 as bash does on Tab at its end: the words split as readline splits them, the
# function bound to vkfind loaded on demand by bash-completion.
BASH = r'''
source /usr/share/bash-completion/bash_completion
COMP_LINE=$1 COMP_POINT=${#1}
read -ra COMP_WORDS <<<"$COMP_LINE"
[[ $COMP_LINE != *' ' ]] || COMP_WORDS+=('')
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
__load_completion vkfind || { echo "no completion for vkfind" >&2; exit 1; }
registered=$(complete -p vkfind) && func=${registered#*-F } && func=${func%% *}
COMPREPLY=()
"$func" vkfind "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
printf '%s\n' "${COMPREPLY[@]}"
'''

# Completes $2 in an interactive zsh on a pseudo-terminal (zpty) with $1 on fpath: Tab is bound
# to a completion widget that records every match added (compadd -O) and then a last line END.
ZSH = r'''
zmodload zsh/zpty
dir=$1 line=$2 out=$3
zpty z zsh -f -i
zpty -w z "PS1='' fpath=(${(q)dir} \$fpath); autoload -Uz compinit; compinit -u -d ${(q)out}.dump"
zpty -w z "compadd() { local -a m; builtin compadd -O m \"\$@\"; print -rl -- \$m >>${(q)out}; builtin compadd \"\$@\"; }"
zpty -w z "_vkrecord() { _main_complete; print -r -- END >>${(q)out}; }; zle -C vkrecord complete-word _vkrecord; bindkey '^I' vkrecord"
zpty -w -n z "$line"$'\t'
until [[ -f $out ]] && grep -qx END $out; do sleep 0.1; done
zpty -d z
'''


def offered(shell, prefix, line, work):
  """The words the shell offers for line, as a set."""
  # The installed vkfind on PATH, as fish loads a command's completion only for a command it
  # finds there; no shell runs it.
  env = dict(os.environ, XDG_DATA_DIRS=os.path.join(prefix, 'share'), HOME=work,
             PATH=os.path.join(prefix, 'bin') + os.pathsep + os.environ['PATH'])
  if shell == 'bash':
    cmd = ['bash', '--norc', '--noprofile', '-c', BASH, 'bash', line]
  elif shell == 'zsh':
    out = os.path.join(work, 'zsh.out')
    if os.path.exists(out):
      os.remove(out)
    fpath = os.path.join(prefix, 'share', 'zsh', 'vendor-completions')
    cmd = ['zsh', '-f', '-c', ZSH, 'zsh', fpath, line, out]
  else:
    # Not --no-config: fish's own start-up file sets the vendor folders from XDG_DATA_DIRS.
    env['XDG_CONFIG_HOME'] = os.path.join(work, 'config')
    cmd = ['fish', '-c', 'complete -C $argv[1]', line]
  # Generous: a loaded machine may take seconds to start an interactive zsh.
  res = subprocess.run(cmd, env=env, cwd=work, capture_output=True, text=True, timeout=120)
  if res.returncode != 0:
    raise RuntimeError(f'{shell} failed ({res.returncode}): {res.stderr.strip()}')
  text = open(out).read() if shell == 'zsh' else res.stdout
  words = {l.split('\t')[0] for l in text.splitlines()}
  return words - {'', 'END'}


def main():
  ci = os.environ.get('CI') == 'true'
  shells = []
  for shell, needs in (('bash', '/usr/share/bash-completion/bash_completion'),
                       ('zsh', shutil.which('zsh')), ('fish', shutil.which('fish'))):
    if needs and os.path.exists(needs):
      shells.append(shell)
    else:
      print(f'{"FAIL" if ci else "SKIP"}: {shell} (or bash-completion) is not installed; '
            'the test completion.packages installs it as root', flush=True)
      if ci:
        return 1
  if not shells:
    return SKIP
  failed = False
  with tempfile.TemporaryDirectory() as work:
    prefix = os.path.join(work, 'prefix')
    subprocess.run([os.environ.get('CMAKE_COMMAND', 'cmake'), '--install',
                    os.environ['VKFIND_BUILD_DIR'], '--prefix', prefix],
                   check=True, stdout=subprocess.DEVNULL)
    for shell in shells:
      for line, want, per_shell in CASES:
        want = per_shell.get(shell, want)
        got = offered(shell, prefix, line, work)
        ok = got == want
        failed |= not ok
        print(f'{"PASS" if ok else "FAIL"} {shell}: {line!r} offers {sorted(got)}'
              + ('' if ok else f', want {sorted(want)}'), flush=True)
  return 1 if failed else 0


if __name__ == '__main__':
  sys.exit(main())
