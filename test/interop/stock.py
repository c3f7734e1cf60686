"""Stock Debian programs as the parts of a lab for the interop tests of vkfind: a device made of
socat (the find-request responder) and nginx (its web side), squid as a forward proxy and
headless Chromium as the BROWSER command. Every server runs in the foreground inside a lab
namespace with its own configuration and logs in a lab temporary directory.

  require()                          the lab can run and the programs are installed (test/interop/
                                     install-packages installs them); else SKIP (77), or FAIL
                                     under CI=true
  main()                             require(), then unittest.main()
  (importing this module also puts test/e2e on the path, for searchlab's scenario runner)
  wait_until(fn, timeout=10.0, tick=0.02) -> the first true value of fn(), else its last value
  wait_listening(host, proto, port, count, proc, timeout=10.0)
                                     waits until host has count sockets listening on port
                                     ('tcp') or bound to it ('udp'); AssertionError with the
                                     process's stderr if it ends first or the time runs out
  StockDevice(L, host, v4=None, v6=None, iface='eth0', redirect_root=None, https_root=False,
              v4_after_v6=False)
      socat answers every find request on UDP 22091 with a current reply (IPv4 broadcast when v4
      is given, IPv6 multicast ff02::564b on iface when v6 is given); nginx serves / and
      /DISCOVER.html on TCP 22091 (the IPv4 address, and IPv6 when v6 is given).
      redirect_root: nginx answers / with that redirect status to /home.html.
      https_root: nginx answers / with 302 to https://v4:8443/, which it serves with TLS 1.2
      only and a self-signed certificate (made by openssl for the run).
      v4_after_v6: the IPv4 reply waits until nginx has logged a request from IPv6, so the IPv6
      probe always comes first.
      .requests() -> [Request]  nginx's access log; Request: msec remote server request status
                                agent via
      .wait_request(pred, timeout=10.0) -> [Request]  the log once a line meets pred (or at the
                                time-out)
  Squid(L, host, addr, port=3128)    a forward proxy listening on addr:port only
      .url                           "http://addr:port"
      .requests() -> [ProxyRequest]  its access log; ProxyRequest: client code method url
      .sync(target)                  one request of our own through the proxy to target (an
                                     http URL), returned once it is logged: everything the proxy
                                     finished before is in the log then
  Chromium(L, stay_open=False, keep_streams=False)
                                     a BROWSER program: headless Chromium with a fresh profile
      keep_streams (with stay_open): Chromium keeps the standard streams it was started with,
                                     as a browser started by hand does, instead of writing into
                                     its log file
      .env -> {'BROWSER': path}
      .calls() -> [str]              the page addresses it was started with
      .dom() -> str or None          stay_open=False: the page's DOM as --dump-dom printed it,
                                     once Chromium has ended
      .pid() -> int or None          stay_open=True: the process (Chromium after exec)
      .log() -> str                  Chromium's standard error (empty with keep_streams)
  session_pids(sid) -> [int]         the processes of session sid
  end_session(sid, timeout=10.0) -> bool
                                     SIGTERM, then SIGKILL, to every process of session sid;
                                     true once none is left
"""

import collections
import glob
import itertools
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'lab'))
sys.path.insert(0, os.path.join(HERE, '..', 'e2e'))
import lab  # noqa: E402

# A graphical display in the test's own environment would change how vkfind treats its browser
# (it stops waiting for a browser that is still running after a moment); the runs get one only
# where a scenario gives it.
for _var in ('DISPLAY', 'WAYLAND_DISPLAY'):
    os.environ.pop(_var, None)

DISCOVERY_PORT = 22091
# The web side listens on the discovery port: an IPv4 device's page is at the reply's source
# port, which is socat's bound port, and an IPv6 device's page is always at the discovery port.
HTTP_PORT = DISCOVERY_PORT
# The https side of a device whose root redirects there (https_root).
HTTPS_PORT = 8443
SBIN_PATH = os.environ.get('PATH', '') + ':/usr/local/sbin:/usr/sbin:/sbin'
PROGRAMS = ('socat', 'nginx', 'squid', 'chromium', 'ss', 'strace', 'openssl')

