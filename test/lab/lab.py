"""Network-namespace lab for the end-to-end tests of vkfind and vkdevice.

Everything that sends a datagram runs inside network namespaces that a Lab creates and removes;
nothing here touches the machine's own interfaces. Needs root and iproute2 (`ip netns`).
Standard library only.

Typical use::

    import lab
    with lab.Lab() as L:
        tool = L.host('tool')
        dev = L.host('dev1')
        L.link(tool, dev, v4='198.51.100.1/24', peer_v4='198.51.100.10/24',
               v6='fe80::1', peer_v6='fe80::10')        # tool:eth0 <-> dev1:eth0
        d = dev.device('--addr', '198.51.100.10', '--reply', 'current')   # waits for "ready"
        replies = tool.find(bind='198.51.100.1:22092', dest='255.255.255.255:22091')
        d.wait_for(r'^find dev=dev1 from=198\\.51\\.100\\.1:22092 ')
        res = tool.run([lab.binary('vkfind'), '-i'], cwd=L.tmpdir, timeout=30)
        status, out, err, elapsed = res

Module level
  binary(name) -> str
      Path of a built program: env VKFIND_BIN / VKDEVICE_BIN (upper-cased name + "_BIN"), else
      <repo>/build/<name>. CTest passes both variables.
  require_lab()
      Returns when the lab can run (root, `ip netns` works). Otherwise prints a "SKIP: ..."
      line and exits with SKIP_RETURN_CODE (77) -- or, when env CI is "true", prints "FAIL: ..."
      and exits 1.
  main()
      require_lab(), then unittest.main(): the entry of every e2e test file.
  SKIP_RETURN_CODE = 77
  parse_event(line) -> dict
      A vkdevice event line "kind k=v k=\"quoted\" ..." as {'event': kind, 'k': 'v', ...}.

Lab(keep=False)                      context manager; also closed by atexit and on SIGTERM/SIGHUP
  .tmpdir                            a private temporary directory, removed on close
  .host(name) -> Host                creates namespace "<prefix>-<name>" (or returns the existing
                                     host of that name); loopback up, DAD off, no generated IPv6
                                     addresses (addr_gen_mode 1)
  .link(a, b, v4=None, peer_v4=None, v6=None, peer_v6=None, name=None, peer_name=None) -> Link
                                     a veth pair between hosts a and b; interface names default to
                                     eth0, eth1, ... counted per host. v4 "198.51.100.1/24" (a
                                     missing prefix means /24); v6 "fe80::1" (missing prefix: /64),
                                     added with nodad; the link gets the multicast route
                                     ff00::/8 in table local, so ff02:: multicast is routed.
  .switch(name='sw') -> Switch       a namespace holding bridge br0 (multicast snooping off)
  .attach(host, switch, v4=None, v6=None, name=None) -> str
                                     connects host to the bridge with a veth pair; returns the
                                     host-side interface name (configured like link()).
  .browser_recorder(fail=False, code=1) -> BrowserRecorder
  .mkdtemp(name) -> str              a fresh directory under tmpdir
  .close()                           stops every process, deletes every namespace (with its
                                     links) and the temp dir; idempotent
  Namespaces left by a run that was killed (its pid gone) are removed by the next Lab().

Host  (a network namespace)
  .name, .ns                         logical name, namespace name
  .ifaces                            list of this host's lab interface names, in creation order
  .run(argv, cwd=None, env=None, timeout=30, input=None) -> RunResult
      runs argv inside the namespace and waits. RunResult is a tuple
      (status, stdout, stderr, elapsed) with stdout/stderr as str, elapsed in seconds, and the
      attribute .timed_out; on timeout the process group is killed and status is None.
  .spawn(argv, cwd=None, env=None) -> Proc     starts argv in the background
  .device(*args, ready_timeout=5) -> Proc      spawns binary('vkdevice') with args and waits for
                                               its "ready" line (raises AssertionError if it dies)
  .ip(*args) -> str                  `ip -n NS args...`; raises on failure
  .python(code, *args, timeout=30) -> RunResult   runs python3 -c code inside the namespace
  .find(bind, dest, payload=b'VELKR', wait=1.0, count=1, broadcast=None) -> [Reply]
      sends payload count times from a UDP socket bound to bind ("198.51.100.1:22092" or
      "[fe80::1%eth0]:22092"), SO_BROADCAST for IPv4, to dest ("255.255.255.255:22091",
      "[ff02::564b%eth0]:22091", or unicast), and collects replies for wait seconds after the
      last send. Reply = (host, port, data: bytes, elapsed) where host is the source IP text
      (IPv6 link-local with "%zone") and elapsed the seconds since the first send.
  .http_get(host, port, path='/', timeout=3.0, body_time=None, body_limit=65536, bind=None)
      -> dict
      one raw HTTP/1.1 GET from inside the namespace. Keys: ok (a status line and headers
      arrived), status (int or None), reason, headers (dict, lower-case names), body (str, up to
      body_limit bytes read within body_time seconds after the headers, default timeout), error
      (None or one of "refused", "timeout", "reset", "closed", or another error text),
      connect_time, header_time (seconds from start, None if not reached), elapsed.
  .tcp_connect(host, port, timeout=3.0) -> str   "ok", "refused", "timeout" or an error text

Proc  (a background process in a namespace)
  .argv, .pid, .returncode (None while running)
  .lines -> [str]                    stdout lines so far (a copy)
  .stderr -> str                     stderr so far
  .mark() -> int                     the current number of stdout lines, for wait_for(since=)
  .wait_for(pattern, timeout=5.0, since=0) -> re.Match
      waits for a stdout line (from index since) matching the regex; AssertionError with the
      whole output on timeout or if the process ends first.
  .events(kind=None, since=0) -> [dict]   parsed vkdevice event lines, optionally of one kind
  .stop(sig=SIGTERM, timeout=5.0) -> int  signals the process group, waits (SIGKILL after
                                          timeout), returns the exit status
  .wait(timeout=None) -> int

Link: .a, .b (Hosts), .a_if, .b_if (interface names)
Switch: .name, .ns, .bridge ('br0')

BrowserRecorder  (a BROWSER program that records instead of opening anything)
  .path                  the script: appends its arguments (joined by spaces) as one line to a
                         file, then exits with 0, or with `code` when failing
  .env -> {'BROWSER': path}
  .calls() -> [str]      recorded lines in order
  .fail(code=1), .succeed()   switch the exit status for later calls
  .clear()               forgets recorded calls

Processes get the caller's environment without proxy variables and BROWSER (so a CI machine's
proxy never reaches a lab run), then `env` on top.

Running this file as a script offers the helpers that the namespace-side calls use:
  lab.py udp-find --bind ADDR --dest ADDR [--payload HEX] [--wait S] [--count N]
  lab.py http-get --host H --port P [--path P] [--timeout S] [--body-time S] [--body-limit N]
                  [--bind IP]
  lab.py tcp-connect --host H --port P [--timeout S]
Each prints JSON on standard output.
"""

