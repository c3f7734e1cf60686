"""vkdevice's HTTP modes, fetched from a tool host over one veth link."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'lab'))
import lab  # noqa: E402

TOOL4 = '198.51.100.1'
DEV4 = '198.51.100.10'
DEV6 = 'fe80::10%eth0'


class HttpTest(lab.LinkedPairTest):
    def device(self, *args):
        p = self.dev.device('--addr', DEV4, '--addr6', DEV6, *args)
        self.addCleanup(self.stop_cleanly, p)
        return p

    def stop_cleanly(self, p):
        # A sanitizer report or a crash shows as a non-zero status here.
        self.assertEqual(p.stop(), 0, p.stderr)
        self.assertEqual(p.stderr, '')

    def test_status_codes_over_both_families(self):
        for code in (200, 404, 500, 204):
            with self.subTest(code=code):
                d = self.device('--http-status', str(code))
                for host in (DEV4, DEV6):
                    r = self.tool.http_get(host, 22091)
                    self.assertTrue(r['ok'], r)
                    self.assertEqual(r['status'], code)
                    self.assertEqual(len(r['body']), int(r['headers']['content-length']))
                req = d.wait_for(r'^http dev=dev1 peer=198\.51\.100\.1:\d+ '
                                 r'local=198\.51\.100\.10:22091 request="GET / HTTP/1\.1"')
                self.assertTrue(req)
                d.wait_for(r'^http dev=dev1 peer=\[fe80::1%eth0\]:\d+ '
                           r'local=\[fe80::10%eth0\]:22091 request="GET / HTTP/1\.1"')
                self.assertEqual([e['status'] for e in d.events('http-response')],
                                 [str(code)] * 2)
                d.stop()

    def test_hang_accepts_and_never_answers(self):
        d = self.device('--http', 'hang')
        r = self.tool.http_get(DEV4, 22091, timeout=1.5)
        self.assertFalse(r['ok'])
        self.assertEqual(r['error'], 'timeout')
        self.assertIsNotNone(r['connect_time'])
        self.assertGreaterEqual(r['elapsed'], 1.4)
        d.wait_for(r'^http dev=dev1 .* request="GET / HTTP/1\.1"')
        d.wait_for(r'^http-response dev=dev1 peer=\S+ status=none$')

    def test_redirect_to_itself_or_elsewhere(self):
        self.device('--http', 'redirect')
        for host, own in ((DEV4, 'http://198.51.100.10:22091/'),
                          (DEV6, 'http://[fe80::10]:22091/')):
            r = self.tool.http_get(host, 22091)
            self.assertEqual((r['status'], r['headers']['location']), (302, own))
            # Following the redirect leads to the same answer again: a loop.
            again = self.tool.http_get(host, 22091)
            self.assertEqual(again['headers']['location'], own)
        self.doCleanups()
        self.device('--http', 'redirect', '--location', 'https://198.51.100.99:8443/x?y')
        r = self.tool.http_get(DEV4, 22091)
        self.assertEqual((r['status'], r['headers']['location']),
                         (302, 'https://198.51.100.99:8443/x?y'))

    def test_trickle_sends_headers_then_a_byte_at_a_time(self):
        d = self.device('--http', 'trickle', '--trickle-ms', '500', '--trickle-length', '50')
        r = self.tool.http_get(DEV4, 22091, timeout=3.0, body_time=1.8)
        self.assertTrue(r['ok'], r)
        self.assertLess(r['header_time'], 1.0)
        self.assertEqual(r['headers']['content-length'], '50')
        self.assertGreaterEqual(len(r['body']), 1)
        self.assertLessEqual(len(r['body']), 5)
        d.wait_for(r'^http-response dev=dev1 peer=\S+ status=200 trickle=50$')

    def test_refuse_has_no_listener(self):
        d = self.device('--http', 'refuse')
        for host in (DEV4, DEV6):
            self.assertEqual(self.tool.tcp_connect(host, 22091), 'refused')
            self.assertEqual(self.tool.http_get(host, 22091)['error'], 'refused')
        self.assertEqual([e for e in d.events('listen') if e['kind'].startswith('http')], [])
        # The find side still answers.
        self.assertEqual(len(self.tool.find(TOOL4 + ':22092', '255.255.255.255:22091',
                                            wait=0.5)), 1)

    def test_http_follows_the_reply_port_or_its_own(self):
        self.device('--from', '5000')
        self.assertEqual(self.tool.http_get(DEV4, 5000)['status'], 200)
        self.assertEqual(self.tool.tcp_connect(DEV4, 22091), 'refused')
        self.doCleanups()
        self.device('--http-port', '8080', '--http6-port', '8081')
        self.assertEqual(self.tool.http_get(DEV4, 8080)['status'], 200)
        self.assertEqual(self.tool.http_get(DEV6, 8081)['status'], 200)
        self.assertEqual(self.tool.tcp_connect(DEV6, 22091), 'refused')

    def test_hostile_request_bytes_stay_on_one_log_line(self):
        d = self.device()
        code = ('import socket,sys\n'
                's=socket.create_connection(("%s",22091),timeout=3)\n'
                's.sendall(b"GET /\\x00\\x1b[2J\\"x\\" HTTP/1.1\\r\\nHost: a\\nb\\r\\n\\r\\n")\n'
                'sys.stdout.write(s.recv(100).decode("latin-1"))\n' % DEV4)
        r = self.tool.python(code)
        self.assertTrue(r.stdout.startswith('HTTP/1.1 200 OK'), r)
        ev = d.wait_for(r'^http dev=dev1 .*request=').string
        self.assertIn(r'request="GET /\x00\x1b[2J\"x\" HTTP/1.1"', ev)
        self.assertEqual(lab.parse_event(ev)['request'], 'GET /\x00\x1b[2J"x" HTTP/1.1')


if __name__ == '__main__':
    lab.main()
