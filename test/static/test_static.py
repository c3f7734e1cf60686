"""The fully static programs of the Linux tarballs, each on its own architecture: x86_64 natively,
aarch64 and armhf under qemu-user. In the lab each one finds a simulated device and opens its
IPv4 page, lists it on IPv4 and IPv6 with -i, writes the no-devices page, and probes the device
through a real proxy (squid) named by host name, which only the program's own resolver (c-ares
reading /etc/hosts) can turn into an address. The x86_64 program also runs inside a minimal
Debian system that has no libcurl and no OpenSSL at all (a chroot).

Environment (scripts/test-static sets it):
  VKFIND_STATIC_BINS   ARCH=PATH,... the unpacked tarballs' programs
  VKDEVICE_BIN         the device simulator (the native build's)
  VKFIND_STATIC_ROOT   optional: the minimal system (debootstrap --variant=minbase) holding the
                       x86_64 program as /opt/vkfind/vkfind and the proxy's name in /etc/hosts
"""

import datetime
import glob
import os
import shutil
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'interop'))
import stock  # noqa: E402  (also puts test/e2e and test/lab on the path)
import lab  # noqa: E402
import searchlab as S  # noqa: E402
from searchlab import DEV4, DEV6, NODEVICES_PAGE, PAGE_FILE, TOOL4, TOOL6  # noqa: E402
from vkfind_run import found  # noqa: E402

PROXY4 = '198.51.100.3'
PROXY_NAME = 'proxy.example'
PAGE4 = 'http://198.51.100.10:22091/DISCOVER.html'
ROOT4 = 'http://198.51.100.10:22091/'
SYNC = 'http://198.51.100.10:22091/vk-sync'
# Where the minimal system holds the program.
ROOT_PROGRAM = '/opt/vkfind/vkfind'

# qemu-user runs a program of another architecture directly (a static one needs no -L).
EMULATORS = {'x86_64': [], 'aarch64': ['qemu-aarch64-static'], 'armhf': ['qemu-arm-static']}
# Emulated runs are slower; the bound only ends a run that hangs.
RUN_TIMEOUT = 120


def programs():
    out = {}
    for item in filter(None, os.environ.get('VKFIND_STATIC_BINS', '').split(',')):
        arch, _, path = item.partition('=')
        out[arch] = path
    return out


def run(L, tool, arch, argv, env=None, cwd=None, browser=None, devices=None, root=None):
    """vkfind (argv[0] the program) in tool's namespace, under the architecture's emulator or,
    with root, chrooted there; an Outcome like searchlab's."""
    browser = browser or L.browser_recorder()
    cwd = cwd or L.mkdtemp('cwd')
    run_env = dict(browser.env)
    run_env.update(env or {})
    prefix = ['chroot', root] if root else EMULATORS[arch]
    start = datetime.datetime.now(datetime.timezone.utc)
    res = tool.run(prefix + argv, cwd=cwd, env=run_env, timeout=RUN_TIMEOUT)
    end = datetime.datetime.now(datetime.timezone.utc)
    # A datagram or connection still in flight when the run ended reaches a device log first.
    time.sleep(0.2)
    logs = {}
    for name, proc in (devices or {}).items():
        status = proc.stop()
        logs[name] = S.DeviceLog(proc.lines, status, proc.stderr)
    return S.Outcome(res, browser.calls(), cwd, S._snapshot(cwd), logs, start, end, {})


def page(arch, path):
    def scenario(L):
        tool, devs = S.one_link(L, '--family', '4')
        return run(L, tool, arch, [path, '-n', '1'], devices=devs)
    return scenario


def listing(arch, path, root=None):
    def scenario(L):
        tool, devs = S.one_link(L)
        return run(L, tool, arch, [path, '-i', '-n', '1'], devices=devs, root=root)
    return scenario


def no_devices(arch, path):
    def scenario(L):
        tool = L.host('tool')
        L.link(tool, L.host('quiet'), v4=TOOL4, peer_v4=DEV4, v6=TOOL6, peer_v6=DEV6)
        return run(L, tool, arch, [path, '-n', '1'])
    return scenario


def proxied(arch, path, root=None):
    def scenario(L):
        # tool, proxy and device on one bridge: what reaches the device from the proxy's address
        # came through the proxy.
        sw = L.switch()
        tool, proxy, dev = L.host('tool'), L.host('proxy'), L.host('dev')
        L.attach(tool, sw, v4=TOOL4)
        L.attach(proxy, sw, v4=PROXY4)
        L.attach(dev, sw, v4=DEV4)
        squid = stock.Squid(L, proxy, PROXY4)
        devs = {'dev': dev.device('--addr', DEV4, '--family', '4')}
        env = {'http_proxy': 'http://%s:3128' % PROXY_NAME}
        argv = [path, '-i', '-n', '1'] if root else [path, '-n', '1']
        if root:
            # The minimal system has the name in its own /etc/hosts.
            out = run(L, tool, arch, argv, env=env, devices=devs, root=root)
        else:
            with stock.NetnsHosts(tool, ['%s %s' % (PROXY4, PROXY_NAME)]):
                out = run(L, tool, arch, argv, env=env, devices=devs)
        squid.sync(SYNC)
        out.extra['proxy'] = [(r.client, r.method, r.url) for r in squid.requests()
                              if r.url != SYNC]
        return out
    return scenario


