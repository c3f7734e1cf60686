"""Whole searches: vkfind in the tool namespace finds simulated devices and opens one page."""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import searchlab as S  # noqa: E402
from searchlab import DEV4, DEV6, TOOL4, TOOL6  # noqa: E402

PAGE4 = 'http://198.51.100.10:22091/DISCOVER.html'
PAGE6 = 'http://[fe80::10]:22091/DISCOVER.html'

# Holds a UDP port on one address without SO_REUSEADDR, so vkfind's bind there fails.
HOLD_PORT = '\n'.join([
    'import socket, sys, time',
    's = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)',
    's.bind((sys.argv[1], 22092))',
    'print("bound", flush=True)',
    'time.sleep(300)',
])


def ipv4_device(L):
    tool, devs = S.one_link(L, '--family', '4', *S.PAGE_DELAY)
    return S.run_vkfind(L, tool, [], devices=devs)


def ipv6_device_on_second_link(L):
    # The same fe80::10 sits behind both tool links; only the one on eth1 is a device. A probe
    # that left by the wrong link would reach the decoy, which logs every HTTP request.
    tool, decoy, dev = L.host('tool'), L.host('decoy'), L.host('dev')
    L.link(tool, decoy, v6=TOOL6, peer_v6=DEV6)
    L.link(tool, dev, v6='fe80::2', peer_v6=DEV6)
    devs = {
        'decoy': decoy.device('--name', 'decoy', '--addr6', DEV6 + '%eth0', '--family', '6',
                              '--count', '0'),
        'dev': dev.device('--addr6', DEV6 + '%eth0', '--family', '6', *S.PAGE_DELAY),
    }
    return S.run_vkfind(L, tool, [], devices=devs)


def dual_stack_device_ipv6_first(L):
    # One device on both families whose IPv4 reply comes 200 ms after its IPv6 one: the
    # link-local page comes first, but a browser cannot load it, so the IPv4 page is opened.
    tool, devs = S.one_link(L, '--device', 'name=v6,family=6',
                            '--device', 'name=v4,family=4,delay=200')
    return S.run_vkfind(L, tool, ['-n', '1'], devices=devs)


def dual_stack_device_slow_ipv4_probe(L):
    # One device on both families whose IPv4 HTTP answer takes longer than the link-local page's
    # hold of a second, as on a busy computer: the held page waits for the IPv4 probe running.
    tool, devs = S.one_link(L, '--device', 'name=v6,family=6',
                            '--device', 'name=v4,family=4,http-delay=1800')
    return S.run_vkfind(L, tool, ['-n', '1'], devices=devs)


def two_devices_on_a_bridge(L):
    sw = L.switch()
    tool = L.host('tool')
    L.attach(tool, sw, v4=TOOL4)
    devs = {}
    # b answers later, while the one sender still reads and a's page is already open: both
    # devices are probed, and the second offer finds nobody taking it.
    for name, addr, delay in (('a', DEV4, '300'), ('b', '198.51.100.11', '600')):
        host = L.host(name)
        L.attach(host, sw, v4=addr)
        devs[name] = host.device('--name', name, '--addr', addr, '--family', '4', '--delay',
                                 delay)
    return S.run_vkfind(L, tool, ['-n', '1'], devices=devs)


def verbose_info(L):
    tool, devs = S.one_link(L)
    return S.run_vkfind(L, tool, ['-v', '-i', '-n', '2'], devices=devs,
                        extra={'ifindex': S.ifindex(tool, 'eth0')})


def browser_fails(L):
    tool, devs = S.one_link(L, '--family', '4', *S.PAGE_DELAY)
    return S.run_vkfind(L, tool, [], devices=devs, browser=L.browser_recorder(fail=True, code=3),
                        env={'TZ': S.FATAL_TZ})


