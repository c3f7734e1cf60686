#!/usr/bin/env python3
"""End-to-end check of vkfind.exe under Wine against simulated devices.

Everything runs inside the network namespaces of the namespace lab (test/lab/lab.py, or the
directory in LAB_DIR): the Wine prefix is made and its wineserver started inside the tool host's
namespace, so every socket of vkfind.exe lives there, and the wineserver is ended before the lab
removes the namespaces. Needs root. Builds what it runs first: the Windows program with
scripts/build-windows (which also installs Wine) and the Linux device simulator with scripts/setup,
unless VKFIND_EXE (default build-win/vkfind.exe) and VKDEVICE_BIN (default build/vkdevice) name
built programs. With VKFIND_BIN (the Linux vkfind) the console output of both builds is compared
line by line.

Exit status 0 when every check passed; "N passed, N failed" is the last line.
"""
import os
import re
import shutil
import subprocess
import sys
import time
import urllib.parse

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.environ.get('LAB_DIR', os.path.join(REPO, 'test', 'lab')))
import lab  # noqa: E402
from wineprefix import Wine, recorder  # noqa: E402

EXE = os.environ.get('VKFIND_EXE', os.path.join(REPO, 'build-win', 'vkfind.exe'))
LINUX_VKFIND = os.environ.get('VKFIND_BIN', '')
results = []


def check(name, ok, detail=''):
    results.append(ok)
    print(('PASS ' if ok else 'FAIL ') + name + ('' if ok else ': ' + detail), flush=True)


def normalised(text):
    """Console lines in a fixed order, with the listener's system-chosen port and the time a
    failed connect took (the HTTP library's "after N ms") left out."""
    lines = [re.sub(r'^(Listener Addr: 0\.0\.0\.0:)\d+$', r'\1PORT', l)
             for l in text.splitlines()]
    return sorted(re.sub(r' after \d+ ms: ', ' after N ms: ', l) for l in lines)


def same_console(name, windows, linux):
    check(name, normalised(windows) == normalised(linux),
          '\nwindows: %r\nlinux:   %r' % (normalised(windows), normalised(linux)))


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ''


def need(path, what, first):
    """Ends the run with one line when the program at path is not there."""
    if not os.access(path, os.X_OK):
        print('FAIL: %s %s is missing; run %s first' % (what, path, first), flush=True)
        sys.exit(1)


def build_programs():
    """Builds the programs that no variable names (the build directories the defaults point
    into), then checks that every program the run needs is there."""
    builds = [('VKFIND_EXE', 'build-windows', 'build-win'), ('VKDEVICE_BIN', 'setup', 'build')]
    for var, script, build_dir in builds:
        if os.environ.get(var):
            continue
        print('building: scripts/%s' % script, flush=True)
        # The build's own output goes to standard error; standard output stays for the checks.
        r = subprocess.run([os.path.join(REPO, 'scripts', script)], cwd=REPO,
                           env=dict(os.environ, BUILD_DIR=build_dir), stdout=sys.stderr)
        if r.returncode != 0:
            print('FAIL: scripts/%s failed (status %d); its output is above' %
                  (script, r.returncode), flush=True)
            sys.exit(1)
    need(EXE, 'the Windows program', 'scripts/build-windows')
    need(lab.binary('vkdevice'), 'the device simulator', 'scripts/setup')
    if LINUX_VKFIND:
        need(LINUX_VKFIND, 'the Linux vkfind (VKFIND_BIN)', 'scripts/setup')
    for program in ('wine', 'wineboot', 'wineserver'):
        if shutil.which(program) is None:
            print('FAIL: %s is missing; run scripts/build-windows as root first (it installs '
                  'Wine)' % program, flush=True)
            sys.exit(1)


