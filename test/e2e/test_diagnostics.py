"""What vkfind says on standard error when a search may have missed devices: datagrams that a
socket's full receive buffer dropped (the count against the kernel's own), and a host firewall
that let not one reply in (a real nftables firewall in the tool's namespace; ufw and firewalld
as vkfind sees them through fixture files in a private mount namespace, never the real ones).
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import searchlab as S  # noqa: E402
from searchlab import DEV4, NODEVICES_PAGE, PAGE_FILE, TOOL4, lab  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
INSTALL_PACKAGES = os.path.join(HERE, '..', 'interop', 'install-packages')
PAGE4 = 'http://198.51.100.10:22091/DISCOVER.html'
# An unprivileged identity (nobody/nogroup): its receive buffers are held to the system's limit.
USER_ID = 65534
# The preload library of the benchmarks: the limit of a stock Debian kernel for one process.
DEBIAN_RMEM_MAX = 212992

# A device host that answers the first find request with a burst of older-device replies, but
# only once told to (SIGUSR1), so that the test can stop vkfind's reads before the burst comes.
# Prints "ready", "request FROM" and "sent N".
BURSTER = r'''
import signal, socket, sys, time
count = int(sys.argv[1])
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(('0.0.0.0', 22091))
print('ready', flush=True)
data, src = s.recvfrom(64)
print('request %s:%d' % src, flush=True)
signal.sigwait({signal.SIGUSR1})
reply = b'o' * 200
for i in range(count):
    s.sendto(reply, src)
    if i % 100 == 99:
        # Paced in steps of 100 so that the kernel's input backlog (1000) never overflows:
        # every datagram reaches the socket, which alone decides what it drops.
        time.sleep(0.005)
print('sent %d' % count, flush=True)
time.sleep(120)
'''

LOSS_LINE = re.compile(r'^vkfind: (\d+) datagrams to 198\.51\.100\.1:22092 were dropped: its '
                       r'receive buffer of (\d+) bytes was full, so devices may be missing; '
                       r'raise net\.core\.rmem_max \(see vkfind\(1\)\)\n$')


class LossTest(unittest.TestCase):
    """A burst that arrives while vkfind's reads are stopped (SIGSTOP), into a socket held to
    Debian's default limit as an ordinary user: most of it is dropped for certain."""

    BURST = 3000

    def test_every_dropped_datagram_is_reported_with_the_kernels_count(self):
        shim = os.path.join(os.path.dirname(lab.binary('vkfind')), 'bench', 'librcvbufcap.so')
        self.assertTrue(os.access(shim, os.R_OK), 'build %s first' % shim)
        with lab.Lab() as L:
            tool, dev = L.host('tool'), L.host('dev')
            L.link(tool, dev, v4=TOOL4, peer_v4=DEV4)
            burster = dev.spawn([sys.executable, '-c', BURSTER, self.BURST])
            burster.wait_for('^ready$')
            # The user's run needs a working directory it may enter, and a program and shim it
            # may load wherever the build lies.
            vkfind, shim = L.for_any_user(lab.binary('vkfind')), L.for_any_user(shim)
            cwd = L.mkdtemp('cwd')
            os.chmod(cwd, 0o755)
            before = tool.udp_counters()
            # -n 2: whatever the stop costs of the first attempt's window, the second one reads
            # every datagram still queued.
            run = tool.spawn(['/usr/bin/setpriv', '--reuid=%d' % USER_ID, '--regid=%d' % USER_ID,
                              '--clear-groups', '--', vkfind, '-i', '-n', '2'],
                             cwd=cwd, env={'LD_PRELOAD': shim,
                                           'ASAN_OPTIONS': 'verify_asan_link_order=0'})
            burster.wait_for(r'^request 198\.51\.100\.1:22092$', timeout=30)
            os.killpg(run.pid, signal.SIGSTOP)
            try:
                os.kill(burster.pid, signal.SIGUSR1)
                burster.wait_for(r'^sent %d$' % self.BURST, timeout=60)
            finally:
                os.killpg(run.pid, signal.SIGCONT)
            status = run.wait(timeout=60)
            after = tool.udp_counters()
            stdout, stderr = '\n'.join(run.lines), run.stderr
        listed = stdout.splitlines()
        self.assertEqual(status, 0, stderr)
        self.assertEqual(set(listed), {'Found older device:  %s  - unable to talk to it' % DEV4},
                         stdout[-2000:])
        m = LOSS_LINE.fullmatch(stderr)
        self.assertIsNotNone(m, 'stderr: %r' % stderr)
        reported, granted = int(m.group(1)), int(m.group(2))
        kernel = {k: after[k] - before[k] for k in ('RcvbufErrors', 'InErrors')}
        self.assertEqual({k: reported for k in kernel}, kernel, 'reported vs the kernel')
        self.assertEqual(len(listed) + reported, self.BURST)
        # The buffer the preload library's cap gives (the kernel reports twice what was set).
        self.assertLessEqual(granted, 2 * DEBIAN_RMEM_MAX)
        self.assertGreater(reported, self.BURST // 2, 'the buffer held more than planned')


# A stateful firewall as firewalld's default zone or ufw's default policy sets one up: nothing
# comes in but loopback and what answers a connection of this host's. A broadcast request opens
# no connection that a device's unicast reply belongs to, so every reply is dropped.
FIREWALL = '''
table inet filter {
  chain input {
    type filter hook input priority 0; policy drop;
    ct state established,related accept
    iif lo accept
  }
}
'''
ALLOW_PORT = ['nft', 'add', 'rule', 'inet', 'filter', 'input', 'udp', 'dport', '22092', 'accept']

# Runs its arguments with fixtures in place of the host's firewall files, in a mount namespace of
# its own (unshare -m): /etc is an overlay whose changes stay in the lab, /etc/ufw/ufw.conf is
# the fixture given (or absent), and a comm file given is bound over this very process's, which
# the exec below hands to vkfind: it then sees a process of that name running.
FIXTURE = r'''
set -eu
base=$1 ufw=$2 comm=$3
shift 3
mkdir -p "$base/upper" "$base/work"
mount -t overlay vkfind-lab -o "lowerdir=/etc,upperdir=$base/upper,workdir=$base/work" /etc
test "$(stat -f -c %T /etc)" = overlayfs
rm -f /etc/ufw/ufw.conf
if [ -n "$ufw" ]; then
  mkdir -p /etc/ufw
  cp "$ufw" /etc/ufw/ufw.conf
fi
if [ -n "$comm" ]; then
  mount --bind "$comm" "/proc/$$/comm"
fi
exec "$@"
'''

UFW_ENABLED = '# /etc/ufw/ufw.conf\n#\n\nENABLED=yes\n\nLOGLEVEL=low\n'
UFW_DISABLED = '# /etc/ufw/ufw.conf\n#\n\nENABLED=no\n\nLOGLEVEL=low\n'
UFW_LINE = ('vkfind: no reply came in, and the ufw firewall is enabled: it may drop the replies to '
            'UDP port 22092; to let them in, run: ufw allow vkfind\n')
FIREWALLD_LINE = ('vkfind: no reply came in, and firewalld is running: it may drop the replies to '
                  'UDP port 22092; to let them in, run: firewall-cmd --add-service=vkfind\n')


def fixture_prefix(L, ufw=None, process=None):
    """The command that runs vkfind with the given ufw.conf text (None: no file) and, with
    process, as a process of that name."""
    base = L.mkdtemp('etc')
    ufw_path = comm_path = ''
    if ufw is not None:
        ufw_path = os.path.join(L.mkdtemp('ufw'), 'ufw.conf')
        with open(ufw_path, 'w') as f:
            f.write(ufw)
    if process is not None:
        comm_path = os.path.join(L.mkdtemp('comm'), 'comm')
        with open(comm_path, 'w') as f:
            f.write(process + '\n')
    return ['unshare', '-m', '--propagation', 'private', 'sh', '-c', FIXTURE, 'sh', base,
            ufw_path, comm_path]


def firewalled(args, ufw=None, process=None, allow=False):
    """A scenario: one current IPv4 device behind the tool's firewall (its port let in with
    allow), vkfind run with args and the fixtures."""
    def scenario(L):
        tool, devs = S.one_link(L, '--family', '4', tool_v6=None)
        r = tool.run(['nft', '-f', '-'], input=FIREWALL, timeout=30)
        if r.status != 0:
            raise AssertionError('nft: %s' % r.stderr)
        if allow:
            r = tool.run(ALLOW_PORT, timeout=30)
            if r.status != 0:
                raise AssertionError('nft: %s' % r.stderr)
        return S.run_vkfind(L, tool, args, devices=devs,
                            prefix=fixture_prefix(L, ufw=ufw, process=process))
    return scenario


def page_url(out):
    return 'file://' + os.path.join(os.path.realpath(out.cwd), PAGE_FILE)


class FirewallTest(S.ScenarioTest, unittest.TestCase):
    SCENARIOS = {
        'no_ufw': firewalled(['-n', '1']),
        'ufw_disabled': firewalled(['-n', '1'], ufw=UFW_DISABLED),
        'ufw': firewalled(['-n', '1'], ufw=UFW_ENABLED),
        'ufw_info': firewalled(['-i', '-n', '1'], ufw=UFW_ENABLED),
        'firewalld': firewalled(['-n', '1'], process='firewalld'),
        'ufw_no_attempts': firewalled(['-n', '0'], ufw=UFW_ENABLED),
        'allowed': firewalled(['-n', '1'], ufw=UFW_ENABLED, allow=True),
    }

    @classmethod
    def setUpClass(cls):
        if shutil.which('nft') is None:
            r = subprocess.run([INSTALL_PACKAGES, 'nftables'], capture_output=True, text=True)
            if r.returncode != 0:
                raise AssertionError('nftables could not be installed:\n%s%s' %
                                     (r.stdout, r.stderr))
        super().setUpClass()

    def assert_no_devices_page(self, out):
        self.assertEqual(out.status, 0, out)
        self.assertEqual(out.lines, [], out)
        self.assertEqual(out.calls, [page_url(out)], out)
        self.assertEqual(out.files[PAGE_FILE].data, NODEVICES_PAGE)

    def test_the_firewall_keeps_the_device_out_and_nothing_is_said_without_one_seen(self):
        for name in ('no_ufw', 'ufw_disabled'):
            with self.subTest(scenario=name):
                out = self.outcome(name)
                self.assert_no_devices_page(out)
                self.assertEqual(out.devices['dev'].events('find')[0]['from'], TOOL4 + ':22092')

    def test_an_enabled_firewall_is_named_with_the_command_that_lets_the_replies_in(self):
        for name, line in (('ufw', UFW_LINE), ('firewalld', FIREWALLD_LINE)):
            with self.subTest(scenario=name):
                out = self.outcome(name, fatal=True)
                self.assertEqual(out.stderr, line, out)
                # Everything else as without the line.
                self.assert_no_devices_page(out)

    def test_a_listing_that_found_nothing_names_it_too(self):
        out = self.outcome('ufw_info', fatal=True)
        self.assertEqual(out.stderr, UFW_LINE, out)
        self.assertEqual((out.status, out.lines, out.calls, out.files), (0, [], [], {}), out)

    def test_no_line_when_no_request_went_out(self):
        out = self.outcome('ufw_no_attempts')
        self.assert_no_devices_page(out)

    def test_with_the_port_let_in_the_device_is_found_and_nothing_is_said(self):
        out = self.outcome('allowed')
        self.assertEqual(out.status, 0, out)
        self.assertEqual(out.calls, [PAGE4], out)
        self.assertEqual(out.lines, ['Host found'], out)


if __name__ == '__main__':
    lab.main()