def busy_port_then_second_ipv4_link(L):
    tool, quiet, dev = L.host('tool'), L.host('quiet'), L.host('dev')
    L.link(tool, quiet, v4=TOOL4 + '/25', peer_v4='198.51.100.2/25')
    L.link(tool, dev, v4='198.51.100.129/25', peer_v4='198.51.100.130/25')
    holder = tool.spawn([sys.executable, '-c', HOLD_PORT, TOOL4])
    holder.wait_for('^bound$')
    devs = {'dev': dev.device('--addr', '198.51.100.130', '--family', '4', *S.PAGE_DELAY)}
    return S.run_vkfind(L, tool, ['-n', '1'], devices=devs,
                        extra={'page': 'http://198.51.100.130:22091/DISCOVER.html'})


def busy_port_then_link_local(L):
    tool, devs = S.one_link(L, '--family', '6', *S.PAGE_DELAY)
    holder = tool.spawn([sys.executable, '-c', HOLD_PORT, TOOL4])
    holder.wait_for('^bound$')
    return S.run_vkfind(L, tool, ['-n', '1'], devices=devs, extra={'page': PAGE6})


def fast_reply(L):
    tool, devs = S.one_link(L, '--family', '4', tool_v6=None)
    return S.run_vkfind(L, tool, ['-v', '-n', '1'], devices=devs)


