#!/usr/bin/env python3
"""Checks the plugin package that scripts/package.sh makes, the way a user's
system will see it:
- the layout: exactly one library in each platform's Build Resources folder
  and the help pages, index.html among them, in IDE Resources/Help with no
  subfolders; the archive's comment and the help's index name the version,
  and the index names every platform;
- each library is built for its platform: the ELF class, byte order,
  machine (and on ARM the hard-float calling convention) of its Linux
  folder, or a PE32 or PE32+ DLL for the processor of its Windows folder;
- a Linux library needs nothing newer than glibc 2.31, no C++ runtime and
  no libgcc from the system, names no library search path and exports
  REALPluginMain alone;
- a Windows DLL imports only KERNEL32 and msvcrt and carries the version in
  its version resource;
- all are stripped, name their debug file in a .gnu_debuglink whose CRC
  matches the file kept in the debug archive, and hold no build path.
usage: check_package.py PACKAGE_FOLDER VERSION BUILD_PATH..."""
import os
import re
import struct
import subprocess
import sys
import tempfile
import zipfile

BUILD = "ZipKVR/Build Resources/"
HELP = "ZipKVR/IDE Resources/Help/"
# Build Resources folder: library, binutils prefix, and what its header must
# say: ELF class (1: 32-bit, 2: 64-bit), machine and flags that must be set,
# or PE machine and optional-header magic (0x10b: PE32, 0x20b: PE32+).
EM_386, EM_ARM, EM_X86_64, EM_AARCH64 = 3, 40, 62, 183
EF_ARM_EABI_VER5, EF_ARM_ABI_FLOAT_HARD = 0x05000000, 0x400
PLATFORMS = {
    "Linux x86-64": ("ZipKVR.so", "", ("elf", 2, EM_X86_64, 0)),
    "Linux X86": ("ZipKVR.so", "i686-linux-gnu-", ("elf", 1, EM_386, 0)),
    "Linux arm64": ("ZipKVR.so", "aarch64-linux-gnu-", ("elf", 2, EM_AARCH64, 0)),
    "Linux ARM": ("ZipKVR.so", "arm-linux-gnueabihf-", ("elf", 1, EM_ARM, EF_ARM_EABI_VER5 | EF_ARM_ABI_FLOAT_HARD)),
    "Windows x86-64": ("ZipKVR.dll", "x86_64-w64-mingw32-", ("pe", 0x8664, 0x20b)),
    "Windows": ("ZipKVR.dll", "i686-w64-mingw32-", ("pe", 0x14c, 0x10b)),
}
LIBRARIES = {BUILD + folder + "/" + lib: folder for folder, (lib, _, _) in PLATFORMS.items()}
FOLDERS = {"ZipKVR/", BUILD, "ZipKVR/IDE Resources/", HELP} | {BUILD + f + "/" for f in PLATFORMS}
NEWEST_GLIBC = (2, 31)
LINUX_NEEDED = {"libc.so.6", "libm.so.6", "libz.so.1", "libpthread.so.0",
                "ld-linux-x86-64.so.2", "ld-linux.so.2", "ld-linux-aarch64.so.1", "ld-linux-armhf.so.3"}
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
    for lib in LIBRARIES:
        if lib not in files:
            problems.append("no " + lib)
    pages = [n[len(HELP):] for n in files if n.startswith(HELP)]
    if "index.html" not in pages:
        problems.append("no help index.html")
    else:
        index = package.read(HELP + "index.html").decode("utf-8", "replace")
        if "ZipKVR " + version not in index:
            problems.append("the help's index.html does not name ZipKVR " + version)
        for platform in PLATFORMS:
            if platform not in index:
                problems.append("the help's index.html does not name the platform " + platform)
    for p in pages:
        if "/" in p or not p.endswith(".html"):
            problems.append("help page in a subfolder or not HTML: " + p)
    for n in files:
        if n not in LIBRARIES and not n.startswith(HELP):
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


