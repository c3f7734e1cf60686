"""vkdevice's find side, driven from a tool host over one veth link."""

import os
import signal
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'lab'))
import lab  # noqa: E402

TOOL4 = '198.51.100.1'
DEV4 = '198.51.100.10'
DEV4_B = '198.51.100.11'
TOOL_BIND4 = TOOL4 + ':22092'
TOOL_BIND6 = '[fe80::1%eth0]:22092'
BROADCAST = '255.255.255.255:22091'
MULTICAST = '[ff02::564b%eth0]:22091'
MARKER = b'NEWCONFIG'


class FindTest(lab.LinkedPairTest):
    @classmethod
    def prepare_lab(cls):
        cls.dev.ip('addr', 'add', DEV4_B + '/24', 'dev', 'eth0')
        cls.big = os.path.join(cls.lab.tmpdir, 'big.bin')
        with open(cls.big, 'wb') as f:
            f.write(b'NEWCONFIG' + bytes(range(256)) * 6)

    def device(self, *args):
        p = self.dev.device(*args)
        self.addCleanup(self.stop_cleanly, p)
        return p

    def stop_cleanly(self, p):
        # A sanitizer report or a crash shows as a non-zero status here.
        self.assertEqual(p.stop(), 0, p.stderr)
        self.assertEqual(p.stderr, '')

    def find4(self, **kw):
        kw.setdefault('wait', 0.5)
        return self.tool.find(TOOL_BIND4, BROADCAST, **kw)

    def find6(self, **kw):
        kw.setdefault('wait', 0.5)
        return self.tool.find(TOOL_BIND6, MULTICAST, **kw)

    def test_each_reply_kind_by_broadcast_and_multicast(self):
        with open(self.big, 'rb') as f:
            big = f.read()
        cases = [
            ([], 200, True),
            (['--reply', 'current', '--size', '101'], 101, True),
            (['--reply', 'older'], 200, False),
            (['--reply', 'older', '--size', '1000'], 1000, False),
            (['--reply', 'short'], 100, True),
            (['--reply', 'short', '--size', '0'], 0, False),
            (['--hex', '56454c4b52'], 5, False),
            (['--file', self.big], len(big), True),
        ]
        for args, length, marker in cases:
            with self.subTest(args=args):
                d = self.device('--addr', DEV4, '--addr6', 'fe80::10%eth0', *args)
                for name, send, src, to in (
                        ('v4', self.find4, DEV4, '255.255.255.255'),
                        ('v6', self.find6, 'fe80::10%eth0', 'ff02::564b')):
                    replies = send()
                    self.assertEqual(len(replies), 1, name)
                    r = replies[0]
                    self.assertEqual((r.host, r.port), (src, 22091), name)
                    self.assertEqual(len(r.data), length, name)
                    self.assertEqual(MARKER in r.data, marker, name)
                    if args and args[0] == '--file':
                        self.assertEqual(r.data, big)
                    d.wait_for(r'^find dev=dev1 from=\S+:22092 to=%s if=eth0 len=5$' % to)
                self.assertEqual(len(d.events('reply')), 2)
                self.assertEqual(d.stop(), 0)

    def test_count_gap_and_delay(self):
        d = self.device('--count', '3', '--gap', '200')
        replies = self.find4(wait=1.5)
        self.assertEqual(len(replies), 3)
        gaps = [b.elapsed - a.elapsed for a, b in zip(replies, replies[1:])]
        self.assertTrue(all(g >= 0.15 for g in gaps), gaps)
        self.assertEqual([e['seq'] for e in d.events('reply')], ['1', '2', '3'])
        d.stop()

        d = self.device('--delay', '600')
        replies = self.find6(wait=1.5)
        self.assertEqual(len(replies), 1)
        self.assertGreaterEqual(replies[0].elapsed, 0.55)
        d.stop()

        d = self.device('--count', '0')
        self.assertEqual(self.find4(), [])
        d.wait_for(r'^find dev=dev1 ')

    def test_reply_from_separate_ports(self):
        d = self.device('--addr', DEV4, '--addr6', 'fe80::10%eth0', '--from', '5000',
                        '--from6', '5001')
        d.wait_for(r'^listen dev=dev1 kind=http4 addr=198\.51\.100\.10:5000$')
        d.wait_for(r'^listen dev=dev1 kind=http6 addr=\[fe80::10%eth0\]:5001$')
        r4 = self.find4()
        self.assertEqual([(r.host, r.port) for r in r4], [(DEV4, 5000)])
        r6 = self.find6()
        self.assertEqual([(r.host, r.port) for r in r6], [('fe80::10%eth0', 5001)])

    def test_other_datagrams_are_ignored(self):
        d = self.device()
        for payload in (b'VELK', b'VELKRX', b'velkr', b''):
            with self.subTest(payload=payload):
                mark = d.mark()
                self.assertEqual(self.find4(payload=payload, wait=0.3), [])
                d.wait_for(r'^ignored dev=dev1 from=198\.51\.100\.1:22092 .* len=%d$' %
                           len(payload), since=mark)
        self.assertEqual(d.events('reply'), [])

    def test_unicast_request_and_log_file(self):
        log = os.path.join(self.lab.mkdtemp('log'), 'dev.log')
        d = self.device('--addr', DEV4, '--log', log)
        replies = self.tool.find(TOOL_BIND4, DEV4 + ':22091', wait=0.5)
        self.assertEqual([(r.host, r.port) for r in replies], [(DEV4, 22091)])
        d.wait_for(r'^find dev=dev1 from=198\.51\.100\.1:22092 to=198\.51\.100\.10 ')
        with open(log) as f:
            self.assertEqual(f.read().splitlines(), d.lines)

    def test_several_devices_in_one_process_and_across_processes(self):
        d = self.device('--device', 'name=a,addr=%s' % DEV4,
                        '--device', 'name=b,addr=%s,reply=older,family=4' % DEV4_B)
        # A second process on the same host and port, without an HTTP side.
        self.device('--name', 'c', '--reply', 'short', '--http', 'refuse')
        replies = self.find4()
        got = sorted((r.host, len(r.data), MARKER in r.data) for r in replies)
        self.assertEqual(got, sorted([(DEV4, 200, True), (DEV4_B, 200, False),
                                      (DEV4, 100, True)]))
        self.assertEqual(sorted(e['dev'] for e in d.events('reply')), ['a', 'b'])

    def test_family_limits_what_is_served(self):
        self.device('--family', '4')
        self.assertEqual(len(self.find4()), 1)
        self.assertEqual(self.find6(), [])
        self.doCleanups()
        self.device('--family', '6')
        self.assertEqual(self.find4(), [])
        self.assertEqual(len(self.find6()), 1)

    def test_signals_end_it_cleanly(self):
        for sig, name in ((signal.SIGINT, 'SIGINT'), (signal.SIGTERM, 'SIGTERM')):
            with self.subTest(sig=name):
                d = self.dev.device()
                self.assertEqual(d.stop(sig), 0)
                self.assertEqual(d.lines[-1], 'exit signal=' + name)

    def test_setup_failure_exits_1(self):
        self.device('--http-port', '9000')
        r = self.dev.run([lab.binary('vkdevice'), '--http-port', '9000'], timeout=10)
        self.assertEqual(r.status, 1)
        self.assertIn('bind http 0.0.0.0:9000', r.stderr)