# Longer than the 100 bytes a reply must pass, with the marker of a current device inside.
REPLY = b'VK-STOCK-DEVICE ' + b'0' * 100 + b' NEWCONFIG ' + b'1' * 40 + b'\n'
PAGE_TEXT = 'page of the stock device'
HOME_TEXT = 'home of the stock device'

# Headless, no sandbox (we are root), a fresh profile, as little fetched in the background as
# the flags allow. Chromium still sends an update check now and then; it goes nowhere, as the
# tool's namespace has no route beyond the lab links and the lab's proxy refuses other hosts.
CHROMIUM_FLAGS = ('--headless --no-sandbox --disable-gpu --disable-quic --no-first-run '
                  '--disable-background-networking --disable-component-update --disable-sync '
                  '--disable-breakpad --disable-features=NetworkTimeServiceQuerying')


def _program(name):
    return shutil.which(name, path=SBIN_PATH)


def require():
    """Returns when the lab can run and every program is there; else skips or, on CI, fails."""
    lab.require_lab()
    missing = [p for p in PROGRAMS if _program(p) is None]
    if not missing:
        return
    problem = ('the interop tests need %s (test/interop/install-packages installs them as root)'
               % ', '.join(missing))
    if os.environ.get('CI') == 'true':
        print('FAIL: ' + problem + ' (CI=true: interop tests may not be skipped)', flush=True)
        sys.exit(1)
    print('SKIP: ' + problem, flush=True)
    sys.exit(lab.SKIP_RETURN_CODE)


def main():
    require()
    sweep_netns_etc()
    unittest.main(verbosity=2)


# `ip netns exec` puts the files of /etc/netns/NS/ over those of /etc/ for what runs in NS.
NETNS_ETC = '/etc/netns'


class NetnsHosts:
    """A context in which what runs in host's namespace sees an /etc/hosts of the given lines
    (also 127.0.0.1 localhost); /etc/netns goes again at the end when this made it."""

    def __init__(self, host, lines):
        self.dir = os.path.join(NETNS_ETC, host.ns)
        self.lines = ['127.0.0.1 localhost'] + list(lines)

    def __enter__(self):
        self.made_top = not os.path.isdir(NETNS_ETC)
        os.makedirs(self.dir)
        with open(os.path.join(self.dir, 'hosts'), 'w') as f:
            f.write(''.join(line + '\n' for line in self.lines))
        return self

    def __exit__(self, *exc):
        shutil.rmtree(self.dir, ignore_errors=True)
        if self.made_top:
            try:
                os.rmdir(NETNS_ETC)
            except OSError:
                pass  # another scenario's folder is still there


def sweep_netns_etc():
    """Removes the /etc/netns folders that a killed run left (their lab's pid is gone), as the
    lab sweeps such a run's namespaces."""
    for entry in glob.glob(os.path.join(NETNS_ETC, 'vk*x*-*')):
        m = re.match(r'^vk(\d+)x', os.path.basename(entry))
        if m and not os.path.exists('/proc/' + m.group(1)):
            shutil.rmtree(entry, ignore_errors=True)


# strace -e trace=clone,clone3 (without -f: the program's own calls only, not its children's)
# logs every process and thread the program makes; a thread is a clone with CLONE_THREAD (the
# browser's process has none).
def threads_started(strace_log):
    """The clone calls of an strace log that started a thread."""
    with open(strace_log) as f:
        return [line.strip() for line in f if 'CLONE_THREAD' in line]


