#!/usr/bin/python3
"""Checks the SBOM beside every download that carries third-party code (what scripts/package
made in OUT_DIR, default build-pkg/):

  - each static tarball, the Windows zip and the installer has its NAME.cdx.json;
  - it is valid against CycloneDX's own JSON schema (CycloneDX 1.5, from the npm package
    @cyclonedx/cyclonedx-library, applied with python3-jsonschema; the schemas it refers to,
    spdx.schema.json and jsf-0.82.schema.json, are resolved from the same package's folder);
  - metadata.component is vkfind at this version, and the components are the libraries that
    kind of download links, each with a Debian source package's purl and a CPE;
  - each library's version is the one the program itself carries (its version texts, read as
    strings(1) reads them, from the program inside the download);
  - SHA256SUMS names it with its checksum.

Then it checks that the check itself catches a wrong SBOM: a copy whose curl version is edited,
and one that is not CycloneDX, must both fail.

    test/packages/check_sbom.py [OUT_DIR]

The schema package is fetched once with `npm pack` (a pinned version, checked against its
integrity hash) into the build cache (VKFIND_CACHE_DIR, by default
${XDG_CACHE_HOME:-$HOME/.cache}/vkfind) as cyclonedx/library-VERSION/.
"""
import base64
import copy
import hashlib
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import zipfile

import jsonschema

LIBRARY_VERSION = '10.5.1'
LIBRARY_INTEGRITY = ('sha512-qI9SP3s0OmEaRdNbdcvwJ3POKXtKX8EJJdmUqhil2TrUNA3xN20Yc8sM73LcnzRHfiFc'
                     'JVEY0WOmfNj9ZktesA==')
CYCLONEDX_VERSION = '1.5'
# What each kind of download links.
LINUX_LIBRARIES = ['curl', 'openssl', 'c-ares', 'glibc', 'gcc-runtime']
WINDOWS_LIBRARIES = ['curl', 'mingw-w64-runtime', 'gcc-runtime']

failed = False


def report(ok, name):
    global failed
    print(('PASS ' if ok else 'FAIL ') + name, flush=True)
    failed = failed or not ok


def cache_dir():
    base = os.environ.get('VKFIND_CACHE_DIR') or os.path.join(
        os.environ.get('XDG_CACHE_HOME') or os.path.expanduser('~/.cache'), 'vkfind')
    return os.path.join(base, 'cyclonedx')


def schema_folder():
    """The schema folder of the pinned @cyclonedx/cyclonedx-library, fetched once."""
    folder = os.path.join(cache_dir(), f'library-{LIBRARY_VERSION}')
    if os.path.exists(os.path.join(folder, '.complete')):
        return os.path.join(folder, 'schema')
    if not shutil.which('npm'):
        sys.exit('check_sbom: npm is missing (Debian package npm)')
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run(['npm', 'pack', '--silent', '--pack-destination', tmp,
                        f'@cyclonedx/cyclonedx-library@{LIBRARY_VERSION}'],
                       check=True, stdout=subprocess.DEVNULL, cwd=tmp)
        tgz = os.path.join(tmp, f'cyclonedx-cyclonedx-library-{LIBRARY_VERSION}.tgz')
        with open(tgz, 'rb') as f:
            data = f.read()
        integrity = 'sha512-' + base64.b64encode(hashlib.sha512(data).digest()).decode()
        if integrity != LIBRARY_INTEGRITY:
            sys.exit(f'check_sbom: the npm package has integrity {integrity}, '
                     f'not {LIBRARY_INTEGRITY}')
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(os.path.join(folder, 'schema'))
        with tarfile.open(fileobj=io.BytesIO(data)) as t:
            for m in t.getmembers():
                if m.isfile() and re.fullmatch(r'package/res/schema/[^/]+\.schema\.json', m.name):
                    with open(os.path.join(folder, 'schema', os.path.basename(m.name)),
                              'wb') as out:
                        out.write(t.extractfile(m).read())
    open(os.path.join(folder, '.complete'), 'w').close()
    return os.path.join(folder, 'schema')