import argparse
import atexit
import collections
import ipaddress
import json
import os
import random
import re
import shutil
import signal
import socket
import string
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SKIP_RETURN_CODE = 77
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
THIS_FILE = os.path.abspath(__file__)
# Namespace names: "vk<pid>x<4 random chars>-<host>", so parallel runs never collide and a
# later run can tell (by the pid) which ones a killed run left behind.
_NS_RE = re.compile(r'^vk(\d+)x([0-9a-z]{4})-')
_DROP_ENV = {'http_proxy', 'https_proxy', 'all_proxy', 'no_proxy', 'ftp_proxy', 'browser'}


def binary(name):
    """Path of a built program, from env NAME_BIN or <repo>/build/<name>."""
    env = os.environ.get(name.upper() + '_BIN')
    return env if env else os.path.join(REPO, 'build', name)


def _lab_problem():
    if os.geteuid() != 0:
        return 'the network-namespace lab needs root'
    if shutil.which('ip') is None:
        return 'the network-namespace lab needs iproute2 (ip)'
    probe = 'vk%dx%s-probe' % (os.getpid(), _rand())
    r = subprocess.run(['ip', 'netns', 'add', probe], capture_output=True, text=True)
    if r.returncode != 0:
        return 'ip netns add failed: ' + r.stderr.strip()
    subprocess.run(['ip', 'netns', 'del', probe], capture_output=True)
    return None


def require_lab():
    """Returns if the lab can run; else exits: skip (77), or failure (1) when CI is "true"."""
    problem = _lab_problem()
    if problem is None:
        return
    if os.environ.get('CI') == 'true':
        print('FAIL: ' + problem + ' (CI=true: end-to-end tests may not be skipped)', flush=True)
        sys.exit(1)
    print('SKIP: ' + problem, flush=True)
    sys.exit(SKIP_RETURN_CODE)