def check_format(name, lib, expected):
    """The header says the platform's processor and word size. The other
    checks read the library with the platform's binutils, so they wait for
    this one."""
    before = len(problems)
    data = open(lib, "rb").read(4096)
    if expected[0] == "elf":
        _, word, machine, flags = expected
        if data[:4] != b"\x7fELF" or data[4] != word or data[5] != 1:
            problems.append("%s is not a little-endian %d-bit ELF file" % (name, 32 * word))
            return False
        e_type, e_machine = struct.unpack_from("<HH", data, 16)
        e_flags = struct.unpack_from("<I", data, 36 if word == 1 else 48)[0]
        if e_type != 3:
            problems.append("%s is not a shared library (ELF type %d)" % (name, e_type))
        if e_machine != machine:
            problems.append("%s is for ELF machine %d, not %d" % (name, e_machine, machine))
        if e_flags & flags != flags:
            problems.append("%s has ELF flags %#x, without %#x" % (name, e_flags, flags))
    else:
        _, machine, magic = expected
        pe = struct.unpack_from("<I", data, 0x3c)[0] if data[:2] == b"MZ" else 0
        if not pe or data[pe:pe + 4] != b"PE\0\0":
            problems.append(name + " is not a PE file")
            return False
        f_machine, characteristics = struct.unpack_from("<H16xH", data, pe + 4)
        o_magic = struct.unpack_from("<H", data, pe + 24)[0]
        if f_machine != machine or o_magic != magic:
            problems.append("%s is for PE machine %#x (optional header %#x), not %#x (%#x)"
                            % (name, f_machine, o_magic, machine, magic))
        if not characteristics & 0x2000:
            problems.append(name + " is not a DLL")
    return len(problems) == before


def check_linux(name, objdump, lib):
    private = run(objdump, "-p", lib)
    needed = set(re.findall(r"^\s*NEEDED\s+(\S+)", private, re.M))
    if needed - LINUX_NEEDED:
        problems.append("%s needs %s" % (name, ", ".join(sorted(needed - LINUX_NEEDED))))
    for path in re.findall(r"^\s*(?:RPATH|RUNPATH)\s+(\S+)", private, re.M):
        problems.append("%s searches its libraries in %s" % (name, path))
    dynamic = run(objdump, "-T", lib)
    versions = set(re.findall(r"\b((?:GLIBC|GLIBCXX|CXXABI|GCC)_[0-9.]+)\b", private + dynamic))
    glibc = [tuple(int(x) for x in v[6:].split(".")) for v in versions if v.startswith("GLIBC_")]
    newest = max(glibc) if glibc else ()
    if newest > NEWEST_GLIBC:
        problems.append("%s needs GLIBC_%s" % (name, ".".join(map(str, newest))))
    others = sorted(v for v in versions if not v.startswith("GLIBC_"))
    if others:
        problems.append("%s needs %s" % (name, ", ".join(others)))
    exported = {line.split()[-1] for line in dynamic.splitlines() if re.match(r"^[0-9a-f]+ g ", line) and "*UND*" not in line}
    if exported != {"REALPluginMain"}:
        problems.append("%s exports %s" % (name, ", ".join(sorted(exported))))
    return "needs %s and GLIBC_%s" % (" ".join(sorted(needed)), ".".join(map(str, newest)))


def check_windows(name, objdump, lib):
    imports = {n.lower() for n in re.findall(r"DLL Name: (\S+)", run(objdump, "-p", lib))}
    if imports - WINDOWS_IMPORTS:
        problems.append("%s imports %s" % (name, ", ".join(sorted(imports - WINDOWS_IMPORTS))))
    data = open(lib, "rb").read()
    for text in ("VS_VERSION_INFO", "ProductVersion", version):
        if text.encode("utf-16-le") not in data:
            problems.append("%s's version resource has no %s" % (name, text))
    return "imports " + " ".join(sorted(imports))


package = zipfile.ZipFile(os.path.join(folder, "ZipKVR.xojo_plugin"))
debug = zipfile.ZipFile(os.path.join(folder, "ZipKVR-%s-debug.zip" % version))
pages = check_layout(package)
debug_files = set(debug.namelist())
summary = ["%d help pages" % pages]
with tempfile.TemporaryDirectory() as tmp:
    for entry, platform in LIBRARIES.items():
        if entry not in package.namelist():
            continue
        name, prefix, expected = PLATFORMS[platform]
        lib = os.path.join(tmp, platform, name)
        os.makedirs(os.path.dirname(lib))
        open(lib, "wb").write(package.read(entry))
        debug_name = "%s/%s.debug" % (platform, name)
        if not check_format(entry, lib, expected):
            continue
        check_split((prefix + "objdump", prefix + "objcopy"), lib,
                    debug.read(debug_name) if debug_name in debug_files else None, entry)
        checked = (check_linux if expected[0] == "elf" else check_windows)(entry, prefix + "objdump", lib)
        summary.append("%s: %d bytes, %s" % (platform, os.path.getsize(lib), checked))
if problems:
    print("\n".join(problems))
    sys.exit(1)
print("package fine: " + "; ".join(summary))
