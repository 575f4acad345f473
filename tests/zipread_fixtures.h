// Shared helpers of the zip-reading tests: archives made by independent
// producers (Info-ZIP zip, Python's zipfile, and a small hand-built writer in
// Python for archives with one defect each), opening them through the four
// sources, and walking them the way Xojo code does.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "support/PluginTest.h"

namespace zipreadtest {

namespace fs = std::filesystem;

// Python prelude: `raw_zip(entries, comment=b"")` returns archive bytes built
// field by field, so that one field can be made wrong. Each entry is a dict:
//   name (bytes), data (bytes), method (0 or 8, or any number: the data is
//   then stored as given), local_name (bytes, default name),
//   size (declared uncompressed size, default len(data)), crc (default the
//   data's), flag (default 0), date (DOS date/time, default 0x3CEF528F),
//   directory (True: external attributes of a folder).
inline const char* kPythonPrelude = R"PY(
import os, struct, sys, zlib, zipfile, binascii
def raw_zip(entries, comment=b""):
    out = bytearray(); central = bytearray()
    for e in entries:
        name = e["name"]; data = e.get("data", b""); method = e.get("method", 8)
        stored = zlib.compress(data, 9)[2:-4] if method == 8 else data
        if "stored" in e: stored = e["stored"]
        crc = e.get("crc", binascii.crc32(data) & 0xFFFFFFFF)
        size = e.get("size", len(data)); flag = e.get("flag", 0); date = e.get("date", 0x3CEF528F)
        local_name = e.get("local_name", name)
        offset = len(out)
        out += struct.pack("<IHHHIIIIHH", 0x04034b50, 20, flag, method, date, crc, len(stored), size,
                           len(local_name), 0) + local_name + stored
        ext = 0x10 if e.get("directory") else 0
        central += struct.pack("<IHHHHIIIIHHHHHII", 0x02014b50, 20, 20, flag, method, date, crc, len(stored),
                               size, len(name), 0, 0, 0, 0, ext, offset) + name
    cd = len(out)
    out += central
    out += struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, len(entries), len(entries), len(central), cd,
                       len(comment)) + comment
    return bytes(out)
def write(path, data):
    with open(path, "wb") as f: f.write(data)
)PY";

// Runs `code` after the prelude with the working directory `dir`; fails the
// test on a non-zero exit.
inline void Python(const fs::path& dir, const std::string& code) {
  const fs::path script = dir / "make_fixture.py";
  kvrtest::WriteFile(script, std::string(kPythonPrelude) + code);
  std::string out;
  const int rc = kvrtest::Run("cd " + kvrtest::Quote(dir.string()) + " && python3 " + kvrtest::Quote(script.string()), &out);
  ASSERT_EQ(rc, 0) << out;
}

// How an archive reaches UnZipKVR.
enum class Source { File, FileAtOffset, String, MemoryBlock };
inline void PrintTo(Source s, std::ostream* os) {
  const char* names[] = {"File", "FileAtOffset", "String", "MemoryBlock"};
  *os << names[static_cast<int>(s)];
}
constexpr Source kAllSources[] = {Source::File, Source::FileAtOffset, Source::String, Source::MemoryBlock};
constexpr int64_t kStubSize = 777;

// Opens the archive file `path` through `source`. For FileAtOffset the
// bytes are written behind a 777-byte stub into a file of their own.
inline xhost::Obj Open(xhost::Host& h, const fs::path& path, Source source) {
  switch (source) {
    case Source::File:
      return h.New("UnZipKVR", "Constructor(file as folderitem)", h.Folder(path.string()));
    case Source::FileAtOffset: {
      const fs::path shifted = path.string() + ".at-offset";
      kvrtest::WriteFile(shifted, std::string(kStubSize, 'S') + kvrtest::ReadFile(path));
      return h.New("UnZipKVR", "Constructor(file as folderitem, Offset as integer)", h.Folder(shifted.string()),
                   kStubSize);
    }
    case Source::String:
      return h.New("UnZipKVR", "Constructor(data as string)", h.Str(kvrtest::ReadFile(path), kEncodingUnknown));
    case Source::MemoryBlock:
      return h.New("UnZipKVR", "Constructor(data as memoryblock)", h.MemoryBlock(kvrtest::ReadFile(path)));
  }
  return {};
}

inline int64_t Lasterror(xhost::Host& h, const xhost::Obj& reader) { return h.Get<int64_t>(reader, "Lasterror"); }

// What Xojo code sees of an entry when it walks the archive.
struct EntryView {
  std::string name;
  uint64_t offset = 0;
  uint64_t positionInDirectory = 0, numberOfFile = 0;
  int64_t openStatus = 0;
  int64_t position2AfterOpen = 0;
  std::string data;
  int64_t closeStatus = 0;
  bool operator==(const EntryView&) const = default;
};
struct ArchiveView {
  uint64_t count = 0;
  std::string comment;
  std::vector<EntryView> entries;
  int64_t endStatus = 0;  // Lasterror of the GoToNextFile that ended the walk
  bool operator==(const ArchiveView&) const = default;
};
inline void PrintTo(const EntryView& e, std::ostream* os) {
  *os << "{" << e.name << " offset " << e.offset << " pos " << e.positionInDirectory << "/" << e.numberOfFile
      << " open " << e.openStatus << " p2 " << e.position2AfterOpen << " " << e.data.size() << " bytes close "
      << e.closeStatus << "}";
}
inline void PrintTo(const ArchiveView& a, std::ostream* os) {
  *os << "count " << a.count << " comment '" << a.comment << "' end " << a.endStatus << " entries:";
  for (const auto& e : a.entries) {
    *os << " ";
    PrintTo(e, os);
  }
}

