"""Benchmarks of vkfind in private network namespaces (needs root; see docs/performance.md).

    python3 bench/bench.py [--smoke] [--runs N] [--bursts N,N] [--modes M,M] [--only PART,PART]
                           [--build-dir DIR]

1. Time to page: from just before exec to the browser command's time stamp, for one IPv4 device
   (vkdevice) on a veth link; vkfind -n 1 against bench/minround, the least such a round can
   cost, in interleaved runs. Figure: the ratio of the medians (target <= 1.1).
   With many local addresses: the same round from a namespace with only the device's link (2
   addresses) against one that also has a bridge without carrier and a link with 40 addresses
   (45 in all, the device's link last), in interleaved runs. Figure: the ratio of the medians
   (target <= 1.2).
2. Burst: one find request answered by N current devices at once (bench/burstdev, one host, N
   reply ports each serving HTTP); vkfind -i -n 1, run three ways: as root (SO_RCVBUFFORCE grants
   the 16 MB asked), as a regular user (uid 65534; the buffer is capped by this machine's
   net.core.rmem_max), and as a regular user on a stock Debian limit (rmem_max 212,992), which
   bench/librcvbufcap.so emulates for the one process (the machine's limit is global and is
   never changed). Figures: replies listed, total time, time from the burst to the last answered
   probe, peak RSS (target <= 40 MB), peak threads, UDP receive errors in the tool's namespace,
   the receive buffer the kernel granted to the discovery socket. Sizes 1,000, 8,000 and 10,000.
   Stalled (part "stall"): the same bursts larger than vkfind's cap of exchanges in flight, as
   root and as a regular user, with the device stopped for 2 s right after its burst, so that
   every slot holds a connection waiting for its answer: the peak RSS with the cap full.
3. A run with no device: vkfind -i -n 1 on one link with nobody behind it; CPU time, peak RSS;
   and the size of the binary, also stripped.

   Beside the kernel's counters goes the loss that vkfind reported on standard error (one line
   per socket that dropped datagrams, see vkfind(1)): the two must agree, and the replies listed
   (and failed probes) plus those reported lost must make up the burst.

--smoke: 3 time-to-page runs each (also with 45 addresses) and a burst of 1,000 as root and as
a user on the Debian limit, no stalled burst, under two minutes; fails only when a run goes
wrong (no page, root's replies not listed or dropped, more than one thread, a loss not reported
with the kernel's count, listed plus reported short of the burst), never on a time, a size or a
user's losses. The full run also fails when a target is missed: as root and as a user on this
machine's limit every reply listed, every probe done within 10 s of the burst, every peak RSS
within 40 MB. On the Debian limit the count has no target; every loss must be reported. Exit 77
(skip) without root, unless CI is "true".
"""

import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, 'test', 'lab'))
import lab  # noqa: E402

TOOL_IP = '198.51.100.1'
DEV_IP = '198.51.100.10'
BURST_PORT = 40000
PAGE = 'http://%s:22091/DISCOVER.html' % DEV_IP
# The crowd of addresses beside the device's link: the bridge's, and the 40 of another link.
CROWD_BRIDGE_V4 = '203.0.113.1/28'
CROWD_LINK_NET = '203.0.113.'
CROWD_LINK_FIRST = 129
CROWD_LINK_ADDRS = 40

