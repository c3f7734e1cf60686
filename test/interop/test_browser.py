"""Whole vkfind runs against a device made of stock programs (socat and nginx), with headless
Chromium as the browser: the page vkfind opens is one that the browser really loads."""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stock  # noqa: E402
import searchlab as S  # noqa: E402
from searchlab import DEV4, DEV6, TOOL4, TOOL6  # noqa: E402

PAGE4 = 'http://198.51.100.10:22091/DISCOVER.html'
NO_DEVICES_TEXT = 'There are no devices currently known on your network.'


def is_browser(r):
    return 'HeadlessChrome' in r.agent


def page_loaded(r):
    return is_browser(r) and r.request.startswith('GET /DISCOVER.html ')


def linked(L):
    tool, dev = L.host('tool'), L.host('dev')
    L.link(tool, dev, v4=TOOL4, peer_v4=DEV4, v6=TOOL6, peer_v6=DEV6)
    return tool, dev


def run(L, tool, device, browser, env=None):
    """One vkfind -n 1 run; the nginx log (once the browser's request of the page is in it,
    or after 10 s) and the browser's DOM go into the outcome."""
    out = S.run_vkfind(L, tool, ['-n', '1'], browser=browser, env=env)
    if device is not None:
        out.extra['http'] = device.wait_request(page_loaded)
        out.extra['nginx_errors'] = device.errors()
    out.extra['dom'] = browser.dom()
    out.extra['browser_log'] = browser.log()
    return out


def dual_stack(v4_after_v6):
    def scenario(L):
        tool, dev = linked(L)
        device = stock.StockDevice(L, dev, v4=DEV4, v6=DEV6, v4_after_v6=v4_after_v6)
        return run(L, tool, device, stock.Chromium(L))
    return scenario


def redirected_root(L):
    tool, dev = linked(L)
    device = stock.StockDevice(L, dev, v4=DEV4, redirect_root=302)
    return run(L, tool, device, stock.Chromium(L))


def no_devices(L):
    tool, _ = linked(L)
    return run(L, tool, None, stock.Chromium(L))


def browser_stays_open(L):
    tool, dev = linked(L)
    device = stock.StockDevice(L, dev, v4=DEV4)
    browser = stock.Chromium(L, stay_open=True)
    # With a graphical display in the environment, a browser still running after a moment
    # counts as opened; Chromium here never ends by itself, so the run must end without it.
    out = S.run_vkfind(L, tool, ['-n', '1'], browser=browser, env={'DISPLAY': ':99'},
                       timeout=40)
    # The wrapper writes its pid first thing, two seconds or more before the run can end.
    pid = stock.wait_until(browser.pid)
    facts = out.extra
    facts['pid'] = pid
    facts['alive'] = pid is not None and bool(stock.session_pids(os.getsid(pid)))
    facts['own_session'] = pid is not None and facts['alive'] and os.getsid(pid) == pid
    # Five Chromium instances starting at once on a loaded 2-core machine took 15 s to their
    # first request; the run has ended by then, so the page load is waited for here.
    facts['http'] = device.wait_request(page_loaded, timeout=60)
    facts['browser_log'] = browser.log()
    facts['ended'] = pid is not None and facts['alive'] and stock.end_session(os.getsid(pid))
    return out


# How long the pipeline below waits for the end of its pipe after vkfind has exited. The pipe
# ends the moment vkfind's own descriptors close, unless a process vkfind left behind still holds
# them, which then it does for as long as that process runs; only that case ever reaches it.
PIPE_END_WAIT = 20.0

# Runs argv with standard output and error into one pipe, as `vkfind 2>&1 | tee run.log` does,
# reading it while argv runs; prints JSON: status, output, and eof_after (seconds from the exit
# of argv to the end of the pipe, or null when the pipe had not ended PIPE_END_WAIT after).
PIPELINE = r'''
import json, os, select, subprocess, sys, time
wait = float(sys.argv[1])
r, w = os.pipe()
p = subprocess.Popen(sys.argv[2:], stdin=subprocess.DEVNULL, stdout=w, stderr=w)
os.close(w)
out, exited, eof = b'', None, None
while eof is None and (exited is None or time.monotonic() - exited < wait):
    if exited is None and p.poll() is not None:
        exited = time.monotonic()
    if select.select([r], [], [], 0.05)[0]:
        chunk = os.read(r, 65536)
        if chunk:
            out += chunk
        else:
            eof = time.monotonic()
p.wait()
exited = exited or time.monotonic()
print(json.dumps({'status': p.returncode, 'output': out.decode('utf-8', 'replace'),
                  'eof_after': None if eof is None else max(0.0, eof - exited)}))
'''


