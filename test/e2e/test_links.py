"""A search from a computer with links of many kinds, as on a container or virtualisation host:
a bridge without carrier whose link-local address is still tentative, a tunnel without
broadcast, a link with 40 addresses (some under a label), a link that is down, and the link to
the device. Every address the search rules take gets its socket and its find request, nothing
else does, and the device on its link is found."""

import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import searchlab as S  # noqa: E402
from searchlab import DEV4, DEV6, TOOL4, TOOL6  # noqa: E402

PAGE4 = 'http://198.51.100.10:22091/DISCOVER.html'

BRIDGE_V4 = '203.0.113.1'
# Added with duplicate address detection on; without carrier it never completes, so the
# address stays tentative and the system refuses to bind to it.
BRIDGE_V6 = 'fe80::c1'
TUN_V4, TUN_V6 = '203.0.113.17', 'fe80::d1'
CROWD_V4 = ['203.0.113.%d' % (129 + i) for i in range(40)]
CROWD_V6 = 'fe80::2'
# Every tenth address of the crowd carries a label, as "ip addr add ... label eth0:N" gives.
LABELLED = {a: i for i, a in enumerate(CROWD_V4) if i % 10 == 9}
DOWN_V4, DOWN_V6 = '198.51.100.129', 'fe80::e1'


def many_links(L):
    tool, quiet, dev = L.host('tool'), L.host('quiet'), L.host('dev')
    # A container bridge whose one container is stopped: its port's other end is down, so the
    # bridge has no carrier. (A bridge with no port at all keeps its carrier.) The port has no
    # address of its own.
    tool.ip('link', 'add', 'brc', 'type', 'bridge')
    tool.ip('link', 'set', 'brc', 'addrgenmode', 'none')
    tool.sysctl('net.ipv6.conf.brc.accept_dad', 1)
    tool.ip('link', 'add', 'brp0', 'type', 'veth', 'peer', 'name', 'brp1')
    for port in ('brp0', 'brp1'):
        tool.ip('link', 'set', port, 'addrgenmode', 'none')
    tool.ip('link', 'set', 'brp0', 'master', 'brc')
    tool.ip('link', 'set', 'brp0', 'up')
    tool.ip('addr', 'add', BRIDGE_V4 + '/28', 'broadcast', '+', 'dev', 'brc')
    tool.ip('link', 'set', 'brc', 'up')
    # Added only once the carrier is known to be off, the address waits for a carrier that
    # never comes, and stays tentative for the whole run.
    deadline = time.monotonic() + 10
    while 'NO-CARRIER' not in tool.ip('link', 'show', 'dev', 'brc'):
        if time.monotonic() > deadline:
            raise AssertionError('bridge brc never lost its carrier')
        time.sleep(0.05)
    tool.ip('-6', 'addr', 'add', BRIDGE_V6 + '/64', 'dev', 'brc')
    # A tunnel is point-to-point: no broadcast, so the search rules leave it out.
    tool.ip('tuntap', 'add', 'dev', 'tun0', 'mode', 'tun')
    tool.ip('addr', 'add', TUN_V4 + '/28', 'dev', 'tun0')
    tool.ip('-6', 'addr', 'add', TUN_V6 + '/64', 'dev', 'tun0', 'nodad')
    tool.ip('link', 'set', 'tun0', 'up')
    crowd = L.link(tool, quiet, v6=CROWD_V6, peer_v6='fe80::20')
    for i, addr in enumerate(CROWD_V4):
        label = ['label', '%s:%d' % (crowd.a_if, i)] if addr in LABELLED else []
        tool.ip('addr', 'add', addr + '/25', 'broadcast', '+', 'dev', crowd.a_if, *label)
    # A link that is down: a veth pair of which neither end is ever set up.
    tool.ip('link', 'add', 'dn0', 'type', 'veth', 'peer', 'name', 'dn1')
    tool.ip('link', 'set', 'dn0', 'addrgenmode', 'none')
    tool.ip('addr', 'add', DOWN_V4 + '/25', 'dev', 'dn0')
    tool.ip('-6', 'addr', 'add', DOWN_V6 + '/64', 'dev', 'dn0', 'nodad')
    link = L.link(tool, dev, v4=TOOL4, peer_v4=DEV4, v6=TOOL6, peer_v6=DEV6)
    devs = {'dev': dev.device('--addr', DEV4, '--addr6', DEV6 + '%eth0')}
    extra = {
        'crowd_if': crowd.a_if,
        'dev_if': link.a_if,
        'index': {name: S.ifindex(tool, name) for name in ('brc', crowd.a_if, link.a_if)},
        'brc_v6': tool.ip('-6', 'addr', 'show', 'dev', 'brc'),
    }
    return S.run_vkfind(L, tool, ['-v', '-n', '1'], devices=devs, extra=extra)