# Targets of the full run. Time to page against the minimal round (statically linked).
TARGET_RATIO = 1.1
# Time to page with 45 local addresses against the device link's 2 alone.
TARGET_ADDRS_RATIO = 1.2
# Peak resident memory of a burst, whatever its size (8,000 and 10,000 replies in the full run).
TARGET_RSS_KB = 40 * 1024
# A stalled burst: the device stops for this long right after its burst, so every connection
# vkfind opens waits for its answer and the exchanges in flight reach vkfind's cap (1,024); what
# each of them holds then decides the peak. Short enough that every probe still ends well
# within its limit.
STALL_S = 2.0
# Only a burst larger than that cap fills every slot in a stall.
STALL_MIN_BURST = 1025
PROBE_LIMIT_S = 10.0
# A search runs on the thread that runs main, whatever the number of probes.
THREADS = 1
# vkfind's line for the datagrams that one of its sockets dropped (see vkfind(1), DIAGNOSTICS).
LOSS_LINE = re.compile(r'^vkfind: (\d+) datagrams? to \S+ (?:were|was) dropped: .*\n', re.M)
# A stock Debian kernel's net.core.rmem_max; the kernel grants twice what is asked.
DEBIAN_RMEM_MAX = 212992
# An unprivileged identity (nobody/nogroup) for the user runs.
USER_ID = 65534
# In a burst the simulated devices run on one core and vkfind on another, as devices on other
# machines would: the devices' sending (and the kernel's delivery work, done on the sender's
# core for a veth link) then never preempts vkfind's reading. With one core both share it.
# How vkfind is run in a burst: (label, as a regular user, on the Debian limit).
MODES = {'root': ('root', False, False),
         'user': ('regular user, this machine\'s limit', True, False),
         'debian': ('regular user, Debian\'s default limit', True, True)}


# The bench's parts, in the order they run.
PARTS = ('page', 'addrs', 'burst', 'stall', 'idle')


class BenchError(Exception):
    pass


def kv(line):
    return {k: int(v) if re.fullmatch(r'-?\d+', v) else v
            for k, v in re.findall(r'(\w+)=(\S+)', line)}


