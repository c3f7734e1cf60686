"""What the Windows suites share: a private Wine prefix run inside one lab host's namespace, and
a stand-in browser that records what it was asked to open."""
import os
import stat


class Wine:
    """A private 64-bit Wine prefix whose wineserver runs inside one lab host's namespace.

    loader is the wine command every program of the prefix is started with; env adds to (or
    replaces) the prefix's variables, and overrides is appended to its DLL overrides. With
    session, one wineserver and one Wine session are kept up until close() (see below); without
    it every command starts its own."""

    def __init__(self, host, prefix, loader='wine', env=None, overrides='', session=False):
        self.host = host
        self.prefix = prefix
        self.wine = loader
        self.env = {'WINEPREFIX': prefix, 'WINEDEBUG': '-all', 'WINEARCH': 'win64',
                    'WINEDLLOVERRIDES': 'mscoree,mshtml=' + overrides, 'DISPLAY': ''}
        self.env.update(env or {})
        os.makedirs(prefix, exist_ok=True)
        r = host.run([loader, 'wineboot', '--init'], env=self.env, timeout=180)
        if r[0] != 0:
            raise RuntimeError('wineboot failed: %r' % (r,))
        if not session:
            return
        # Debian's wineserver command starts every server with -p0: the server, and with it the
        # prefix's Wine session (services.exe, the driver the interface list comes from,
        # explorer.exe), ends with each command, and the next command starts it all
        # again while it starts itself. Every run would be the first of a session still coming
        # up. One server instead, kept until close(): it returns once it listens, and the
        # session is started once, by a wineboot that returns when the session is up. Both
        # outlive the command that starts them, so they get no pipe of the run's to hold open.
        for argv in (['wineserver', '-p'], [loader, 'wineboot']):
            r = host.run(['sh', '-c', 'exec "$@" </dev/null >/dev/null 2>&1', 'sh'] + argv,
                         env=self.env, timeout=180)
            if r[0] != 0:
                self.close()  # a server kept running would outlive the lab's namespaces
                raise RuntimeError('%s failed: %r' % (' '.join(argv), r))

    def run(self, argv, cwd=None, timeout=60, env=None):
        return self.host.run([self.wine] + argv, cwd=cwd, env=dict(self.env, **(env or {})),
                             timeout=timeout)

    def spawn(self, argv, cwd=None, env=None):
        return self.host.spawn([self.wine] + argv, cwd=cwd, env=dict(self.env, **(env or {})))

    def wait(self, timeout=120):
        """Waits until every program of the prefix has ended (and so its server)."""
        return self.host.run(['wineserver', '-w'], env=self.env, timeout=timeout)

    def unix(self, path):
        """The Unix path of a path under the prefix's drive C:."""
        assert path[:3].upper() == 'C:\\', path
        return os.path.join(self.prefix, 'drive_c', *path[3:].split('\\'))

    def set_browser(self, program):
        # winebrowser, which ShellExecuteW uses for web and file addresses, starts the first
        # program of this list that exists. The prefix has no browser engine of its own, so
        # .html files get the browser's file type by hand, as on a machine where the browser
        # registered itself.
        for key, value in ((r'HKCU\Software\Wine\WineBrowser', ['/v', 'Browsers', '/d', program]),
                           (r'HKCR\.html', ['/ve', '/d', 'htmlfile'])):
            r = self.run(['reg', 'add', key] + value + ['/f'])
            if r[0] != 0:
                raise RuntimeError('reg add failed: %r' % (r,))

    def close(self):
        self.host.run(['wineserver', '-k'], env=self.env, timeout=30)


def recorder(L, name):
    """A stand-in browser in lab L's folder that appends its arguments to a log file: the
    program's path and the log's."""
    log = os.path.join(L.tmpdir, name + '.log')
    path = os.path.join(L.tmpdir, name)
    with open(path, 'w') as f:
        f.write('#!/bin/sh\nprintf "%%s\\n" "$*" >> %s\n' % log)
    os.chmod(path, stat.S_IRWXU | stat.S_IRGRP | stat.S_IXGRP | stat.S_IROTH | stat.S_IXOTH)
    return path, log