def validator(folder):
    """CycloneDX's validator, its references resolved from the package's own schema files."""
    store = {}
    main = None
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), encoding='utf-8') as f:
            schema = json.load(f)
        # Each schema is known by its $id and by the name the others refer to it with.
        store[schema['$id']] = schema
        store['http://cyclonedx.org/schema/' + name] = schema
        if name == f'bom-{CYCLONEDX_VERSION}.SNAPSHOT.schema.json':
            main = schema
    resolver = jsonschema.RefResolver(main['$id'], main, store=store)
    cls = jsonschema.validators.validator_for(main)
    cls.check_schema(main)
    return cls(main, resolver=resolver, format_checker=jsonschema.FormatChecker())


def strings(data):
    """The printable runs of four or more characters, as strings(1) -a finds them."""
    return {s.decode() for s in re.findall(rb'[\x20-\x7e]{4,}', data)}


def program_of(download, work):
    """The bytes of the vkfind program inside a download."""
    if download.endswith('.tar.gz'):
        with tarfile.open(download) as t:
            for m in t.getmembers():
                if m.isfile() and m.name.endswith('/vkfind'):
                    return t.extractfile(m).read()
    elif download.endswith('.zip'):
        with zipfile.ZipFile(download) as z:
            for n in z.namelist():
                if n.endswith('/vkfind.exe'):
                    return z.read(n)
    else:
        out = os.path.join(work, os.path.basename(download) + '.x')
        subprocess.run(['7z', 'x', '-y', f'-o{out}', download, 'vkfind.exe'], check=True,
                       stdout=subprocess.DEVNULL)
        with open(os.path.join(out, 'vkfind.exe'), 'rb') as f:
            return f.read()
    raise RuntimeError(f'no vkfind program in {download}')


def carried(name, version, upstream, texts):
    """Whether the program's texts name this version of the library."""
    if name == 'curl':
        # libcurl's version text, or the bare version of curl_version_info() where the compiler
        # builds that text piecewise (MinGW).
        return f'libcurl/{upstream}' in texts or upstream in texts
    if name == 'c-ares':
        return upstream in texts
    if name == 'openssl':
        return any(t.startswith(f'OpenSSL {upstream} ') for t in texts)
    if name == 'glibc':
        for t in texts:
            m = re.fullmatch(r'GNU C Library \(Debian GLIBC (\S+)\) stable release version '
                             r'(\S+)\.', t)
            if m and m.group(2) == upstream and version.startswith(m.group(1)):
                return True
        return False
    if name == 'gcc-runtime':
        for t in texts:
            m = re.fullmatch(r'GCC: \(Debian (\S+)\) (\S+)', t)
            if m and m.group(2) == upstream and version.startswith(m.group(1)):
                return True
            # MinGW-w64's compiler names only its major version and thread model.
            m = re.fullmatch(r'GCC: \(GNU\) (\d+)-posix', t)
            if m and upstream.split('.')[0] == m.group(1):
                return True
        return False
    if name == 'mingw-w64-runtime':
        return f'MinGW-w64 runtime {upstream}' in texts
    return False


def problems(bom, download, version, check_validator, texts):
    """Everything wrong with one SBOM of one download; empty when it is right."""
    found = [f'schema: {e.message} at /{"/".join(map(str, e.absolute_path))}'
             for e in check_validator.iter_errors(bom)]
    if found:
        return found
    if bom.get('specVersion') != CYCLONEDX_VERSION:
        found.append(f'specVersion is {bom.get("specVersion")}, not {CYCLONEDX_VERSION}')
    top = bom['metadata'].get('component', {})
    if (top.get('name'), top.get('version')) != ('vkfind', version):
        found.append(f'metadata.component is {top.get("name")} {top.get("version")}')
    want = WINDOWS_LIBRARIES if 'win64' in download else LINUX_LIBRARIES
    got = [c['name'] for c in bom.get('components', [])]
    if sorted(got) != sorted(want):
        found.append(f'components {got}, not {want}')
    for c in bom.get('components', []):
        props = {p['name']: p['value'] for p in c.get('properties', [])}
        upstream = props.get('vkfind:upstream-version', '')
        if not re.fullmatch(r'pkg:deb/debian/[a-z0-9][a-z0-9.+-]*@[^?]+\?arch=source', c.get('purl', '')):
            found.append(f'{c["name"]}: purl {c.get("purl")} names no Debian source package')
        if not c.get('cpe', '').split(':')[5:6] == [upstream] or not upstream:
            found.append(f'{c["name"]}: CPE {c.get("cpe")} is not of upstream version {upstream}')
        if not c['version'].split(':', 1)[-1].startswith(upstream):
            found.append(f'{c["name"]}: version {c["version"]} is not of upstream {upstream}')
        if not c.get('licenses'):
            found.append(f'{c["name"]}: no licence')
        if not carried(c['name'], c['version'], upstream, texts):
            found.append(f'{c["name"]}: the program carries no version text of {c["version"]}')
    return found