class Bench:
    def __init__(self, build):
        self.build = build
        self.vkfind = lab.binary('vkfind') if os.environ.get('VKFIND_BIN') else \
            os.path.join(build, 'vkfind')
        os.environ.setdefault('VKDEVICE_BIN', os.path.join(build, 'vkdevice'))
        self.tools = os.path.join(build, 'bench')
        for name in ('minround', 'burstdev', 'runstat', 'pagestamp'):
            if not os.access(self.tool(name), os.X_OK):
                raise BenchError('missing %s: build first (cmake --build %s)' %
                                 (self.tool(name), build))
        self.shim = self.tool('librcvbufcap.so')
        if not os.access(self.shim, os.R_OK):
            raise BenchError('missing %s: build first (cmake --build %s)' % (self.shim, build))
        self.failures = []  # broken runs: always fatal
        self.missed = []    # targets missed: fatal in the full run

    def tool(self, name):
        return os.path.join(self.tools, name)

    def runstat(self, host, argv, env, cwd, sample_ms=0, stdout=None, stderr=None, timeout=120):
        """Runs argv in host's namespace through runstat; its KEY=VALUE report as a dict."""
        cmd = [self.tool('runstat'), '--netns', '/run/netns/' + host.ns,
               '--sample-ms', str(sample_ms)]
        if stdout:
            cmd += ['--stdout', stdout]
        if stderr:
            cmd += ['--stderr', stderr]
        cmd += ['--'] + argv
        full_env = {k: v for k, v in os.environ.items() if k.lower() not in lab._DROP_ENV}
        full_env.update(env)
        r = subprocess.run(cmd, env=full_env, cwd=cwd, capture_output=True, text=True,
                           timeout=timeout)
        if r.returncode != 0:
            raise BenchError('runstat failed: %s%s' % (r.stderr, r.stdout))
        return kv(r.stdout)

    # ---- 1. time to page ----

    def interleaved_page_times(self, runs, programs, env, work, stamps, label):
        """Times to page in ms of each program of programs (name -> (host, argv)), whose browser
        command writes its time stamp to stamps: one warm-up round first (page cache, lazy
        kernel state), then runs rounds whose order alternates. label % name names a failed
        run."""
        names = list(programs)
        times = {name: [] for name in names}
        for i in range(runs + 1):
            for name in (names if i % 2 == 0 else names[::-1]):
                if os.path.exists(stamps):
                    os.remove(stamps)
                host, argv = programs[name]
                res = self.runstat(host, argv, env, work)
                calls = open(stamps).read().split('\n')[:-1] if os.path.exists(stamps) else []
                if res['status'] != 0 or len(calls) != 1 or calls[0].split()[1] != PAGE:
                    raise BenchError((label + ': status %s, browser calls %r') %
                                     (name, res['status'], calls))
                if i > 0:
                    times[name].append((int(calls[0].split()[0]) - res['start_ns']) / 1e6)
        return times

    def time_to_page(self, runs):
        with lab.Lab() as L:
            tool, dev = L.host('tool'), L.host('dev')
            L.link(tool, dev, v4=TOOL_IP + '/24', peer_v4=DEV_IP + '/24')
            dev.device('--name', 'dev', '--family', '4', '--addr', DEV_IP, '--reply', 'current')
            work = L.mkdtemp('page')
            stamps = os.path.join(work, 'stamps')
            env = {'BROWSER': '%s %s %%s' % (self.tool('pagestamp'), stamps)}
            kinds = {'vkfind': [self.vkfind, '-n', '1'],
                     'minround': [self.tool('minround'), TOOL_IP]}
            times = self.interleaved_page_times(
                runs, {k: (tool, argv) for k, argv in kinds.items()}, env, work, stamps, '%s run')
        med = {k: statistics.median(v) for k, v in times.items()}
        ratio = med['vkfind'] / med['minround']
        print('\n== Time to page (one IPv4 device on a veth link, %d interleaved runs each)' % runs)
        for k in ('vkfind', 'minround'):
            v = sorted(times[k])
            print('  %-9s median %7.2f ms   min %7.2f   max %7.2f' % (k, med[k], v[0], v[-1]))
        print('  ratio vkfind/minround: %.2f   (target <= %.1f)' % (ratio, TARGET_RATIO))
        if ratio > TARGET_RATIO:
            self.missed.append('time-to-page ratio %.2f > %.1f' % (ratio, TARGET_RATIO))
        return {'vkfind_ms': med['vkfind'], 'minround_ms': med['minround'], 'ratio': ratio}

    # ---- 1b. time to page with many local addresses ----

    @staticmethod
    def crowd(L, tool):
        """Gives tool's namespace the addresses of a container or virtualisation host: a bridge
        with no port (a container bridge with no container running) with an IPv4 and a
        link-local address, and a link with 40 IPv4 addresses and a link-local one, to a
        host where nobody answers; 43 usable addresses in all."""
        tool.ip('link', 'add', 'brc', 'type', 'bridge')
        tool.ip('link', 'set', 'brc', 'addrgenmode', 'none')
        tool.ip('addr', 'add', CROWD_BRIDGE_V4, 'broadcast', '+', 'dev', 'brc')
        tool.ip('-6', 'addr', 'add', 'fe80::c1/64', 'dev', 'brc', 'nodad')
        tool.ip('link', 'set', 'brc', 'up')
        link = L.link(tool, L.host('quiet'), v6='fe80::2', peer_v6='fe80::20')
        for i in range(CROWD_LINK_ADDRS):
            tool.ip('addr', 'add', '%s%d/25' % (CROWD_LINK_NET, CROWD_LINK_FIRST + i),
                    'broadcast', '+', 'dev', link.a_if)

    def page_addresses(self, runs):
        """Time to page from a namespace with only the device's link (2 addresses) against one
        with 45 (the device's link last in the system's interface order), side by side."""
        with lab.Lab() as L:
            work = L.mkdtemp('addrs')
            stamps = os.path.join(work, 'stamps')
            env = {'BROWSER': '%s %s %%s' % (self.tool('pagestamp'), stamps)}
            tools = {}
            for kind in ('2', '45'):
                tool, dev = L.host('tool' + kind), L.host('dev' + kind)
                if kind == '45':
                    self.crowd(L, tool)
                L.link(tool, dev, v4=TOOL_IP + '/24', peer_v4=DEV_IP + '/24', v6='fe80::1',
                       peer_v6='fe80::10')
                dev.device('--name', 'dev', '--family', '4', '--addr', DEV_IP, '--reply',
                           'current')
                tools[kind] = tool
            # Each namespace has the number of discovery sockets its name says.
            for kind, tool in tools.items():
                out = os.path.join(work, 'verbose-' + kind)
                res = self.runstat(tool, [self.vkfind, '-v', '-n', '1'], env, work, stdout=out)
                created = re.findall(r'^Created (\d+) sockets$', open(out).read(), re.M)
                if res['status'] != 0 or created != [kind]:
                    raise BenchError('%s addresses: status %s, sockets %r' %
                                     (kind, res['status'], created))
            times = self.interleaved_page_times(
                runs, {k: (tool, [self.vkfind, '-n', '1']) for k, tool in tools.items()}, env,
                work, stamps, '%s addresses')
        med = {k: statistics.median(v) for k, v in times.items()}
        ratio = med['45'] / med['2']
        print('\n== Time to page with 45 local addresses against 2 (vkfind -n 1, %d interleaved '
              'runs each)' % runs)
        for k in ('2', '45'):
            v = sorted(times[k])
            print('  %2s addresses  median %7.2f ms   min %7.2f   max %7.2f' %
                  (k, med[k], v[0], v[-1]))
        print('  ratio 45/2: %.2f   (target <= %.1f)' % (ratio, TARGET_ADDRS_RATIO))
        if ratio > TARGET_ADDRS_RATIO:
            self.missed.append('time-to-page ratio 45/2 addresses %.2f > %.1f' %
                               (ratio, TARGET_ADDRS_RATIO))
        return {'2_ms': med['2'], '45_ms': med['45'], 'ratio': ratio}

    # ---- 2. burst ----

    @staticmethod
    def softnet_drops():
        """Packets dropped at the per-CPU input backlog, machine-wide (not per namespace)."""
        with open('/proc/net/softnet_stat') as f:
            return sum(int(line.split()[1], 16) for line in f if line.strip())

    @staticmethod
    def rmem_max():
        with open('/proc/sys/net/core/rmem_max') as f:
            return int(f.read())

    @staticmethod
    def pinning():
        """taskset prefixes for the burst's device and for vkfind; none on a single core."""
        cpus = sorted(os.sched_getaffinity(0))
        taskset = shutil.which('taskset')  # runstat takes a path, not a name to look up
        if len(cpus) < 2 or not taskset:
            return [], []
        return ([taskset, '-c', str(cpus[-1])], [taskset, '-c', str(cpus[0])])

    def burst(self, n, mode='root', stall=False):
        """One burst of n replies; with stall, the device stops STALL_S seconds after its burst."""
        label, as_user, debian = MODES[mode]
        if stall:
            label += ', the device stalled %.0f s after its burst' % STALL_S
        with lab.Lab() as L:
            # An ordinary user's run loads the program and the shim from copies it may read,
            # wherever the build lies.
            argv = [L.for_any_user(self.vkfind) if as_user else self.vkfind, '-i', '-n', '1']
            env = {}
            if as_user:
                argv = ['/usr/bin/setpriv', '--reuid=%d' % USER_ID, '--regid=%d' % USER_ID,
                        '--clear-groups', '--'] + argv
            if debian:
                env['LD_PRELOAD'] = L.for_any_user(self.shim)
                # A sanitized build wants its runtime first among the loaded libraries.
                env['ASAN_OPTIONS'] = 'verify_asan_link_order=0'
            tool, dev = L.host('tool'), L.host('dev')
            L.link(tool, dev, v4=TOOL_IP + '/24', peer_v4=DEV_IP + '/24')
            pin_device, pin_tool = self.pinning()
            device = dev.spawn(pin_device + [self.tool('burstdev'), '--addr', DEV_IP, '--port',
                                             BURST_PORT, '--count', n])
            workers = int(device.wait_for(r'^ready .*\bworkers=(\d+)', timeout=60).group(1))
            work = L.mkdtemp('burst')
            # The user's run needs a working directory it may enter.
            os.chmod(L.tmpdir, 0o755)
            os.chmod(work, 0o755)
            out = os.path.join(work, 'stdout')
            err = os.path.join(work, 'stderr')
            before = tool.udp_counters()
            drops_before = self.softnet_drops()
            # The receive buffer the kernel granted, read while the run is in progress.
            granted = {}

            def watch_rcvbuf():
                try:
                    device.wait_for(r'^burst ', timeout=30)
                except AssertionError:
                    return
                r = tool.run(['ss', '-uamn', 'sport = :22092'], timeout=10)
                m = re.search(r'\brb(\d+)', r.stdout)
                if m:
                    granted['rb'] = int(m.group(1))

            def stall_device():
                # Once every worker has sent its part of the burst.
                try:
                    for k in range(workers):
                        device.wait_for(r'^burst worker=%d ' % k, timeout=30)
                except AssertionError:
                    return
                # The device and its workers form one process group of their own.
                os.killpg(device.pid, signal.SIGSTOP)
                time.sleep(STALL_S)
                os.killpg(device.pid, signal.SIGCONT)

            watcher = threading.Thread(target=watch_rcvbuf, daemon=True)
            watcher.start()
            staller = threading.Thread(target=stall_device, daemon=True)
            if stall:
                staller.start()
            res = self.runstat(tool, pin_tool + argv, env, work, sample_ms=2, stdout=out,
                               stderr=err, timeout=180)
            watcher.join(35)
            if stall:
                staller.join(35)
            after = tool.udp_counters()
            drops = self.softnet_drops() - drops_before
            device.stop(signal.SIGTERM)
            # One "burst" and one "stats" line per worker process of the device.
            bl = [kv(x) for x in device.lines if x.startswith('burst ')]
            sl = [kv(x) for x in device.lines if x.startswith('stats ')]
            if not bl or not sl:
                raise BenchError('burst device reported nothing:\n' + '\n'.join(device.lines))
            burst = {'start_ns': min(b['start_ns'] for b in bl),
                     'end_ns': max(b['end_ns'] for b in bl)}
            stats = {'http': sum(x['http'] for x in sl),
                     'http_last_ns': max(x['http_last_ns'] for x in sl)}
            text = open(out, errors='replace').read()
            errtext = open(err, errors='replace').read()
        # Line printing joins the label (7 or 8 trailing spaces) and the address with one more.
        found = len(re.findall(r'^Found device: {8}%s$' % re.escape(DEV_IP), text, re.M))
        failed = len(re.findall(r'^Found device: {9}\S+  - unable to talk to it:', text, re.M))
        wall = (res['end_ns'] - res['start_ns']) / 1e9
        probe_span = (stats['http_last_ns'] - burst['start_ns']) / 1e9 if stats['http'] else None
        rcv = after['RcvbufErrors'] - before['RcvbufErrors']
        inerr = after['InErrors'] - before['InErrors']
        # vkfind's own word on what its sockets dropped, one line per socket that dropped any.
        losses = [int(m.group(1)) for m in LOSS_LINE.finditer(errtext)]
        reported = sum(losses)
        stray = LOSS_LINE.sub('', errtext)
        rss = max(res['maxrss_kb'], res['hwm_kb'])
        lost = n - found
        print('\n== Burst of %d current devices (vkfind -i -n 1), %s' % (n, label))
        print('  replies listed      %d of %d (failed probes: %d; device answered %d requests)' %
              (found, n, failed, stats['http']))
        print('  total time          %.2f s (burst sent in %.1f ms)' %
              (wall, (burst['end_ns'] - burst['start_ns']) / 1e6))
        if probe_span is not None:
            print('  burst to last probe %.2f s   (limit %.0f s)' % (probe_span, PROBE_LIMIT_S))
        print('  peak RSS            %.1f MB (VmHWM %.1f MB sampled, wait4 %.1f MB)   '
              '(target <= %d MB)' % (rss / 1024, res['hwm_kb'] / 1024, res['maxrss_kb'] / 1024,
                                     TARGET_RSS_KB // 1024))
        print('  peak threads        %d (%d samples)' % (res['threads_max'], res['samples']))
        print('  CPU                 user %.2f s, sys %.2f s' %
              (res['utime_us'] / 1e6, res['stime_us'] / 1e6))
        print('  UDP RcvbufErrors %d, InErrors %d (tool namespace); input backlog drops %d '
              '(machine)' % (rcv, inerr, drops))
        agree = reported == rcv == inerr
        print('  reported lost       %d (vkfind, %d line%s)   kernel %d   %s' %
              (reported, len(losses), '' if len(losses) == 1 else 's', rcv,
               'agree' if agree else 'MISMATCH'))
        print('  listed + reported   %d of %d%s' %
              (found + failed + reported, n, '' if found + failed + reported == n else
               '   (MISSING %d)' % (n - found - failed - reported)))
        print('  receive buffer      %s (rmem_max %d%s)' %
              ('%d bytes granted' % granted['rb'] if 'rb' in granted else 'not seen',
               DEBIAN_RMEM_MAX if debian else self.rmem_max(),
               ', emulated' if debian else ''))
        what = 'burst %d (%s%s)' % (n, mode, ', stalled' if stall else '')
        if res['status'] != 0:
            self.failures.append('%s: vkfind exit status %s' % (what, res['status']))
        if debian and granted.get('rb', 0) > 2 * DEBIAN_RMEM_MAX:
            # vkfind must reach setsockopt through the shared C library for the cap to apply.
            self.failures.append('%s: %s bytes granted: the receive-buffer cap did not apply' %
                                 (what, granted.get('rb')))
        if res['threads_max'] != THREADS:
            self.failures.append('%s: %d threads' % (what, res['threads_max']))
        if lost and not as_user:
            self.failures.append('%s: %d replies listed' % (what, found))
        if (rcv or inerr) and not as_user:
            self.failures.append('%s: %d receive-buffer errors, %d input errors' %
                                 (what, rcv, inerr))
        # Every loss is told, with the kernel's own count; nothing else goes to standard error.
        if not agree:
            self.failures.append('%s: vkfind reported %d lost, the kernel counted %d '
                                 '(RcvbufErrors), %d (InErrors)' % (what, reported, rcv, inerr))
        if stray:
            self.failures.append('%s: standard error: %r' % (what, stray[:500]))
        if found + failed + reported != n:
            self.failures.append('%s: %d listed, %d failed and %d reported lost of %d replies '
                                 '(input backlog drops %d)' %
                                 (what, found, failed, reported, n, drops))
        # On Debian's default limit the count has no target: the losses must only be told.
        if as_user and not debian and lost:
            self.missed.append('%s: %d of %d replies lost' % (what, lost, n))
        if rss > TARGET_RSS_KB:
            self.missed.append('%s: peak RSS %.1f MB > %d MB' % (what, rss / 1024,
                                                                 TARGET_RSS_KB // 1024))
        if probe_span is None or probe_span > PROBE_LIMIT_S:
            self.missed.append('%s: probes not done within %.0f s of the burst' %
                               (what, PROBE_LIMIT_S))
        return {'n': n, 'mode': mode, 'stall': stall, 'found': found, 'wall_s': wall,
                'probe_span_s': probe_span, 'rss_kb': rss, 'threads': res['threads_max'],
                'rcvbuf_errors': rcv, 'in_errors': inerr, 'reported_lost': reported,
                'granted': granted.get('rb')}

    # ---- 3. a run with no device ----

    def idle(self, runs):
        results = []
        with lab.Lab() as L:
            tool, peer = L.host('tool'), L.host('empty')
            L.link(tool, peer, v4=TOOL_IP + '/24', peer_v4=DEV_IP + '/24')
            work = L.mkdtemp('idle')
            for _ in range(runs):
                res = self.runstat(tool, [self.vkfind, '-i', '-n', '1'], {}, work, sample_ms=0)
                if res['status'] != 0:
                    self.failures.append('idle run: exit status %s' % res['status'])
                results.append(res)
        cpu = statistics.median((r['utime_us'] + r['stime_us']) / 1000 for r in results)
        user = statistics.median(r['utime_us'] / 1000 for r in results)
        sys_ = statistics.median(r['stime_us'] / 1000 for r in results)
        rss = statistics.median(r['maxrss_kb'] for r in results)
        wall = statistics.median((r['end_ns'] - r['start_ns']) / 1e9 for r in results)
        size = os.path.getsize(self.vkfind)
        with tempfile.TemporaryDirectory() as d:
            stripped = os.path.join(d, 'vkfind')
            subprocess.run(['strip', '-o', stripped, self.vkfind], check=True)
            ssize = os.path.getsize(stripped)
        print('\n== A run with no device (vkfind -i -n 1, one link, median of %d)' % runs)
        print('  CPU time            %.1f ms (user %.1f, sys %.1f)' % (cpu, user, sys_))
        print('  peak RSS            %.1f MB' % (rss / 1024))
        print('  wall time           %.2f s' % wall)
        print('  binary              %d bytes (%.0f kB), stripped %d bytes (%.0f kB)' %
              (size, size / 1024, ssize, ssize / 1024))
        return {'cpu_ms': cpu, 'rss_kb': rss, 'size': size, 'stripped': ssize}


def main():
    p = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    p.add_argument('--smoke', action='store_true', help='short run for CI, under two minutes')
    p.add_argument('--runs', type=int, help='time-to-page runs of each program (default 15)')
    p.add_argument('--bursts', help='burst sizes, comma-separated (default 1000,8000,10000)')
    p.add_argument('--modes', help='how vkfind runs in the bursts, comma-separated, of %s '
                   '(default: all; smoke: root,debian)' % ','.join(MODES))
    p.add_argument('--only', help='run only these parts, comma-separated, of '
                   '%s (default: all; smoke: all but stall)' % ','.join(PARTS))
    p.add_argument('--build-dir', default=os.path.join(REPO, 'build'))
    a = p.parse_args()
    lab.require_lab()
    runs = a.runs or (3 if a.smoke else 15)
    bursts = [int(x) for x in (a.bursts or ('1000' if a.smoke else '1000,8000,10000')).split(',')]
    modes = (a.modes or ('root,debian' if a.smoke else ','.join(MODES))).split(',')
    parts = a.only.split(',') if a.only else [x for x in PARTS if not (a.smoke and x == 'stall')]
    if any(m not in MODES for m in modes) or any(x not in PARTS for x in parts):
        p.error('unknown mode or part')
    start = time.monotonic()
    try:
        b = Bench(os.path.abspath(a.build_dir))
        with open('/proc/cpuinfo') as f:
            model = next((line.split(':', 1)[1].strip() for line in f
                          if line.startswith('model name')), '?')
        print('machine: %d cores (%s), kernel %s' % (os.cpu_count(), model, os.uname().release))
        print('vkfind:  %s' % b.vkfind)
        # Start-up cost depends on what the loader must map and relocate before main.
        ldd = subprocess.run(['ldd', b.vkfind], capture_output=True, text=True).stdout
        shared = [line.split()[0] for line in ldd.splitlines() if '=>' in line]
        print('         loads %d shared libraries: %s' % (len(shared), ' '.join(shared)))
        if 'page' in parts:
            b.time_to_page(runs)
        if 'addrs' in parts:
            b.page_addresses(runs)
        if 'burst' in parts:
            for mode in modes:
                for n in bursts:
                    b.burst(n, mode)
        if 'stall' in parts:
            # What matters is what the exchanges in flight hold; Debian's limit only loses replies.
            for mode in modes:
                for n in bursts:
                    if mode != 'debian' and n >= STALL_MIN_BURST:
                        b.burst(n, mode, stall=True)
        if 'idle' in parts:
            b.idle(3 if a.smoke else 5)
    except (BenchError, AssertionError, subprocess.TimeoutExpired) as e:
        print('FAIL: %s' % e, flush=True)
        return 1
    print('\nbench: %.0f s' % (time.monotonic() - start))
    for f in b.failures:
        print('FAIL: ' + f)
    for m in b.missed:
        print(('NOTE (smoke, not judged): ' if a.smoke else 'MISSED: ') + m)
    if b.failures or (b.missed and not a.smoke):
        return 1
    print('all %s' % ('runs sound' if a.smoke else 'targets met'))
    return 0


if __name__ == '__main__':
    sys.exit(main())
