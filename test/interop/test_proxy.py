"""The device probe through a real forward proxy (squid), named by address and by host name, and
around it (no_proxy), against a device made of stock programs, with headless Chromium as the
browser. Every run is under strace: with the proxy's host name, the name is looked up inside the
search's one loop, and no thread starts; with no name to look up, the resolver's files are never
read: a client that speaks to an address makes no resolver channel."""

import os
import re
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stock  # noqa: E402
import searchlab as S  # noqa: E402
from searchlab import DEV4, TOOL4  # noqa: E402
from vkfind_run import SANITIZER  # noqa: E402

PROXY4 = '198.51.100.3'
PROXY_NAME = 'proxy.example'
PAGE4 = 'http://198.51.100.10:22091/DISCOVER.html'
ROOT4 = 'http://198.51.100.10:22091/'
SYNC = 'http://198.51.100.10:22091/vk-sync'

# What a name lookup reads, with c-ares or with the C library's resolver.
RESOLVER_FILES = {'/etc/resolv.conf', '/etc/nsswitch.conf', '/etc/host.conf', '/etc/hosts',
                  '/etc/gai.conf', '/etc/svc.conf'}
OPENED = re.compile(r'^open(?:at)?\((?:AT_FDCWD, )?"([^"]+)"', re.M)

# (scenario, proxy variables of the run, whether the probe goes through the proxy)
CASES = [
    ('through', {'http_proxy': 'http://%s:3128' % PROXY4}, True),
    ('around', {'http_proxy': 'http://%s:3128' % PROXY4, 'no_proxy': DEV4}, False),
    ('named', {'http_proxy': 'http://%s:3128' % PROXY_NAME}, True),
]


def proxied(name, env):
    def scenario(L):
        # tool, proxy and device on one bridge: what reaches the device from the proxy's
        # address came through the proxy.
        sw = L.switch()
        tool, proxy, dev = L.host('tool'), L.host('proxy'), L.host('dev')
        L.attach(tool, sw, v4=TOOL4)
        L.attach(proxy, sw, v4=PROXY4)
        L.attach(dev, sw, v4=DEV4)
        squid = stock.Squid(L, proxy, PROXY4)
        device = stock.StockDevice(L, dev, v4=DEV4)
        browser = stock.Chromium(L)
        # vkfind's own calls, not the browser's, which it starts.
        trace = os.path.join(L.mkdtemp('strace'), 'calls')
        prefix = [shutil.which('strace', path=stock.SBIN_PATH), '-qq',
                  '-e', 'trace=clone,clone3,open,openat', '-o', trace]
        if name == 'named':
            # The tool's namespace alone knows the proxy's name, through its /etc/hosts.
            with stock.NetnsHosts(tool, ['%s %s' % (PROXY4, PROXY_NAME)]):
                out = S.run_vkfind(L, tool, ['-n', '1'], browser=browser, env=env, prefix=prefix)
        else:
            out = S.run_vkfind(L, tool, ['-n', '1'], browser=browser, env=env, prefix=prefix)
        out.extra['threads'] = stock.threads_started(trace)
        with open(trace) as f:
            out.extra['opened'] = set(OPENED.findall(f.read()))
        # Whatever the proxy carried for the run is logged before this request of our own.
        squid.sync(SYNC)
        out.extra['proxy'] = squid.requests()
        out.extra['http'] = device.wait_request(
            lambda r: r.request.startswith('GET /DISCOVER.html '))
        out.extra['dom'] = browser.dom()
        out.extra['browser_log'] = browser.log()
        return out
    return scenario


class ProxyTest(S.ScenarioTest, unittest.TestCase):
    SCENARIOS = {name: proxied(name, env) for name, env, _ in CASES}

    def test_probe_follows_the_proxy_variables(self):
        for name, _, through in CASES:
            with self.subTest(scenario=name):
                out = self.outcome(name)
                self.assertEqual(out.status, 0, out)
                self.assertEqual(out.calls, [PAGE4], out)
                proxy = [r for r in out.extra['proxy'] if r.url != SYNC]
                probes = [(r.client, r.method, r.url) for r in proxy if r.url == ROOT4]
                http = out.extra['http']
                roots = [(r.remote, bool('squid' in r.via), r.status) for r in http
                         if r.request == 'GET / HTTP/1.1']
                if through:
                    self.assertEqual(probes, [(TOOL4, 'GET', ROOT4)], proxy)
                    self.assertEqual(roots, [(PROXY4, True, 200)], http)
                else:
                    self.assertEqual(probes, [], proxy)
                    self.assertEqual(roots, [(TOOL4, False, 200)], http)
                # The browser gets the same proxy variables; by either way, the page loads.
                self.assertIn(stock.PAGE_TEXT, out.extra['dom'] or '',
                              'browser:\n' + out.extra['browser_log'][-3000:])

    def test_a_proxy_named_by_host_name_starts_no_thread(self):
        if SANITIZER == 'thread':
            self.skipTest('ThreadSanitizer runs a thread of its own in every process')
        out = self.outcome('named')
        self.assertEqual(out.status, 0, out)
        self.assertEqual(out.extra['threads'], [], out)

    def test_the_resolver_reads_its_files_only_to_look_a_name_up(self):
        for name, _, _ in CASES:
            with self.subTest(scenario=name):
                out = self.outcome(name)
                self.assertEqual(out.status, 0, out)
                read = out.extra['opened'] & RESOLVER_FILES
                if name == 'named':
                    self.assertIn('/etc/hosts', read, out)
                else:
                    self.assertEqual(read, set(), out)


if __name__ == '__main__':
    stock.main()