def main():
    """Entry of an e2e test file: require_lab(), then unittest.main()."""
    require_lab()
    unittest.main(verbosity=2)


class LinkedPairTest(unittest.TestCase):
    """A test class sharing one lab for all its tests: host `tool` linked to host `dev` (eth0 on
    both) with the class's TOOL_V4 / DEV_V4 / TOOL_V6 / DEV_V6 addresses. A subclass adds its own
    set-up in prepare_lab(); the lab is closed after the class, also when set-up fails."""
    TOOL_V4 = '198.51.100.1'
    DEV_V4 = '198.51.100.10'
    TOOL_V6 = 'fe80::1'
    DEV_V6 = 'fe80::10'

    @classmethod
    def setUpClass(cls):
        cls.lab = Lab()
        try:
            cls.tool = cls.lab.host('tool')
            cls.dev = cls.lab.host('dev')
            cls.lab.link(cls.tool, cls.dev, v4=cls.TOOL_V4, peer_v4=cls.DEV_V4, v6=cls.TOOL_V6,
                         peer_v6=cls.DEV_V6)
            cls.prepare_lab()
        except BaseException:
            cls.lab.close()
            raise

    @classmethod
    def prepare_lab(cls):
        pass

    @classmethod
    def tearDownClass(cls):
        cls.lab.close()


def _rand():
    return ''.join(random.choice(string.ascii_lowercase + string.digits) for _ in range(4))


def _ip(*args, check=True):
    r = subprocess.run(['ip'] + list(args), capture_output=True, text=True)
    if check and r.returncode != 0:
        raise RuntimeError('ip %s: %s' % (' '.join(args), r.stderr.strip()))
    return r.stdout


def _netns_list():
    out = _ip('netns', 'list', check=False)
    return [line.split()[0] for line in out.splitlines() if line.strip()]


def _kill_ns_pids(ns):
    for pid in _ip('netns', 'pids', ns, check=False).split():
        try:
            os.kill(int(pid), signal.SIGKILL)
        except (ProcessLookupError, ValueError):
            pass


def _sweep_stale():
    """Removes lab namespaces whose creating process is gone (a run killed by a timeout)."""
    for ns in _netns_list():
        m = _NS_RE.match(ns)
        if not m:
            continue
        pid = int(m.group(1))
        try:
            os.kill(pid, 0)
            continue
        except ProcessLookupError:
            pass
        except PermissionError:
            continue
        _kill_ns_pids(ns)
        _ip('netns', 'del', ns, check=False)


def _base_env(extra):
    env = {k: v for k, v in os.environ.items() if k.lower() not in _DROP_ENV}
    if extra:
        env.update(extra)
    return env


_EVENT_TOKEN = re.compile(r'(\S+?)=("(?:[^"\\]|\\.)*"|\S*)')


def parse_event(line):
    """A vkdevice event line as a dict: {'event': first word, key: value, ...}."""
    head, _, rest = line.partition(' ')
    ev = {'event': head}
    for m in _EVENT_TOKEN.finditer(rest):
        v = m.group(2)
        if v.startswith('"'):
            v = re.sub(r'\\x([0-9a-f]{2})', lambda x: chr(int(x.group(1), 16)), v[1:-1])
            v = re.sub(r'\\(.)', r'\1', v)
        ev[m.group(1)] = v
    return ev


class RunResult(collections.namedtuple('RunResult', 'status stdout stderr elapsed')):
    """(status, stdout, stderr, elapsed); status None when the run timed out (.timed_out)."""
    timed_out = False


Reply = collections.namedtuple('Reply', 'host port data elapsed')
Link = collections.namedtuple('Link', 'a b a_if b_if')