def main():
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.environ.get('OUT_DIR', 'build-pkg')
    top = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    with open(os.path.join(top, 'CMakeLists.txt'), encoding='utf-8') as f:
        version = re.search(r'^project\(vkfind VERSION (\S+) ', f.read(), re.M).group(1)
    downloads = sorted(os.path.join(out_dir, n) for n in os.listdir(out_dir)
                       if re.fullmatch(rf'vkfind-{re.escape(version)}-(linux-\w+\.tar\.gz|'
                                       r'win64\.zip|win64-setup\.exe)', n))
    kinds = {re.sub(r'^vkfind-[^-]+-', '', os.path.basename(d)) for d in downloads}
    report(kinds == {'linux-x86_64.tar.gz', 'linux-aarch64.tar.gz', 'linux-armhf.tar.gz',
                     'win64.zip', 'win64-setup.exe'},
           f'{out_dir}: the three static tarballs, the Windows zip and installer')
    check_validator = validator(schema_folder())
    sums = {}
    if os.path.exists(os.path.join(out_dir, 'SHA256SUMS')):
        with open(os.path.join(out_dir, 'SHA256SUMS'), encoding='utf-8') as f:
            for line in f:
                digest, name = line.split(maxsplit=1)
                sums[name.strip().lstrip('*')] = digest
    with tempfile.TemporaryDirectory() as work:
        edited = None  # the first download whose SBOM passes, with its program's texts
        for download in downloads:
            name = os.path.basename(download)
            sbom = re.sub(r'(\.tar\.gz|\.zip|\.exe)$', '', download) + '.cdx.json'
            sbom_name = os.path.basename(sbom)
            if not os.path.exists(sbom):
                report(False, f'{name}: its SBOM {sbom_name} is there')
                continue
            with open(sbom, encoding='utf-8') as f:
                bom = json.load(f)
            texts = strings(program_of(download, work))
            found = problems(bom, name, version, check_validator, texts)
            for p in found:
                print(f'  {sbom_name}: {p}')
            report(not found, f'{sbom_name}: valid CycloneDX {CYCLONEDX_VERSION}, '
                              f'vkfind {version}, versions the program carries: ' +
                   ', '.join(f'{c["name"]} {c["version"]}' for c in bom.get('components', [])))
            with open(sbom, 'rb') as f:
                digest = hashlib.sha256(f.read()).hexdigest()
            report(sums.get(sbom_name) == digest, f'{sbom_name}: SHA256SUMS holds its checksum')
            if edited is None and not found:
                edited = (name, bom, texts)

        # The check must catch a wrong SBOM.
        if edited:
            name, bom, texts = edited
            wrong = copy.deepcopy(bom)
            for c in wrong['components']:
                if c['name'] == 'curl':
                    old = c['properties'][0]['value']
                    major, minor, patch = old.split('.')
                    new = f'{major}.{minor}.{int(patch) + 1}'
                    c['version'] = c['version'].replace(old, new, 1)
                    c['purl'] = c['purl'].replace(old, new, 1)
                    c['cpe'] = c['cpe'].replace(old, new, 1)
                    c['properties'][0]['value'] = new
            found = problems(wrong, name, version, check_validator, texts)
            report(len(found) == 1 and found[0].startswith('curl: the program carries no version'),
                   f'an SBOM of {name} with curl\'s version edited fails on curl alone: {found}')
            wrong = copy.deepcopy(bom)
            wrong['bomFormat'] = 'SPDX'
            del wrong['components'][0]['name']
            found = problems(wrong, name, version, check_validator, texts)
            report(len(found) >= 2 and all(p.startswith('schema: ') for p in found),
                   f'an SBOM of {name} that is not CycloneDX fails the schema: {found}')
        report(edited is not None, 'an SBOM that passes, to edit for the checks that must fail')
    if failed:
        print('SBOM checks failed')
        sys.exit(1)
    print('all SBOM checks passed')


if __name__ == '__main__':
    main()