class SearchTest(S.ScenarioTest, unittest.TestCase):
    SCENARIOS = {
        'ipv4': ipv4_device,
        'ipv6': ipv6_device_on_second_link,
        'dual': dual_stack_device_ipv6_first,
        'dual_slow_v4': dual_stack_device_slow_ipv4_probe,
        'two': two_devices_on_a_bridge,
        'verbose': verbose_info,
        'browser_fails': browser_fails,
        'busy_v4': busy_port_then_second_ipv4_link,
        'busy_v6': busy_port_then_link_local,
    }

    def test_ipv4_device_page_opens_once_and_the_run_ends_after_the_current_reads(self):
        out = self.outcome('ipv4')
        self.assertEqual(out.status, 0, out)
        self.assertEqual(out.calls, [PAGE4], out)
        # Both senders (IPv4 and link-local) notice the page when their read ends; nothing else
        # is printed without -v and -i.
        self.assertEqual(out.lines, ['Host found', 'Host found'], out)
        self.assertEqual(out.stderr, '')
        self.assertEqual(out.files, {}, 'no no-devices page after a device page')
        # One attempt of 5 s, not the two that -n 2 would make without a device.
        self.assertGreater(out.elapsed, 4.5, out)
        self.assertLess(out.elapsed, 9.5 + S.EXIT_PAUSE, out)
        dev = out.devices['dev']
        self.assertEqual([(e['from'], e['to']) for e in dev.events('find')],
                         [(TOOL4 + ':22092', '255.255.255.255')])
        http = dev.events('http')
        self.assertEqual([(e['local'], e['request'], e['host']) for e in http],
                         [(DEV4 + ':22091', 'GET / HTTP/1.1', DEV4 + ':22091')])
        self.assertRegex(http[0]['peer'], r'^198\.51\.100\.1:\d+$')

    def test_ipv6_only_device_is_probed_over_its_own_link(self):
        out = self.outcome('ipv6', fatal=True)
        self.assertEqual(out.status, 0, out)
        self.assertEqual(out.calls, [PAGE6], out)
        # The tool has no IPv4 network the device could join.
        self.assertEqual(out.stderr, S.LINK_LOCAL_ALONE %
                         'give the device and this computer IPv4 addresses in one network', out)
        self.assertEqual(out.lines, ['Host found', 'Host found'], out)
        dev = out.devices['dev']
        self.assertEqual([(e['from'], e['to'], e['if']) for e in dev.events('find')],
                         [('[fe80::2%eth0]:22092', 'ff02::564b', 'eth0')])
        http = dev.events('http')
        self.assertEqual([(e['local'], e['request']) for e in http],
                         [('[fe80::10%eth0]:22091', 'GET / HTTP/1.1')], dev.lines)
        # The probe's local end is the tool's address on the link the reply came over.
        self.assertRegex(http[0]['peer'], r'^\[fe80::2%eth0\]:\d+$')
        decoy = out.devices['decoy']
        self.assertEqual([e['from'] for e in decoy.events('find')], ['[fe80::1%eth0]:22092'])
        self.assertEqual(decoy.events('http'), [], decoy.lines)

    def test_dual_stack_device_gets_the_page_a_browser_can_load(self):
        out = self.outcome('dual')
        self.assertEqual(out.status, 0, out)
        self.assertEqual(out.calls, [PAGE4], out)
        # Both families were probed; the link-local page came first and was held, not opened.
        dev = out.devices['dev']
        self.assertEqual(sorted(e['dev'] for e in dev.events('http')), ['v4', 'v6'], dev.lines)

    def test_dual_stack_device_gets_the_ipv4_page_when_its_probe_outlasts_the_hold(self):
        out = self.outcome('dual_slow_v4')
        self.assertEqual(out.status, 0, out)
        self.assertEqual(out.calls, [PAGE4], out)
        dev = out.devices['dev']
        self.assertEqual(sorted(e['dev'] for e in dev.events('http')), ['v4', 'v6'], dev.lines)

    def test_two_devices_open_exactly_one_page(self):
        out = self.outcome('two')
        self.assertEqual(out.status, 0, out)
        self.assertEqual(out.calls, [PAGE4], out)
        self.assertEqual(out.lines, ['Host found'], out)
        for name in ('a', 'b'):
            with self.subTest(device=name):
                self.assertEqual(len(out.devices[name].events('http')), 1,
                                 out.devices[name].lines)

    def test_browser_failure_is_fatal(self):
        out = self.outcome('browser_fails', fatal=True)
        self.assertEqual(out.status, 1, out)
        self.assertFatalLine(out)
        self.assertEqual(out.calls, [PAGE4], 'launched once')
        self.assertEqual(out.files, {})
        # The fatal end does not wait for the senders' 5-second reads.
        self.assertLess(out.elapsed, 4.5, out)

    def test_a_socket_that_cannot_be_opened_is_skipped(self):
        # The link-local page is opened, and said to be one that browsers cannot open.
        for name, stderr in (('busy_v4', ''), ('busy_v6', S.LINK_LOCAL_ALONE % S.ON_TOOL_NETWORK)):
            with self.subTest(scenario=name):
                out = self.outcome(name, fatal=True)
                self.assertEqual(out.stderr, stderr, out)
                self.assertEqual(out.status, 0, out)
                self.assertGreaterEqual(len(out.lines), 1, out)
                self.assertRegex(out.lines[0],
                                 r'^Error creating connection for: 198\.51\.100\.1:22092 - \S')
                self.assertEqual(out.lines[1:], ['Host found'], out)
                self.assertEqual(out.calls, [out.extra['page']], out)

    def test_verbose_console(self):
        out = self.outcome('verbose')
        self.assertEqual(out.status, 0, out)
        self.assertEqual((out.calls, out.files, out.stderr), ([], {}, ''))
        lines = out.lines
        # Nothing but the search runs until the sockets exist.
        self.assertEqual(lines[:5], [
            ' Verbose mode',
            'Creating Discovery connections',
            'Creating discovery connection for:  198.51.100.1:22092',
            'Creating discovery connection for:  [fe80::1%eth0]:22092',
            'Created 2 sockets',
        ], out)
        idx = out.extra['ifindex']
        v4 = dict(send=r'^Sending discover via if:%d - 198\.51\.100\.1$' % idx,
                  dest=r'^destination: 255\.255\.255\.255:22091$',
                  recv=r'^Received response from:  198\.51\.100\.10:22091$',
                  more=r'^Looking for more responses on:  198\.51\.100\.1:22092$',
                  attempt=r'^Attempting to connect to http://198\.51\.100\.10:22091$',
                  found=r'^Found device: {8}198\.51\.100\.10$')
        v6 = dict(send=r'^Sending discover via if:%d - fe80::1$' % idx,
                  dest=r'^destination: \[ff02::564b%eth0\]:22091$',
                  recv=r'^Received response from:  \[fe80::10%eth0\]:22091$',
                  more=r'^Looking for more responses on:  \[fe80::1%eth0\]:22092$',
                  attempt=r'^Attempting to connect to http://\[fe80::10\]:22091$',
                  found=r'^Found device: {8}fe80::10$')
        shared = dict(listener=r'^Listener Addr: 0\.0\.0\.0:\d+$',
                      start=r'^starting socket: [01]$',
                      read_error=r'^Error on received response:  \S',
                      timeout1=r'^Timed out on attempt  1$',
                      timeout2=r'^Timed out on attempt  2$')
        patterns = list(v4.values()) + list(v6.values()) + list(shared.values())
        stray = [line for line in lines[5:] if not any(re.search(p, line) for p in patterns)]
        self.assertEqual(stray, [], out)

        def where(pattern):
            return [i for i, line in enumerate(lines) if re.search(pattern, line)]

        self.assertEqual(len(where(shared['listener'])), 1, out)
        self.assertEqual([lines[i] for i in where(shared['start'])],
                         ['starting socket: 0', 'starting socket: 1'], out)
        self.assertGreater(min(where(shared['listener']) + where(shared['start'])), 4)
        port = int(lines[where(shared['listener'])[0]].rsplit(':', 1)[1])
        self.assertNotIn(port, (0, 22091, 22092))
        # Each sender, in its own order: two attempts of send, reply, next read.
        for family, p in (('IPv4', v4), ('IPv6', v6)):
            with self.subTest(sender=family):
                keys = ('send', 'dest', 'recv', 'more')
                seq = [k for line in lines for k in keys if re.search(p[k], line)]
                self.assertEqual(seq, list(keys) * 2, out)
                # Each reply starts one probe, which prints its address, then lists the device.
                self.assertEqual(len(where(p['attempt'])), 2, out)
                self.assertEqual(len(where(p['found'])), 2, out)
                S.assert_caused_order(self, lines, p['recv'], p['attempt'])
                S.assert_caused_order(self, lines, p['attempt'], p['found'])
        # Every attempt of both senders ends at its deadline: a read error, then the timeout
        # line, before that sender's next send.
        self.assertEqual(len(where(shared['read_error'])), 4, out)
        self.assertEqual(len(where(shared['timeout1'])), 2, out)
        self.assertEqual(len(where(shared['timeout2'])), 2, out)
        first_sends = sorted(where(v4['send'])[:1] + where(v6['send'])[:1])
        second_sends = sorted(where(v4['send'])[1:] + where(v6['send'])[1:])
        S.assert_caused_order(self, lines, '|'.join([v4['more'], v6['more']]),
                              shared['read_error'])
        for before, timeout, after in ((first_sends, 'timeout1', second_sends),
                                       (second_sends, 'timeout2', None)):
            for b, t in zip(before, where(shared[timeout])):
                self.assertLess(b, t, out)
            if after:
                for t, a in zip(where(shared[timeout]), after):
                    self.assertLess(t, a, out)
        # -i waits for every attempt: two 5-second windows.
        self.assertGreater(out.elapsed, 9.5, out)
        self.assertLess(out.elapsed, 14.5 + S.EXIT_PAUSE, out)


class FastReplyStressTest(unittest.TestCase):
    """A device that answers within the first milliseconds must still get its page opened, also
    when its probe succeeds while the loop is still starting the senders (repeat it more
    with VKFIND_E2E_STRESS=RUNS)."""

    def test_page_is_never_lost(self):
        runs = int(os.environ.get('VKFIND_E2E_STRESS', '8'))
        lost = []
        for first in range(0, runs, 8):
            results = S.run_scenarios({i: fast_reply for i in range(first, min(runs, first + 8))},
                                      workers=8)
            for out in results.values():
                if isinstance(out, BaseException):
                    raise out
                if out.calls != [PAGE4]:
                    lost.append(out)
        self.assertFalse(lost, '%d of %d runs lost the page; first:\n%r' %
                         (len(lost), runs, lost[:1]))


if __name__ == '__main__':
    S.lab.main()