def browser_in_a_pipeline(L):
    tool, dev = linked(L)
    device = stock.StockDevice(L, dev, v4=DEV4)
    browser = stock.Chromium(L, stay_open=True, keep_streams=True)
    env = dict(browser.env, DISPLAY=':99')
    res = tool.run([sys.executable, '-c', PIPELINE, str(PIPE_END_WAIT), S.lab.binary('vkfind'),
                    '-n', '1'], cwd=L.mkdtemp('cwd'), env=env, timeout=40 + PIPE_END_WAIT)
    facts = {'run': res}
    try:
        facts.update(json.loads(res.stdout))
    except ValueError:
        pass
    pid = stock.wait_until(browser.pid)
    facts['pid'] = pid
    # Looked at after the pipe's end: a browser that had ended would end the pipe as well.
    facts['alive'] = pid is not None and bool(stock.session_pids(os.getsid(pid)))
    facts['calls'] = browser.calls()
    facts['http'] = device.wait_request(page_loaded, timeout=60)
    facts['ended'] = facts['alive'] and stock.end_session(os.getsid(pid))
    return facts


class BrowserTest(S.ScenarioTest, unittest.TestCase):
    SCENARIOS = {
        'dual_v6_first': dual_stack(v4_after_v6=True),
        'dual_at_once': dual_stack(v4_after_v6=False),
        'redirect': redirected_root,
        'nodevices': no_devices,
        'stays_open': browser_stays_open,
        'pipeline': browser_in_a_pipeline,
    }

    def assertLoadedPage(self, out, server):
        loads = [r for r in out.extra['http'] if page_loaded(r)]
        self.assertEqual([(r.remote, r.server, r.status) for r in loads], [(TOOL4, server, 200)],
                         '%r\n%s\nbrowser:\n%s' % (out, '\n'.join(map(str, out.extra['http'])),
                                                   out.extra['browser_log'][-3000:]))

    def assertDom(self, out, text):
        self.assertIsNotNone(out.extra['dom'], out)
        self.assertIn(text, out.extra['dom'], 'browser:\n' + out.extra['browser_log'][-3000:])

    def test_dual_stack_device_gets_a_page_the_browser_loads(self):
        # The device is probed on both families; whichever probe ends first, the page opened
        # is the IPv4 one, as a browser cannot reach a link-local address without its zone.
        for name in ('dual_v6_first', 'dual_at_once'):
            with self.subTest(scenario=name):
                out = self.outcome(name)
                self.assertEqual(out.status, 0, out)
                self.assertEqual(out.calls, [PAGE4], out)
                probes = [r for r in out.extra['http'] if r.request == 'GET / HTTP/1.1']
                self.assertEqual(sorted((r.remote, r.server, r.status) for r in probes),
                                 [(TOOL4, DEV4, 200), (TOOL6, DEV6, 200)], probes)
                if name == 'dual_v6_first':
                    self.assertEqual([r.remote for r in probes], [TOOL6, TOOL4], probes)
                self.assertLoadedPage(out, DEV4)
                self.assertDom(out, stock.PAGE_TEXT)

    def test_device_behind_a_redirecting_root_is_found(self):
        out = self.outcome('redirect')
        self.assertEqual(out.status, 0, out)
        self.assertEqual(out.calls, [PAGE4], out)
        probe = [(r.request, r.status) for r in out.extra['http']
                 if r.remote == TOOL4 and not is_browser(r)]
        self.assertEqual(probe, [('GET / HTTP/1.1', 302), ('GET /home.html HTTP/1.1', 200)],
                         out.extra['http'])
        self.assertLoadedPage(out, DEV4)
        self.assertDom(out, stock.PAGE_TEXT)

    def test_no_devices_page_loads_in_the_browser(self):
        out = self.outcome('nodevices')
        self.assertEqual(out.status, 0, out)
        self.assertEqual(out.calls, ['file://%s/%s' % (out.cwd, S.PAGE_FILE)], out)
        self.assertEqual(out.files[S.PAGE_FILE].data, S.NODEVICES_PAGE)
        self.assertDom(out, NO_DEVICES_TEXT)

    def test_browser_that_stays_open_does_not_hold_the_run(self):
        out = self.outcome('stays_open')
        facts = out.extra
        self.assertEqual(out.status, 0, out)
        self.assertEqual(out.calls, [PAGE4], out)
        self.assertTrue(facts['alive'], 'the browser did not outlive the run\n%r' % out)
        self.assertTrue(facts['own_session'], 'the browser is not in a session of its own')
        self.assertLoadedPage(out, DEV4)
        self.assertTrue(facts['ended'], 'the browser could not be ended')

    def test_pipeline_ends_with_the_run_while_the_browser_stays_open(self):
        facts = self._outcomes['pipeline']
        if isinstance(facts, BaseException):
            raise facts
        self.assertEqual(facts.get('status'), 0, facts)
        self.assertEqual(facts['calls'], [PAGE4], facts)
        self.assertIsNotNone(facts.get('eof_after'),
                             'the pipe had not ended %.0f s after vkfind: the browser holds it\n%r'
                             % (PIPE_END_WAIT, facts))
        self.assertTrue(facts['alive'], 'the browser did not outlive the pipe\n%r' % facts)
        loads = [r for r in facts['http'] if page_loaded(r)]
        self.assertEqual([(r.remote, r.status) for r in loads], [(TOOL4, 200)], facts)
        self.assertTrue(facts['ended'], 'the browser could not be ended')


if __name__ == '__main__':
    stock.main()
