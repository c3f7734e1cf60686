"""Whole vkfind runs against simulated devices, for the end-to-end tests of the search.

Every scenario is a function of a fresh lab.Lab that builds its hosts and devices and ends with
one run_vkfind() call. run_scenarios() runs several scenarios side by side, each in a Lab of its
own (a vkfind run mostly waits for reply deadlines, so parallel runs save most of the wall time),
and keeps every outcome after the Lab is gone, so the test methods only look at results.
"""

import collections
import concurrent.futures
import datetime
import os
import re
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'lab'))
import lab  # noqa: E402
from vkfind_run import EXIT_PAUSE, SANITIZER  # noqa: E402,F401

TOOL4 = '198.51.100.1'
DEV4 = '198.51.100.10'
TOOL6 = 'fe80::1'
DEV6 = 'fe80::10'
PAGE_FILE = 'NODEVICES.html'

# The no-devices page, byte for byte: the same 764 bytes on every run.
NODEVICES_PAGE = (
    b"<HTML><HEAD></HEAD><BODY>"
    b"<style>"
    b".styleDiv{width:70%; min-width:480px; max-width:900px; font-family:sans-serif; "
    b"margin-left:auto; margin-right:auto;}"
    b".discDiv{border-width:1px; border-style:solid; border-color:#595454; border-radius:5px; "
    b"margin-top:30px;}"
    b".discTab{width:100%; color:#595454; border-spacing:0px;}"
    b".tabTh{padding:8px; background-color:#595454; color:#fff; text-align:left;}"
    b".devTh{font-weight:bold; padding:15px; text-align:left; color:#333;}"
    b"</style>"
    b"<DIV CLASS='discDiv styleDiv'><TABLE CLASS='discTab'><TR><TH CLASS='tabTh'>MAC</TH>"
    b"<TH CLASS='tabTh'>IP</TH>"
    b"<TH CLASS='tabTh'>Config Link</TH><TH CLASS='tabTh'>Web Link</TH></TR><TR>"
    b"<TD CLASS='devTh' colspan='4'>There are no devices "
    b"currently known on your network.</TD></TR></TABLE></DIV></BODY></HTML>\n")
assert len(NODEVICES_PAGE) == 764

# Extra vkdevice options for devices that should get their page opened. Empty: they answer at
# once, which is the hardest case (a page found while senders are still being released must not
# be lost); set e.g. ('--delay', '300') to study a slower device.
PAGE_DELAY = ()

# What a run that opened the link-local page of a device at no other address says on stderr; rest
# tells the remedy, which names the tool's IPv4 networks.
LINK_LOCAL_ALONE = ('vkfind: the page opened, http://[fe80::10]:22091/DISCOVER.html, is at a '
                    'link-local address, which browsers cannot open; the device answered at no '
                    'other address; %s\n')
ON_TOOL_NETWORK = 'give the device an IPv4 address in eth0\'s network 198.51.100.0/24'

FATAL_LINE = re.compile(r'^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .+\n$')
# Fatal runs get this zone (five hours east of UTC, no daylight saving), so a fatal line stamped
# in UTC instead of local time shows.
FATAL_TZ = 'VKT-5'
FATAL_TZ_OFFSET = datetime.timedelta(hours=5)

FileState = collections.namedtuple('FileState', 'data mode')  # data None for a non-file


class DeviceLog(collections.namedtuple('DeviceLog', 'lines status stderr')):
    """What one vkdevice process logged, and how it ended."""

    def events(self, kind=None):
        evs = [lab.parse_event(line) for line in self.lines]
        return [e for e in evs if kind is None or e['event'] == kind]


class Outcome:
    """One finished vkfind run and what the lab saw of it."""

    def __init__(self, res, calls, cwd, files, devices, start_wall, end_wall, extra):
        self.status = res.status
        self.stdout = res.stdout
        self.stderr = res.stderr
        self.elapsed = res.elapsed
        self.timed_out = res.timed_out
        self.lines = res.stdout.splitlines()
        self.calls = calls            # browser recorder lines, in order
        self.cwd = cwd                # the run's working directory (gone with the Lab)
        self.files = files            # name -> FileState, the cwd's entries after the run
        self.devices = devices        # name -> DeviceLog
        self.start_wall = start_wall  # UTC datetimes around the run
        self.end_wall = end_wall
        self.extra = extra            # anything a scenario adds (interface indices, ...)

    def __repr__(self):
        return ('status=%r elapsed=%.2f calls=%r files=%r\nstdout:\n  %s\nstderr:\n  %s' %
                (self.status, self.elapsed, self.calls, sorted(self.files),
                 '\n  '.join(self.lines), self.stderr.replace('\n', '\n  ')))


def ifindex(host, ifname):
    """The interface index of ifname inside host's namespace."""
    return int(host.ip('-o', 'link', 'show', ifname).split(':', 1)[0])


