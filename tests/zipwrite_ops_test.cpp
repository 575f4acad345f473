// A fixed sample of the operation sequences the writer's fuzz target runs
// (fuzz/ZipWriterOps.h: every CreateFile overload with names, extra fields,
// comments, methods, levels, deflate parameters, passwords and flag bits,
// Write, CloseFile, CloseFileRaw, Close, and adding to the archive in place),
// from pseudo-random bytes with fixed seeds. Every archive that closed is read
// back by our reader and by Python's zipfile, which must list the same entries
// and give the same data and comment.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/ZipWriterOps.h"
#include "support/PluginTest.h"
#include "zipwrite_testing.h"

namespace {

namespace fs = std::filesystem;

// Checks an archive against the lines of an expectation file: the comment,
// then per entry its name and what reading it must give ("data CRC LENGTH"
// with the password or "-", "badpassword PASSWORD", or "any" for an entry
// whose data is not held to account). Prints what differs; exits 1 then.
constexpr const char* kCheckScript = R"PY(
import sys, zipfile, zlib
z = zipfile.ZipFile(sys.argv[1])
lines = open(sys.argv[2]).read().split('\n')
problems = []
if z.comment.hex() != lines[0]:
    problems.append('comment %s, expected %s' % (z.comment.hex(), lines[0]))
infos = z.infolist()
expected = [l.split(' ') for l in lines[1:] if l]
if len(infos) != len(expected):
    problems.append('%d entries, expected %d' % (len(infos), len(expected)))
for i, (info, e) in enumerate(zip(infos, expected)):
    name = info.orig_filename.encode('utf-8' if info.flag_bits & 0x800 else 'cp437')
    if name.hex() != e[0]:
        problems.append('entry %d named %s, expected %s' % (i, name.hex(), e[0]))
    if e[1] == 'any':
        continue
    pwd = bytes.fromhex(e[2]) if e[2] != '-' else None
    try:
        data = z.read(info, pwd)
        got = 'data %08x %d' % (zlib.crc32(data), len(data))
    except RuntimeError as x:
        got = 'badpassword' if 'Bad password' in str(x) else 'error ' + str(x)
    want = 'badpassword' if e[1] == 'badpassword' else 'data %s %s' % (e[3], e[4])
    if got != want:
        problems.append('entry %d: %s, expected %s' % (i, got, want))
print('\n'.join(problems) or 'ok')
sys.exit(1 if problems else 0)
)PY";

std::string Crc(const std::string& data) {
  char buf[9];
  snprintf(buf, sizeof buf, "%08lx",
           crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  return buf;
}

// The expectation file for kCheckScript.
std::string Expectations(const kvrfuzz::WrittenArchive& w) {
  std::string s = zwtest::Hex(w.comment) + "\n";
  for (const kvrfuzz::WrittenEntry& e : w.entries) {
    s += zwtest::Hex(e.name) + " ";
    const uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()));
    if (e.uncertain || e.raw || (e.encrypted && e.password.empty()))
      s += "any";
    else if (e.encrypted && (e.crcForCrypting >> 24) != (crc >> 24))
      s += "badpassword " + zwtest::Hex(e.password);  // zipfile checks the header's last byte against the CRC
    else
      s += "data " + (e.encrypted ? zwtest::Hex(e.password) : std::string("-")) + " " + Crc(e.data) + " " +
           std::to_string(e.data.size());
    s += "\n";
  }
  return s;
}

std::string Sequence(uint32_t seed, size_t length) {
  std::string ops(length, '\0');
  for (char& c : ops) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 16);
  }
  return ops;
}

class ZipWriterOperations : public kvrtest::PluginTest {};

TEST_F(ZipWriterOperations, ArchivesReadBackTheSameWithOurReaderAndZipfile) {
  zwtest::VersionSettingsGuard versions(h);
  const fs::path script = TempDir() / "check.py";
  kvrtest::WriteFile(script, kCheckScript);
  int archives = 0, entries = 0;
  for (uint32_t seed = 1; seed <= 48; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::string ops = Sequence(seed, 1024 + seed * 32);
    const fs::path archive = TempDir() / ("ops" + std::to_string(seed) + ".zip");
    kvrfuzz::Input in(reinterpret_cast<const uint8_t*>(ops.data()), ops.size());
    const kvrfuzz::WrittenArchive w = kvrfuzz::WriteArchiveFromOps(h, archive.string(), in, true);
    if (!w.complete || w.uncertain) continue;
    ++archives;
    entries += static_cast<int>(w.entries.size());
    EXPECT_EQ(kvrfuzz::CompareWithOurReader(h, archive.string(), w), "");
    const fs::path expect = TempDir() / ("ops" + std::to_string(seed) + ".expected");
    kvrtest::WriteFile(expect, Expectations(w));
    std::string out;
    EXPECT_EQ(kvrtest::Run("python3 " + kvrtest::Quote(script.string()) + " " + kvrtest::Quote(archive.string()) +
                               " " + kvrtest::Quote(expect.string()),
                           &out),
              0)
        << out;
  }
  // The sample is worth its time only if it closes archives with entries.
  EXPECT_GE(archives, 24);
  EXPECT_GE(entries, 48);
}

}  // namespace
