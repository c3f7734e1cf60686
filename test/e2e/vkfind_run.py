"""Runs vkfind inside a lab host and judges the run: exit status, output lines, peak memory and
sanitizer reports. Shared by the hostile-input and fault e2e tests.

  run(host, args, cwd, env=None, timeout=60, during=()) -> Run
      runs binary('vkfind') with args in host through this file's wrapper, which waits for it
      and records its peak resident set (wait4's ru_maxrss) and how long it ran. `during` is
      a list of (seconds, callable) run on a timer thread while vkfind runs. Run: status (None
      on timeout), stdout, stderr, elapsed (from vkfind's start to its end, as the wrapper saw
      them; the whole wrapper's time when it could not tell), maxrss_kb (None when the wrapper
      could not tell), timed_out.
  sanitizer_reports(text) -> [str]   the lines of text that belong to a sanitizer report
  SANITIZER                          'address', 'thread' or None: how the vkfind binary was built
  RSS_LIMIT_KB                       peak memory a run may reach (larger for sanitizer builds)
  EXIT_PAUSE                         seconds the build's runtime adds to the end of a run whose
                                     other threads are still alive (ThreadSanitizer's pause)
  found(stdout) -> {ip: outcome}     outcome: 'found', 'older', or the failure text of the probe
                                     (the last line per address wins; see found_all)
  found_all(stdout) -> [(ip, outcome)]  every device line in order
  CheckedRun                         TestCase mixin: assert_clean(run, stderr='')

Running this file as a script is the wrapper: vkfind_run.py USAGE_FILE PROGRAM [ARG...]
"""

import json
import os
import re
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'lab'))
import lab  # noqa: E402

THIS_FILE = os.path.abspath(__file__)


def _sanitizer():
    try:
        with open(lab.binary('vkfind'), 'rb') as f:
            data = f.read()
    except OSError:
        return None
    if b'__tsan_init' in data:
        return 'thread'
    if b'__asan_init' in data:
        return 'address'
    return None


SANITIZER = _sanitizer()
# A plain run of vkfind needs about 10 MB; a leak of a few hundred bytes per datagram during a
# 100,000-datagram flood would pass 200 MB. Sanitizer runtimes add their shadow memory and
# quarantine on top.
RSS_LIMIT_KB = {None: 200 * 1024, 'address': 1024 * 1024, 'thread': 1536 * 1024}[SANITIZER]
# ThreadSanitizer sleeps a second (its atexit_sleep_ms) before a process ends while other threads
# are alive, as vkfind's are after a search: an upper bound on a run's time adds it.
EXIT_PAUSE = 1.0 if SANITIZER == 'thread' else 0.0

_SANITIZER_LINE = re.compile(r'(AddressSanitizer|LeakSanitizer|ThreadSanitizer|'
                             r'UndefinedBehaviorSanitizer|runtime error:|SUMMARY: \w+Sanitizer)')


def sanitizer_reports(text):
    return [line for line in text.splitlines() if _SANITIZER_LINE.search(line)]


class Run:
    def __init__(self, res, maxrss_kb, elapsed=None):
        self.status, self.stdout, self.stderr, self.elapsed = res
        if elapsed is not None:
            self.elapsed = elapsed
        self.timed_out = res.timed_out
        self.maxrss_kb = maxrss_kb

    @property
    def lines(self):
        return self.stdout.splitlines()

    def __repr__(self):
        return ('status=%r elapsed=%.2fs maxrss=%r kB\nstdout (last 40 lines):\n  %s\n'
                'stderr:\n  %s' % (self.status, self.elapsed, self.maxrss_kb,
                                   '\n  '.join(self.lines[-40:]),
                                   self.stderr.replace('\n', '\n  ')))


def run(host, args, cwd, env=None, timeout=60, during=()):
    """Runs vkfind in host; see the module docstring."""
    usage_file = os.path.join(host.lab.mkdtemp('usage'), 'usage.json')
    argv = [sys.executable, THIS_FILE, usage_file]
    argv += [lab.binary('vkfind')] + [str(a) for a in args]
    errors = []

    def guarded(fn):
        def call():
            try:
                fn()
            except Exception as e:  # reported after the run, in the test's own thread
                errors.append(e)
        return call

    timers = [threading.Timer(t, guarded(fn)) for t, fn in during]
    for t in timers:
        t.start()
    try:
        res = host.run(argv, cwd=cwd, env=env, timeout=timeout)
    finally:
        for t in timers:
            t.cancel()
            if t.is_alive():
                t.join()
    if errors:
        raise errors[0]
    try:
        with open(usage_file) as f:
            usage = json.load(f)
        maxrss, elapsed = usage['maxrss_kb'], usage['elapsed']
    except (OSError, ValueError, KeyError):
        maxrss, elapsed = None, None
    return Run(res, maxrss, elapsed)


_FOUND = re.compile(r'^Found device:        (\S+)$')
_FAILED = re.compile(r'^Found device:         (\S+)  - unable to talk to it: (.*)$')
_OLDER = re.compile(r'^Found older device:  (\S+)  - unable to talk to it$')


def found_all(stdout):
    out = []
    for line in stdout.splitlines():
        m = _FOUND.match(line)
        if m:
            out.append((m.group(1), 'found'))
            continue
        m = _FAILED.match(line)
        if m:
            out.append((m.group(1), m.group(2)))
            continue
        m = _OLDER.match(line)
        if m:
            out.append((m.group(1), 'older'))
    return out


def found(stdout):
    return dict(found_all(stdout))


class CheckedRun:
    """Mixin for unittest.TestCase: the checks every vkfind run must pass."""

    def assert_clean(self, r, stderr=''):
        """No timeout, no sanitizer report, bounded memory, and exactly the expected stderr
        (a string, or a compiled pattern it must match in full)."""
        self.assertFalse(r.timed_out, 'vkfind did not end: %r' % r)
        self.assertEqual(sanitizer_reports(r.stderr), [], r)
        self.assertIsNotNone(r.maxrss_kb, r)
        self.assertLess(r.maxrss_kb, RSS_LIMIT_KB, r)
        if isinstance(stderr, str):
            self.assertEqual(r.stderr, stderr, r)
        else:
            self.assertRegex(r.stderr, stderr)
            self.assertIsNotNone(stderr.fullmatch(r.stderr), r)


def _wrapper_main(argv):
    # Timed here, not by the caller: on a loaded machine this wrapper's own start (Python and
    # the lab module) can take longer than the margins the tests give vkfind.
    usage_file, prog = argv[0], argv[1:]
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        try:
            os.execvp(prog[0], prog)
        except OSError as e:
            os.write(2, ('vkfind_run: %s: %s\n' % (prog[0], e.strerror)).encode())
        os._exit(127)
    _, status, usage = os.wait4(pid, 0)
    elapsed = time.monotonic() - start
    with open(usage_file, 'w') as f:
        json.dump({'maxrss_kb': usage.ru_maxrss, 'elapsed': elapsed}, f)
    code = os.waitstatus_to_exitcode(status)
    # A death by signal shows as 128 + the signal number, as a shell would report it.
    sys.exit(128 - code if code < 0 else code)


if __name__ == '__main__':
    _wrapper_main(sys.argv[1:])