def one_link(L, *dev_args, tool_v4=TOOL4, tool_v6=TOOL6):
    """tool eth0 <-> dev eth0 (IPv4 and link-local on both ends), one vkdevice on dev with
    dev_args; (tool, {'dev': proc})."""
    tool, dev = L.host('tool'), L.host('dev')
    L.link(tool, dev, v4=tool_v4, peer_v4=DEV4, v6=tool_v6, peer_v6=DEV6)
    return tool, {'dev': dev.device('--addr', DEV4, '--addr6', DEV6 + '%eth0', *dev_args)}


def _snapshot(cwd):
    files = {}
    for name in os.listdir(cwd):
        path = os.path.join(cwd, name)
        mode = os.lstat(path).st_mode
        if os.path.isfile(path):
            with open(path, 'rb') as f:
                files[name] = FileState(f.read(), mode)
        else:
            files[name] = FileState(None, mode)
    return files


def run_vkfind(L, tool, args, devices=None, browser=None, cwd=None, env=None, timeout=90,
               extra=None, prefix=()):
    """Runs vkfind with args in tool's namespace (BROWSER = a recorder, cwd a lab temp dir),
    then stops the devices (name -> Proc) and returns the Outcome. prefix: a command that runs
    vkfind given as its arguments."""
    browser = browser or L.browser_recorder()
    cwd = cwd or L.mkdtemp('cwd')
    run_env = dict(browser.env)
    run_env.update(env or {})
    start_wall = datetime.datetime.now(datetime.timezone.utc)
    res = tool.run(list(prefix) + [lab.binary('vkfind')] + [str(a) for a in args], cwd=cwd,
                   env=run_env, timeout=timeout)
    end_wall = datetime.datetime.now(datetime.timezone.utc)
    # A datagram or connection still in flight when the run ended reaches a device log first.
    time.sleep(0.2)
    logs = {}
    for name, proc in (devices or {}).items():
        status = proc.stop()
        logs[name] = DeviceLog(proc.lines, status, proc.stderr)
    return Outcome(res, browser.calls(), cwd, _snapshot(cwd), logs, start_wall, end_wall,
                   extra or {})


def run_scenarios(scenarios, workers=6):
    """Runs each scenario (name -> function of a fresh Lab returning an Outcome) in a Lab of its
    own, side by side; name -> Outcome, or the exception that the scenario raised."""

    def one(fn):
        with lab.Lab() as L:
            return fn(L)

    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        futures = {name: pool.submit(one, fn) for name, fn in scenarios.items()}
        results = {}
        for name, fut in futures.items():
            err = fut.exception()
            results[name] = err if err is not None else fut.result()
    return results


class ScenarioTest:
    """Mixin for unittest.TestCase: SCENARIOS (name -> function of a Lab) run once for the
    class, all at the same time; outcome(name) hands a test its result."""

    SCENARIOS = {}

    @classmethod
    def setUpClass(cls):
        cls._outcomes = run_scenarios(cls.SCENARIOS)

    def outcome(self, name, fatal=False):
        """The outcome of scenario name; unless fatal, its stderr must be empty (a sanitizer
        report lands there)."""
        out = self._outcomes[name]
        if isinstance(out, BaseException):
            raise out
        self.assertFalse(out.timed_out, out)
        if not fatal:
            self.assertEqual(out.stderr, '', out)
        for dev, log in out.devices.items():
            # A crash or a sanitizer report of the simulator shows here.
            self.assertEqual((log.status, log.stderr), (0, ''), 'device %s' % dev)
        return out

    def assertFatalLine(self, out):
        """stderr is one fatal log line, stamped with the run's local time (FATAL_TZ)."""
        self.assertRegex(out.stderr, FATAL_LINE)
        self.assertEqual(out.stderr.count('\n'), 1, out)
        stamp = datetime.datetime.strptime(out.stderr[:19], '%Y/%m/%d %H:%M:%S')
        low = (out.start_wall + FATAL_TZ_OFFSET).replace(tzinfo=None, microsecond=0)
        high = (out.end_wall + FATAL_TZ_OFFSET).replace(tzinfo=None)
        self.assertTrue(low - datetime.timedelta(seconds=1) <= stamp <= high,
                        '%s not within %s .. %s' % (stamp, low, high))


def assert_caused_order(test, lines, cause, effect, msg=''):
    """Each line matching effect follows its own line matching cause, one cause per effect
    (a probe's line after the reply that started it): then the i-th effect line follows the
    i-th cause line, whatever order the tasks printed in."""
    causes = [i for i, line in enumerate(lines) if re.search(cause, line)]
    effects = [i for i, line in enumerate(lines) if re.search(effect, line)]
    test.assertLessEqual(len(effects), len(causes), msg or (cause, effect, lines))
    for c, e in zip(causes, effects):
        test.assertLess(c, e, msg or '%r before %r in\n%s' % (cause, effect, '\n'.join(lines)))
