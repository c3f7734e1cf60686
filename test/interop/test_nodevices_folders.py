"""The no-devices page from folders whose names hold what an address gives a meaning of its own
("#", "?", "%") and what it does not (space, letters beyond ASCII): headless Chromium, given the
address vkfind hands over, loads the page vkfind wrote there and no other file."""

import os
import sys
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stock  # noqa: E402
import searchlab as S  # noqa: E402
from searchlab import DEV4, DEV6, TOOL4, TOOL6  # noqa: E402

NO_DEVICES_TEXT = 'There are no devices currently known on your network.'

# Scenario -> (folder name, the name as it stands in the address).
FOLDERS = {
    'hash': ('a#b', 'a%23b'),
    'query': ('q?x', 'q%3Fx'),
    'percent': ('100% p%41', '100%25 p%2541'),
    'space': ('my folder', 'my folder'),
    'non_ascii': ('Grüße Ünïcødé', 'Grüße Ünïcødé'),
    'mix': ('C# 100%?é #1', 'C%23 100%25%3Fé %231'),
}


def from_folder(name):
    def scenario(L):
        tool, dev = L.host('tool'), L.host('dev')
        L.link(tool, dev, v4=TOOL4, peer_v4=DEV4, v6=TOOL6, peer_v6=DEV6)
        base = L.mkdtemp('cwd')
        cwd = os.path.join(base, name)
        os.mkdir(cwd)
        # What a browser that misreads the address would load instead (the path cut at "#" or
        # "?", or its "%" read as escapes) is a page of its own, so that a load of the wrong
        # file shows as such and not only as a missing page.
        decoys = {os.path.join(base, name.split(cut)[0]) for cut in '#?' if cut in name}
        if urllib.parse.unquote(name) != name:
            os.mkdir(os.path.join(base, urllib.parse.unquote(name)))
            decoys.add(os.path.join(base, urllib.parse.unquote(name), S.PAGE_FILE))
        for decoy in decoys:
            with open(decoy, 'w') as f:
                f.write('<p>the wrong file</p>\n')
        browser = stock.Chromium(L)
        out = S.run_vkfind(L, tool, ['-n', '1'], browser=browser, cwd=cwd)
        out.extra['base'] = base
        out.extra['dom'] = browser.dom()
        out.extra['browser_log'] = browser.log()
        return out
    return scenario


class NoDevicesFolderTest(S.ScenarioTest, unittest.TestCase):
    SCENARIOS = {key: from_folder(name) for key, (name, _) in FOLDERS.items()}

    def test_page_loads_from_every_folder(self):
        for key, (name, escaped) in FOLDERS.items():
            with self.subTest(folder=name):
                out = self.outcome(key)
                self.assertEqual(out.status, 0, out)
                self.assertEqual(out.files[S.PAGE_FILE].data, S.NODEVICES_PAGE)
                dom = out.extra['dom']
                self.assertIsNotNone(dom, out)
                self.assertNotIn('the wrong file', dom, out)
                self.assertIn(NO_DEVICES_TEXT, dom,
                              '%r\nbrowser:\n%s' % (out, out.extra['browser_log'][-3000:]))
                self.assertEqual(
                    out.calls, ['file://%s/%s/%s' % (out.extra['base'], escaped, S.PAGE_FILE)],
                    out)


if __name__ == '__main__':
    stock.main()
