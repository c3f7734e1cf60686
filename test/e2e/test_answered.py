"""Devices that answered the find request but whose page cannot be opened: a default run names
each one on standard error, with the interface its reply came in on, the cause and the remedy,
before the no-devices page; -i adds the cause to the device's listing line; a link-local page
that is opened says that browsers cannot open it. A run that opens a loadable page prints what
it always has."""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import searchlab as S  # noqa: E402
from searchlab import DEV6, NODEVICES_PAGE, PAGE_FILE, TOOL4, TOOL6  # noqa: E402

FAR4 = '203.0.113.10'       # a factory address on another network than the tool's
GATEWAY = '198.51.100.254'  # a default gateway that is not there
PAGE4 = 'http://198.51.100.10:22091/DISCOVER.html'
PAGE6 = 'http://[fe80::10]:22091/DISCOVER.html'
# A proxy that is not there: nothing listens on the tool namespace's own loopback port 9.
NO_PROXY_THERE = 'http://127.0.0.1:9'

ANSWERED = 'vkfind: the device at %s answered on eth0 (this computer: %s), but its page cannot ' \
           'be opened: '
WEB_REMEDY = '; check that the device\'s web interface is enabled, or restart the device'
OTHER_NETWORK = (FAR4 + ' is outside eth0\'s network 198.51.100.0/24%s; give the device an '
                 'address in 198.51.100.0/24, or give this computer an address in the device\'s '
                 'network on eth0')
VIA_GATEWAY = (', so the check went to the default gateway and may wait out the probe\'s 10 '
               'seconds')
# What stdout says when a page was opened: one line per sender, the tool's IPv4 and link-local.
HOST_FOUND = ['Host found', 'Host found']
LINK_LOCAL = ('vkfind: the page opened, ' + PAGE6 + ', is at a link-local address, which '
              'browsers cannot open; ')


def far_device(L, *dev_args, tool_v6=None, dev_v6=None):
    """tool eth0 198.51.100.1/24 <-> dev eth0 203.0.113.10/24, whose stack answers on the link
    (an on-link route back to the tool's network); one vkdevice on dev."""
    tool, dev = L.host('tool'), L.host('dev')
    L.link(tool, dev, v4=TOOL4, peer_v4=FAR4 + '/24', v6=tool_v6, peer_v6=dev_v6)
    dev.ip('route', 'add', '198.51.100.0/24', 'dev', 'eth0')
    args = ['--addr', FAR4] + (['--addr6', dev_v6 + '%eth0'] if dev_v6 else ['--family', '4'])
    return tool, {'dev': dev.device(*args, *dev_args)}


def other_network(L):
    tool, devs = far_device(L)
    return S.run_vkfind(L, tool, ['-n', '1'], devices=devs)


def other_network_gateway(L):
    tool, devs = far_device(L)
    tool.ip('route', 'add', 'default', 'via', GATEWAY)
    return S.run_vkfind(L, tool, ['-n', '1'], devices=devs)


def other_network_info(L):
    tool, devs = far_device(L)
    return S.run_vkfind(L, tool, ['-i', '-n', '1'], devices=devs)


def other_network_and_link_local(L):
    tool, devs = far_device(L, tool_v6=TOOL6, dev_v6=DEV6)
    return S.run_vkfind(L, tool, ['-n', '1'], devices=devs)


def link_local_only(L):
    tool, dev = L.host('tool'), L.host('dev')
    L.link(tool, dev, v4=TOOL4, v6=TOOL6, peer_v6=DEV6)
    devs = {'dev': dev.device('--family', '6', '--addr6', DEV6 + '%eth0')}
    return S.run_vkfind(L, tool, ['-n', '1'], devices=devs)


def web_side(mode):
    def scenario(L):
        tool, devs = S.one_link(L, '--family', '4', '--http', mode)
        return S.run_vkfind(L, tool, ['-n', '1'], devices=devs)
    return scenario


def proxy(no_proxy):
    def scenario(L):
        tool, devs = S.one_link(L, '--family', '4')
        env = {'http_proxy': NO_PROXY_THERE}
        if no_proxy:
            env['NO_PROXY'] = '198.51.100.0/24'
        return S.run_vkfind(L, tool, ['-n', '1'], devices=devs, env=env)
    return scenario


