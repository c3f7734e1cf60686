"""Runs that open no device page: the no-devices page in the working directory, -i, no
attempts (-n 0 and below), no usable interface, and the fatal ends of writing or opening the
page, also when its name was planted as a link."""

import os
import stat
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import searchlab as S  # noqa: E402
from searchlab import NODEVICES_PAGE, PAGE_FILE  # noqa: E402

_UMASK = os.umask(0)
os.umask(_UMASK)
NEW_FILE_MODE = 0o755 & ~_UMASK


def page_url(out):
    return 'file://' + os.path.join(os.path.realpath(out.cwd), PAGE_FILE)


def quiet_link(L):
    """The tool linked to a host where nothing answers."""
    tool = L.host('tool')
    L.link(tool, L.host('quiet'), v4=S.TOOL4, peer_v4=S.DEV4, v6=S.TOOL6, peer_v6=S.DEV6)
    return tool


def no_answer_over_a_longer_file(L):
    tool = quiet_link(L)
    cwd = L.mkdtemp('cwd')
    with open(os.path.join(cwd, PAGE_FILE), 'wb') as f:
        f.write(b'left over by something else\n' * 100)
    return S.run_vkfind(L, tool, ['-n', '1'], cwd=cwd)


def self_assigned_only(L):
    """The tool's only IPv4 address is self-assigned, and nothing answers its find requests."""
    tool = L.host('tool')
    L.link(tool, L.host('quiet'), v4='169.254.12.3/16', peer_v4='169.254.40.1/16')
    return S.run_vkfind(L, tool, ['-n', '1'])


def no_answer_with_info(L):
    return S.run_vkfind(L, quiet_link(L), ['-i', '-n', '1'])


def no_attempts(n, verbose):
    def scenario(L):
        tool, devs = S.one_link(L)
        return S.run_vkfind(L, tool, (['-v'] if verbose else []) + ['-n', n], devices=devs)
    return scenario


def no_interfaces(L):
    return S.run_vkfind(L, L.host('tool'), ['-v'])


def page_path_is_a_directory(L):
    cwd = L.mkdtemp('cwd')
    os.mkdir(os.path.join(cwd, PAGE_FILE))
    return S.run_vkfind(L, L.host('tool'), [], cwd=cwd, env={'TZ': S.FATAL_TZ})


PRECIOUS = b'someone else\'s file\n'

# How someone who can write into the working directory might plant the page's name: each as
# (make the page's name, given the planted target's path; the fatal line's text after the stamp).
PLANTED = {
    'symlink': (lambda page, target: os.symlink(target, page),
                'open NODEVICES.html: Too many levels of symbolic links'),
    'dangling_symlink': (lambda page, target: os.symlink(target + '.new', page),
                         'open NODEVICES.html: Too many levels of symbolic links'),
    'hard_link': (lambda page, target: os.link(target, page),
                  'open NODEVICES.html: File has other hard links'),
}


def page_name_planted(kind):
    def scenario(L):
        cwd, elsewhere = L.mkdtemp('cwd'), L.mkdtemp('elsewhere')
        target = os.path.join(elsewhere, 'precious')
        with open(target, 'wb') as f:
            f.write(PRECIOUS)
        PLANTED[kind][0](os.path.join(cwd, PAGE_FILE), target)
        out = S.run_vkfind(L, L.host('tool'), [], cwd=cwd, env={'TZ': S.FATAL_TZ})
        elsewhere_files = {}
        for name in os.listdir(elsewhere):
            with open(os.path.join(elsewhere, name), 'rb') as f:
                elsewhere_files[name] = f.read()
        out.extra['elsewhere'] = elsewhere_files
        return out
    return scenario


def page_browser_fails(L):
    return S.run_vkfind(L, L.host('tool'), [], browser=L.browser_recorder(fail=True),
                        env={'TZ': S.FATAL_TZ})