def scenarios():
    out = {}
    for arch, path in programs().items():
        out[arch + '.page'] = page(arch, path)
        out[arch + '.list'] = listing(arch, path)
        out[arch + '.nodevices'] = no_devices(arch, path)
        out[arch + '.proxy'] = proxied(arch, path)
    root = os.environ.get('VKFIND_STATIC_ROOT')
    if root:
        out['x86_64.root.list'] = listing('x86_64', ROOT_PROGRAM, root=root)
        out['x86_64.root.proxy'] = proxied('x86_64', ROOT_PROGRAM, root=root)
    return out


class StaticProgramTest(S.ScenarioTest, unittest.TestCase):
    SCENARIOS = scenarios()

    @classmethod
    def setUpClass(cls):
        emulated = [a for a in programs() if EMULATORS.get(a)]
        if emulated:
            # qemu-user refuses SO_RXQ_OVFL, so an emulated run cannot count the datagrams the
            # kernel dropped: the loss line never appears there. The runs must go on without it,
            # and print nothing about it.
            print('note: under qemu-user (%s) SO_RXQ_OVFL is refused, so the loss line cannot '
                  'appear; everything else is checked' % ', '.join(emulated), flush=True)
        stock.sweep_netns_etc()
        super().setUpClass()

    def arches(self):
        return sorted(programs())

    def test_every_architecture_is_here(self):
        self.assertEqual(self.arches(), ['aarch64', 'armhf', 'x86_64'])

    def test_the_device_page_opens(self):
        for arch in self.arches():
            with self.subTest(arch=arch):
                out = self.outcome(arch + '.page')
                self.assertEqual(out.status, 0, out)
                self.assertEqual(out.calls, [PAGE4], out)
                self.assertEqual(out.files, {}, out)
                http = out.devices['dev'].events('http')
                self.assertEqual([(e['request'], e['host']) for e in http],
                                 [('GET / HTTP/1.1', DEV4 + ':22091')], out)

    def test_the_device_is_listed_on_both_families(self):
        names = [a + '.list' for a in self.arches()]
        if os.environ.get('VKFIND_STATIC_ROOT'):
            names.append('x86_64.root.list')
        for name in names:
            with self.subTest(run=name):
                out = self.outcome(name)
                self.assertEqual(out.status, 0, out)
                self.assertEqual(found(out.stdout), {DEV4: 'found', DEV6: 'found'}, out)
                self.assertEqual((out.calls, out.files), ([], {}), out)

    def test_without_devices_the_page_is_written_and_opened(self):
        for arch in self.arches():
            with self.subTest(arch=arch):
                out = self.outcome(arch + '.nodevices')
                self.assertEqual(out.status, 0, out)
                self.assertEqual(out.files[PAGE_FILE].data, NODEVICES_PAGE, out)
                self.assertEqual(
                    out.calls, ['file://' + os.path.join(os.path.realpath(out.cwd), PAGE_FILE)],
                    out)

    def test_a_proxy_named_by_host_name_carries_the_probe(self):
        names = [a + '.proxy' for a in self.arches()]
        if os.environ.get('VKFIND_STATIC_ROOT'):
            names.append('x86_64.root.proxy')
        for name in names:
            with self.subTest(run=name):
                out = self.outcome(name)
                self.assertEqual(out.status, 0, out)
                self.assertEqual(out.extra['proxy'], [(TOOL4, 'GET', ROOT4)], out)
                peers = [e['peer'].rsplit(':', 1)[0] for e in out.devices['dev'].events('http')
                         if e['request'] == 'GET / HTTP/1.1']
                self.assertEqual(peers, [PROXY4], out)
                if '.root.' in name:
                    self.assertEqual(found(out.stdout), {DEV4: 'found'}, out)
                else:
                    self.assertEqual(out.calls, [PAGE4], out)

    def test_the_minimal_system_has_no_libcurl(self):
        root = os.environ.get('VKFIND_STATIC_ROOT')
        if not root:
            self.skipTest('no minimal system given (VKFIND_STATIC_ROOT)')
        libs = [p for pattern in ('libcurl*', 'libssl*', 'libcares*')
                for p in glob.glob(os.path.join(root, 'usr/lib/*', pattern))]
        self.assertEqual(libs, [])


def require():
    lab.require_lab()
    problem = None
    if set(programs()) != set(EMULATORS):
        problem = 'VKFIND_STATIC_BINS must name the x86_64, aarch64 and armhf programs'
    else:
        missing = [p for p in ['squid'] + [e[0] for e in EMULATORS.values() if e]
                   if shutil.which(p, path=stock.SBIN_PATH) is None]
        if missing:
            problem = 'missing %s (scripts/test-static installs them as root)' % ', '.join(missing)
    if problem is None:
        return
    if os.environ.get('CI') == 'true':
        print('FAIL: ' + problem, flush=True)
        sys.exit(1)
    print('SKIP: ' + problem, flush=True)
    sys.exit(lab.SKIP_RETURN_CODE)


if __name__ == '__main__':
    require()
    unittest.main(verbosity=2)
