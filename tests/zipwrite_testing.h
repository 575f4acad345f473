// Helpers of the zip-writing tests: independent readings of the archives we
// write (Python's zipfile plus the raw local headers, and Info-ZIP's
// unzip -t), and guards for the process-wide state the writer touches.
#pragma once

#include <unistd.h>

#include <climits>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/PluginTest.h"

namespace zwtest {

namespace fs = std::filesystem;

// Prints one line for the archive ("comment=HEX test=...") and one per entry
// with the central record as zipfile reads it, the raw local header fields
// (l*) and the CRC-32 and length of the data zipfile extracts.
inline const char* kDumpScript = R"PY(
import sys, zipfile, struct, zlib
path = sys.argv[1]
pwd = sys.argv[2].encode('latin-1') if len(sys.argv) > 2 and sys.argv[2] != '-' else None
read_data = not (len(sys.argv) > 3 and sys.argv[3] == 'nodata')
z = zipfile.ZipFile(path)
if pwd: z.setpassword(pwd)
f = open(path, 'rb')
out = []
for i in z.infolist():
    f.seek(i.header_offset)
    sig, ver, flag, meth, t, d, crc, cs, us, nl, el = struct.unpack('<IHHHHHIIIHH', f.read(30))
    f.read(nl)
    lextra = f.read(el)
    dcrc, dlen = 'skipped', -1
    if read_data:
        try:
            data = z.read(i)
            dcrc, dlen = '%08x' % zlib.crc32(data), len(data)
        except Exception as e:
            dcrc = 'ERR:' + type(e).__name__
    name = i.filename.encode('utf-8' if i.flag_bits & 0x800 else 'cp437')
    fields = dict(name=name.hex(), method=i.compress_type, crc='%08x' % i.CRC, csize=i.compress_size,
                  usize=i.file_size, date='%d-%d-%d-%d-%d-%d' % i.date_time, iattr=i.internal_attr,
                  eattr=i.external_attr, cextra=i.extra.hex(), comment=i.comment.hex(), flags=i.flag_bits,
                  made=i.create_system * 256 + i.create_version, cver=i.extract_version, lsig='%08x' % sig,
                  lver=ver, lflags=flag, lmethod=meth, ldate='%04x' % d, ltime='%04x' % t, lcrc='%08x' % crc,
                  lcsize=cs, lusize=us, lextra=lextra.hex(), data=dcrc, dlen=dlen, offset=i.header_offset)
    out.append(' '.join('%s=%s' % kv for kv in fields.items()))
test = z.testzip() if read_data else 'skipped'
f.seek(0)
count = zipfile._EndRecData(f)[zipfile._ECD_ENTRIES_TOTAL]
print('comment=%s test=%s count=%d' % (z.comment.hex(), test, count))
for line in out: print(line)
)PY";

inline std::string Hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string r;
  for (unsigned char c : bytes) {
    r += d[c >> 4];
    r += d[c & 15];
  }
  return r;
}

using Fields = std::map<std::string, std::string>;

inline Fields ParseFields(const std::string& line) {
  Fields f;
  size_t i = 0;
  while (i < line.size()) {
    size_t end = line.find(' ', i);
    if (end == std::string::npos) end = line.size();
    const std::string item = line.substr(i, end - i);
    const size_t eq = item.find('=');
    if (eq != std::string::npos) f[item.substr(0, eq)] = item.substr(eq + 1);
    i = end + 1;
  }
  return f;
}

struct ArchiveDump {
  int status = -1;            // the script's exit status; 0 when zipfile read the archive
  std::string output;         // everything it printed
  Fields archive;             // comment, test ("None" when every entry checked out), count (the end record's)
  std::vector<Fields> entries;
  // The entry whose name is `name` (raw bytes), or an empty record.
  Fields Entry(const std::string& name) const {
    for (const Fields& e : entries)
      if (e.at("name") == Hex(name)) return e;
    return {};
  }
};

// Reads the archive with Python's zipfile. `password` "-" means none;
// readData false skips extracting (for archives of many gigabytes).
inline ArchiveDump DumpArchive(const fs::path& archive, const std::string& password = "-", bool readData = true) {
  const fs::path script = archive.parent_path() / ".zipdump.py";
  if (!fs::exists(script)) kvrtest::WriteFile(script, kDumpScript);
  ArchiveDump d;
  d.status = kvrtest::Run("python3 " + kvrtest::Quote(script.string()) + " " + kvrtest::Quote(archive.string()) +
                              " " + kvrtest::Quote(password) + (readData ? "" : " nodata"),
                          &d.output);
  size_t i = 0;
  bool first = true;
  while (d.status == 0 && i < d.output.size()) {
    size_t end = d.output.find('\n', i);
    if (end == std::string::npos) end = d.output.size();
    Fields f = ParseFields(d.output.substr(i, end - i));
    if (first)
      d.archive = f;
    else if (!f.empty())
      d.entries.push_back(f);
    first = false;
    i = end + 1;
  }
  return d;
}

