// Writing an archive from a sequence of operations read out of arbitrary
// bytes: ZipKVR's four CreateFile overloads with their names, extra fields,
// comments, methods, levels, deflate parameters, passwords and flag bits,
// Write, CloseFile, CloseFileRaw and Close, and a second session that adds
// entries in place. Beside the calls it keeps what the archive must hold, so
// that a reader (ours in the fuzz target, Python's zipfile in the tests) can
// be held to it. Shared by fuzz/zipwrite_fuzz.cpp and
// tests/zipwrite_ops_test.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <zlib.h>

#include "fuzz/FuzzHost.h"
#include "tests/support/ZipKVRDeclarations.h"

namespace kvrfuzz {

// One entry the writer accepted.
struct WrittenEntry {
  std::string name;          // as stored: the bytes up to the first zero; "-" for no name
  std::string data;          // every byte Write accepted (already compressed for a raw entry)
  int method = 8;            // 0 or 8
  bool raw = false;          // opened with Raw true: the data is read back raw
  bool encrypted = false;    // a password was given
  std::string password;      // its bytes up to the first zero
  uint32_t crcForCrypting = 0;
  uint32_t rawCrc = 0;       // a raw entry's CRC-32 as stored: CloseFileRaw's, else 0
  bool uncertain = false;    // a status the model does not follow: only the name is held to account
};

struct WrittenArchive {
  bool complete = false;     // the last Close succeeded
  bool uncertain = false;    // some status left the entry list unknown
  std::vector<WrittenEntry> entries;
  std::string comment;       // the archive comment a reader must see
};

namespace zipops {

using namespace zipdecl;


constexpr int kMaxOps = 12;                   // operations per input
constexpr size_t kMaxEntryData = 256 * 1024;  // bytes written per entry

inline std::string UpToZero(const std::string& s) { return s.substr(0, s.find('\0')); }

// A string argument: nil, a short run of the input, or (one in 256) one just
// either side of the 65535 bytes a header field holds. `tame` keeps names
// and text printable and extra fields well formed, for readers that refuse
// what the format allows.
struct Text {
  bool nil = true;
  std::string bytes;
};

inline Text TakeText(Input& in, bool tame, bool extra) {
  Text t;
  uint8_t kind = in.Byte();
  if (kind % 8 == 0) return t;
  t.nil = false;
  if (kind == 1 && !tame) {  // rare: minizip copies such fields byte by byte
    t.bytes.assign(65510 + in.Byte() % 40, extra ? 'x' : 'n');
    return t;
  }
  t.bytes = std::string(in.Bytes(in.Byte() % 32));
  if (tame) {
    for (char& c : t.bytes) c = static_cast<char>('a' + static_cast<uint8_t>(c) % 26);
    if (extra && !t.bytes.empty()) {  // one block: tag 0xCAFE, then its length
      const size_t n = t.bytes.size();
      t.bytes = std::string("\xFE\xCA", 2) + static_cast<char>(n & 0xFF) + static_cast<char>(n >> 8) + t.bytes;
    }
  }
  return t;
}

inline xhost::Str HostText(xhost::Host& h, const Text& t) {
  return t.nil ? xhost::Str() : h.Str(t.bytes, kEncodingUnknown);
}

inline uint32_t Take32(Input& in) { return (in.Take(65536) << 16) | in.Take(65536); }

inline xhost::Obj TakeFileInfo(xhost::Host& h, Input& in) {
  uint8_t kind = in.Byte();
  if (kind % 3 == 0) return xhost::Obj();
  xhost::Obj info = h.New("ZipFileInfoKVR");
  if (kind % 3 == 1) {
    h.Set(info, "DosDate", int64_t{Take32(in)});
  } else {
    h.Set(info, "Year", int64_t{1970} + static_cast<int8_t>(in.Byte()) + 64);
    h.Set(info, "Month", int64_t{static_cast<int8_t>(in.Byte()) % 14});
    h.Set(info, "Day", int64_t{static_cast<int8_t>(in.Byte()) % 33});
    h.Set(info, "Hour", int64_t{in.Byte() % 26});
    h.Set(info, "Minute", int64_t{in.Byte() % 62});
    h.Set(info, "Second", int64_t{in.Byte() % 62});
  }
  h.Set(info, "InternalFileAttributes", int64_t{Take32(in)});
  h.Set(info, "ExternalFileAttributes", int64_t{Take32(in)});
  return info;
}

class Writer {
 public:
  Writer(xhost::Host& h, std::string path, bool tame) : h_(h), path_(std::move(path)), tame_(tame) {}

