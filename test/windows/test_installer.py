#!/usr/bin/env python3
"""Checks the Windows installer under Wine, the way a user and an administrator meet it.

The installer (SETUP_EXE; by default the one scripts/package left in build-pkg/, or else one made
here with CPack from build-win/, which scripts/build-windows builds) runs silently (/S) in a Wine
prefix of its own, inside the tool host's network namespace of the lab (test/lab/lab.py, or the
directory in LAB_DIR). Then:
  - its files are in place under Program Files, and vkfind.exe carries its icon;
  - the entry of the installed-apps list is in the registry (wine reg query);
  - the Start-menu shortcut, read back with lnkinfo (Debian's liblnk-utils), runs the launcher
    and shows vkfind.exe's icon;
  - the firewall rule was asked for: Wine has no firewall, so a stand-in netsh.exe (built here
    with MinGW, test/windows/netsh_standin.c) records the command lines the installer gives it;
  - the installed launcher, started as the shortcut starts it, finds the lab's device and opens
    its page; with no device it writes NODEVICES.html into the user's own folder and not under
    Program Files; a bad flag's line and status come through it unchanged;
  - the silent uninstall leaves no file, shortcut or registry entry, and asked for the rule's
    deletion;
  - the installer itself carries its version resource and an icon;
  - it is an upgrade: an installer one version older (SETUP_EXE_OLD, or one CPack makes here from
    build-win/ with the version before) is installed first, and the one under test over it
    leaves one of everything: one installed-apps entry with the new version, one Start-menu
    entry, one firewall rule (as the recorded netsh commands add and delete them);
  - with VKFIND_SIGN_CA (the PEM file of the certification authority that issued the code-signing
    certificate the installer was built with, VKFIND_SIGN_PFX): osslsigncode verify accepts the
    installer, the installed vkfind.exe and vkfind-start.exe and the uninstaller that the silent
    install wrote, against that authority alone, and refuses the installer with one byte
    changed.
Needs root (the lab and, when missing, Debian's liblnk-utils, nsis, icoutils and MinGW are
installed; osslsigncode, for VKFIND_SIGN_CA, scripts/check-release installs); without root it
says so and skips. The device simulator is VKDEVICE_BIN (default build/vkdevice, scripts/setup
builds it).

Exit status 0 when every check passed; "N passed, N failed" is the last line.
"""
import glob
import os
import re
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.environ.get('LAB_DIR', os.path.join(REPO, 'test', 'lab')))
import lab  # noqa: E402
from wineprefix import Wine, recorder  # noqa: E402

BUILD_WIN = os.path.join(REPO, 'build-win')
PACKAGES = ['liblnk-utils', 'nsis', 'icoutils', 'gcc-mingw-w64-x86-64']
PROGRAM_FOLDER = r'C:\Program Files\vkfind'
UNINSTALL_KEY = r'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\vkfind'
SHORTCUT = 'ProgramData/Microsoft/Windows/Start Menu/Programs/vkfind.lnk'
INSTALLED = ['LICENSE', 'LICENSE.curl', 'README.md', 'Uninstall.exe', 'vkfind-start.exe',
             'vkfind.exe']
# What the rule must let in: the devices' replies to vkfind.exe's discovery port, from the local
# subnet only, on every profile.
RULE = {'name': 'vkfind', 'dir': 'in', 'action': 'allow', 'program': PROGRAM_FOLDER + r'\vkfind.exe',
        'protocol': 'UDP', 'localport': '22092', 'remoteip': 'localsubnet', 'profile': 'any'}
# Debian's wine command prefers a 32-bit loader whenever one is installed, even one of another
# architecture (wine32:armhf on a machine that cross-builds for ARM), which cannot run here; the
# prefix and every program in it are 64-bit, so its 64-bit loader runs them.
WINE64 = '/usr/lib/wine/wine64'
results = []


def check(name, ok, detail=''):
    results.append(bool(ok))
    print(('PASS ' if ok else 'FAIL ') + name + ('' if ok else ': ' + detail), flush=True)


def read(path):
    try:
        with open(path, encoding='utf-8', errors='replace') as f:
            return f.read()
    except FileNotFoundError:
        return ''