// Info-ZIP's test of every entry; true when it found no error. `output`
// receives what it printed.
inline bool UnzipTests(const fs::path& archive, const std::string& password = "", std::string* output = nullptr) {
  std::string out;
  const std::string pw = password.empty() ? "" : "-P " + kvrtest::Quote(password) + " ";
  const int rc = kvrtest::Run("unzip -t " + pw + kvrtest::Quote(archive.string()), &out);
  if (output) *output = out;
  return rc == 0 && out.find("No errors detected") != std::string::npos;
}

// An entry's data as our own reader (UnZipKVR) extracts it, or "error N"
// with the first failing Lasterror.
inline std::string ReadWithUnZipKVR(xhost::Host& h, const fs::path& archive, const std::string& name,
                                    const std::string& password = "") {
  xhost::Obj u = h.New("UnZipKVR", "Constructor(file as folderitem)", h.Folder(archive.string()));
  auto status = [&] { return h.Get<int64_t>(u, "Lasterror"); };
  h.Call<void>(u, "LocateFile(filename as string, CaseSensitive as integer)", h.Str(name), int64_t{1});
  if (status() != 0) return "error " + std::to_string(status());
  if (password.empty())
    h.Call<void>(u, "OpenCurrentFile");
  else
    h.Call<void>(u, "OpenCurrentFile(password as string)", h.Str(password));
  if (status() != 0) return "error " + std::to_string(status());
  std::string data;
  for (;;) {
    xhost::Str piece = h.Call<xhost::Str>(u, "ReadCurrentFile(size as integer) as string", int64_t{1} << 20);
    if (piece.bytes().empty()) break;
    data += piece.bytes();
  }
  h.Call<void>(u, "CloseCurrentFile");
  if (status() != 0) return "error " + std::to_string(status());
  h.Call<void>(u, "Close");
  return data;
}

// Restores the two process-wide version settings to their initial values.
class VersionSettingsGuard {
 public:
  explicit VersionSettingsGuard(xhost::Host& h) : h_(h) {}
  ~VersionSettingsGuard() {
    xhost::Obj z = h_.New("ZipKVR");
    h_.Set(z, "ZipFileVersion32", int64_t{20});
    h_.Set(z, "ZipFileVersion64", int64_t{45});
  }

 private:
  xhost::Host& h_;
};

// A small tmpfs mounted on a folder of the test's own, to make a full disk;
// unmounted when it goes. Mounting needs root (CI runs as root): where it
// cannot be done, `reason` says why and the test skips.
class SmallFileSystem {
 public:
  SmallFileSystem(const fs::path& at, int kilobytes) : at_(at) {
    fs::create_directories(at);
    std::string out;
    const int rc = kvrtest::Run("mount -t tmpfs -o size=" + std::to_string(kilobytes) + "k kvrfull " +
                                    kvrtest::Quote(at.string()),
                                &out);
    mounted_ = rc == 0;
    if (!mounted_) reason = "a full disk needs a small tmpfs, and mounting one failed (not root?): " + out;
  }
  ~SmallFileSystem() {
    if (mounted_) kvrtest::Run("umount " + kvrtest::Quote(at_.string()));
  }
  bool mounted() const { return mounted_; }
  std::string reason;

 private:
  fs::path at_;
  bool mounted_ = false;
};

// Sets CompressionThreads for as long as it lives, and puts the default (0)
// back.
class ThreadsSetting {
 public:
  ThreadsSetting(xhost::Host& h, int64_t n) : h_(h), any_(h.New("ZipKVR")) { Set(n); }
  ~ThreadsSetting() { Set(0); }
  void Set(int64_t n) { h_.Set(any_, "CompressionThreads", n); }

 private:
  xhost::Host& h_;
  xhost::Obj any_;
};

// Bytes that deflate cannot shrink, from a fixed seed.
inline std::string Incompressible(size_t n, uint32_t seed = 7) {
  std::string s(n, '\0');
  for (char& c : s) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return s;
}

// Counts of the bytes "PK\3\4" in a file: every local header, including
// ones no central record refers to.
inline int CountLocalHeaderSignatures(const std::string& bytes) {
  int n = 0;
  for (size_t i = bytes.find("PK\x03\x04"); i != std::string::npos; i = bytes.find("PK\x03\x04", i + 1)) ++n;
  return n;
}

// The number of file descriptors this process holds open. Under Wine the
// process's descriptors come and go with Wine's own work, so there the count
// is not kept (the Linux build proves the point).
inline int OpenDescriptorCount() {
#if defined(_WIN32)
  return 0;
#endif
  int n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/self/fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

}  // namespace zwtest