def main():
    lab.require_lab()
    build_programs()
    with lab.Lab() as L:
        tool = L.host('tool')
        dev = L.host('dev1')
        L.link(tool, dev, v4='198.51.100.1/24', peer_v4='198.51.100.10/24',
               v6='fe80::1', peer_v6='fe80::10')
        wine = Wine(tool, os.path.join(L.tmpdir, 'wineprefix'), session=True)
        try:
            run_checks(L, tool, dev, wine)
        finally:
            wine.close()
    print('%d passed, %d failed' % (results.count(True), results.count(False)))
    return 0 if all(results) else 1


def run_checks(L, tool, dev, wine):
    # IPv4 and IPv6 link-local: the device answers both; -i lists every device reached.
    d = dev.device('--addr', '198.51.100.10', '--addr6', 'fe80::10%eth0', '--reply', 'current')
    status, out, err, _ = wine.run([EXE, '-i', '-v', '-n', '1'], cwd=L.tmpdir)
    if os.environ.get('E2E_VERBOSE'):
        print(out, end='', flush=True)
    check('list mode ends with status 0', status == 0, '%r %r' % (status, err))
    check('IPv4 find request from the interface address',
          'Sending discover via if:' in out and ' - 198.51.100.1\n' in out and
          'destination: 255.255.255.255:22091\n' in out, out)
    check('IPv4 device reached over HTTP', 'Found device:        198.51.100.10\n' in out, out)
    check('IPv6 find request to the link group',
          re.search(r'^destination: \[ff02::564b%eth0\]:22091$', out, re.M) is not None, out)
    check('IPv6 link-local device reached over its link',
          'Found device:        fe80::10\n' in out, out)
    check('no carriage returns on the console', '\r' not in out, repr(out[:200]))
    d.wait_for(r'^find dev=dev1 from=198\.51\.100\.1:22092 ')

    if LINUX_VKFIND:
        lst = tool.run([LINUX_VKFIND, '-i', '-v', '-n', '1'], cwd=L.tmpdir, timeout=60)
        same_console('console lines as the Linux build prints them', out, lst[1])

    # Without -i the first device's page is opened through ShellExecuteW.
    browser, log = recorder(L, 'browser')
    wine.set_browser(browser)
    status, out, err, _ = wine.run([EXE, '-n', '1'], cwd=L.tmpdir)
    check('page opened, status 0', status == 0, '%r %r %r' % (status, out, err))
    deadline = time.monotonic() + 10
    while not read(log) and time.monotonic() < deadline:
        time.sleep(0.2)
    opened = read(log)
    check('browser got the device page',
          re.search(r'http://(198\.51\.100\.10:22091|\[fe80::10\]:22091)/DISCOVER\.html',
                    opened) is not None, repr(opened))
    d.stop() if hasattr(d, 'stop') else None

    # No device: the no-devices page is written into the working directory and opened.
    d2 = dev.device('--addr', '198.51.100.10', '--count', '0')
    work = L.mkdtemp('work')
    open(log, 'w').close()
    status, out, err, _ = wine.run([EXE, '-n', '1'], cwd=work)
    page = os.path.join(work, 'NODEVICES.html')
    data = open(page, 'rb').read() if os.path.exists(page) else None
    check('no-devices page written, 764 bytes ending in a bare line feed',
          no_devices_page(data),
          run_summary((status, out, data)))
    deadline = time.monotonic() + 10
    while not read(log) and time.monotonic() < deadline:
        time.sleep(0.2)
    check('no-devices run ends with status 0', status == 0, '%r %r %r' % (status, out, err))
    check('browser asked for the page', 'NODEVICES.html' in read(log), repr(read(log)))
    # From folders whose names a URL would misread: the shell still finds the page.
    for name in ('C#', '100% sure'):
        folder = os.path.join(work, name)
        os.mkdir(folder)
        open(log, 'w').close()
        status, out, err, _ = wine.run([EXE, '-n', '1'], cwd=folder)
        deadline = time.monotonic() + 10
        while not read(log) and time.monotonic() < deadline:
            time.sleep(0.2)
        check('no-devices run from %r ends with status 0' % name, status == 0,
              '%r %r %r' % (status, out, err))
        opened = urllib.parse.unquote(read(log))
        check('browser asked for the page in %r' % name,
              name + '/NODEVICES.html' in opened or name + '\\NODEVICES.html' in opened,
              repr(read(log)))
    d2.stop()

    failing_probes(L, tool, dev, wine)
    answered_but_not_opened(L, tool, dev, wine)
    burst(L, tool, dev, wine)
    # Before the stock programs, whose device keeps the device port taken.
    firewall_line(L, tool, dev)
    stock_programs(L, tool, dev, wine)