  // Runs the operations `in` spells; what the archive must hold afterwards.
  WrittenArchive Run(Input& in) {
    uint8_t mode = in.Byte() % 4;
    if (mode == 1) {  // leading data, then an archive after it
      std::FILE* f = std::fopen(path_.c_str(), "wb");
      if (f) {
        std::string_view junk = in.Bytes(in.Byte() % 64);
        std::fwrite(junk.data(), 1, junk.size(), f);
        std::fclose(f);
      }
    }
    if (!Open(mode == 1 ? 1 : 0)) return out_;
    for (int op = 0; op < kMaxOps && open_ && !in.Empty(); ++op) Step(in);
    if (open_) Finish(xhost::Str());
    return out_;
  }

 private:
  int64_t Status() { return h_.Get<int64_t>(zip_, "Lasterror"); }

  bool Open(int64_t mode) {
    zip_ = h_.New("ZipKVR", kCtor, h_.Folder(path_), mode);
    open_ = h_.Get<int64_t>(zip_, "Handle") != 0;
    return open_;
  }

  void Step(Input& in) {
    switch (in.Byte() % 8) {
      case 0:
      case 1:
        CreateEntry(in);
        break;
      case 2:
      case 3:
      case 4:
        WriteData(in);
        break;
      case 5: {
        h_.Call<void>(zip_, "CloseFile");
        EntryClosed(Status());
        break;
      }
      case 6: {
        int64_t size = in.Byte() % 4 == 0 ? int64_t{0xFFFFFFFF} + in.Byte() : in.Take(65536);
        int64_t crc = Take32(in);
        h_.Call<void>(zip_, kCloseFileRaw, size, crc);
        if (entryOpen_ && Status() == 0) out_.entries.back().rawCrc = static_cast<uint32_t>(crc);
        EntryClosed(Status());
        break;
      }
      default: {
        Text comment = TakeText(in, tame_, false);
        Finish(HostText(h_, comment), comment);
        if (open_ || !out_.complete || out_.uncertain) break;
        h_.Call<void>(zip_, kClose, HostText(h_, comment));
        if (Status() != -102) Fail("Close without an archive did not give ZipParameterError");
        // Another session adds entries to the archive in place, or the run ends.
        if (in.Byte() % 2 == 0) {
          if (!Open(2)) Fail("an archive we wrote does not open to be added to");
          out_.complete = false;
        }
        break;
      }
    }
  }

