"""vkfind against hostile devices: oversized and flooding replies, forged source ports, broken or
malicious HTTP answers, redirects elsewhere, and answers at the edge of the time limits.

Every case is a real vkfind run in the tool namespace (BROWSER = the lab's recorder, cwd a fresh
directory) against vkdevice devices in a second namespace, each device on its own address so the
"Found device" lines tell them apart. Every run must end on its own, print no sanitizer report
and stay within a memory bound (vkfind_run.CheckedRun).
"""

import collections
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vkfind_run  # noqa: E402
from vkfind_run import lab  # noqa: E402

TOOL4 = '198.51.100.1'
DEV4 = '198.51.100.10'
DEV6 = 'fe80::10'
# Every extra device address, IPv4 198.51.100.N and IPv6 fe80::N, is added once for the class.
EXTRA4 = [20, 21, 22, 23, 24, 30, 32, 40, 50, 51, 52, 53, 55, 56, 57, 58,
          60, 61, 62, 63, 64, 65, 66, 70, 71, 80, 81, 90]
EXTRA6 = [20, 21, 40]
# What a probe of a device that never answers ends with: the probe's own text for its 10-second
# limit, the same whether the limit passed while the library was resolving, connecting or
# waiting for the answer, and also for a probe whose turn came with only milliseconds left.
STALLED = r'^Operation timed out after 10000 milliseconds$'
# The line for the datagrams that a flood to the IPv4 socket made its receive buffer drop, if
# any did.
LOSS_ON_V4 = re.compile(r'(vkfind: \d+ datagrams? to 198\.51\.100\.1:22092 (were|was) dropped: its '
                        r'receive buffer of \d+ bytes was full, so devices may be missing; raise '
                        r'net\.core\.rmem_max \(see vkfind\(1\)\)\n)?')
# A well-behaved device on both families, to be found beside the hostile ones.
GOOD = ['--device', 'name=good,addr=%s,addr6=%s%%eth0' % (DEV4, DEV6)]


def ip4(n):
    return '198.51.100.%d' % n


def ip6(n):
    return 'fe80::%d' % n


def dev4(name, n, *items):
    """The --device argument for an IPv4-only device on 198.51.100.n."""
    return ['--device', ','.join(['name=' + name, 'family=4', 'addr=' + ip4(n)] + list(items))]


def dev6(name, n, *items):
    """The --device argument for an IPv6-only device on fe80::n."""
    return ['--device', ','.join(['name=' + name, 'family=6', 'addr6=%s%%eth0' % ip6(n),
                                  'join=eth0'] + list(items))]