# Devices whose HTTP side fails, each in its own way, on addresses of their own.
FAILING = [('refused', '198.51.100.13', 'http=refuse'),
           ('hang', '198.51.100.14', 'http=hang'),
           ('loop', '198.51.100.16', 'http=redirect'),
           ('found', '198.51.100.17', '')]
# A proxy address with no route from the tool's host: every probe through it fails at once.
UNREACHABLE_PROXY = 'http://203.0.113.9:3128'


def failing_probes(L, tool, dev, wine):
    """The probe's failures print the same lines on both builds, and the probe leaves from the
    address the find request left from."""
    # The route to the found device names another source address (one on the loopback
    # interface, where no find request goes), so a connection the system alone sets up leaves
    # from that address; the probe must leave from the address of the find request instead.
    tool.ip('addr', 'add', '203.0.113.1/32', 'dev', 'lo')
    tool.ip('route', 'add', '198.51.100.17/32', 'dev', 'eth0', 'src', '203.0.113.1')
    dev.ip('route', 'add', '203.0.113.1/32', 'dev', 'eth0')
    chosen = tool.run(['ip', '-4', 'route', 'get', '198.51.100.17'])[1]
    check('the system alone would connect from the other address', 'src 203.0.113.1 ' in chosen,
          chosen)
    args = ['--family', '4']
    for name, addr, items in FAILING:
        dev.ip('addr', 'add', addr + '/24', 'dev', 'eth0')
        args += ['--device', ','.join(filter(None, ['name=' + name, 'addr=' + addr, items]))]
    d = dev.device(*args)
    # The hanging device holds each run for the probe's limit (10 s).
    status, out, err, _ = wine.run([EXE, '-i', '-n', '1'], cwd=L.tmpdir, timeout=90)
    check('failing probes: run ends with status 0', status == 0, '%r %r' % (status, err))
    for addr, what in (('198.51.100.13', 'Connection refused'),
                       ('198.51.100.14', 'Operation timed out after 10000 milliseconds'),
                       ('198.51.100.16', 'stopped after 10 requests')):
        check('failing probes: %s is reported' % what,
              re.search(r'^Found device: {9}%s  - unable to talk to it: .*%s' %
                        (re.escape(addr), re.escape(what)), out, re.M) is not None, out)
    peers = set(re.findall(r'^http dev=found peer=(198\.51\.100\.\d+):\d+ ',
                           '\n'.join(d.lines), re.M))
    check('the probe leaves from the address its find request left from',
          peers == {'198.51.100.1'}, repr(peers))
    if LINUX_VKFIND:
        lst = tool.run([LINUX_VKFIND, '-i', '-n', '1'], cwd=L.tmpdir, timeout=90)
        same_console('failing probes: lines as the Linux build prints them', out, lst[1])

    proxy = {'http_proxy': UNREACHABLE_PROXY}
    status, out, err, _ = wine.run([EXE, '-i', '-n', '1'], cwd=L.tmpdir, timeout=90, env=proxy)
    check('unreachable proxy: reported for every device',
          re.search(r'unable to talk to it: Failed to connect to 203\.0\.113\.9 port 3128 '
                    r'after \d+ ms: .*Network is unreachable', out) is not None, out)
    if LINUX_VKFIND:
        lst = tool.run([LINUX_VKFIND, '-i', '-n', '1'], cwd=L.tmpdir, timeout=90, env=proxy)
        same_console('unreachable proxy: lines as the Linux build prints them', out, lst[1])
    d.stop()
    tool.ip('route', 'del', '198.51.100.17/32')
    tool.ip('addr', 'del', '203.0.113.1/32', 'dev', 'lo')


