#!/usr/bin/env python3
"""Checks the plugin package that scripts/package.sh makes, the way a user's
system will see it:
- the layout: exactly the two libraries in their Build Resources folders and
  the help pages, index.html among them, in IDE Resources/Help with no
  subfolders; the archive's comment and the help's index name the version;
- the Linux library needs nothing newer than glibc 2.31, no C++ runtime and
  no libgcc from the system, and exports REALPluginMain alone;
- the Windows DLL imports only KERNEL32 and msvcrt and carries the version in
  its version resource;
- both are stripped, name their debug file in a .gnu_debuglink whose CRC
  matches the file kept in the debug archive, and hold no build path.
usage: check_package.py PACKAGE_FOLDER VERSION BUILD_PATH..."""
import os
import re
import subprocess
import sys
import tempfile
import zipfile

LINUX = "ZipKVR/Build Resources/Linux x86-64/"
WINDOWS = "ZipKVR/Build Resources/Windows x86-64/"
HELP = "ZipKVR/IDE Resources/Help/"
FOLDERS = {"ZipKVR/", "ZipKVR/Build Resources/", LINUX, WINDOWS, "ZipKVR/IDE Resources/", HELP}
NEWEST_GLIBC = (2, 31)
LINUX_NEEDED = {"libc.so.6", "libm.so.6", "libz.so.1", "ld-linux-x86-64.so.2"}
WINDOWS_IMPORTS = {"kernel32.dll", "msvcrt.dll"}

folder, version, build_paths = sys.argv[1], sys.argv[2], sys.argv[3:]
problems = []