  void CreateEntry(Input& in) {
    const int overload = 1 + in.Byte() % 4;
    Text name = TakeText(in, tame_, false);
    xhost::Obj info = TakeFileInfo(h_, in);
    Text local = TakeText(in, tame_, true), global = TakeText(in, tame_, true), note = TakeText(in, tame_, false);
    uint8_t m = in.Byte();
    int64_t method = m % 8 == 0 ? 0 : m % 8 == 1 ? static_cast<int64_t>(static_cast<int8_t>(m)) : 8;
    int64_t level = in.Byte() % 13 - 1;
    bool zip64 = in.Byte() % 2 == 1;
    bool raw = overload >= 2 && in.Byte() % 4 == 0;
    int64_t windowBits = -15, memLevel = 8, strategy = 0;
    Text password;
    uint32_t crcForCrypting = 0, madeBy = 0, flagBase = 0;
    if (overload >= 3) {
      uint8_t w = in.Byte();
      windowBits = w % 4 == 0 ? static_cast<int8_t>(w) % 20 : (w % 2 ? 15 : -15) - (w >> 6);
      memLevel = 1 + in.Byte() % 10;
      strategy = in.Byte() % 6;
      password = TakeText(in, tame_, false);
      crcForCrypting = Take32(in);
    }
    if (overload == 4) {
      madeBy = Take32(in);
      flagBase = Take32(in);  // the writer keeps the 16 bits the field holds
    }
    switch (overload) {
      case 1:
        h_.Call<void>(zip_, kCreate1, HostText(h_, name), info, HostText(h_, local), HostText(h_, global),
                      HostText(h_, note), method, level, zip64);
        break;
      case 2:
        h_.Call<void>(zip_, kCreate2, HostText(h_, name), info, HostText(h_, local), HostText(h_, global),
                      HostText(h_, note), method, level, zip64, raw);
        break;
      case 3:
        h_.Call<void>(zip_, kCreate3, HostText(h_, name), info, HostText(h_, local), HostText(h_, global),
                      HostText(h_, note), method, level, zip64, raw, windowBits, memLevel, strategy,
                      HostText(h_, password), crcForCrypting);
        break;
      default:
        h_.Call<void>(zip_, kCreate4, HostText(h_, name), info, HostText(h_, local), HostText(h_, global),
                      HostText(h_, note), method, level, zip64, raw, windowBits, memLevel, strategy,
                      HostText(h_, password), crcForCrypting, madeBy, flagBase);
        break;
    }
    const int64_t status = Status();
    if (trace_)
      std::fprintf(stderr, "CreateFile %d name %s%zu method %d level %d zip64 %d raw %d window %d password %s%zu: %d\n",
                   overload, name.nil ? "nil " : "", name.bytes.size(), int(method), int(level), zip64, raw,
                   int(windowBits), password.nil ? "nil " : "", password.bytes.size(), int(status));
    if (!open_) {
      if (status != -102) Fail("CreateFile without an archive did not give ZipParameterError");
      return;
    }
    if (status == -102) return;  // refused before anything was written; an open entry stays open
    // Anything else finished the open entry first.
    if (status != 0 && status != -2 && status != -4) MarkUncertain();
    entryOpen_ = false;
    if (status != 0) return;
    WrittenEntry e;
    e.name = name.nil ? "-" : UpToZero(name.bytes);
    e.method = static_cast<int>(method);
    e.raw = raw;
    e.encrypted = !password.nil;
    e.password = UpToZero(password.bytes);
    e.crcForCrypting = crcForCrypting;
    out_.entries.push_back(std::move(e));
    entryOpen_ = true;
  }

  void WriteData(Input& in) {
    std::string chunk(in.Bytes(in.Byte()));
    const int times = 1 + in.Byte() % 16;
    for (int i = 0; i < times; ++i) {
      const bool fits = entryOpen_ && out_.entries.back().data.size() + chunk.size() <= kMaxEntryData;
      if (entryOpen_ && !fits) return;
      h_.Call<void>(zip_, kWrite, h_.Str(chunk, kEncodingUnknown));
      const int64_t status = Status();
      if (!entryOpen_) {
        if (status != -102) Fail("Write without an entry did not give ZipParameterError");
        return;
      }
      if (status != 0) {
        out_.entries.back().uncertain = true;
        return;
      }
      out_.entries.back().data += chunk;
    }
  }

  void EntryClosed(int64_t status) {
    if (!entryOpen_) {
      if (status != -102) Fail("closing no entry did not give ZipParameterError");
      return;
    }
    entryOpen_ = false;
    if (status != 0) MarkUncertain();
  }

  void Finish(xhost::Str comment, const Text& text = Text()) {
    const bool given = static_cast<bool>(comment);
    h_.Call<void>(zip_, kClose, comment);
    const int64_t status = Status();
    if (h_.Get<int64_t>(zip_, "Handle") != 0) {  // refused (a comment too long); still open
      if (status == 0) Fail("Close left the archive open");
      return;
    }
    open_ = false;
    entryOpen_ = false;
    if (status != 0) {
      MarkUncertain();
      return;
    }
    if (given) out_.comment = UpToZero(text.bytes);
    out_.complete = true;
  }

  void MarkUncertain() {
    out_.uncertain = true;
    if (entryOpen_) out_.entries.back().uncertain = true;
  }

  [[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "zip writer: %s\n", what);
    std::abort();
  }