class LinksTest(S.ScenarioTest, unittest.TestCase):
    SCENARIOS = {'many': many_links}

    def setUp(self):
        self.out = self.outcome('many')
        x = self.out.extra
        # What the search rules take, in the system's order of links and, per link, of
        # addresses (IPv4 before IPv6): every IPv4 address and the link-local IPv6 one of each
        # link that is up and can broadcast. The tentative address gets an endpoint too; only
        # its socket fails.
        self.usable = ([(BRIDGE_V4, 'brc'), (BRIDGE_V6, 'brc')] +
                       [(a, x['crowd_if']) for a in CROWD_V4] + [(CROWD_V6, x['crowd_if'])] +
                       [(TOOL4, x['dev_if']), (TOOL6, x['dev_if'])])

    @staticmethod
    def endpoint(addr, ifname):
        return ('[%s%%%s]:22092' % (addr, ifname)) if ':' in addr else addr + ':22092'

    def test_the_device_on_its_link_is_found(self):
        out = self.out
        self.assertEqual(out.status, 0, out)
        self.assertEqual(out.calls, [PAGE4], out)
        self.assertEqual(out.files, {})
        dev = out.devices['dev']
        self.assertEqual(sorted(e['from'] for e in dev.events('find')),
                         sorted([TOOL4 + ':22092', '[fe80::1%eth0]:22092']), dev.lines)

    def test_the_bridge_address_is_still_tentative(self):
        # Otherwise the run below would not show what it is meant to.
        self.assertRegex(self.out.extra['brc_v6'], r'inet6 fe80::c1/64 .*tentative')

    def test_every_usable_address_gets_its_socket_and_nothing_else_does(self):
        out = self.out
        wanted = [self.endpoint(a, i) for a, i in self.usable]
        created = [line[len('Creating discovery connection for:  '):] for line in out.lines
                   if line.startswith('Creating discovery connection for: ')]
        self.assertEqual(created, wanted, out)
        failed = [line for line in out.lines if line.startswith('Error creating connection')]
        self.assertEqual(len(failed), 1, out)
        self.assertRegex(failed[0], r'^Error creating connection for: \[fe80::c1%brc\]:22092 - '
                         r'listen udp \[fe80::c1%brc\]:22092: bind: Cannot assign requested '
                         r'address$')
        self.assertIn('Created %d sockets' % (len(wanted) - 1), out.lines)
        self.assertEqual([line for line in out.lines if line.startswith('starting socket: ')],
                         ['starting socket: %d' % i for i in range(len(wanted) - 1)])

    def test_every_socket_sends_its_find_request_from_its_own_address(self):
        out = self.out
        index = out.extra['index']
        wanted = sorted('Sending discover via if:%d - %s' % (index[i], a)
                        for a, i in self.usable if a != BRIDGE_V6)
        sent = sorted(line for line in out.lines if line.startswith('Sending discover via if:'))
        self.assertEqual(sent, wanted, out)

    def test_no_line_names_what_is_not_usable(self):
        text = self.out.stdout
        for addr in (TUN_V4, TUN_V6, DOWN_V4, DOWN_V6):
            with self.subTest(addr=addr):
                self.assertIsNone(re.search(r'(?<![\w.:])%s(?![\w.:])' % re.escape(addr), text))
        for name in ('tun0', 'dn0', 'dn1', 'lo'):
            with self.subTest(interface=name):
                self.assertNotIn('%' + name + ']', text)


if __name__ == '__main__':
    S.lab.main()
