"""Runs vkfind against simulated devices in a private network lab, then removes the lab.

    python3 test/lab/demo.py [VKFIND ARGS...]      (default: -i -v; needs root)

The tool host and four device hosts share one bridge: a current device, an older one, one whose
reply is too short, and a current one whose HTTP side refuses connections. vkfind runs in the
tool's namespace only, so nothing reaches the machine's own interfaces.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402

DEVICES = [
    # (host, IPv4, IPv6, vkdevice arguments, what it shows)
    ('current', '198.51.100.10', 'fe80::10', ['--reply', 'current'], 'current device, HTTP 200'),
    ('older', '198.51.100.11', 'fe80::11', ['--reply', 'older'], 'older device'),
    ('short', '198.51.100.12', 'fe80::12', ['--reply', 'short'], 'reply of 100 bytes'),
    ('nohttp', '198.51.100.13', 'fe80::13', ['--http', 'refuse'], 'current device, HTTP refused'),
]


def main():
    args = sys.argv[1:] or ['-i', '-v']
    if os.geteuid() != 0:
        sys.exit('demo: needs root (it builds network namespaces)')
    with lab.Lab() as L:
        sw = L.switch()
        tool = L.host('tool')
        L.attach(tool, sw, v4='198.51.100.1', v6='fe80::1')
        procs = []
        print('lab: tool host 198.51.100.1 / fe80::1 on one bridge with:')
        for name, v4, v6, dev_args, what in DEVICES:
            host = L.host(name)
            L.attach(host, sw, v4=v4, v6=v6)
            procs.append((name, host.device('--name', name, '--addr', v4, '--addr6',
                                            v6 + '%eth0', *dev_args)))
            print('  %-8s %-14s %-9s %s' % (name, v4, v6, what))
        browser = L.browser_recorder()
        cmd = [lab.binary('vkfind')] + args
        print('\n$ ' + ' '.join(['vkfind'] + args) + '   (in the tool namespace)', flush=True)
        res = tool.run(cmd, cwd=L.mkdtemp('cwd'), env=browser.env, timeout=120)
        sys.stdout.write(res.stdout)
        sys.stdout.write(res.stderr)
        print('\nvkfind: exit status %s after %.1f s%s' %
              (res.status, res.elapsed, ' (timed out)' if res.timed_out else ''))
        for call in browser.calls():
            print('browser opened: ' + call)
        print('\nwhat the devices saw:')
        for name, proc in procs:
            for line in proc.lines:
                if not line.startswith(('listen ', 'ready ')):
                    print('  ' + line)
    print('lab removed')
    return 0 if res.status == 0 else 1


if __name__ == '__main__':
    sys.exit(main())