class NoDevicesTest(S.ScenarioTest, unittest.TestCase):
    SCENARIOS = {
        'none': no_answer_over_a_longer_file,
        'none_info': no_answer_with_info,
        'self_assigned': self_assigned_only,
        'n0_verbose': no_attempts('0', True),
        'n_minus_1': no_attempts('-1', False),
        'no_interfaces': no_interfaces,
        'directory': page_path_is_a_directory,
        'browser_fails': page_browser_fails,
        **{'planted_' + kind: page_name_planted(kind) for kind in PLANTED},
    }

    def assertPageOpened(self, out):
        self.assertEqual(out.status, 0, out)
        self.assertEqual(sorted(out.files), [PAGE_FILE], out)
        self.assertEqual(out.files[PAGE_FILE].data, NODEVICES_PAGE)
        self.assertEqual(out.calls, [page_url(out)], out)
        self.assertEqual(out.stderr, '')

    def test_a_self_assigned_address_is_named_when_nothing_answered(self):
        out = self.outcome('self_assigned', fatal=True)
        self.assertEqual(out.stderr,
                         "vkfind: eth0's only IPv4 address 169.254.12.3 is self-assigned "
                         "(169.254.0.0/16): no DHCP server answered on eth0, so devices there "
                         "answer only if they gave themselves one too; check its cable or "
                         "network, or give eth0 an address in the devices' network\n", out)
        self.assertEqual(out.files[PAGE_FILE].data, NODEVICES_PAGE)
        self.assertEqual((out.status, out.lines, out.calls), (0, [], [page_url(out)]), out)

    def test_no_device_writes_and_opens_the_page_over_a_longer_file(self):
        out = self.outcome('none')
        # The longer file is cut to exactly the page: no tail of the old content survives.
        self.assertPageOpened(out)
        self.assertEqual(out.lines, [], out)
        # One 5-second window; a second one would end the run after 10 s.
        self.assertGreater(out.elapsed, 4.5, out)
        self.assertLess(out.elapsed, 9.5 + S.EXIT_PAUSE, out)

    def test_no_device_with_info_writes_nothing(self):
        out = self.outcome('none_info')
        self.assertEqual(out.status, 0, out)
        self.assertEqual((out.lines, out.calls, out.files, out.stderr), ([], [], {}, ''), out)

    def test_no_attempts_send_nothing_and_end_at_once(self):
        # Measured against the run with one attempt, made at the same time on the same machine:
        # a run that waited one 5-second read window would end with it, whatever the load.
        quiet = self.outcome('none')
        for name in ('n0_verbose', 'n_minus_1'):
            with self.subTest(scenario=name):
                out = self.outcome(name)
                self.assertPageOpened(out)
                self.assertEqual(out.files[PAGE_FILE].mode & 0o777, NEW_FILE_MODE)
                self.assertEqual(out.devices['dev'].events('find'), [], 'a request left')
                self.assertLess(out.elapsed, quiet.elapsed - 2.5, (out, quiet.elapsed))
                if name == 'n_minus_1':
                    self.assertEqual(out.lines, [], out)
                    continue
                # Both senders are released and end without a send.
                for line in ('Created 2 sockets', 'starting socket: 0', 'starting socket: 1'):
                    self.assertIn(line, out.lines)
                for line in out.lines:
                    self.assertNotRegex(line, r'^(Sending discover|destination:|Timed out)')

    def test_no_interfaces_means_no_sockets_and_an_immediate_return(self):
        out = self.outcome('no_interfaces')
        self.assertPageOpened(out)
        # The listener task may or may not get to print before the process ends.
        lines = [line for line in out.lines if not line.startswith('Listener Addr: 0.0.0.0:')]
        self.assertEqual(lines, [' Verbose mode', 'Creating Discovery connections',
                                 'Created 0 sockets'], out)
        # The listener's one-second read is not waited for. Under ThreadSanitizer the time tells
        # nothing: its exit pause of a second while the listener lives is as long as that read.
        if S.SANITIZER != 'thread':
            self.assertLess(out.elapsed, 2.0, out)

    def test_page_that_cannot_be_written_is_fatal(self):
        out = self.outcome('directory', fatal=True)
        self.assertEqual(out.status, 1, out)
        self.assertFatalLine(out)
        self.assertEqual(out.calls, [], 'no browser after a failed open')
        self.assertIsNone(out.files[PAGE_FILE].data)

    def test_page_name_planted_as_a_link_is_fatal_and_writes_nothing(self):
        for kind, (_, message) in PLANTED.items():
            with self.subTest(kind=kind):
                out = self.outcome('planted_' + kind, fatal=True)
                self.assertEqual(out.status, 1, out)
                self.assertFatalLine(out)
                self.assertEqual(out.stderr[20:], message + '\n', out)
                self.assertEqual(out.calls, [], 'no browser after a refused open')
                # The planted target keeps its bytes, and nothing appeared beside it.
                self.assertEqual(out.extra['elsewhere'], {'precious': PRECIOUS}, out)
                page = out.files[PAGE_FILE]
                if kind == 'hard_link':
                    self.assertEqual(page.data, PRECIOUS)
                else:
                    self.assertTrue(stat.S_ISLNK(page.mode), 'the link itself stays')

    def test_page_browser_failure_is_fatal_and_leaves_the_file(self):
        out = self.outcome('browser_fails', fatal=True)
        self.assertEqual(out.status, 1, out)
        self.assertFatalLine(out)
        self.assertEqual(out.calls, [page_url(out)])
        self.assertEqual(out.files[PAGE_FILE].data, NODEVICES_PAGE)


if __name__ == '__main__':
    S.lab.main()