def run(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def check_layout(package):
    names = package.namelist()
    files = [n for n in names if not n.endswith("/")]
    for n in names:
        if n.endswith("/") and n not in FOLDERS:
            problems.append("unexpected folder " + n)
    for lib in (LINUX + "ZipKVR.so", WINDOWS + "ZipKVR.dll"):
        if lib not in files:
            problems.append("no " + lib)
    pages = [n[len(HELP):] for n in files if n.startswith(HELP)]
    if "index.html" not in pages:
        problems.append("no help index.html")
    elif ("ZipKVR " + version).encode() not in package.read(HELP + "index.html"):
        problems.append("the help's index.html does not name ZipKVR " + version)
    for p in pages:
        if "/" in p or not p.endswith(".html"):
            problems.append("help page in a subfolder or not HTML: " + p)
    for n in files:
        if n not in (LINUX + "ZipKVR.so", WINDOWS + "ZipKVR.dll") and not n.startswith(HELP):
            problems.append("unexpected file " + n)
    if package.comment != ("ZipKVR " + version).encode():
        problems.append("the package's comment is %r, not 'ZipKVR %s'" % (package.comment, version))
    return len(pages)


def check_split(tools, lib, debug_data, name):
    """Stripped, no build paths, and a debug link that matches DEBUG_DATA."""
    objdump, objcopy = tools
    sections = run(objdump, "-h", lib)
    if ".debug_" in sections:
        problems.append(name + " still holds debug information")
    if re.search(r"^([0-9a-f]+ |\[ *[0-9]+\])", run(objdump, "-t", lib).split("SYMBOL TABLE:")[-1], re.M):
        problems.append(name + " still has a symbol table")
    with tempfile.TemporaryDirectory() as tmp:
        link = os.path.join(tmp, "link")
        subprocess.run([objcopy, "--dump-section", ".gnu_debuglink=" + link, lib, os.path.join(tmp, "copy")],
                       check=False, capture_output=True)
        if not os.path.exists(link):
            problems.append(name + " has no .gnu_debuglink")
        else:
            raw = open(link, "rb").read()
            linked = raw[:raw.index(b"\0")].decode()
            crc = int.from_bytes(raw[-4:], "little")
            if linked != os.path.basename(lib) + ".debug":
                problems.append("%s links %s" % (name, linked))
            if debug_data is None:
                problems.append("the debug archive has no " + linked)
            elif zipfile.crc32(debug_data) != crc:
                problems.append("%s's debug link does not match the debug file's CRC" % name)
            else:
                debug = os.path.join(tmp, linked)
                open(debug, "wb").write(debug_data)
                if ".debug_info" not in run(objdump, "-h", debug):
                    problems.append("the debug file of %s holds no debug information" % name)
    data = open(lib, "rb").read()
    for path in build_paths:
        for form in (path.encode(), path.encode("utf-16-le")):
            if form in data:
                problems.append("%s holds the build path %s" % (name, path))


def check_linux(lib):
    private = run("objdump", "-p", lib)
    needed = set(re.findall(r"^\s*NEEDED\s+(\S+)", private, re.M))
    if needed - LINUX_NEEDED:
        problems.append("the Linux library needs " + ", ".join(sorted(needed - LINUX_NEEDED)))
    dynamic = run("objdump", "-T", lib)
    versions = set(re.findall(r"\b((?:GLIBC|GLIBCXX|CXXABI|GCC)_[0-9.]+)\b", private + dynamic))
    glibc = [tuple(int(x) for x in v[6:].split(".")) for v in versions if v.startswith("GLIBC_")]
    newest = max(glibc) if glibc else ()
    if newest > NEWEST_GLIBC:
        problems.append("the Linux library needs GLIBC_%s" % ".".join(map(str, newest)))
    others = sorted(v for v in versions if not v.startswith("GLIBC_"))
    if others:
        problems.append("the Linux library needs " + ", ".join(others))
    exported = {line.split()[-1] for line in dynamic.splitlines() if re.match(r"^[0-9a-f]+ g ", line) and "*UND*" not in line}
    if exported != {"REALPluginMain"}:
        problems.append("the Linux library exports " + ", ".join(sorted(exported)))
    return "GLIBC_" + ".".join(map(str, newest)), sorted(needed)


def check_windows(lib):
    imports = {n.lower() for n in re.findall(r"DLL Name: (\S+)", run("x86_64-w64-mingw32-objdump", "-p", lib))}
    if imports - WINDOWS_IMPORTS:
        problems.append("the Windows DLL imports " + ", ".join(sorted(imports - WINDOWS_IMPORTS)))
    data = open(lib, "rb").read()
    for text in ("VS_VERSION_INFO", "ProductVersion", version):
        if text.encode("utf-16-le") not in data:
            problems.append("the Windows DLL's version resource has no " + text)
    return sorted(imports)


package = zipfile.ZipFile(os.path.join(folder, "ZipKVR.xojo_plugin"))
debug = zipfile.ZipFile(os.path.join(folder, "ZipKVR-%s-debug.zip" % version))
pages = check_layout(package)
debug_files = set(debug.namelist())
with tempfile.TemporaryDirectory() as tmp:
    libs = {}
    for entry, platform in ((LINUX + "ZipKVR.so", "Linux x86-64"), (WINDOWS + "ZipKVR.dll", "Windows x86-64")):
        if entry not in package.namelist():
            continue
        lib = os.path.join(tmp, os.path.basename(entry))
        open(lib, "wb").write(package.read(entry))
        libs[platform] = lib
        debug_name = "%s/%s.debug" % (platform, os.path.basename(entry))
        tools = ("objdump", "objcopy") if platform.startswith("Linux") else \
            ("x86_64-w64-mingw32-objdump", "x86_64-w64-mingw32-objcopy")
        check_split(tools, lib, debug.read(debug_name) if debug_name in debug_files else None, entry)
    summary = ["%d help pages" % pages]
    if "Linux x86-64" in libs:
        newest, needed = check_linux(libs["Linux x86-64"])
        summary.append("ZipKVR.so %d bytes, needs %s and %s" % (os.path.getsize(libs["Linux x86-64"]), " ".join(needed), newest))
    if "Windows x86-64" in libs:
        imports = check_windows(libs["Windows x86-64"])
        summary.append("ZipKVR.dll %d bytes, imports %s" % (os.path.getsize(libs["Windows x86-64"]), " ".join(imports)))
if problems:
    print("\n".join(problems))
    sys.exit(1)
print("package fine: " + "; ".join(summary))