# The interface as the adapter listing names it, in the lines after a search.
IF_NAME = r'[^ ]+'


def answered_but_not_opened(L, tool, dev, wine):
    """A device on another network, and one with only a link-local page: each run says why, on
    standard error, as the Linux build does; the networks come from the adapter listing."""
    browser, log = recorder(L, 'answered-browser')
    wine.set_browser(browser)
    dev.ip('addr', 'add', '203.0.113.10/24', 'dev', 'eth0')
    d = dev.device('--addr', '203.0.113.10', '--family', '4')
    status, out, err, _ = wine.run([EXE, '-n', '1'], cwd=L.mkdtemp('far'), timeout=90)
    check('another network: run ends with status 0 and the no-devices page', status == 0 and
          'NODEVICES.html' in read(log), '%r %r %r %r' % (status, out, err, read(log)))
    check('another network: the device, its interface and both networks are named',
          re.fullmatch(r"vkfind: the device at 203\.0\.113\.10 answered on (%s) \(this "
                       r"computer: 198\.51\.100\.1\), but its page cannot be opened: "
                       r"203\.0\.113\.10 is outside \1's network 198\.51\.100\.0/24; give the "
                       r"device an address in 198\.51\.100\.0/24, or give this computer an "
                       r"address in the device's network on \1\n" % IF_NAME, err) is not None,
          repr(err))
    status, out, err, _ = wine.run([EXE, '-i', '-n', '1'], cwd=L.tmpdir, timeout=90)
    check('another network: -i lists the cause after the reason',
          re.search(r"^Found device: {9}203\.0\.113\.10  - unable to talk to it: .* - "
                    r"203\.0\.113\.10 is outside %s's network 198\.51\.100\.0/24; " % IF_NAME,
                    out, re.M) is not None, repr(out))
    d.stop()
    dev.ip('addr', 'del', '203.0.113.10/24', 'dev', 'eth0')

    open(log, 'w').close()
    d = dev.device('--addr6', 'fe80::10%eth0', '--family', '6')
    status, out, err, _ = wine.run([EXE, '-n', '1'], cwd=L.mkdtemp('linklocal'), timeout=90)
    deadline = time.monotonic() + 10
    while not read(log) and time.monotonic() < deadline:
        time.sleep(0.2)
    check('link-local page: opened, status 0',
          status == 0 and 'http://[fe80::10]:22091/DISCOVER.html' in read(log),
          '%r %r %r %r' % (status, out, err, read(log)))
    check('link-local page: said to be one browsers cannot open',
          re.fullmatch(r"vkfind: the page opened, http://\[fe80::10\]:22091/DISCOVER\.html, is "
                       r"at a link-local address, which browsers cannot open; the device "
                       r"answered at no other address; give the device an IPv4 address in "
                       r"%s's network 198\.51\.100\.0/24\n" % IF_NAME, err) is not None,
          repr(err))
    d.stop()


# A burst of replies to one find request, each one a device to probe.
BURST = 2000
# The search runs on the thread that runs main, and Wine adds no thread to the process (its
# services are processes of their own), whatever the burst's size.
BURST_THREADS = 1
# What vkfind.exe may hold during the burst, Wine's own memory included (some 40 MB).
BURST_MAX_RSS_KB = 256 * 1024
# How long the burst's run may take, in seconds: it takes about ten (one find request's window
# and 2000 probes of one simulated device), so this is only reached by a run that hangs.
BURST_RUN_LIMIT = 120


def proc_status(pid):
    """Threads and peak resident kB of a process, or None once it is gone."""
    try:
        with open('/proc/%d/status' % pid) as f:
            fields = dict(l.split(':', 1) for l in f if ':' in l)
        return int(fields['Threads']), int(fields['VmHWM'].split()[0])
    except (OSError, KeyError, ValueError):
        return None


