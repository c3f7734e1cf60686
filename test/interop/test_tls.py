"""The device probe over TLS, against a stock device (nginx) whose root redirects to https: the
probe's TLS follows OpenSSL's configuration file (OPENSSL_CONF), which the HTTP library reads
only when its first TLS connection is made, and fails either way, as a device's self-signed
certificate is never trusted."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stock  # noqa: E402
import searchlab as S  # noqa: E402
from searchlab import DEV4, TOOL4  # noqa: E402

# A configuration that asks TLS 1.3 at least, where the device speaks TLS 1.2 only.
TLS13_ONLY = '''\
openssl_conf = vk_init
[vk_init]
ssl_conf = vk_ssl
[vk_ssl]
system_default = vk_tls
[vk_tls]
MinProtocol = TLSv1.3
'''
UNABLE = ' - unable to talk to it: '


def redirected(policy):
    def scenario(L):
        tool, dev = L.host('tool'), L.host('dev')
        L.link(tool, dev, v4=TOOL4 + '/24', peer_v4=DEV4 + '/24')
        stock.StockDevice(L, dev, v4=DEV4, https_root=True)
        env = {}
        if policy:
            conf = os.path.join(L.mkdtemp('openssl'), 'openssl.cnf')
            with open(conf, 'w') as f:
                f.write(TLS13_ONLY)
            env['OPENSSL_CONF'] = conf
        return S.run_vkfind(L, tool, ['-i', '-n', '1'], env=env)
    return scenario


class TlsTest(S.ScenarioTest, unittest.TestCase):
    SCENARIOS = {'default': redirected(False), 'tls13_only': redirected(True)}

    def failure(self, name):
        out = self.outcome(name)
        failed = [line.split(UNABLE, 1) for line in out.lines if UNABLE in line]
        self.assertEqual(len(failed), 1, out)
        head, error = failed[0]
        self.assertEqual(head.split(), ['Found', 'device:', DEV4], out)
        return error

    def test_the_device_certificate_is_checked(self):
        self.assertIn('certificate', self.failure('default'))

    def test_the_configuration_file_decides_the_protocol(self):
        # The handshake ends at the protocol, before any certificate is seen.
        error = self.failure('tls13_only')
        self.assertIn('protocol version', error)
        self.assertNotIn('certificate', error)


if __name__ == '__main__':
    stock.main()
