"""vkfind when its surroundings fail mid-run: the interface goes down during a search, no file
descriptor is left for a probe, the working directory is removed before the no-devices page.

Every case is a real vkfind run in the lab's tool namespace (BROWSER = the lab's recorder) that
must end on its own, without a sanitizer report and within a memory bound, with the outcome the
product documents for that fault.
"""

import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vkfind_run  # noqa: E402
from vkfind_run import lab  # noqa: E402

# The device's reply comes this long after the find request, and the open-files limit is cut
# this long after it: a start-up's own descriptors (the HTTP library's, the interface lookups')
# are settled within milliseconds even under a sanitizer, and the reply still comes long after.
REPLY_AFTER_LIMIT_MS = 1500
SETTLED_S = 0.4


def vkfind_in(cwd):
    """The process id of the vkfind that runs in directory cwd."""
    binary = os.path.realpath(lab.binary('vkfind'))
    for entry in os.listdir('/proc'):
        if entry.isdigit():
            try:
                if (os.readlink('/proc/%s/exe' % entry) == binary and
                        os.readlink('/proc/%s/cwd' % entry) == os.path.realpath(cwd)):
                    return int(entry)
            except OSError:
                pass
    raise AssertionError('no vkfind runs in ' + cwd)


def limit_to_open_descriptors(pid):
    """Cuts the open-files limit of process pid to its lowest free descriptor number, so that
    it can open nothing more until it closes one."""
    held = {int(fd) for fd in os.listdir('/proc/%d/fd' % pid)}
    lowest_free = next(n for n in range(len(held) + 1) if n not in held)
    subprocess.run(['prlimit', '--pid', str(pid), '--nofile=%d:%d' % (lowest_free, lowest_free)],
                   check=True)

TOOL4 = '198.51.100.1'
DEV4 = '198.51.100.10'
DEV6 = 'fe80::10'
FATAL_OPEN = re.compile(r'\d{4}/\d\d/\d\d \d\d:\d\d:\d\d open NODEVICES\.html: '
                        r'No such file or directory\n')