# A server is up, or a log line written, within a second or so even on a loaded machine; ten
# seconds only bound a wait for something that went wrong. Polling every 20 ms adds no more
# than that to a wait.
def wait_until(fn, timeout=10.0, tick=0.02):
    """The first true value of fn() within timeout seconds, else its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = fn()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(tick)


def wait_listening(host, proto, port, count, proc, timeout=10.0):
    """Waits until host has count sockets on port (TCP listening, or UDP bound)."""
    flag = {'tcp': '-Hltn', 'udp': '-Hlun'}[proto]

    def ready():
        if proc.returncode is not None:
            raise AssertionError('%s ended (status %s) before listening:\n%s' %
                                 (proc.argv[3], proc.returncode, proc.stderr))
        out = host.run(['ss', flag, 'sport = :%d' % port], timeout=10).stdout
        return len(out.splitlines()) >= count

    if not wait_until(ready, timeout):
        raise AssertionError('%s not listening on %s port %d after %.0f s:\n%s' %
                             (proc.argv[3], proto, port, timeout, proc.stderr))


# The devices' IPv6 multicast group, as /proc/net/igmp6 writes it (32 hex digits).
DEVICE_GROUP6 = 'ff02000000000000000000000000564b'


def wait_joined(host, iface, group, proc, timeout=10.0):
    """Waits until host's iface is a member of the IPv6 multicast group (hex, as in
    /proc/net/igmp6), which it is once a socket there has joined it."""

    def joined():
        if proc.returncode is not None:
            raise AssertionError('%s ended (status %s) before joining the group:\n%s' %
                                 (proc.argv[3], proc.returncode, proc.stderr))
        table = host.run(['cat', '/proc/net/igmp6'], timeout=10).stdout
        return any(f[1:3] == [iface, group] for f in (line.split() for line in table.splitlines()))

    if not wait_until(joined, timeout):
        raise AssertionError('%s has not joined %s on %s after %.0f s:\n%s' %
                             (proc.argv[3], group, iface, timeout, proc.stderr))


def _write(path, text, mode=0o644):
    with open(path, 'w') as f:
        f.write(text)
    os.chmod(path, mode)


def _read(path):
    try:
        with open(path, errors='replace') as f:
            return f.read()
    except FileNotFoundError:
        return ''


Request = collections.namedtuple('Request', 'msec remote server request status agent via')
_NGINX_LINE = re.compile(r'^(\S+) (\S+) (\S+) "(.*)" (\d+) "(.*)" "(.*)"$')

NGINX_CONF = '''\
daemon off;
user root;
worker_processes 1;
pid {d}/nginx.pid;
error_log {d}/error.log notice;
events {{ worker_connections 64; }}
http {{
  log_format vk '$msec $remote_addr $server_addr "$request" $status "$http_user_agent" '
                '"$http_via"';
  access_log {d}/access.log vk;
  client_body_temp_path {d}/tmp/body;
  proxy_temp_path {d}/tmp/proxy;
  fastcgi_temp_path {d}/tmp/fastcgi;
  uwsgi_temp_path {d}/tmp/uwsgi;
  scgi_temp_path {d}/tmp/scgi;
  default_type text/html;
  server {{
{listen}
    root {d}/www;
{redirect}
  }}
{servers}}}
'''

# The https side of a device whose root redirects there: TLS 1.2 only.
HTTPS_SERVER = '''\
  server {{
    listen {addr}:{port} ssl;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    ssl_protocols TLSv1.2;
    root {d}/www;
  }}
'''

# Waits (up to 10 s, in steps of 10 ms) until nginx has logged a request that came over IPv6,
# then answers: the IPv6 probe is done before the IPv4 reply leaves.
# How long socat waits for the device's answer once the request is in (its -t): longer than the
# ten seconds the IPv4 answer after the IPv6 probe may wait (AFTER_V6_REPLY), so that it is
# never socat that cuts an answer off; socat's own default is half a second.
ANSWER_WAIT = 15

AFTER_V6_REPLY = '''\
#!/bin/sh
cat >/dev/null
i=0
until grep -q '^[0-9.]* [0-9a-f]*:[0-9a-f:]* ' '{log}'; do
  i=$((i + 1))
  [ "$i" -le 1000 ] || exit 1
  sleep 0.01
done
exec cat '{reply}'
'''


class StockDevice:
    """A device made of socat and nginx on one lab host; see the module docstring."""

    def __init__(self, L, host, v4=None, v6=None, iface='eth0', redirect_root=None,
                 https_root=False, v4_after_v6=False):
        self.host = host
        self.dir = d = L.mkdtemp('stockdev')
        os.makedirs(os.path.join(d, 'www'))
        os.makedirs(os.path.join(d, 'tmp'))
        self.access_log = os.path.join(d, 'access.log')
        _write(os.path.join(d, 'www', 'index.html'),
               '<html><body><p>index of the stock device</p></body></html>\n')
        _write(os.path.join(d, 'www', 'home.html'),
               '<html><body><p>%s</p></body></html>\n' % HOME_TEXT)
        _write(os.path.join(d, 'www', 'DISCOVER.html'),
               '<html><head><title>DISCOVER</title></head>'
               '<body><p id="vk">%s</p></body></html>\n' % PAGE_TEXT)
        reply = os.path.join(d, 'reply.bin')
        with open(reply, 'wb') as f:
            f.write(REPLY)

        listen = []
        if v4:
            listen.append('    listen %s:%d;' % (v4, HTTP_PORT))
        if v6:
            # nginx cannot bind a link-local address (it takes no zone), so it takes every IPv6
            # address of this namespace: the device's own and the namespace's loopback.
            listen.append('    listen [::]:%d ipv6only=on;' % HTTP_PORT)
        redirect = servers = ''
        if redirect_root:
            redirect = '    location = / {{ return {} /home.html; }}'.format(redirect_root)
        if https_root:
            key, cert = os.path.join(d, 'tls.key'), os.path.join(d, 'tls.crt')
            subprocess.run([_program('openssl'), 'req', '-x509', '-newkey', 'ec', '-pkeyopt',
                            'ec_paramgen_curve:prime256v1', '-nodes', '-days', '1',
                            '-subj', '/CN=%s' % v4, '-keyout', key, '-out', cert],
                           check=True, capture_output=True)
            redirect = '    location = / {{ return 302 https://{}:{}/; }}'.format(v4, HTTPS_PORT)
            servers = HTTPS_SERVER.format(addr=v4, port=HTTPS_PORT, cert=cert, key=key, d=d)
        conf = os.path.join(d, 'nginx.conf')
        _write(conf, NGINX_CONF.format(d=d, listen='\n'.join(listen), redirect=redirect,
                                       servers=servers))
        self.nginx = host.spawn([_program('nginx'), '-p', d, '-e', os.path.join(d, 'error.log'),
                                 '-c', conf])
        wait_listening(host, 'tcp', HTTP_PORT, len(listen), self.nginx)
        if https_root:
            wait_listening(host, 'tcp', HTTPS_PORT, 1, self.nginx)

        # socat forks a child per datagram; the child reads the request (so the parent does not
        # see it again), and answers from the bound socket, port 22091, with what the command
        # prints. The sockets take the wildcard address, as a broadcast or multicast request
        # reaches no socket bound to a unicast address, and are tied to the lab link.
        # The command reads the request to its end before it answers: socat writes the request
        # into the command's input, and when the command has already ended by then, socat gives
        # up on the exchange ("Broken pipe", or "Connection reset by peer" with the answer still
        # unread) and the answer is never sent, which on a loaded machine happened now and then.
        # Once the request is in, socat waits at most its -t seconds for the answer.
        self.socat = []
        answer = 'cat >/dev/null; exec cat ' + reply
        socat = [_program('socat'), '-d', '-t', str(ANSWER_WAIT)]
        if v4:
            command = answer
            if v4_after_v6:
                command = os.path.join(d, 'reply-after-v6')
                _write(command, AFTER_V6_REPLY.format(log=self.access_log, reply=reply), 0o755)
            self.socat.append(host.spawn(socat + [
                'UDP4-RECVFROM:%d,so-bindtodevice=%s,fork' % (DISCOVERY_PORT, iface),
                'SYSTEM:' + command]))
        if v6:
            self.socat.append(host.spawn(socat + [
                'UDP6-RECVFROM:%d,ipv6only=1,so-bindtodevice=%s,ipv6-join-group=[ff02::564b]:%s,'
                'fork' % (DISCOVERY_PORT, iface, iface),
                'SYSTEM:' + answer]))
        for proc in self.socat:
            wait_listening(host, 'udp', DISCOVERY_PORT, len(self.socat), proc)
        if v6:
            # socat joins the group only after its socket is bound, so a bound socket is not yet
            # one that a multicast request reaches.
            wait_joined(host, iface, DEVICE_GROUP6, self.socat[-1])

    def requests(self):
        out = []
        for line in _read(self.access_log).splitlines():
            m = _NGINX_LINE.match(line)
            if m:
                out.append(Request(float(m.group(1)), m.group(2), m.group(3), m.group(4),
                                   int(m.group(5)), m.group(6), m.group(7)))
        return out

    def wait_request(self, pred, timeout=10.0):
        """The access log once one of its lines meets pred, or as it is at the time-out."""
        reqs = wait_until(lambda: [r for r in self.requests() if pred(r)] and self.requests(),
                          timeout)
        return reqs or self.requests()

    def errors(self):
        return _read(os.path.join(self.dir, 'error.log'))


ProxyRequest = collections.namedtuple('ProxyRequest', 'client code method url')

SQUID_CONF = '''\
http_port {addr}:{port}
acl lab url_regex ^http://198\\.51\\.100\\.[0-9]+[:/]
http_access allow lab
http_access deny all
cache deny all
visible_hostname vklab-proxy
pid_filename {d}/squid.pid
cache_log {d}/cache.log
logformat vk %>a %Ss/%>Hs %rm %ru
access_log stdio:{d}/access.log vk
cache_store_log none
coredump_dir {d}
netdb_filename none
pinger_enable off
dns_nameservers 127.0.0.1
udp_incoming_address {addr}
shutdown_lifetime 0 seconds
logfile_rotate 0
'''


class Squid:
    """A squid forward proxy on one lab host, listening on addr:port only."""

    _numbers = itertools.count(1)  # squids started by this process, for their service names

    def __init__(self, L, host, addr, port=3128):
        self.host = host
        self.addr, self.port = addr, port
        self.url = 'http://%s:%d' % (addr, port)
        # squid drops root for its own user, which must reach its directory.
        os.chmod(L.tmpdir, 0o711)
        self.dir = d = L.mkdtemp('squid')
        user = pwd.getpwnam('proxy')
        os.chown(d, user.pw_uid, user.pw_gid)
        self.access_log = os.path.join(d, 'access.log')
        conf = os.path.join(d, 'squid.conf')
        _write(conf, SQUID_CONF.format(addr=addr, port=port, d=d))
        # The service name prefixes squid's shared-memory segments (/dev/shm/NAME-cf__*.shm):
        # squids of scenarios that run side by side must not share them, or the second to start
        # finds them taken and ends at once.
        name = 'vksquid%dn%d' % (os.getpid(), next(Squid._numbers))
        self.proc = host.spawn([_program('squid'), '-N', '-n', name, '-f', conf])
        try:
            wait_listening(host, 'tcp', port, 1, self.proc)
        except AssertionError as e:
            raise AssertionError('%s\nsquid cache.log:\n%s' % (e, self.log())) from None

    def requests(self):
        out = []
        for line in _read(self.access_log).splitlines():
            parts = line.split()
            if len(parts) == 4:
                out.append(ProxyRequest(*parts))
        return out

    def sync(self, target):
        """Sends one request through the proxy and returns once the proxy has logged it."""
        self.host.http_get(self.addr, self.port, path=target)
        if not wait_until(lambda: any(r.url == target for r in self.requests())):
            raise AssertionError('squid did not log %s:\n%s' % (target, _read(self.access_log)))

    def log(self):
        return _read(os.path.join(self.dir, 'cache.log'))


# Every browser script's Chromium keeps its home, settings, cache and temporary files in its
# own folder of the lab.
BROWSER_ENV = '''\
export HOME='{d}/home' XDG_CONFIG_HOME='{d}/home/.config' XDG_CACHE_HOME='{d}/home/.cache' \\
  TMPDIR='{d}/tmp'
'''

BROWSER_DUMP = '''\
#!/bin/sh
# Loads the page given as $1 in headless Chromium, saves the DOM it printed, then ends with
# Chromium's status. dom.html appears whole, once Chromium has ended.
printf '%s\\n' "$1" >> '{d}/calls'
''' + BROWSER_ENV + '''\
'{chromium}' {flags} --user-data-dir='{d}/profile' --dump-dom "$1" \\
  > '{d}/dom.part' 2> '{d}/chromium.log' < /dev/null
status=$?
mv '{d}/dom.part' '{d}/dom.html'
exit $status
'''

BROWSER_STAY = '''\
#!/bin/sh
# Opens the page given as $1 in headless Chromium, which stays running until it is ended. Its
# output goes to a file, so no pipe of the caller is held open.
printf '%s\\n' "$1" >> '{d}/calls'
echo $$ > '{d}/pid'
''' + BROWSER_ENV + '''\
exec '{chromium}' {flags} --user-data-dir='{d}/profile' "$1" \\
  > '{d}/chromium.log' 2>&1 < /dev/null
'''

# As BROWSER_STAY, but Chromium keeps the streams it was given, as a browser started by hand does.
BROWSER_STAY_KEEP_STREAMS = '''\
#!/bin/sh
printf '%s\\n' "$1" >> '{d}/calls'
echo $$ > '{d}/pid'
''' + BROWSER_ENV + '''\
exec '{chromium}' {flags} --user-data-dir='{d}/profile' "$1"
'''


class Chromium:
    """A BROWSER program that opens the page in headless Chromium; see the module docstring."""

    def __init__(self, L, stay_open=False, keep_streams=False):
        self.dir = d = L.mkdtemp('chromium')
        os.makedirs(os.path.join(d, 'home'))
        # Chromium's single-instance socket goes to a folder of its own under TMPDIR, which a
        # Chromium that is ended never removes: it stays in the lab's folder.
        os.makedirs(os.path.join(d, 'tmp'))
        self.path = os.path.join(d, 'browser')
        script = BROWSER_DUMP
        if stay_open:
            script = BROWSER_STAY_KEEP_STREAMS if keep_streams else BROWSER_STAY
        _write(self.path, script.format(
            d=d, chromium=_program('chromium'), flags=CHROMIUM_FLAGS), 0o755)

    @property
    def env(self):
        return {'BROWSER': self.path}

    def calls(self):
        return _read(os.path.join(self.dir, 'calls')).splitlines()

    def dom(self):
        path = os.path.join(self.dir, 'dom.html')
        return _read(path) if os.path.exists(path) else None

    def pid(self):
        text = _read(os.path.join(self.dir, 'pid')).strip()
        return int(text) if text else None

    def log(self):
        return _read(os.path.join(self.dir, 'chromium.log'))


def session_pids(sid):
    """The live processes whose session is sid."""
    pids = []
    for entry in os.listdir('/proc'):
        if not entry.isdigit():
            continue
        try:
            # Fields after the command (which may hold spaces) start at its closing parenthesis:
            # state ppid pgrp session ...; a zombie is gone already, only not yet reaped.
            stat = _read('/proc/%s/stat' % entry)
            fields = stat[stat.rindex(')') + 2:].split()
            if int(fields[3]) == sid and fields[0] != 'Z':
                pids.append(int(entry))
        except (OSError, ValueError, IndexError):
            # A process that ends between the listing and the read has no status left to read.
            pass
    return pids


def end_session(sid, timeout=10.0):
    """Ends every process of session sid (never the caller's own); true once none is left."""
    if sid == os.getsid(0):
        raise ValueError('refusing to end the test\'s own session')
    for sig in (signal.SIGTERM, signal.SIGKILL):
        for pid in session_pids(sid):
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        if wait_until(lambda: not session_pids(sid), timeout / 2):
            return True
    return False