class AnsweredTest(S.ScenarioTest, unittest.TestCase):
    SCENARIOS = {
        'other_network': other_network,
        'other_network_gateway': other_network_gateway,
        'other_network_info': other_network_info,
        'other_network_and_link_local': other_network_and_link_local,
        'link_local_only': link_local_only,
        'refused': web_side('refuse'),
        'hang': web_side('hang'),
        'reset': web_side('reset'),
        'proxy': proxy(False),
        'no_proxy': proxy(True),
    }

    def assertNoDevicesAfter(self, out, line):
        """The run ended as one that found nothing, after saying line (alone) on stderr."""
        self.assertEqual(out.status, 0, out)
        self.assertEqual(out.stderr, line + '\n', out)
        self.assertEqual(out.lines, [], out)
        self.assertEqual(out.files[PAGE_FILE].data, NODEVICES_PAGE)
        self.assertEqual(len(out.calls), 1, out)

    def test_each_cause_is_named_with_its_remedy(self):
        dev4 = S.DEV4
        cases = [
            ('other_network', ANSWERED % (FAR4, TOOL4) + OTHER_NETWORK % ''),
            ('other_network_gateway', ANSWERED % (FAR4, TOOL4) + OTHER_NETWORK % VIA_GATEWAY),
            ('refused', ANSWERED % (dev4, TOOL4) + 'its web side refused the connection' +
             WEB_REMEDY),
            ('hang', ANSWERED % (dev4, TOOL4) + 'its web side gave no answer within the probe\'s '
             '10 seconds' + WEB_REMEDY),
            ('reset', ANSWERED % (dev4, TOOL4) + 'its web side reset the connection before '
             'answering' + WEB_REMEDY),
            ('proxy', ANSWERED % (dev4, TOOL4) + 'the check went through the proxy ' +
             NO_PROXY_THERE + ' named by http_proxy, which refused the connection; set NO_PROXY '
             'to the device\'s address or network (for example NO_PROXY=198.51.100.10) so that '
             'local addresses bypass the proxy'),
        ]
        for name, line in cases:
            with self.subTest(scenario=name):
                self.assertNoDevicesAfter(self.outcome(name, fatal=True), line)

    def test_info_lists_the_other_network_after_the_reason(self):
        out = self.outcome('other_network_info', fatal=True)
        self.assertEqual(out.status, 0, out)
        self.assertEqual((out.stderr, out.calls, out.files), ('', [], {}), out)
        self.assertEqual(len(out.lines), 1, out)
        self.assertRegex(out.lines[0],
                         r'^Found device: {9}203\.0\.113\.10  - unable to talk to it: .*'
                         r'\(Network is unreachable\) - ' + re.escape(OTHER_NETWORK % '') + '$')

    def test_link_local_page_is_opened_and_said_to_be_unloadable(self):
        cases = [
            ('other_network_and_link_local',
             LINK_LOCAL + 'the other addresses that answered failed: ' + FAR4 + ' (outside '
             'eth0\'s network 198.51.100.0/24); give the device an address in 198.51.100.0/24, '
             'or give this computer an address in the device\'s network on eth0'),
            ('link_local_only',
             LINK_LOCAL + 'the device answered at no other address; give the device an IPv4 '
             'address in eth0\'s network 198.51.100.0/24'),
        ]
        for name, line in cases:
            with self.subTest(scenario=name):
                out = self.outcome(name, fatal=True)
                self.assertEqual(out.status, 0, out)
                self.assertEqual(out.calls, [PAGE6], out)
                self.assertEqual(out.lines, HOST_FOUND, out)
                self.assertEqual(out.stderr, line + '\n', out)
                self.assertEqual(out.files, {}, out)

    def test_no_proxy_covering_the_device_opens_its_page_as_always(self):
        out = self.outcome('no_proxy')
        self.assertEqual(out.status, 0, out)
        self.assertEqual((out.calls, out.lines, out.files), ([PAGE4], HOST_FOUND, {}), out)


if __name__ == '__main__':
    S.lab.main()