class FaultTest(vkfind_run.CheckedRun, unittest.TestCase):
    def setUp(self):
        # A lab per test: some tests break the tool's link.
        self.lab = lab.Lab()
        self.addCleanup(self.lab.close)
        self.tool = self.lab.host('tool')
        self.dev = self.lab.host('dev')
        self.lab.link(self.tool, self.dev, v4=TOOL4, peer_v4=DEV4, v6='fe80::1', peer_v6=DEV6)

    def device(self, *args):
        p = self.dev.device('--addr', DEV4, '--addr6', DEV6 + '%eth0', *args)
        self.addCleanup(self.stop_cleanly, p)
        return p

    def stop_cleanly(self, p):
        self.assertEqual(p.stop(), 0, p.stderr)
        self.assertEqual(p.stderr, '')

    def vkfind(self, *args, cwd=None, **kw):
        rec = self.lab.browser_recorder()
        r = vkfind_run.run(self.tool, args, cwd=cwd or self.lab.mkdtemp('cwd'), env=rec.env, **kw)
        r.browser = rec.calls()
        return r

    def python_recorder(self):
        """A BROWSER that records like the lab's but needs few descriptors: the browser inherits
        vkfind's open-files limit, under which the lab's shell recorder cannot redirect."""
        d = self.lab.mkdtemp('pybrowser')
        log, path = os.path.join(d, 'calls.txt'), os.path.join(d, 'browser')
        with open(path, 'w') as f:
            f.write('#!%s\nimport sys\nwith open(%r, "a") as f:\n'
                    '    f.write(" ".join(sys.argv[1:]) + "\\n")\n' % (sys.executable, log))
        os.chmod(path, 0o755)

        def calls():
            try:
                with open(log) as f:
                    return f.read().splitlines()
            except FileNotFoundError:
                return []
        return path, calls

    def test_the_interface_goes_down_during_a_search(self):
        # The device answers at once, then its HTTP side stalls; once both probes' requests have
        # reached it, the tool's only link goes down (its IPv6 address goes with it). The probes
        # run into their limit, the second attempt's sends fail unreported, every read ends at
        # its deadline. The link goes down on the device's own log, not after a fixed time: a
        # loaded machine may take longer than any fixed time to start the search.
        d = self.device('--http', 'hang')
        probed_at = []

        def link_down_once_probed():
            d.wait_for(r'^http dev=\S+ peer=%s:' % re.escape(TOOL4), timeout=10)
            probed_at.append(time.monotonic())
            d.wait_for(r'^http dev=\S+ peer=\[fe80::1%', timeout=10)
            self.tool.ip('link', 'set', 'dev', 'eth0', 'down')

        r = self.vkfind('-i', '-v', '-n', '2', during=[(0, link_down_once_probed)])
        ended_at = time.monotonic()
        self.assert_clean(r)
        self.assertEqual(r.status, 0, r)
        self.assertEqual(r.browser, [], r)
        got = vkfind_run.found(r.stdout)
        self.assertRegex(got.get(DEV4, ''), r'^Operation timed out after 10000 milliseconds$', r)
        self.assertRegex(got.get(DEV6, ''), r'^Operation timed out after 10000 milliseconds$', r)
        for attempt in (1, 2):
            self.assertEqual(r.lines.count('Timed out on attempt  %d' % attempt), 2, r)
        errors = [line for line in r.lines if line.startswith('Error on received response:')]
        self.assertEqual(sorted(errors),
                         sorted(['Error on received response:  read udp %s: i/o timeout' % a
                                 for a in ('198.51.100.1:22092', '[fe80::1%eth0]:22092')] * 2),
                         r)
        self.assertEqual(r.lines.count('Sending discover via if:2 - 198.51.100.1'), 2, r)
        # The probes end at their 10-second limit, counted from before their requests reached
        # the device, and the two read windows have ended before that; nothing waits longer (a
        # third window would end 15 s after the first request). Judged from the first request,
        # not from the start: on a loaded machine the start-up alone may take seconds. The run
        # itself cannot be shorter than that limit.
        after_probe = ended_at - probed_at[0]
        self.assertGreater(r.elapsed, 9.5, r)
        self.assertLess(after_probe, 12.5 + vkfind_run.EXIT_PAUSE,
                        ('%.2fs after the first request, %.2fs before it'
                         % (after_probe, r.elapsed - after_probe), r))

    # UBSan checks the dynamic type of a thread's state object through a pipe of its own, so in
    # the address-sanitizer build it reports a false "invalid vptr" when no descriptor is free.
    @unittest.skipIf(vkfind_run.SANITIZER == 'address',
                     'the UBSan runtime needs free descriptors for its own checks')
    def test_no_descriptor_left_for_a_probe(self):
        # Once the search is under way, the open-files limit is cut to the descriptors vkfind
        # holds, so the probe of the reply that comes after it finds none. A limit set before
        # the start would leave the outcome to chance: the HTTP library sets up its own
        # descriptors on another thread while the search starts, and whether they fit beside
        # the discovery sockets and the short-lived ones of the interface lookups depends on
        # which comes first. IPv4 only: an IPv6 send whose zone is looked up by name needs a
        # descriptor too, and fails unreported without one.
        d = self.device('--family', '4', '--delay', str(REPLY_AFTER_LIMIT_MS))
        # Without -i the device is named with the failure once the search has ended: the
        # senders' sockets are closed by then, so the interfaces can be listed for the line.
        cases = [
            (['-i', '-v'], 0, ''),
            ([], 0, 'vkfind: the device at %s answered on eth0 (this computer: %s), but its page '
                    'cannot be opened: socket: Too many open files\n' % (DEV4, TOOL4)),
        ]
        for args, status, stderr in cases:
            with self.subTest(args=args):
                browser, calls = self.python_recorder()
                cwd = self.lab.mkdtemp('cwd')
                since = d.mark()

                def limit_when_searching():
                    d.wait_for(r'^find dev=dev1 ', timeout=10, since=since)
                    time.sleep(SETTLED_S)
                    limit_to_open_descriptors(vkfind_in(cwd))

                r = vkfind_run.run(self.tool, list(args) + ['-n', '1'], cwd=cwd,
                                   env={'BROWSER': browser}, during=[(0, limit_when_searching)])
                r.browser = calls()
                self.assert_clean(r, stderr=stderr)
                self.assertEqual(r.status, status, r)
                self.assertNotIn('Error creating', r.stdout, r)
                if '-i' in args:
                    got = vkfind_run.found(r.stdout)
                    self.assertEqual(set(got), {DEV4}, r)
                    self.assertRegex(got[DEV4], r'Too many open files$', r)
                    self.assertEqual(r.browser, [], r)
                else:
                    # The probes' descriptors are free again when the no-devices page is written.
                    self.assertEqual(len(r.browser), 1, r)
                    self.assertRegex(r.browser[0], r'^file:///.*/NODEVICES\.html$')
        self.assertEqual(d.events('http'), [])

    def test_the_working_directory_is_removed_before_the_no_devices_page(self):
        cases = [
            ([], 1, FATAL_OPEN),  # the page cannot be opened: the fatal line, no browser
            (['-i'], 0, ''),      # with -i there is no page to write
        ]
        for args, status, stderr in cases:
            with self.subTest(args=args):
                cwd = self.lab.mkdtemp('doomed')
                r = self.vkfind(*args, '-n', '1', cwd=cwd, during=[(1.0, lambda: os.rmdir(cwd))])
                self.assertFalse(os.path.exists(cwd))
                self.assert_clean(r, stderr=stderr)
                self.assertEqual(r.status, status, r)
                self.assertEqual(r.browser, [], r)
                self.assertEqual(r.stdout, '', r)


if __name__ == '__main__':
    lab.main()
