#!/usr/bin/env python3
"""Checks the layout of a plugin package: exactly the two libraries in their
Build Resources folders and the help pages, index.html among them, in
IDE Resources/Help with no subfolders."""
import sys
import zipfile

LINUX = "ZipKVR/Build Resources/Linux x86-64/"
WINDOWS = "ZipKVR/Build Resources/Windows x86-64/"
HELP = "ZipKVR/IDE Resources/Help/"
FOLDERS = {"ZipKVR/", "ZipKVR/Build Resources/", LINUX, WINDOWS, "ZipKVR/IDE Resources/", HELP}

names = zipfile.ZipFile(sys.argv[1]).namelist()
problems = []
files = [n for n in names if not n.endswith("/")]
for n in names:
    if n.endswith("/") and n not in FOLDERS:
        problems.append("unexpected folder " + n)
if LINUX + "ZipKVR.so" not in files:
    problems.append("no Linux library")
if WINDOWS + "ZipKVR.dll" not in files:
    problems.append("no Windows library")
pages = [n[len(HELP):] for n in files if n.startswith(HELP)]
if "index.html" not in pages:
    problems.append("no help index.html")
for p in pages:
    if "/" in p or not p.endswith(".html"):
        problems.append("help page in a subfolder or not HTML: " + p)
for n in files:
    if n not in (LINUX + "ZipKVR.so", WINDOWS + "ZipKVR.dll") and not n.startswith(HELP):
        problems.append("unexpected file " + n)
if problems:
    print("\n".join(problems))
    sys.exit(1)
print("package layout fine: %d help pages" % len(pages))