class CommandLineTest(unittest.TestCase):
    """Runs inside a namespace as well: a parse bug must never open sockets on the machine."""

    @classmethod
    def setUpClass(cls):
        cls.lab = lab.Lab()
        cls.host = cls.lab.host('cli')

    @classmethod
    def tearDownClass(cls):
        cls.lab.close()

    def run_dev(self, *args):
        return self.host.run([lab.binary('vkdevice')] + list(args), timeout=10)

    def test_help_explains_every_option(self):
        r = self.run_dev('--help')
        self.assertEqual(r.status, 0)
        for opt in ('--name', '--family', '--addr', '--addr6', '--iface', '--join', '--reply',
                    '--size', '--hex', '--file', '--from', '--from6', '--count', '--delay',
                    '--gap', '--http', '--http-status', '--location', '--http-port',
                    '--http6-port', '--trickle-ms', '--trickle-length', '--device', '--log',
                    '--print-config'):
            self.assertRegex(r.stdout, r'\n  %s ' % opt)

    def test_bad_options_exit_2(self):
        cases = [
            ['--bogus'], ['stray'], ['--reply'], ['--reply', 'newest'],
            ['--reply', 'short', '--size', '101'], ['--reply', 'older', '--size', '100'],
            ['--size', 'x'], ['--hex', '5'], ['--hex', 'zz'], ['--hex', '00', '--size', '3'],
            ['--reply', 'older', '--hex', '00'], ['--addr', 'fe80::1'], ['--addr', 'host'],
            ['--addr6', 'fe80::1'], ['--addr6', 'fe80::1%nosuch0'], ['--iface', 'nosuch0'],
            ['--join', 'lo+nosuch0'], ['--count', '-1'], ['--http', 'teapot'],
            ['--http-status', '1000'], ['--from', '198.51.100.10'], ['--from6', DEV4 + ':1'],
            ['--device', 'bogus'], ['--device', 'colour=red'],
            ['--device', 'name=a', '--device', 'name=a'], ['--name', 'a b'],
            ['--name', 'xNEWCONFIGx'], ['--family', '5'], ['--print-config=1'],
            ['--file', '/nonexistent/reply.bin'], ['--location', 'http://x/\x01'],
        ]
        for args in cases:
            with self.subTest(args=args):
                r = self.run_dev('--print-config', *args)
                self.assertEqual(r.status, 2, r.stdout + r.stderr)
                self.assertTrue(r.stderr.startswith('vkdevice: '), r.stderr)
                self.assertIn("--help", r.stderr)
                self.assertEqual(r.stdout, '')

    def test_options_are_defaults_that_devices_override(self):
        r = self.run_dev('--print-config', '--http-status', '404', '--reply=older',
                         '--device', 'name=a', '--device', 'name=b,http_status=500,reply=short')
        self.assertEqual(r.status, 0, r.stderr)
        devs = [lab.parse_event(line) for line in r.stdout.splitlines()]
        self.assertEqual([(d['name'], d['http-status'], d['reply'], d['len']) for d in devs],
                         [('a', '404', 'older', '200'), ('b', '500', 'short', '100')])
        self.assertEqual(devs[1]['marker'], 'yes')


if __name__ == '__main__':
    lab.main()