  xhost::Host& h_;
  std::string path_;
  bool tame_;
  bool trace_ = std::getenv("KVR_ZIPOPS_TRACE") != nullptr;  // each call on stderr
  xhost::Obj zip_;
  bool open_ = false;       // an archive is open
  bool entryOpen_ = false;  // the last of out_.entries is open
  WrittenArchive out_;
};

}  // namespace zipops

// Writes the archive at `path` from the operations `in` spells.
inline WrittenArchive WriteArchiveFromOps(xhost::Host& h, const std::string& path, Input& in, bool tame) {
  return zipops::Writer(h, path, tame).Run(in);
}

// Reads the archive at `path` with UnZipKVR and compares it with `w`: ""
// when it holds what was written, else what differs.
inline std::string CompareWithOurReader(xhost::Host& h, const std::string& path, const WrittenArchive& w) {
  xhost::Obj u = h.New("UnZipKVR", "Constructor(file as folderitem)", h.Folder(path));
  if (h.Get<int64_t>(u, "Handle") == 0) return "the archive does not open";
  auto status = [&] { return h.Get<int64_t>(u, "Lasterror"); };
  const uint64_t count = h.Call<uint64_t>(u, "Count as UInt64");
  if (count != w.entries.size())
    return "count " + std::to_string(count) + ", written " + std::to_string(w.entries.size());
  if (h.Call<xhost::Str>(u, "Comment as string").bytes() != w.comment) return "archive comment differs";
  h.Call<void>(u, "GoToFirstFile");
  for (size_t i = 0; i < w.entries.size(); ++i) {
    const WrittenEntry& e = w.entries[i];
    const std::string at = "entry " + std::to_string(i) + ": ";
    if (status() != 0) return at + "not reached, status " + std::to_string(status());
    if (h.Call<xhost::Str>(u, "FileName as string").bytes() != e.name) return at + "name differs";
    // An empty password reads as none, so such an entry cannot be decrypted.
    const bool readable = !e.uncertain && !(e.encrypted && e.password.empty());
    if (readable) {
      int64_t method = 0, level = 0;
      if (e.encrypted)
        h.Call<void>(u, "OpenCurrentFile(byref method as integer, byref level as integer, raw as boolean, password as string)",
                     &method, &level, e.raw, h.Str(e.password, kEncodingUnknown));
      else
        h.Call<void>(u, "OpenCurrentFile(byref method as integer, byref level as integer, raw as boolean)", &method,
                     &level, e.raw);
      // The encryption header's last byte is the check on the password,
      // made from crcForCrypting: when that is not the data's CRC, the
      // right password is refused at open (UnzipParameterError), as other
      // readers refuse it.
      const uint32_t crc =
          e.raw ? e.rawCrc
                : static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()),
                                              static_cast<uInt>(e.data.size())));
      if (e.encrypted && (e.crcForCrypting >> 24) != (crc >> 24)) {
        if (status() != -102) return at + "a password that fails its check opens, status " + std::to_string(status());
        h.Call<void>(u, "GoToNextFile");
        continue;
      }
      if (status() != 0) return at + "does not open, status " + std::to_string(status());
      if (method != e.method) return at + "method " + std::to_string(method);
      std::string data;
      for (;;) {
        xhost::Str piece = h.Call<xhost::Str>(u, "ReadCurrentFile(size as integer) as string",
                                              static_cast<int64_t>(e.data.size()) + 16);
        if (piece.bytes().empty()) break;
        data += piece.bytes();
      }
      if (status() != 0) return at + "read failed, status " + std::to_string(status());
      h.Call<void>(u, "CloseCurrentFile");
      if (!e.raw && status() != 0) return at + "close gave status " + std::to_string(status());
      if (data != e.data) return at + "data differs: " + std::to_string(data.size()) + " bytes read, " + std::to_string(e.data.size()) + " written";
    }
    h.Call<void>(u, "GoToNextFile");
  }
  if (!w.entries.empty() && status() != -100) return "more entries than written, status " + std::to_string(status());
  h.Call<void>(u, "Close");
  return "";
}

}  // namespace kvrfuzz