def exe_pids(prefix):
    """Processes running vkfind.exe under Wine in the prefix at prefix. Other suites on this
    machine may run vkfind.exe at the same time, each in a prefix of its own: only this run's
    prefix names a process of this run."""
    pids = []
    want = b'WINEPREFIX=' + os.fsencode(prefix)
    for entry in os.listdir('/proc'):
        if entry.isdigit():
            try:
                with open('/proc/%s/cmdline' % entry, 'rb') as f:
                    if b'vkfind.exe' not in f.read().split(b'\0')[0]:
                        continue
                with open('/proc/%s/environ' % entry, 'rb') as f:
                    if want in f.read().split(b'\0'):
                        pids.append(int(entry))
            except OSError:
                pass
    return pids


def burst(L, tool, dev, wine):
    """Every reply of a burst is probed, on one thread and bounded memory."""
    dev.ip('addr', 'add', '198.51.100.18/24', 'dev', 'eth0')
    # Windows tells a program of no lost datagram: the kernel's counts under Wine say whether
    # replies that were not probed were dropped before vkfind.exe could read them.
    udp_before = tool.udp_counters()
    d = dev.device('--addr', '198.51.100.18', '--family', '4', '--flood', str(BURST - 1),
                   '--max-conns', '4096')
    prefix = wine.env['WINEPREFIX']
    before = set(exe_pids(prefix))
    p = wine.spawn([EXE, '-i', '-n', '1'], cwd=L.tmpdir)
    threads = rss = 0
    deadline = time.monotonic() + BURST_RUN_LIMIT
    pid = None
    while p.returncode is None and time.monotonic() < deadline:
        if pid is None:
            new = [x for x in exe_pids(prefix) if x not in before]
            pid = new[0] if new else None
        st = proc_status(pid) if pid else None
        if st:
            threads, rss = max(threads, st[0]), max(rss, st[1])
        time.sleep(0.05)
    ended = p.returncode is not None
    if ended:
        p.wait(10)  # the rest of its output
    else:
        # Stopped here, so that no socket of its outlives the burst into the checks after it.
        p.stop()
    check('burst: the run ends with status 0 within %d s' % BURST_RUN_LIMIT,
          ended and p.returncode == 0, 'status %r' % p.returncode)
    # A probe that does not end within its 10 s limit (counted from its hand-over) is reported
    # as a device that could not be talked to. The probes of a burst beyond the 64 connections
    # open at once wait their turn within those limits, so how many of 2,000 probes of one
    # simulated device end in time is the machine's speed, not the product's behaviour: on two
    # loaded cores some hundreds reach their limit. Every reply must still get its probe and
    # its line, and the probe's own limit is the only failure a probe of the burst may have.
    found = p.lines.count('Found device:        198.51.100.18')
    timed_out = p.lines.count('Found device:         198.51.100.18  - unable to talk to it: '
                              'Operation timed out after 10000 milliseconds')
    lines = [l for l in p.lines if l.startswith('Found device:')]
    others = [l for l in lines if '198.51.100.18' not in l or
              ('unable to talk to it' in l and 'Operation timed out after 10000 ' not in l)]
    udp_after = tool.udp_counters()
    dropped = {k: udp_after[k] - udp_before[k] for k in ('RcvbufErrors', 'InErrors')}
    check('burst: every one of %d replies probed' % BURST,
          found + timed_out == BURST and len(lines) == BURST,
          '%d found, %d at the probe\'s time limit, %d other lines %r; status %r; UDP '
          'RcvbufErrors %d, InErrors %d in the tool namespace; load average %.1f' %
          (found, timed_out, len(others), others[:3], p.returncode, dropped['RcvbufErrors'],
           dropped['InErrors'], os.getloadavg()[0]))
    if timed_out:
        print('NOTE burst: %d of %d probes reached their time limit (load average %.1f)' %
              (timed_out, BURST, os.getloadavg()[0]), flush=True)
    check('burst: %d thread throughout (peak %d)' % (BURST_THREADS, threads),
          threads == BURST_THREADS, str(threads))
    check('burst: at most %d MB resident (peak %.1f MB)' % (BURST_MAX_RSS_KB // 1024, rss / 1024),
          0 < rss <= BURST_MAX_RSS_KB, str(rss))
    d.stop()


def stock_programs(L, tool, dev, wine):
    """The probe against programs no one here wrote: a device made of socat and nginx, reached
    through squid (the interop tests' fixtures, test/interop/stock.py)."""
    sys.path.insert(0, os.path.join(REPO, 'test', 'interop'))
    import stock  # noqa: E402
    missing = [p for p in ('socat', 'nginx', 'squid') if stock._program(p) is None]
    if missing:
        # scripts/test installs them (test/interop/install-packages) before this runs in CI.
        check('stock programs installed (%s missing)' % ', '.join(missing),
              os.environ.get('CI') != 'true', 'CI=true: the stock-program checks may not skip')
        print('SKIP stock programs: %s missing' % ', '.join(missing), flush=True)
        return
    dev.ip('addr', 'add', '198.51.100.3/24', 'dev', 'eth0')
    squid = stock.Squid(L, dev, '198.51.100.3')
    device = stock.StockDevice(L, dev, v4='198.51.100.10')
    proxy = {'http_proxy': squid.url}
    root = 'http://198.51.100.10:22091/'
    status, out, err, _ = wine.run([EXE, '-i', '-n', '1'], cwd=L.tmpdir, timeout=60, env=proxy)
    check('stock device through squid: found', status == 0 and
          'Found device:        198.51.100.10\n' in out, '%r %r %r' % (status, out, err))
    squid.sync(root + 'vk-sync')
    probes = [(r.client, r.method) for r in squid.requests() if r.url == root]
    check('stock device through squid: squid carried the probe from the bound address',
          probes == [('198.51.100.1', 'GET')], repr(squid.requests()))
    roots = [r for r in device.requests() if r.request == 'GET / HTTP/1.1']
    check('stock device through squid: nginx answered it by way of squid',
          len(roots) == 1 and 'squid' in roots[0].via and roots[0].status == 200, repr(roots))
    if LINUX_VKFIND:
        lst = tool.run([LINUX_VKFIND, '-i', '-n', '1'], cwd=L.tmpdir, timeout=60, env=proxy)
        same_console('stock device through squid: lines as the Linux build prints them', out,
                     lst[1])


# A stateful firewall in the tool's namespace, as Windows Defender Firewall without a rule for
# the program: nothing comes in but loopback and what answers a connection of this host's. A
# broadcast opens no connection that a device's unicast reply belongs to, so every reply is
# dropped.
FIREWALL_TABLE = '''
table inet vkfind_e2e {
  chain input {
    type filter hook input priority 0; policy drop;
    ct state established,related accept
    iif lo accept
  }
}
'''
FW_LOCAL = r'HKLM\SYSTEM\CurrentControlSet\Services\SharedAccess\Parameters\FirewallPolicy'
FW_GROUP = r'HKLM\SOFTWARE\Policies\Microsoft\WindowsFirewall'
# Where the program is put in the prefix, and how the rules name it.
FW_PROGRAM = r'C:\Program Files\vkfind\vkfind.exe'
FW_RULE_APP = r'%ProgramFiles%\vkfind\vkfind.exe'
FW_BLOCK_LINE = ('vkfind: no reply came in, and Windows Defender Firewall blocks this program by '
                 'its inbound rule "vkfind.exe": it drops the replies to UDP port 22092, and no '
                 'allow rule can let them past it; to let them in, disable or delete that rule '
                 '(wf.msc, Inbound Rules)\n')
FW_UNICAST_LINE = ('vkfind: no reply came in, and Windows Defender Firewall prohibits unicast '
                   'responses to broadcasts on the public profile: it drops the replies to UDP '
                   'port 22092 unless a rule allows them; to let them in, run as administrator: '
                   'netsh advfirewall firewall add rule name=vkfind dir=in action=allow '
                   'program="%s" protocol=UDP localport=22092 remoteip=localsubnet '
                   'profile=any\n' % FW_PROGRAM)


def fw_rule(action, active='TRUE', app=FW_RULE_APP, name='vkfind.exe'):
    return ('v2.30|Action=%s|Active=%s|Dir=In|Protocol=17|Profile=Public|App=%s|Name=%s|'
            'Desc=%s|Defer=User|' % (action, active, app, name, name))


# What the firewall's store holds in each case: (key under FW_LOCAL or FW_GROUP, value, type,
# data), and the line the run adds to standard error ('' for none).
FW_ON = (FW_LOCAL + r'\PublicProfile', 'EnableFirewall', 'REG_DWORD', '1')
FW_NO_UNICAST = (FW_LOCAL + r'\PublicProfile', 'DisableUnicastResponsesToMulticastBroadcast',
                 'REG_DWORD', '1')
FW_CASES = [
    ('no values', [], ''),
    ('firewall on, no rule', [FW_ON], ''),
    ('a block rule', [FW_ON, (FW_LOCAL + r'\FirewallRules', '{vk-1}', 'REG_SZ',
                              fw_rule('Block'))], FW_BLOCK_LINE),
    # After each case with a line, the same without its values: they are gone.
    ('the block rule removed', [FW_ON], ''),
    ('a block rule, written in another case and with slashes',
     [FW_ON, (FW_LOCAL + r'\FirewallRules', '{vk-1}', 'REG_SZ',
              fw_rule('block', active='true', app='c:/PROGRAM FILES/VKFIND/vkfind.EXE'))],
     FW_BLOCK_LINE),
    ('a block rule, firewall off', [(FW_LOCAL + r'\PublicProfile', 'EnableFirewall',
                                     'REG_DWORD', '0'),
                                    (FW_LOCAL + r'\FirewallRules', '{vk-1}', 'REG_SZ',
                                     fw_rule('Block'))], ''),
    ('a disabled block rule', [FW_ON, (FW_LOCAL + r'\FirewallRules', '{vk-1}', 'REG_SZ',
                                       fw_rule('Block', active='FALSE'))], ''),
    ('a block rule for another program',
     [FW_ON, (FW_LOCAL + r'\FirewallRules', '{vk-1}', 'REG_SZ',
              fw_rule('Block', app=r'C:\Program Files\other\other.exe', name='other'))], ''),
    ('no unicast responses, no allow rule', [FW_ON, FW_NO_UNICAST], FW_UNICAST_LINE),
    ('no unicast responses by group policy',
     [FW_ON, (FW_GROUP + r'\PublicProfile', 'DisableUnicastResponsesToMulticastBroadcast',
              'REG_DWORD', '1')], FW_UNICAST_LINE),
    ('the prohibitions removed', [FW_ON], ''),
    ('no unicast responses, an allow rule',
     [FW_ON, FW_NO_UNICAST, (FW_LOCAL + r'\FirewallRules', '{vk-2}', 'REG_SZ',
                             fw_rule('Allow', name='vkfind'))], ''),
]


def reg_file(values):
    """A .reg file that deletes the keys the cases use, then sets values (FW_CASES' form)."""
    full = lambda key: key.replace('HKLM\\', 'HKEY_LOCAL_MACHINE\\', 1)
    quoted = lambda text: '"%s"' % text.replace('\\', '\\\\').replace('"', '\\"')
    lines = ['Windows Registry Editor Version 5.00', '']
    for key in (FW_LOCAL + r'\FirewallRules', FW_LOCAL + r'\PublicProfile',
                FW_GROUP + r'\PublicProfile'):
        lines += ['[-%s]' % full(key), '']
    for key, value, kind, data in values:
        data = 'dword:%08x' % int(data) if kind == 'REG_DWORD' else quoted(data)
        lines += ['[%s]' % full(key), '%s=%s' % (quoted(value), data), '']
    return '\r\n'.join(lines)


def no_devices_page(data):
    """Whether data (None for no file) is the no-devices page as the program writes it: 764
    bytes, its lines ended by a bare line feed."""
    return (data is not None and len(data) == 764 and data.endswith(b'</HTML>\n') and
            b'\r' not in data)


def run_summary(run):
    """A run's (status, output, page) for a failure message: the page as its size and head."""
    status, out, data = run
    page = 'no page' if data is None else '%d-byte page %r' % (len(data), data[:60])
    return 'status %r, output %r, %s' % (status, out, page)


def placed_elsewhere(wine, data):
    """For a failure message: where in the prefix a no-devices page lies, when none was written
    into the run's working directory."""
    if data is not None:
        return ''
    found = []
    for folder, _, files in os.walk(os.path.join(wine.env['WINEPREFIX'], 'drive_c')):
        found += [os.path.join(folder, f) for f in files if f == 'NODEVICES.html']
    return '; in the prefix: %r' % found


def firewall_line(L, tool, dev):
    """With the replies dropped in the tool's namespace, the run names Windows Defender Firewall
    when the firewall's store in the registry tells why, and adds nothing otherwise; in a Wine
    prefix of its own, whose registry holds each case's values."""
    if shutil.which('nft') is None:
        # As the Linux firewall tests install it: its service kept from starting.
        r = subprocess.run([os.path.join(REPO, 'test', 'interop', 'install-packages'),
                            'nftables'], capture_output=True, text=True)
        if r.returncode != 0:
            check('firewall line: nftables installed', False, r.stdout + r.stderr)
            return
    wine = Wine(tool, os.path.join(L.tmpdir, 'wineprefix-firewall'), session=True)
    browser, _ = recorder(L, 'browser-firewall')
    wine.set_browser(browser)
    # A device of its own address, with no other one answering.
    dev.ip('addr', 'add', '198.51.100.19/24', 'dev', 'eth0')
    d = dev.device('--addr', '198.51.100.19', '--family', '4', '--reply', 'current')
    try:
        program = os.path.join(wine.env['WINEPREFIX'], 'drive_c', 'Program Files', 'vkfind',
                               'vkfind.exe')
        os.makedirs(os.path.dirname(program), exist_ok=True)
        shutil.copyfile(EXE, program)
        # Without the firewall the device is found: the replies come in as the cases need.
        status, out, err, _ = wine.run([FW_PROGRAM, '-i', '-n', '1'], cwd=L.tmpdir)
        check('firewall line: the device is found with the replies let in',
              status == 0 and 'Found device:        198.51.100.19\n' in out, repr((out, err)))
        r = tool.run(['nft', '-f', '-'], input=FIREWALL_TABLE, timeout=30)
        if r.status != 0:
            check('firewall line: nft table set up', False, r.stderr)
            return
        for name, values, line in FW_CASES:
            # One import per case: the keys of the cases before removed, this case's values set.
            reg = os.path.join(L.tmpdir, 'firewall.reg')
            with open(reg, 'w') as f:
                f.write(reg_file(values))
            r = wine.run(['reg', 'import', reg])
            if r[0] != 0:
                check('firewall line: %s: reg import' % name, False, repr(r))
            work = L.mkdtemp('fw')
            status, out, err, _ = wine.run([FW_PROGRAM, '-n', '1'], cwd=work)
            page = os.path.join(work, 'NODEVICES.html')
            data = open(page, 'rb').read() if os.path.exists(page) else None
            # Besides the line, a run with values ends as one without: status 0, nothing on
            # standard output, the no-devices page in its working directory. Each run is held
            # to that on its own, so that one odd run is told apart from the values' effect.
            check('firewall line: %s: %s' % (name, 'the line' if line else 'nothing said'),
                  err == line, repr(err))
            check('firewall line: %s: status 0, nothing on standard output, the no-devices page'
                  % name, status == 0 and out == '' and no_devices_page(data),
                  run_summary((status, out, data)) + placed_elsewhere(wine, data))
    finally:
        tool.run(['nft', 'delete', 'table', 'inet', 'vkfind_e2e'], timeout=30)
        d.stop()
        wine.close()


if __name__ == '__main__':
    sys.exit(main())