class InstallerWine(Wine):
    """The installer's prefix: its stand-in netsh.exe replaces Wine's own and is loaded as
    native, and no desktop menus are made from the Start menu (winemenubuilder is off)."""

    def __init__(self, host, prefix, netsh, netsh_log):
        loader = WINE64 if os.access(WINE64, os.X_OK) else shutil.which('wine')
        super().__init__(host, prefix, loader=loader,
                         env={'WINELOADER': loader, 'NETSH_LOG': 'Z:' + netsh_log},
                         overrides=';winemenubuilder.exe=d;netsh.exe=n')
        self.wait()
        shutil.copy(netsh, os.path.join(prefix, 'drive_c', 'windows', 'system32', 'netsh.exe'))


def ensure_packages():
    subprocess.run([os.path.join(REPO, 'scripts', 'install-missing')] + PACKAGES, check=True)
    # Wine of this machine's architecture only, whatever foreign architectures dpkg has.
    subprocess.run([os.path.join(REPO, 'scripts', 'install-wine')], check=True)


def setup_exe():
    """The installer to test: SETUP_EXE, or scripts/package's, or one CPack makes here from the
    Windows build (which is built first when it is missing)."""
    if os.environ.get('SETUP_EXE'):
        return os.environ['SETUP_EXE']
    made = sorted(glob.glob(os.path.join(REPO, 'build-pkg', 'vkfind-*-win64-setup.exe')))
    if made:
        return made[-1]
    if not os.path.exists(os.path.join(BUILD_WIN, 'vkfind.exe')):
        subprocess.run([os.path.join(REPO, 'scripts', 'build-windows')], cwd=REPO,
                       stdout=sys.stderr, check=True)
    subprocess.run(['cpack', '-G', 'NSIS'], cwd=BUILD_WIN, stdout=sys.stderr, check=True)
    return sorted(glob.glob(os.path.join(BUILD_WIN, 'vkfind-*-win64-setup.exe')))[-1]


def older_version(version):
    """The version before version: the patch, else the minor version, else the major one lower."""
    major, minor, patch = (int(p) for p in version.split('.'))
    if patch:
        return '%d.%d.%d' % (major, minor, patch - 1)
    if minor:
        return '%d.%d.0' % (major, minor - 1)
    return '%d.9.0' % (major - 1)


def older_setup_exe(directory, version):
    """The installer one version older: SETUP_EXE_OLD, or one CPack makes from build-win/ with
    the version before (the same programs, the older version in its name, its version resource
    and the installed-apps entry)."""
    if os.environ.get('SETUP_EXE_OLD'):
        return os.environ['SETUP_EXE_OLD']
    if not os.path.exists(os.path.join(BUILD_WIN, 'vkfind.exe')):
        subprocess.run([os.path.join(REPO, 'scripts', 'build-windows')], cwd=REPO,
                       stdout=sys.stderr, check=True)
    old = older_version(version)
    subprocess.run(['cpack', '-G', 'NSIS', '-B', directory, '-D', 'CPACK_PACKAGE_VERSION=' + old,
                    '-D', 'CPACK_PACKAGE_FILE_NAME=vkfind-%s-win64' % old,
                    '-D', 'CPACK_NSIS_PACKAGE_NAME=vkfind ' + old],
                   cwd=BUILD_WIN, stdout=subprocess.DEVNULL, check=True)
    return os.path.join(directory, 'vkfind-%s-win64-setup.exe' % old)


def rules_after(lines):
    """The firewall rules left after the recorded netsh commands, in order: each add adds its
    rule, each delete takes every rule of its name (and program, when it names one)."""
    rules = []
    for call in (netsh_args(l) for l in lines):
        if call[''] == ['advfirewall', 'firewall', 'add', 'rule']:
            rules.append(call)
        elif call[''] == ['advfirewall', 'firewall', 'delete', 'rule']:
            rules = [r for r in rules if not (
                r.get('name') == call.get('name') and
                call.get('program', r.get('program')) == r.get('program'))]
    return rules


def signature_ok(path, ca):
    r = subprocess.run(['osslsigncode', 'verify', '-CAfile', ca, '-in', path],
                       capture_output=True, text=True)
    return r.returncode == 0, r.stdout[-600:] + r.stderr[-600:]


def build_netsh(directory):
    exe = os.path.join(directory, 'netsh.exe')
    subprocess.run(['x86_64-w64-mingw32-gcc', '-O2', '-Wall', '-Werror', '-o', exe,
                    os.path.join(HERE, 'netsh_standin.c')], check=True)
    return exe


