"""The lab itself: several device hosts on one bridge, clean-up, and its helpers."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'lab'))
import lab  # noqa: E402

MARKER = b'NEWCONFIG'


def namespaces():
    return set(lab._netns_list())


class BridgeTest(unittest.TestCase):
    def test_two_device_hosts_share_one_link(self):
        with lab.Lab() as L:
            sw = L.switch()
            tool, dev1, dev2 = L.host('tool'), L.host('dev1'), L.host('dev2')
            self.assertEqual(L.attach(tool, sw, v4='198.51.100.1', v6='fe80::1'), 'eth0')
            L.attach(dev1, sw, v4='198.51.100.10', v6='fe80::10')
            L.attach(dev2, sw, v4='198.51.100.11', v6='fe80::11')
            d1 = dev1.device('--name', 'one', '--addr', '198.51.100.10')
            d2 = dev2.device('--name', 'two', '--reply', 'older', '--http-status', '404')

            r4 = tool.find('198.51.100.1:22092', '255.255.255.255:22091', wait=0.7)
            self.assertEqual(sorted((r.host, r.port, MARKER in r.data) for r in r4),
                             [('198.51.100.10', 22091, True), ('198.51.100.11', 22091, False)])
            r6 = tool.find('[fe80::1%eth0]:22092', '[ff02::564b%eth0]:22091', wait=0.7)
            self.assertEqual(sorted((r.host, MARKER in r.data) for r in r6),
                             [('fe80::10%eth0', True), ('fe80::11%eth0', False)])
            self.assertEqual(tool.http_get('198.51.100.10', 22091)['status'], 200)
            self.assertEqual(tool.http_get('fe80::11%eth0', 22091)['status'], 404)
            for d in (d1, d2):
                self.assertEqual(len(d.events('find')), 2)
            # Each device host sees only the tool's requests, never the other device's replies.
            self.assertEqual(d1.events('ignored'), [])


class HygieneTest(unittest.TestCase):
    def test_everything_is_removed_even_when_the_test_fails(self):
        with self.assertRaises(ZeroDivisionError):
            with lab.Lab() as L:
                a, b = L.host('a'), L.host('b')
                L.link(a, b, v4='198.51.100.1', peer_v4='198.51.100.2')
                proc = b.spawn(['sleep', '600'])
                made = set(L.namespaces)
                tmp = L.tmpdir
                self.assertTrue(made <= namespaces())
                1 / 0
        self.assertEqual(made & namespaces(), set())
        self.assertIsNotNone(proc.returncode)
        self.assertFalse(os.path.exists(tmp))

    def test_killed_run_is_swept_by_the_next_lab(self):
        dead = subprocess.Popen(['true'])
        dead.wait()
        stale = 'vk%dxzzzz-left' % dead.pid
        subprocess.run(['ip', 'netns', 'add', stale], check=True)
        try:
            with lab.Lab():
                self.assertNotIn(stale, namespaces())
        finally:
            subprocess.run(['ip', 'netns', 'del', stale], capture_output=True)

    def test_names_are_unique_per_lab(self):
        with lab.Lab() as a, lab.Lab() as b:
            self.assertNotEqual(a.host('tool').ns, b.host('tool').ns)
            self.assertIs(a.host('tool'), a.host('tool'))


class HelperTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = lab.Lab()
        cls.host = cls.lab.host('tool')

    @classmethod
    def tearDownClass(cls):
        cls.lab.close()

    def test_browser_recorder(self):
        rec = self.lab.browser_recorder()
        self.assertEqual(rec.env, {'BROWSER': rec.path})
        self.assertEqual(self.host.run([rec.path, 'http://198.51.100.10:22091/DISCOVER.html'])
                         .status, 0)
        rec.fail(3)
        self.assertEqual(self.host.run(['sh', '-c', '"$BROWSER" "$0"', '/x/NODEVICES.html'],
                                       env=rec.env).status, 3)
        self.assertEqual(rec.calls(), ['http://198.51.100.10:22091/DISCOVER.html',
                                       '/x/NODEVICES.html'])
        rec.succeed()
        rec.clear()
        self.assertEqual(self.host.run([rec.path, 'a']).status, 0)
        self.assertEqual(rec.calls(), ['a'])

    def test_run_reports_status_output_and_timeout(self):
        status, out, err, elapsed = self.host.run(['sh', '-c', 'echo out; echo err >&2; exit 4'])
        self.assertEqual((status, out, err), (4, 'out\n', 'err\n'))
        r = self.host.run(['sleep', '30'], timeout=0.5)
        self.assertIsNone(r.status)
        self.assertTrue(r.timed_out)
        self.assertLess(r.elapsed, 5)

    def test_runs_inside_its_namespace_without_proxy_settings(self):
        r = self.host.run(['ip', '-o', 'link'], env={'X': '1'})
        self.assertEqual([line.split(':')[1].strip() for line in r.stdout.splitlines()], ['lo'])
        os.environ['http_proxy'] = 'http://198.51.100.200:3128'
        try:
            r = self.host.run(['sh', '-c', 'echo "${http_proxy-unset} $X"'], env={'X': '1'})
        finally:
            del os.environ['http_proxy']
        self.assertEqual(r.stdout, 'unset 1\n')


if __name__ == '__main__':
    lab.main()
