"""The device probe inside whole vkfind runs: what reaches a device's HTTP side, the page
address it yields, the -i listing of every kind of device, and the flags that show an older one."""

import collections
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import searchlab as S  # noqa: E402
from searchlab import DEV4, DEV6  # noqa: E402

OK = 'Found device:        %s'                    # 20-character label
FAILED = r'^Found device: {9}%s  - unable to talk to it: \S'
OLDER = 'Found older device:  %s  - unable to talk to it'

# One device host, one vkdevice process, one IPv4 address per device on its one link.
LISTED = [
    # (name, address, --device items, what -i prints for each of its replies)
    ('current', DEV4, '', ('ok', OK % DEV4)),
    ('older', '198.51.100.11', 'reply=older', ('line', OLDER % '198.51.100.11')),
    ('short', '198.51.100.12', 'reply=short', None),
    ('refused', '198.51.100.13', 'http=refuse', ('failed', FAILED % r'198\.51\.100\.13')),
    ('hang', '198.51.100.14', 'http=hang', ('failed', FAILED % r'198\.51\.100\.14')),
    ('status500', '198.51.100.15', 'http_status=500', ('ok', OK % '198.51.100.15')),
    ('loop', '198.51.100.16', 'http=redirect', ('failed', FAILED % r'198\.51\.100\.16')),
]


def both_families(L):
    tool, devs = S.one_link(L)
    return S.run_vkfind(L, tool, ['-i', '-n', '1'], devices=devs)


def reply_from_port_4(L):
    tool, devs = S.one_link(L, '--family', '4', '--from', '5000', *S.PAGE_DELAY)
    return S.run_vkfind(L, tool, ['-n', '1'], devices=devs)


def reply_from_port_6(L):
    tool, devs = S.one_link(L, '--family', '6', '--from6', '5001', '--http6-port', '22091',
                            *S.PAGE_DELAY)
    return S.run_vkfind(L, tool, ['-n', '1'], devices=devs)


def listing(L):
    tool, host = L.host('tool'), L.host('devs')
    L.link(tool, host, v4=S.TOOL4, peer_v4=DEV4)
    device_args = []
    for name, addr, items, _ in LISTED:
        if addr != DEV4:
            host.ip('addr', 'add', addr + '/24', 'dev', 'eth0')
        device_args += ['--device', ','.join(filter(None, ['name=' + name, 'addr=' + addr, items]))]
    devs = {'devs': host.device('--family', '4', *device_args)}
    # -n 2: every device answers twice, and the hanging one holds the run for its probe limit.
    return S.run_vkfind(L, tool, ['-i', '-n', '2'], devices=devs)


def older_device(flags):
    """One attempt against one older device (IPv4 only: one reply) with flags."""
    def scenario(L):
        tool, devs = S.one_link(L, '--family', '4', '--reply', 'older')
        return S.run_vkfind(L, tool, flags + ['-n', '1'], devices=devs)
    return scenario


# Which flags show an older device's line: -i and -v each on their own, and both.
OLDER_SHOWN = [
    # (scenario, flags, older-device lines)
    ('older_quiet', [], 0),
    ('older_info', ['-i'], 1),
    ('older_verbose', ['-v'], 1),
    ('older_both', ['-i', '-v'], 1),
]


class ProbeTest(S.ScenarioTest, unittest.TestCase):
    SCENARIOS = {
        'both': both_families,
        'from4': reply_from_port_4,
        'from6': reply_from_port_6,
        'listing': listing,
        **{name: older_device(flags) for name, flags, _ in OLDER_SHOWN},
    }

    def test_ipv4_and_link_local_probes_reach_the_device(self):
        out = self.outcome('both')
        self.assertEqual(out.status, 0, out)
        self.assertEqual(sorted(out.lines), [OK % DEV4, OK % DEV6], out)
        self.assertEqual((out.calls, out.files, out.stderr), ([], {}, ''))
        http = out.devices['dev'].events('http')
        got = sorted((e['local'], e['request'], e['host'], re.sub(r':\d+$', '', e['peer']))
                     for e in http)
        self.assertEqual(got, [
            (DEV4 + ':22091', 'GET / HTTP/1.1', DEV4 + ':22091', S.TOOL4),
            ('[fe80::10%eth0]:22091', 'GET / HTTP/1.1', '[fe80::10]:22091', '[fe80::1%eth0]'),
        ], out.devices['dev'].lines)

    def test_page_address_follows_the_reply_source(self):
        # IPv4: the reply's source port is the device's HTTP port. IPv6: the discovery port,
        # whatever port the reply came from.
        # A link-local page is opened, and said to be one that browsers cannot open.
        cases = [
            ('from4', '198.51.100.10:5000', 'http://198.51.100.10:5000/DISCOVER.html',
             DEV4 + ':5000', ''),
            ('from6', '[fe80::10%eth0]:5001', 'http://[fe80::10]:22091/DISCOVER.html',
             '[fe80::10%eth0]:22091', S.LINK_LOCAL_ALONE % S.ON_TOOL_NETWORK),
        ]
        for name, reply_from, page, http_local, stderr in cases:
            with self.subTest(scenario=name):
                out = self.outcome(name, fatal=True)
                self.assertEqual(out.stderr, stderr, out)
                self.assertEqual(out.status, 0, out)
                self.assertEqual(out.calls, [page], out)
                dev = out.devices['dev']
                self.assertEqual([e['from'] for e in dev.events('reply')], [reply_from])
                self.assertEqual([(e['local'], e['request']) for e in dev.events('http')],
                                 [(http_local, 'GET / HTTP/1.1')], dev.lines)

    def test_info_lists_every_reply_and_opens_nothing(self):
        out = self.outcome('listing')
        self.assertEqual(out.status, 0, out)
        self.assertEqual(out.calls, [], out)
        self.assertEqual(out.files, {}, 'no no-devices page with -i')
        self.assertEqual(out.stderr, '')
        # Replies are not de-duplicated: each device is listed once per attempt.
        expected = collections.Counter()
        for name, _, _, shown in LISTED:
            if shown:
                expected[name] = 2
        listed = collections.Counter()
        for line in out.lines:
            owners = [name for name, _, _, shown in LISTED
                      if shown and (re.search(shown[1], line) if shown[0] == 'failed'
                                    else line == shown[1])]
            self.assertEqual(len(owners), 1, 'unexpected line %r\n%s' % (line, out))
            listed[owners[0]] += 1
        self.assertEqual(listed, expected, out)

        requests = collections.Counter(e['dev'] for e in out.devices['devs'].events('http'))
        # The redirect loop ends after ten requests per probe.
        self.assertEqual(requests, {'current': 2, 'hang': 2, 'status500': 2, 'loop': 20},
                         out.devices['devs'].lines)
        # The second attempt's probe of the hanging device runs its full 10-second limit.
        self.assertGreater(out.elapsed, 14.0, out)
        self.assertLess(out.elapsed, 25.0 + S.EXIT_PAUSE, out)

    def test_older_device_is_shown_with_info_or_verbose(self):
        for name, flags, shown in OLDER_SHOWN:
            with self.subTest(flags=flags):
                out = self.outcome(name)
                self.assertEqual(out.status, 0, out)
                self.assertEqual(out.lines.count(OLDER % DEV4), shown, out)
                self.assertEqual([e['from'] for e in out.devices['dev'].events('reply')],
                                 [DEV4 + ':22091'], out.devices['dev'].lines)


if __name__ == '__main__':
    S.lab.main()