class Proc:
    """A process running in a namespace, its stdout collected line by line."""

    def __init__(self, argv, popen):
        self.argv = argv
        self._p = popen
        self.pid = popen.pid
        self._lines = []
        self._err = []
        self._cond = threading.Condition()
        self._eof = False
        self._t_out = threading.Thread(target=self._read_out, daemon=True)
        self._t_err = threading.Thread(target=self._read_err, daemon=True)
        self._t_out.start()
        self._t_err.start()

    def _read_out(self):
        for raw in self._p.stdout:
            with self._cond:
                self._lines.append(raw.decode('utf-8', 'replace').rstrip('\n'))
                self._cond.notify_all()
        with self._cond:
            self._eof = True
            self._cond.notify_all()

    def _read_err(self):
        for raw in self._p.stderr:
            with self._cond:
                self._err.append(raw.decode('utf-8', 'replace'))

    @property
    def returncode(self):
        return self._p.poll()

    @property
    def lines(self):
        with self._cond:
            return list(self._lines)

    @property
    def stderr(self):
        with self._cond:
            return ''.join(self._err)

    def mark(self):
        with self._cond:
            return len(self._lines)

    def _dump(self):
        return ('argv: %s\nstdout:\n  %s\nstderr:\n  %s' %
                (' '.join(self.argv), '\n  '.join(self.lines), self.stderr.replace('\n', '\n  ')))

    def wait_for(self, pattern, timeout=5.0, since=0):
        """The first stdout line from index since matching regex pattern (re.search)."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self._lines[since:]:
                    m = rx.search(line)
                    if m:
                        return m
                since = max(since, len(self._lines))
                left = deadline - time.monotonic()
                if self._eof or left <= 0:
                    break
                self._cond.wait(min(left, 0.2))
        why = 'process ended' if self._eof else 'timeout %.1fs' % timeout
        raise AssertionError('no line matching %r (%s)\n%s' % (pattern, why, self._dump()))

    def events(self, kind=None, since=0):
        evs = [parse_event(line) for line in self.lines[since:]]
        return [e for e in evs if kind is None or e['event'] == kind]

    def wait(self, timeout=None):
        rc = self._p.wait(timeout)
        self._t_out.join(2)
        self._t_err.join(2)
        for f in (self._p.stdout, self._p.stderr):
            if not self._t_out.is_alive() and not self._t_err.is_alive():
                f.close()
        return rc

    def stop(self, sig=signal.SIGTERM, timeout=5.0):
        """Signals the process group, waits; SIGKILL after timeout. Returns the exit status."""
        if self._p.poll() is None:
            try:
                os.killpg(self._p.pid, sig)
            except ProcessLookupError:
                pass
            try:
                return self.wait(timeout)
            except subprocess.TimeoutExpired:
                pass
        try:
            os.killpg(self._p.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        return self.wait()


class Host:
    """One network namespace of a Lab."""

    def __init__(self, lab, name, ns):
        self.lab = lab
        self.name = name
        self.ns = ns
        self.ifaces = []

    def __repr__(self):
        return 'Host(%s)' % self.name

    def _argv(self, argv):
        return ['ip', 'netns', 'exec', self.ns] + [str(a) for a in argv]

    def ip(self, *args):
        return _ip('-n', self.ns, *args)

    def udp_counters(self):
        """The Udp line of /proc/net/snmp in this namespace as a dict."""
        r = self.run(['cat', '/proc/net/snmp'], timeout=10)
        lines = [line.split() for line in r.stdout.splitlines() if line.startswith('Udp:')]
        return dict(zip(lines[0][1:], map(int, lines[1][1:])))

    def sysctl(self, key, value):
        r = self.run(['sysctl', '-qw', '%s=%s' % (key, value)], timeout=10)
        if r.status != 0:
            raise RuntimeError('sysctl %s in %s failed: %s' % (key, self.ns, r.stderr.strip()))

    def run(self, argv, cwd=None, env=None, timeout=30, input=None):
        """Runs argv in this namespace; RunResult (status None on timeout)."""
        full = self._argv(argv)
        start = time.monotonic()
        p = subprocess.Popen(full, cwd=cwd, env=_base_env(env), stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             start_new_session=True)
        self.lab._procs.append(p)
        timed_out = False
        try:
            out, err = p.communicate(input.encode() if isinstance(input, str) else input,
                                     timeout=timeout)
        except subprocess.TimeoutExpired:
            timed_out = True
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            out, err = p.communicate()
        finally:
            self.lab._procs.remove(p)
        res = RunResult(None if timed_out else p.returncode, out.decode('utf-8', 'replace'),
                        err.decode('utf-8', 'replace'), time.monotonic() - start)
        res.timed_out = timed_out
        return res

    def spawn(self, argv, cwd=None, env=None):
        """Starts argv in this namespace in the background; the Lab stops it on close."""
        full = self._argv(argv)
        p = subprocess.Popen(full, cwd=cwd, env=_base_env(env), stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             start_new_session=True)
        proc = Proc(full, p)
        self.lab._spawned.append(proc)
        return proc

    def device(self, *args, ready_timeout=5.0):
        """Spawns vkdevice with args and waits for its "ready" line."""
        proc = self.spawn([binary('vkdevice')] + [str(a) for a in args])
        proc.wait_for(r'^ready devices=\d+$', timeout=ready_timeout)
        return proc

    def python(self, code, *args, timeout=30):
        return self.run([sys.executable, '-c', code] + list(args), timeout=timeout)

    def _helper(self, args, timeout):
        r = self.run([sys.executable, THIS_FILE] + [str(a) for a in args], timeout=timeout)
        if r.status != 0:
            raise RuntimeError('lab helper %s failed in %s: %s%s' %
                               (args[0], self.name, r.stderr, r.stdout))
        return json.loads(r.stdout)

    def find(self, bind, dest, payload=b'VELKR', wait=1.0, count=1, broadcast=None):
        """Sends payload from bind to dest; the replies as [Reply]."""
        del broadcast  # IPv4 sockets always get SO_BROADCAST
        out = self._helper(['udp-find', '--bind', bind, '--dest', dest, '--payload',
                            payload.hex(), '--wait', wait, '--count', count],
                           timeout=wait + 30)
        return [Reply(r['host'], r['port'], bytes.fromhex(r['data']), r['elapsed'])
                for r in out['replies']]

    def http_get(self, host, port, path='/', timeout=3.0, body_time=None, body_limit=65536,
                 bind=None):
        args = ['http-get', '--host', host, '--port', port, '--path', path, '--timeout', timeout,
                '--body-time', timeout if body_time is None else body_time,
                '--body-limit', body_limit]
        if bind:
            args += ['--bind', bind]
        return self._helper(args, timeout=timeout * 2 + (body_time or 0) + 30)

    def tcp_connect(self, host, port, timeout=3.0):
        return self._helper(['tcp-connect', '--host', host, '--port', port, '--timeout',
                             timeout], timeout=timeout + 30)['result']


class Switch:
    """A namespace holding bridge br0 that joins several hosts on one link."""

    def __init__(self, name, ns):
        self.name = name
        self.ns = ns
        self.bridge = 'br0'
        self.ports = 0


class BrowserRecorder:
    """A BROWSER program that records its arguments instead of opening anything."""

    def __init__(self, directory, fail=False, code=1):
        self._log = os.path.join(directory, 'calls.txt')
        self._rc = os.path.join(directory, 'exit-status')
        self.path = os.path.join(directory, 'browser')
        with open(self.path, 'w') as f:
            f.write('#!/bin/sh\n'
                    'printf \'%%s\\n\' "$*" >> \'%s\'\n'
                    'if [ -f \'%s\' ]; then exit "$(cat \'%s\')"; fi\n'
                    'exit 0\n' % (self._log, self._rc, self._rc))
        os.chmod(self.path, 0o755)
        if fail:
            self.fail(code)

    @property
    def env(self):
        return {'BROWSER': self.path}

    def calls(self):
        try:
            with open(self._log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def clear(self):
        if os.path.exists(self._log):
            os.remove(self._log)

    def fail(self, code=1):
        with open(self._rc, 'w') as f:
            f.write('%d\n' % code)

    def succeed(self):
        if os.path.exists(self._rc):
            os.remove(self._rc)


_live_labs = []
_handlers_installed = False


def _close_all():
    for lab in list(_live_labs):
        lab.close()


def _on_signal(signum, frame):
    # SystemExit unwinds every `with Lab()` and then runs atexit, so nothing is left behind.
    raise SystemExit(128 + signum)


def _install_handlers():
    global _handlers_installed
    if _handlers_installed or threading.current_thread() is not threading.main_thread():
        return
    _handlers_installed = True
    atexit.register(_close_all)
    for sig in (signal.SIGTERM, signal.SIGHUP):
        if signal.getsignal(sig) in (signal.SIG_DFL, None):
            signal.signal(sig, _on_signal)


class Lab:
    """A set of namespaces joined by veth links; removes everything on close."""

    def __init__(self, keep=False):
        _install_handlers()
        _sweep_stale()
        self.keep = keep
        self.prefix = 'vk%dx%s' % (os.getpid(), _rand())
        self.tmpdir = tempfile.mkdtemp(prefix=self.prefix + '-')
        self._hosts = {}
        self._switches = {}
        self._namespaces = []
        self._spawned = []
        self._procs = []
        self._closed = False
        self._tmpcount = 0
        _live_labs.append(self)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _new_ns(self, name):
        if not re.match(r'^[A-Za-z0-9_.-]{1,40}$', name):
            raise ValueError('bad lab name %r' % name)
        ns = '%s-%s' % (self.prefix, name)
        _ip('netns', 'add', ns)
        self._namespaces.append(ns)
        _ip('-n', ns, 'link', 'set', 'lo', 'up')
        return ns

    def host(self, name):
        """The host of that name, created on first use."""
        if name in self._hosts:
            return self._hosts[name]
        ns = self._new_ns(name)
        h = Host(self, name, ns)
        # New interfaces get no generated IPv6 address and do no DAD, so the addresses the test
        # gives are the only ones and usable at once.
        for key, value in (('net.ipv6.conf.all.accept_dad', 0),
                           ('net.ipv6.conf.default.accept_dad', 0),
                           ('net.ipv6.conf.default.addr_gen_mode', 1)):
            h.sysctl(key, value)
        self._hosts[name] = h
        return h

    def switch(self, name='sw'):
        if name in self._switches:
            return self._switches[name]
        ns = self._new_ns(name)
        sw = Switch(name, ns)
        _ip('-n', ns, 'link', 'add', 'br0', 'type', 'bridge', 'mcast_snooping', '0',
            'forward_delay', '0')
        _ip('-n', ns, 'link', 'set', 'br0', 'addrgenmode', 'none')
        _ip('-n', ns, 'link', 'set', 'br0', 'up')
        self._switches[name] = sw
        return sw

    def _next_if(self, host):
        i = 0
        while 'eth%d' % i in host.ifaces:
            i += 1
        return 'eth%d' % i

    def _configure(self, host, ifname, v4, v6):
        host.ip('link', 'set', ifname, 'addrgenmode', 'none')
        if v4:
            host.ip('addr', 'add', v4 if '/' in v4 else v4 + '/24', 'broadcast', '+',
                    'dev', ifname)
        if v6:
            host.ip('-6', 'addr', 'add', v6 if '/' in v6 else v6 + '/64', 'dev', ifname,
                    'nodad')
        host.ip('link', 'set', ifname, 'up')
        # Without a generated address the kernel adds no multicast route, and ff02:: sends
        # would fail with "no route".
        r = subprocess.run(['ip', '-n', host.ns, '-6', 'route', 'add', 'multicast', 'ff00::/8',
                            'dev', ifname, 'table', 'local'], capture_output=True, text=True)
        if r.returncode != 0 and 'File exists' not in r.stderr:
            raise RuntimeError('multicast route on %s: %s' % (ifname, r.stderr.strip()))
        host.ifaces.append(ifname)

    def _wait_ready(self, host, ifname, v6, timeout=10.0):
        """Waits until ifname carries traffic: its operational state is UP, and with an IPv6
        address, the interface is in that address's solicited-node group. The kernel does both
        only when its link watcher has seen the carrier, a moment after both ends are up (later
        on a loaded machine); until then the peer's neighbour solicitations for the address go
        unanswered, and a unicast reply to it (a device's IPv6 reply) is lost."""
        group = None
        if v6:
            addr = ipaddress.IPv6Address((v6.split('/')[0]).split('%')[0])
            group = str(ipaddress.IPv6Address(int(ipaddress.IPv6Address('ff02::1:ff00:0')) |
                                              (int(addr) & 0xffffff)))
        deadline = time.monotonic() + timeout
        while True:
            up = 'state UP' in _ip('-n', host.ns, '-o', 'link', 'show', 'dev', ifname, check=False)
            joined = group is None or any(
                line.split()[:2] == ['inet6', group] for line in
                _ip('-n', host.ns, '-6', 'maddr', 'show', 'dev', ifname, check=False).splitlines())
            if up and joined:
                return
            if time.monotonic() >= deadline:
                raise RuntimeError('%s in %s not ready after %.0f s (up: %s, in %s: %s)' %
                                   (ifname, host.ns, timeout, up, group, joined))
            time.sleep(0.01)

    def link(self, a, b, v4=None, peer_v4=None, v6=None, peer_v6=None, name=None,
             peer_name=None):
        """A veth pair a<->b, configured on both ends and ready for traffic on both; returns
        Link(a, b, a_if, b_if)."""
        a_if = name or self._next_if(a)
        b_if = peer_name or self._next_if(b)
        _ip('link', 'add', a_if, 'netns', a.ns, 'type', 'veth', 'peer', 'name', b_if,
            'netns', b.ns)
        self._configure(a, a_if, v4, v6)
        self._configure(b, b_if, peer_v4, peer_v6)
        self._wait_ready(a, a_if, v6)
        self._wait_ready(b, b_if, peer_v6)
        return Link(a, b, a_if, b_if)

    def attach(self, host, switch, v4=None, v6=None, name=None):
        """Connects host to switch's bridge; returns the host-side interface name."""
        ifname = name or self._next_if(host)
        port = 'p%d' % switch.ports
        switch.ports += 1
        _ip('link', 'add', ifname, 'netns', host.ns, 'type', 'veth', 'peer', 'name', port,
            'netns', switch.ns)
        _ip('-n', switch.ns, 'link', 'set', port, 'addrgenmode', 'none')
        _ip('-n', switch.ns, 'link', 'set', port, 'master', 'br0')
        _ip('-n', switch.ns, 'link', 'set', port, 'up')
        self._configure(host, ifname, v4, v6)
        self._wait_ready(host, ifname, v6)
        return ifname

    def mkdtemp(self, name):
        self._tmpcount += 1
        path = os.path.join(self.tmpdir, '%s-%d' % (name, self._tmpcount))
        os.makedirs(path)
        return path

    def for_any_user(self, path):
        """A copy of the file at path that any user may read and run, in a folder of the lab's
        that any user may enter: the build can lie below a folder only its owner may enter (a
        clone in a mktemp folder), where an ordinary user's run could not load it."""
        os.chmod(self.tmpdir, 0o755)
        folder = self.mkdtemp('shared')
        os.chmod(folder, 0o755)
        copy = os.path.join(folder, os.path.basename(path))
        shutil.copy2(path, copy)
        os.chmod(copy, 0o755)
        return copy

    def browser_recorder(self, fail=False, code=1):
        return BrowserRecorder(self.mkdtemp('browser'), fail=fail, code=code)

    def close(self):
        """Stops all processes, deletes all namespaces and the temp dir; idempotent."""
        if self._closed:
            return
        self._closed = True
        for proc in self._spawned:
            try:
                proc.stop(timeout=2.0)
            except Exception:  # cleanup goes on whatever one process does
                pass
        for p in list(self._procs):
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if not self.keep:
            for ns in reversed(self._namespaces):
                _kill_ns_pids(ns)
                _ip('netns', 'del', ns, check=False)
            shutil.rmtree(self.tmpdir, ignore_errors=True)
        if self in _live_labs:
            _live_labs.remove(self)

    @property
    def namespaces(self):
        return list(self._namespaces)


# ---- helpers run inside a namespace (python3 lab.py COMMAND ...) ----

def _sockaddr(text, port=None):
    """(family, sockaddr) for "1.2.3.4:5", "[fe80::1%eth0]:5", or a host plus port."""
    if port is None:
        if text.startswith('['):
            host, _, p = text[1:].partition(']:')
        else:
            host, _, p = text.rpartition(':')
        port = int(p)
    else:
        host = text.strip('[]')
    info = socket.getaddrinfo(host, int(port), 0, socket.SOCK_DGRAM, 0,
                              socket.AI_NUMERICHOST)[0]
    return info[0], info[4]


def _cmd_udp_find(a):
    fam, bind = _sockaddr(a.bind)
    _, dest = _sockaddr(a.dest)
    s = socket.socket(fam, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if fam == socket.AF_INET:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.bind(bind)
    payload = bytes.fromhex(a.payload)
    start = time.monotonic()
    for _ in range(a.count):
        s.sendto(payload, dest)
    deadline = time.monotonic() + a.wait
    replies = []
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        s.settimeout(left)
        try:
            data, src = s.recvfrom(70000)
        except socket.timeout:
            break
        host = src[0]
        if len(src) == 4 and src[3] and '%' not in host:
            host += '%' + socket.if_indextoname(src[3])
        replies.append({'host': host, 'port': src[1], 'data': data.hex(),
                        'elapsed': time.monotonic() - start})
    print(json.dumps({'replies': replies}))


def _classify_error(e):
    if isinstance(e, ConnectionRefusedError):
        return 'refused'
    if isinstance(e, socket.timeout):
        return 'timeout'
    if isinstance(e, ConnectionResetError):
        return 'reset'
    return '%s: %s' % (type(e).__name__, e)


def _cmd_http_get(a):
    res = {'ok': False, 'status': None, 'reason': None, 'headers': {}, 'body': '',
           'error': None, 'connect_time': None, 'header_time': None}
    start = time.monotonic()
    fam, addr = _sockaddr(a.host, a.port)
    s = socket.socket(fam, socket.SOCK_STREAM)
    s.settimeout(a.timeout)
    try:
        if a.bind:
            s.bind(_sockaddr(a.bind, 0)[1])
        s.connect(addr)
        res['connect_time'] = time.monotonic() - start
        hosttext = '[%s]' % a.host.split('%')[0] if ':' in a.host else a.host
        s.sendall(('GET %s HTTP/1.1\r\nHost: %s:%s\r\nConnection: close\r\n\r\n' %
                   (a.path, hosttext, a.port)).encode())
        buf = b''
        deadline = start + a.timeout
        while b'\r\n\r\n' not in buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise socket.timeout()
            s.settimeout(left)
            chunk = s.recv(4096)
            if not chunk:
                res['error'] = 'closed'
                break
            buf += chunk
        if b'\r\n\r\n' in buf:
            head, _, body = buf.partition(b'\r\n\r\n')
            lines = head.decode('latin-1').split('\r\n')
            parts = lines[0].split(' ', 2)
            res['status'] = int(parts[1])
            res['reason'] = parts[2] if len(parts) > 2 else ''
            res['headers'] = {k.strip().lower(): v.strip() for k, _, v in
                              (line.partition(':') for line in lines[1:])}
            res['header_time'] = time.monotonic() - start
            res['ok'] = True
            want = int(res['headers'].get('content-length', a.body_limit))
            body_deadline = time.monotonic() + a.body_time
            while len(body) < min(want, a.body_limit):
                left = body_deadline - time.monotonic()
                if left <= 0:
                    break
                s.settimeout(left)
                try:
                    chunk = s.recv(4096)
                except socket.timeout:
                    break
                if not chunk:
                    break
                body += chunk
            res['body'] = body[:a.body_limit].decode('latin-1')
    except OSError as e:
        res['error'] = _classify_error(e)
    finally:
        s.close()
    res['elapsed'] = time.monotonic() - start
    print(json.dumps(res))


def _cmd_tcp_connect(a):
    fam, addr = _sockaddr(a.host, a.port)
    s = socket.socket(fam, socket.SOCK_STREAM)
    s.settimeout(a.timeout)
    try:
        s.connect(addr)
        result = 'ok'
    except OSError as e:
        result = _classify_error(e)
    finally:
        s.close()
    print(json.dumps({'result': result}))


def _helper_main(argv):
    p = argparse.ArgumentParser(prog='lab.py')
    sub = p.add_subparsers(dest='cmd', required=True)
    f = sub.add_parser('udp-find')
    f.add_argument('--bind', required=True)
    f.add_argument('--dest', required=True)
    f.add_argument('--payload', default=b'VELKR'.hex())
    f.add_argument('--wait', type=float, default=1.0)
    f.add_argument('--count', type=int, default=1)
    g = sub.add_parser('http-get')
    g.add_argument('--host', required=True)
    g.add_argument('--port', type=int, required=True)
    g.add_argument('--path', default='/')
    g.add_argument('--timeout', type=float, default=3.0)
    g.add_argument('--body-time', type=float, default=3.0)
    g.add_argument('--body-limit', type=int, default=65536)
    g.add_argument('--bind')
    t = sub.add_parser('tcp-connect')
    t.add_argument('--host', required=True)
    t.add_argument('--port', type=int, required=True)
    t.add_argument('--timeout', type=float, default=3.0)
    a = p.parse_args(argv)
    {'udp-find': _cmd_udp_find, 'http-get': _cmd_http_get,
     'tcp-connect': _cmd_tcp_connect}[a.cmd](a)


if __name__ == '__main__':
    _helper_main(sys.argv[1:])