class HostileTest(vkfind_run.CheckedRun, lab.LinkedPairTest):
    DEV_V6 = DEV6

    @classmethod
    def prepare_lab(cls):
        for n in EXTRA4:
            cls.dev.ip('addr', 'add', ip4(n) + '/24', 'dev', 'eth0')
        for n in EXTRA6:
            cls.dev.ip('-6', 'addr', 'add', ip6(n) + '/64', 'dev', 'eth0', 'nodad')

    def devices(self, *device_args):
        """One vkdevice process serving every device described; stopped (cleanly) after the test."""
        args = []
        for s in device_args:
            args += s
        p = self.dev.device(*args)
        self.addCleanup(self.stop_cleanly, p)
        return p

    def stop_cleanly(self, p):
        self.assertEqual(p.stop(), 0, p.stderr)
        self.assertEqual(p.stderr, '')

    def vkfind(self, *args, timeout=60, **kw):
        rec = self.lab.browser_recorder()
        r = vkfind_run.run(self.tool, args, cwd=self.lab.mkdtemp('cwd'), env=rec.env,
                           timeout=timeout, **kw)
        r.browser = rec.calls()
        return r

    def assert_listed(self, r, want, stderr=''):
        """With -i: the run ended with status 0, opened nothing, and listed exactly want."""
        self.assert_clean(r, stderr)
        self.assertEqual(r.status, 0, r)
        self.assertEqual(r.browser, [], r)
        got = vkfind_run.found(r.stdout)
        for ip, outcome in want.items():
            self.assertIn(ip, got, r)
            if outcome in ('found', 'older'):
                self.assertEqual(got[ip], outcome, r)
            else:  # a pattern for the failure text of the probe
                self.assertNotIn(got[ip], ('found', 'older'), r)
                self.assertRegex(got[ip], outcome, r)

    def test_only_the_first_1024_bytes_of_a_datagram_are_judged(self):
        # The marker occupies bytes at..at+8; a reader keeps bytes 0..1023 of a datagram.
        cases = [
            ('early', 20, 2000, 900, 'found'),
            ('last', 21, 2000, 1015, 'found'),     # ends on byte 1023, the last one kept
            ('cut', 22, 2000, 1016, 'older'),      # its last byte is cut off
            ('late', 23, 2000, 1100, 'older'),
            ('huge', 24, 65507, 65498, 'older'),  # the largest UDP payload IPv4 carries
        ]
        device_args = [dev4(name, n, 'size=%d' % size, 'marker-at=%d' % at)
                 for name, n, size, at, _ in cases]
        device_args += [dev6('early6', 20, 'size=2000', 'marker-at=900'),
                  dev6('late6', 21, 'size=2000', 'marker-at=1100')]
        d = self.devices(*device_args)
        r = self.vkfind('-i', '-n', '1')
        want = {ip4(n): outcome for _, n, _, _, outcome in cases}
        want.update({ip6(20): 'found', ip6(21): 'older'})
        self.assert_listed(r, want)
        self.assertEqual(len(vkfind_run.found_all(r.stdout)), len(want), r)
        sent = {e['dev']: int(e['len']) for e in d.events('reply')}
        self.assertEqual(sent['huge'], 65507)
        self.assertEqual(sent['late6'], 2000)

    def test_a_flood_of_junk_leaves_vkfind_bounded_responsive_and_on_time(self):
        # 100,000 older-device replies to every request, besides one real device.
        self.devices(GOOD, dev4('flood', 30, 'reply=older', 'flood=100000'))
        r = self.vkfind('-i', '-n', '2')
        # What the IPv4 socket's buffer could not hold is said on standard error.
        self.assert_listed(r, {DEV4: 'found', DEV6: 'found', ip4(30): 'older'}, LOSS_ON_V4)
        judged = sum(1 for ip, o in vkfind_run.found_all(r.stdout) if ip == ip4(30))
        dropped = re.match(r'vkfind: (\d+) ', r.stderr)
        print('flood: %d of 200,000 junk datagrams judged, %s dropped by the socket, peak RSS '
              '%d kB, %.1f s' % (judged, dropped.group(1) if dropped else 0, r.maxrss_kb,
                                 r.elapsed), file=sys.stderr)
        self.assertGreater(judged, 1000)
        # Two 5-second attempts, as without the flood; the margin is for a loaded machine.
        self.assertLess(r.elapsed, 14 + vkfind_run.EXIT_PAUSE, r)

        # Without -i the real device's page is opened and the run ends after the first attempt.
        r = self.vkfind()
        self.assert_clean(r, LOSS_ON_V4)
        self.assertEqual(r.status, 0, r)
        self.assertEqual(len(r.browser), 1, r)
        self.assertRegex(r.browser[0], r'^http://(198\.51\.100\.10:22091|\[fe80::10\]:22091)'
                                       r'/DISCOVER\.html$')
        self.assertLess(r.elapsed, 9.5 + vkfind_run.EXIT_PAUSE, r)

    def test_a_flood_of_current_replies_to_a_stalling_device_ends_in_time(self):
        # Every reply starts a probe; this device accepts every connection and never answers.
        # Each probe ends 10 seconds after it was started, also while it waits for one of the
        # slots that bound how many run at once, so the run ends about 10 seconds after the last
        # reply. The real device answers first.
        self.devices(GOOD, dev4('stall', 32, 'delay=200', 'flood=3000', 'http=hang',
                                'max-conns=5000'))
        r = self.vkfind('-i', '-n', '1')
        self.assert_listed(r, {DEV4: 'found', DEV6: 'found', ip4(32): STALLED})
        stalled = [o for ip, o in vkfind_run.found_all(r.stdout) if ip == ip4(32)]
        self.assertGreater(len(stalled), 1024, r)  # more than run at once
        self.assertEqual(collections.Counter(o for o in stalled if not re.search(STALLED, o)), {})
        self.assertLess(r.elapsed, 16 + vkfind_run.EXIT_PAUSE, r)

    def test_replies_from_source_port_zero(self):
        # An IPv4 device is probed on its reply's source port, so port 0 cannot be reached; an
        # IPv6 device is always probed on port 22091.
        self.devices(dev4('zero', 40, 'from=0'), dev6('zero6', 40, 'from6=0'))
        r = self.vkfind('-i', '-v', '-n', '1')
        self.assert_listed(r, {ip4(40): r'port 0\b.*refused', ip6(40): 'found'})
        self.assertIn('Received response from:  198.51.100.40:0', r.lines)
        self.assertIn('Attempting to connect to http://198.51.100.40:0', r.lines)
        self.assertIn('Attempting to connect to http://[fe80::40]:22091', r.lines)

    def test_broken_http_answers_fail_cleanly(self):
        # Answers that are no HTTP response (or too large to be one) fail the probe with a line;
        # a large header block within the client's bounds is a response like any other, and the
        # probe keeps none of it but the status and the first Location.
        cases = [
            # The text depends on whether the reset is seen by a read or by the poll.
            ('reset', 50, ['http=reset'], r'reset|select/poll returned error'),
            ('malformed', 51, ['http=malformed'], r'.'),
            ('binary', 52, ['http=malformed', 'response-hex=00ff13375a5a0d0a0d0a'], r'.'),
            ('cut', 53, ['http=malformed',
                         'response-hex=' + b'HTTP/1.1 200 OK\r\nX-A: b\r\n'.hex()], r'.'),
            ('mega', 55, ['http=big-headers'], r'.'),
            ('giant', 56, ['http=big-headers', 'header-line=1048576'], r'.'),
            ('large', 57, ['http=big-headers', 'header-bytes=200000'], 'found'),
            ('longloc', 58, ['http=redirect', 'location=http://198.51.100.58/' + 'a' * 60000],
             r'^redirect location longer than 8192 bytes$'),
        ]
        d = self.devices(*[dev4(name, n, *items) for name, n, items, _ in cases])
        r = self.vkfind('-i', '-v', '-n', '1')
        self.assert_listed(r, {ip4(n): want for _, n, _, want in cases})
        served = {e['dev'] for e in d.events('http')}
        self.assertEqual(served, {name for name, _, _, _ in cases})

    def test_redirects_to_other_schemes_are_refused_and_to_other_hosts_followed(self):
        cases = [
            ('file', 60, 'file:///etc/passwd', r'unsupported protocol scheme "file"'),
            ('ftp', 61, 'ftp://198.51.100.70:2121/', r'unsupported protocol scheme "ftp"'),
            ('gopher', 62, 'gopher://198.51.100.70:2121/', r'unsupported protocol scheme'),
            ('dict', 63, 'dict://198.51.100.70:2121/x', r'unsupported protocol scheme'),
            ('data', 64, 'data:text/plain;x', r'.'),
            ('other', 65, 'http://198.51.100.71:8080/elsewhere', 'found'),
            ('relative', 66, '//198.51.100.71:8080/relative', 'found'),
        ]
        d = self.devices(*[dev4(name, n, 'http=redirect', 'location=' + loc)
                           for name, n, loc, _ in cases],
                         # Listen where the refused redirects point: nothing may arrive.
                         dev4('trap', 70, 'count=0', 'http-port=2121'),
                         dev4('target', 71, 'count=0', 'http-port=8080'))
        r = self.vkfind('-i', '-n', '1')
        self.assert_listed(r, {ip4(n): want for _, n, _, want in cases})
        by_dev = {}
        for e in d.events('http'):
            by_dev.setdefault(e['dev'], []).append(e['request'])
        self.assertNotIn('trap', by_dev)
        self.assertEqual(sorted(by_dev['target']),
                         ['GET /elsewhere HTTP/1.1', 'GET /relative HTTP/1.1'])

    def test_an_answer_just_inside_the_ten_second_limit(self):
        self.devices(dev4('late', 80, 'http-delay=9900'), dev4('later', 81, 'http-delay=10500'))
        r = self.vkfind('-i', '-n', '1')
        self.assert_listed(r, {ip4(80): 'found',
                               ip4(81): STALLED})

    def test_a_reply_after_the_read_deadline(self):
        # The reply comes 5.5 s after the request; an attempt reads for 5 s.
        d = self.devices(dev4('tardy', 90, 'delay=5500'))
        r = self.vkfind('-i', '-n', '1')
        self.assert_listed(r, {})
        self.assertEqual(vkfind_run.found_all(r.stdout), [], r)
        d.wait_for(r'^reply dev=tardy ')
        # With two attempts the first reply lands in the second attempt's read window; the reply
        # to the second request comes after the socket was closed.
        r = self.vkfind('-i', '-n', '2')
        self.assert_listed(r, {ip4(90): 'found'})
        self.assertEqual(vkfind_run.found_all(r.stdout), [(ip4(90), 'found')], r)


if __name__ == '__main__':
    lab.main()