def wait_for_text(path, timeout=10):
    deadline = time.monotonic() + timeout
    while not read(path) and time.monotonic() < deadline:
        time.sleep(0.2)
    return read(path)


def netsh_args(line):
    """The key=value arguments of one recorded netsh command line, quotes taken off, with the
    words before them ("advfirewall firewall add rule") under the key ''."""
    words = re.findall(r'(?:[^\s"]|"[^"]*")+', line)[1:]
    args = {'': []}
    for w in words:
        w = w.replace('"', '')
        if '=' in w:
            k, v = w.split('=', 1)
            args[k.lower()] = v
        else:
            args[''].append(w.lower())
    return args


def registry_values(wine, key):
    """The values of one registry key as {name: data}, or None when the key is not there."""
    r = wine.run(['reg', 'query', key])
    if r[0] != 0:
        return None
    values = {}
    for line in r[1].splitlines():
        m = re.match(r'^\s+(\S+)\s+(REG_\w+)\s+(.*)$', line)
        if m:
            values[m.group(1)] = m.group(3).strip()
    return values


def lnk_fields(path):
    r = subprocess.run(['lnkinfo', path], capture_output=True, text=True)
    fields = {}
    for line in r.stdout.splitlines():
        m = re.match(r'^\s+([A-Za-z][A-Za-z ]*?)\s*:\s(.*)$', line)
        if m:
            fields.setdefault(m.group(1).lower(), m.group(2).strip())
    return r.returncode, fields, r.stdout


def main():
    if os.geteuid() != 0:
        print('SKIP: the installer tests need root (the lab, Debian packages)', flush=True)
        return 0
    lab.require_lab()
    ensure_packages()
    setup = setup_exe()
    if not os.access(lab.binary('vkdevice'), os.X_OK):
        print('FAIL: the device simulator %s is missing; run scripts/setup first' %
              lab.binary('vkdevice'), flush=True)
        return 1
    print('installer: %s' % setup, flush=True)
    with lab.Lab() as L:
        tool = L.host('tool')
        dev = L.host('dev1')
        L.link(tool, dev, v4='198.51.100.1/24', peer_v4='198.51.100.10/24',
               v6='fe80::1', peer_v6='fe80::10')
        netsh_log = os.path.join(L.tmpdir, 'netsh.log')
        wine = InstallerWine(tool, os.path.join(L.tmpdir, 'wineprefix'), build_netsh(L.tmpdir),
                             netsh_log)
        try:
            run_checks(L, dev, wine, setup, netsh_log)
        finally:
            wine.close()
    print('%d passed, %d failed' % (results.count(True), results.count(False)))
    return 0 if all(results) else 1


def version_strings(exe):
    """The strings of an executable's version resource as {name: value} (empty without one)."""
    data = subprocess.run(['wrestool', '-x', '--raw', '--type=16', exe],
                          capture_output=True).stdout
    text = data.decode('utf-16-le', errors='replace')
    return dict(re.findall(r'(ProductName|ProductVersion|FileVersion)\0+([^\0]+)', text))