// Walks every entry: name, Offset, FilePosition, open (with `password`
// when not empty), Position2, the data in chunks of `chunk` bytes, close.
inline ArchiveView Walk(xhost::Host& h, const xhost::Obj& reader, const std::string& password = "",
                        int64_t chunk = 7000) {
  ArchiveView view;
  view.count = h.Call<uint64_t>(reader, "Count as UInt64");
  view.comment = h.Call<xhost::Str>(reader, "Comment as string").bytes();
  h.Call<void>(reader, "GoToFirstFile");
  if (Lasterror(h, reader) != 0) {
    view.endStatus = Lasterror(h, reader);
    return view;
  }
  for (;;) {
    EntryView e;
    e.name = h.Call<xhost::Str>(reader, "FileName as string").bytes();
    e.offset = h.Get<uint64_t>(reader, "Offset");
    xhost::Obj place = h.Get<xhost::Obj>(reader, "FilePosition");
    if (place) {
      e.positionInDirectory = h.Get<uint64_t>(place, "PositionInZipDirectory");
      e.numberOfFile = h.Get<uint64_t>(place, "NumberOfFile");
    }
    if (password.empty())
      h.Call<void>(reader, "OpenCurrentFile");
    else
      h.Call<void>(reader, "OpenCurrentFile(password as string)", h.Str(password));
    e.openStatus = Lasterror(h, reader);
    e.position2AfterOpen = static_cast<int64_t>(h.Call<uint64_t>(reader, "Position2 as UInt64"));
    for (;;) {
      xhost::Str piece = h.Call<xhost::Str>(reader, "ReadCurrentFile(size as integer) as string", chunk);
      if (!piece) break;
      e.data += piece.bytes();
    }
    h.Call<void>(reader, "CloseCurrentFile");
    e.closeStatus = Lasterror(h, reader);
    view.entries.push_back(e);
    h.Call<void>(reader, "GoToNextFile");
    if (Lasterror(h, reader) != 0) {
      view.endStatus = Lasterror(h, reader);
      break;
    }
  }
  return view;
}

inline std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The names and data of every entry as Python's zipfile reads them.
inline std::vector<std::pair<std::string, std::string>> PythonEntries(const fs::path& archive,
                                                                      const std::string& password = "") {
  std::string out;
  const std::string code =
      "import sys,zipfile\nz=zipfile.ZipFile(sys.argv[1])\npwd=sys.argv[2].encode() or None\n"
      "for i in z.infolist():\n"
      "  n=i.orig_filename.encode('cp437' if not i.flag_bits & 0x800 else 'utf-8')\n"
      "  print(n.hex(), (b'' if i.is_dir() else z.read(i, pwd=pwd)).hex())\n";
  const fs::path script = archive.string() + ".list.py";
  kvrtest::WriteFile(script, code);
  EXPECT_EQ(kvrtest::Run("python3 " + kvrtest::Quote(script.string()) + " " + kvrtest::Quote(archive.string()) + " " +
                             kvrtest::Quote(password) + " 2>&1",
                         &out),
            0)
      << out;
  std::vector<std::pair<std::string, std::string>> entries;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t eol = out.find('\n', pos);
    if (eol == std::string::npos) eol = out.size();
    const std::string line = out.substr(pos, eol - pos);
    pos = eol + 1;
    const size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    entries.emplace_back(Unhex(line.substr(0, space)), Unhex(line.substr(space + 1)));
  }
  return entries;
}

// `count` passwords that Python's zipfile refuses at open for the encrypted
// entry `name`. One wrong password in 256 passes the encryption header's
// check byte, and Info-ZIP's zip writes a new random header each run: the
// independent reader picks the ones that cannot pass.
inline std::vector<std::string> WrongPasswords(const fs::path& archive, const std::string& name, size_t count) {
  std::string out;
  const std::string code =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1]); bad = []\n"
      "for p in ['wrong', 'pa5', 'pa555'] + ['wrong%d' % i for i in range(40)]:\n"
      "  try: z.open(sys.argv[2], pwd=p.encode()).close()\n"
      "  except RuntimeError: bad.append(p)\n"
      "print('\\n'.join(bad[:int(sys.argv[3])]))\n";
  EXPECT_EQ(kvrtest::Run("python3 -c " + kvrtest::Quote(code) + " " + kvrtest::Quote(archive.string()) + " " +
                             kvrtest::Quote(name) + " " + std::to_string(count),
                         &out),
            0)
      << out;
  std::vector<std::string> passwords;
  for (size_t at = 0; at < out.size();) {
    size_t eol = out.find('\n', at);
    if (eol == std::string::npos) eol = out.size();
    if (eol > at) passwords.push_back(out.substr(at, eol - at));
    at = eol + 1;
  }
  return passwords;
}

// Deterministic bytes: text-like and compressible, or noisy.
inline std::string TextBytes(size_t n, uint32_t seed) {
  static const char* words[] = {"archive ", "entry ", "deflate ", "central ", "directory ", "local ", "header\n",
                                "zip ", "data ", "stream "};
  std::string s;
  uint32_t x = seed * 2654435761u + 1;
  while (s.size() < n) {
    x = x * 1103515245u + 12345u;
    s += words[(x >> 16) % 10];
  }
  s.resize(n);
  return s;
}
inline std::string NoiseBytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 7;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

}  // namespace zipreadtest