def run_checks(L, dev, wine, setup, netsh_log):
    folder = wine.unix(PROGRAM_FOLDER)
    shortcut = os.path.join(wine.prefix, 'drive_c', *SHORTCUT.split('/'))
    version = re.search(r'vkfind-([0-9.]+)-win64-setup\.exe$', setup).group(1)

    got = version_strings(setup)
    check('the installer carries its version resource',
          got == {'ProductName': 'vkfind', 'ProductVersion': version, 'FileVersion': version},
          repr(got))
    groups = subprocess.run(['wrestool', '-l', '--type=14', setup], capture_output=True,
                            text=True).stdout
    check("the installer shows vkfind's icon", 'type=group_icon' in groups, groups)

    ca = os.environ.get('VKFIND_SIGN_CA', '')
    if ca:
        check('Authenticode: osslsigncode verify accepts the installer', *signature_ok(setup, ca))
        changed = os.path.join(L.tmpdir, 'changed-setup.exe')
        shutil.copy(setup, changed)
        with open(changed, 'r+b') as f:
            f.seek(os.path.getsize(changed) // 2)
            b = f.read(1)
            f.seek(-1, 1)
            f.write(bytes([b[0] ^ 0xff]))
        check('Authenticode: osslsigncode verify refuses the installer with one byte changed',
              not signature_ok(changed, ca)[0])

    # The installer one version older first: this one is an upgrade.
    old_setup = older_setup_exe(os.path.join(L.tmpdir, 'older'), version)
    old_version = re.search(r'vkfind-([0-9.]+)-win64-setup\.exe$', old_setup).group(1)
    status, out, err, _ = wine.run([old_setup, '/S'], cwd=L.tmpdir, timeout=180)
    wine.wait()
    check('older installer %s: silent install ends with status 0' % old_version, status == 0,
          '%r %r %r' % (status, out, err))
    got = (registry_values(wine, UNINSTALL_KEY) or {}).get('DisplayVersion')
    check('older installer: installed-apps entry of version %s' % old_version,
          got == old_version, repr(got))
    old_netsh = read(netsh_log).splitlines()
    open(netsh_log, 'w').close()

    status, out, err, _ = wine.run([setup, '/S'], cwd=L.tmpdir, timeout=180)
    wine.wait()
    check('silent install ends with status 0', status == 0, '%r %r %r' % (status, out, err))
    upgrade_checks(wine, shortcut, version, old_netsh + read(netsh_log).splitlines())
    if ca:
        for name in ('vkfind.exe', 'vkfind-start.exe', 'Uninstall.exe'):
            check('Authenticode: osslsigncode verify accepts the installed ' + name,
                  *signature_ok(os.path.join(folder, name), ca))
    found = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
    check('installed under Program Files: %s' % ', '.join(INSTALLED), found == INSTALLED,
          repr(found))
    r = subprocess.run([os.path.join(REPO, 'scripts', 'check-exe-resources'),
                        os.path.join(folder, 'vkfind.exe'),
                        os.path.join(folder, 'vkfind-start.exe')], capture_output=True, text=True)
    check('installed programs carry their icon, version resource and manifest',
          r.returncode == 0, r.stdout + r.stderr)

    values = registry_values(wine, UNINSTALL_KEY) or {}
    want = {'DisplayName': 'vkfind', 'DisplayVersion': version,
            'Publisher': 'the vkfind authors', 'DisplayIcon': PROGRAM_FOLDER + r'\vkfind.exe,0',
            'UninstallString': '"%s\\Uninstall.exe"' % PROGRAM_FOLDER,
            'QuietUninstallString': '"%s\\Uninstall.exe" /S' % PROGRAM_FOLDER}
    got = {k: values.get(k) for k in want}
    check('installed-apps entry: name, version, publisher, icon, uninstall commands', got == want,
          repr(got))
    size = values.get('EstimatedSize', '')
    check('installed-apps entry: the size in kB', re.match(r'^0x[0-9a-f]+$', size) is not None
          and 100 <= int(size, 16) <= 100000, repr(size))

    code, fields, text = lnk_fields(shortcut)
    check('Start-menu shortcut is there and readable', code == 0, text)
    check('Start-menu shortcut runs the launcher',
          fields.get('local path', '').lower() == (PROGRAM_FOLDER + r'\vkfind-start.exe').lower(),
          text)
    check("Start-menu shortcut shows vkfind.exe's icon",
          fields.get('icon location', '').lower() == (PROGRAM_FOLDER + r'\vkfind.exe').lower(),
          text)
    check('Start-menu shortcut starts in the program folder (the launcher picks the search\'s)',
          fields.get('working directory', '').lower() == PROGRAM_FOLDER.lower(), text)

    calls = [netsh_args(l) for l in read(netsh_log).splitlines()]
    adds = [c for c in calls if c[''] == ['advfirewall', 'firewall', 'add', 'rule']]
    check('one firewall rule asked for', len(adds) == 1, read(netsh_log))
    got = adds[0] if adds else {}
    check('firewall rule: inbound UDP 22092 for vkfind.exe from the local subnet, every profile',
          {k: got.get(k, '') for k in RULE} == RULE and
          set(got) <= set(RULE) | {'', 'description'}, repr(got))
    open(netsh_log, 'w').close()

    searches(L, dev, wine, folder)

    uninstaller = PROGRAM_FOLDER + r'\Uninstall.exe'
    status, out, err, _ = wine.run([uninstaller, '/S'], cwd=L.tmpdir, timeout=120)
    # The uninstaller runs from a copy of itself in the temporary folder and returns at once.
    wine.wait()
    check('silent uninstall ends with status 0', status == 0, '%r %r %r' % (status, out, err))
    check('uninstalled: the program folder is gone', not os.path.exists(folder),
          repr(os.listdir(folder) if os.path.isdir(folder) else ''))
    check('uninstalled: the Start-menu shortcut is gone', not os.path.exists(shortcut))
    check('uninstalled: the installed-apps entry is gone',
          registry_values(wine, UNINSTALL_KEY) is None, repr(registry_values(wine, UNINSTALL_KEY)))
    calls = [netsh_args(l) for l in read(netsh_log).splitlines()]
    deletes = [c for c in calls if c[''] == ['advfirewall', 'firewall', 'delete', 'rule']]
    check('uninstalled: the firewall rule deleted, and no other asked for',
          len(calls) == 1 and len(deletes) == 1 and deletes[0].get('name') == RULE['name'] and
          deletes[0].get('program') == RULE['program'], read(netsh_log))


def upgrade_checks(wine, shortcut, version, netsh_lines):
    """One of everything after an installer ran over an older one."""
    entries = []
    for view in (r'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall',
                 r'HKLM\Software\Wow6432Node\Microsoft\Windows\CurrentVersion\Uninstall'):
        r = wine.run(['reg', 'query', view, '/s'])
        entries += [l for l in r[1].splitlines()
                    if re.match(r'^\s+DisplayName\s+REG_SZ\s+vkfind\s*$', l)]
    got = (registry_values(wine, UNINSTALL_KEY) or {}).get('DisplayVersion')
    check('upgrade: one installed-apps entry, of version %s' % version,
          len(entries) == 1 and got == version, '%r %r' % (entries, got))
    menu = os.path.dirname(shortcut)
    found = sorted(f for f in os.listdir(menu) if 'vkfind' in f.lower()) \
        if os.path.isdir(menu) else []
    check('upgrade: one Start-menu entry', found == ['vkfind.lnk'], repr(found))
    rules = rules_after(netsh_lines)
    check('upgrade: one firewall rule, the rule for vkfind.exe',
          len(rules) == 1 and {k: rules[0].get(k, '') for k in RULE} == RULE,
          '\n'.join(netsh_lines))


def searches(L, dev, wine, folder):
    """The installed launcher, run as the Start-menu entry runs it: from the program folder, with
    no arguments."""
    launcher = PROGRAM_FOLDER + r'\vkfind-start.exe'
    browser, log = recorder(L, 'browser')
    wine.set_browser(browser)

    d = dev.device('--addr', '198.51.100.10', '--reply', 'current')
    status, out, err, _ = wine.run([launcher], cwd=folder, timeout=120)
    opened = wait_for_text(log)
    check('Start-menu search: ends with status 0', status == 0, '%r %r %r' % (status, out, err))
    check("Start-menu search: the device's page opened",
          'http://198.51.100.10:22091/DISCOVER.html' in opened, repr(opened))
    check('Start-menu search: nothing on standard error', err == '', repr(err))
    d.stop()

    d = dev.device('--addr', '198.51.100.10', '--count', '0')
    open(log, 'w').close()
    status, out, err, _ = wine.run([launcher], cwd=folder, timeout=120)
    opened = wait_for_text(log)
    pages = glob.glob(os.path.join(wine.prefix, 'drive_c', 'users', '*', 'AppData', 'Local',
                                   'vkfind', 'NODEVICES.html'))
    check('Start-menu search, no device: ends with status 0', status == 0,
          '%r %r %r' % (status, out, err))
    check("Start-menu search, no device: NODEVICES.html in the user's own folder",
          len(pages) == 1 and os.path.getsize(pages[0]) == 764, repr(pages))
    check('Start-menu search, no device: nothing written under Program Files',
          sorted(os.listdir(folder)) == INSTALLED, repr(os.listdir(folder)))
    check('Start-menu search, no device: the page in that folder opened',
          re.search(r'AppData[\\/]Local[\\/]vkfind[\\/]NODEVICES\.html', opened) is not None,
          repr(opened))
    d.stop()

    # What vkfind says and ends with comes through the launcher unchanged.
    direct = wine.run([PROGRAM_FOLDER + r'\vkfind.exe', '-x'], cwd=folder)
    via = wine.run([launcher, '-x'], cwd=folder)
    check('a bad flag through the launcher: the same status and lines as vkfind.exe alone',
          direct[0] == 2 and (via[0], via[1], via[2]) == (direct[0], direct[1], direct[2]),
          '%r\n%r' % (direct[:3], via[:3]))


if __name__ == '__main__':
    sys.exit(main())
