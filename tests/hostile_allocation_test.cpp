// Allocation failure injected at the 1st, 2nd, ... allocation of an operation,
// once through the host's allocations (strings, objects, memory blocks, text
// records) and once through the plugin's own heap, until the operation runs
// without reaching the failure. Every run must end in the normal result or in
// one of the out-of-memory outcomes the members document (an
// OutOfMemoryException, status -4 or -104, a handle of 0, an empty result),
// never in wrong data reported as good, and must leave the ledger clean.
//
// The plugin is linked into this program (LoadInProcess) so that the heap
// hook in platform/ is the one the plugin's code calls. A third kind of
// failure reaches zlib's own allocations (its stream states and windows,
// and the gzip layer's state and buffers), which go to malloc from libz:
// where the C library lets a program replace malloc (glibc, without the
// address sanitizer's allocator), this program's malloc and calloc fail the
// Nth call made from libz.

#include <zlib.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <new>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "platform/Platform.h"
#include "support/PluginTest.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KVR_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KVR_ASAN 1
#endif
// ThreadSanitizer's allocator, like AddressSanitizer's, cannot be bypassed.
#if defined(__SANITIZE_THREAD__)
#define KVR_ASAN 1
#endif
#if defined(__GLIBC__) && !defined(KVR_ASAN)
#define KVR_ZLIB_FAULTS 1
#include <dlfcn.h>

#include <cstring>

extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);

namespace {
// Atomic: compression runs zlib on worker threads too.
std::atomic<int64_t> gZlibCountdown{0};  // 0: off; otherwise zlib calls left before failures start
std::atomic<bool> gZlibFailed{false};    // a zlib allocation was failed since the hook was armed
thread_local bool gInHook = false;

bool ZlibAllocationFails(void* caller) noexcept {
  if (gZlibCountdown <= 0 || gInHook) return false;
  gInHook = true;
  Dl_info info{};
  const bool fromZlib = dladdr(caller, &info) != 0 && info.dli_fname && std::strstr(info.dli_fname, "libz.so");
  gInHook = false;
  if (!fromZlib) return false;
  if (gZlibCountdown.fetch_sub(1) == 1) {
    gZlibCountdown = 1;  // keep failing
    gZlibFailed = true;
    return true;
  }
  return false;
}
}  // namespace

extern "C" void* malloc(size_t size) noexcept {
  if (ZlibAllocationFails(__builtin_return_address(0))) return nullptr;
  return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size) noexcept {
  if (ZlibAllocationFails(__builtin_return_address(0))) return nullptr;
  return __libc_calloc(count, size);
}
#endif

namespace {

namespace fs = std::filesystem;
using xhost::HostException;
using xhost::Obj;
using xhost::Str;

enum class Heap { Host, Plugin, Zlib };
const char* HeapName(Heap heap) { return heap == Heap::Host ? "Host" : heap == Heap::Plugin ? "Plugin" : "Zlib"; }
void PrintTo(Heap heap, std::ostream* os) { *os << HeapName(heap); }

// Arms and disarms the failure of one run, and tells afterwards whether the
// run reached it.
class Injection {
 public:
  Injection(xhost::Host& h, Heap heap, int64_t n) : h_(h), heap_(heap), n_(n) {}
  ~Injection() { Disarm(); }
  void Arm() {
    if (heap_ == Heap::Host) {
      h_.FailAllocationsFrom(n_);
    } else if (heap_ == Heap::Plugin) {
      platform::FailHeapAllocationAt(n_);
    } else {
#if KVR_ZLIB_FAULTS
      gZlibFailed = false;
      gZlibCountdown = n_;
#endif
    }
    armed_ = true;
  }
  // Disarms; true when the Nth allocation was reached (a probe allocation
  // made while still armed fails).
  bool Disarm() {
    if (!armed_) return reached_;
    armed_ = false;
    if (heap_ == Heap::Host) {
      try {
        Str probe = h_.Str("probe");
        reached_ = false;
      } catch (const std::bad_alloc&) {
        reached_ = true;
      }
      h_.FailAllocationsFrom(0);
    } else if (heap_ == Heap::Zlib) {
#if KVR_ZLIB_FAULTS
      reached_ = gZlibFailed;
      gZlibCountdown = 0;
#endif
    } else {
      void* probe = platform::HeapAllocZeroed(1);
      reached_ = probe == nullptr;
      platform::HeapFree(probe);
      platform::FailHeapAllocationAt(0);
    }
    return reached_;
  }

 private:
  xhost::Host& h_;
  Heap heap_;
  int64_t n_;
  bool armed_ = false;
  bool reached_ = false;
};

// What one run of an operation ended in.
struct Outcome {
  bool normal = false;  // the complete, correct result
  std::string failure;  // otherwise: the documented failure seen ("" if none)
};

// One operation: sets up (unarmed), calls inj.Arm(), drives the plugin, and
// judges what it got. A host exception thrown out of it ends the run.
struct Operation {
  const char* name;
  std::function<Outcome(xhost::Host&, Injection&)> run;
};
void PrintTo(const Operation& op, std::ostream* os) { *os << op.name; }

// Test data: text with some noise, so both deflate and stored paths do work.
std::string Sample(size_t n, uint32_t seed) {
  std::string s;
  uint32_t x = seed * 2654435761u + 1;
  while (s.size() < n) {
    x = x * 1103515245u + 12345u;
    if ((x >> 28) == 0)
      s.push_back(static_cast<char>(x >> 16));
    else
      s += (x >> 20) % 2 ? "entry data " : "stream text\n";
  }
  s.resize(n);
  return s;
}

std::string Inflate(const std::string& stream, int windowBits, bool* complete) {
  z_stream z = {};
  std::string out;
  *complete = false;
  if (inflateInit2(&z, windowBits) != Z_OK) return out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  char buf[65536];
  int r;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    r = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (r == Z_OK);
  *complete = r == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return out;
}

std::string Deflate(const std::string& data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
            static_cast<uLong>(data.size()), 6);
  out.resize(size);
  return out;
}

bool IsPrefix(const std::string& part, const std::string& whole) { return whole.compare(0, part.size(), part) == 0; }

// A small archive from Python's zipfile: a deflated entry, a stored one, a
// folder and an archive comment.
struct SampleArchive {
  std::string bytes;
  std::vector<std::pair<std::string, std::string>> entries;  // name, data
};
const SampleArchive& Archive() {
  static SampleArchive a = [] {
    SampleArchive s;
    s.entries = {{"docs/readme.txt", Sample(40000, 1)}, {"docs/", ""}, {"raw.bin", Sample(3000, 2)}};
    const fs::path dir = fs::temp_directory_path() / ("kvr-oom-archive-" + std::to_string(getpid()));
    fs::create_directories(dir);
    for (size_t i = 0; i < s.entries.size(); ++i) kvrtest::WriteFile(dir / std::to_string(i), s.entries[i].second);
    std::string out;
    const int rc = kvrtest::Run(
        "cd " + kvrtest::Quote(dir.string()) +
            " && python3 -c \"import zipfile\nz=zipfile.ZipFile('a.zip','w')\n"
            "z.write('0','docs/readme.txt',zipfile.ZIP_DEFLATED)\nz.writestr('docs/','')\n"
            "z.write('2','raw.bin',zipfile.ZIP_STORED)\nz.comment=b'sample comment'\nz.close()\"",
        &out);
    EXPECT_EQ(rc, 0) << out;
    s.bytes = kvrtest::ReadFile(dir / "a.zip");
    fs::remove_all(dir);
    return s;
  }();
  return a;
}

// Reading an archive held in a MemoryBlock: open, comment, and every entry
// walked, opened, read in pieces and closed. Names are whole or empty, data
// is a prefix of the entry's (a failed read buffer ends the entry early),
// and statuses are the library's.
Outcome ReadArchiveFromMemory(xhost::Host& h, Injection& inj) {
  const SampleArchive& a = Archive();
  Obj block = h.MemoryBlock(a.bytes);
  Obj r = h.New("UnZipKVR");
  Outcome o;
  bool complete = true;
  inj.Arm();
  h.Call<void>(r, "Constructor(data as memoryblock)", block);
  if (h.Get<int64_t>(r, "Handle") == 0) {
    o.failure = "no handle";
    return o;
  }
  const std::string comment = h.Call<Str>(r, "Comment as string").bytes();
  EXPECT_TRUE(comment.empty() || comment == "sample comment") << comment;
  complete = complete && comment == "sample comment";
  h.Call<void>(r, "GoToFirstFile");
  for (size_t i = 0; i < a.entries.size(); ++i) {
    const int64_t moved = h.Get<int64_t>(r, "Lasterror");
    if (moved != 0) {
      EXPECT_EQ(moved, -104) << "entry " << i;
      o.failure = "move -104";
      return o;
    }
    const std::string name = h.Call<Str>(r, "FileName as string").bytes();
    EXPECT_TRUE(name.empty() || name == a.entries[i].first) << name;
    complete = complete && name == a.entries[i].first;
    h.Call<void>(r, "OpenCurrentFile");
    const int64_t opened = h.Get<int64_t>(r, "Lasterror");
    if (opened != 0) {
      // -104 when minizip's state cannot be had, zlib's -4 for the inflater's.
      EXPECT_TRUE(opened == -104 || opened == Z_MEM_ERROR) << "entry " << i << " opened with " << opened;
      complete = false;
    } else {
      std::string data;
      for (int piece = 0; piece < 1000; ++piece) {
        Str s = h.Call<Str>(r, "ReadCurrentFile(size as integer) as string", int64_t{7000});
        if (!s) break;
        data += s.bytes();
      }
      EXPECT_TRUE(IsPrefix(data, a.entries[i].second)) << "entry " << i << " gave wrong bytes";
      complete = complete && data == a.entries[i].second;
      h.Call<void>(r, "CloseCurrentFile");
      const int64_t closed = h.Get<int64_t>(r, "Lasterror");
      // An entry left early because the read buffer could not be had closes
      // with 0; one whose read failed (zlib out of memory) with -105.
      EXPECT_TRUE(closed == 0 || (closed == -105 && data != a.entries[i].second))
          << "entry " << i << " closed with " << closed;
    }
    h.Call<void>(r, "GoToNextFile");
  }
  EXPECT_EQ(h.Get<int64_t>(r, "Lasterror"), -100);
  h.Call<void>(r, "Close");
  o.normal = complete;
  if (!complete) o.failure = "empty results";
  return o;
}

// Writing an archive to a file: every step that reports 0 must have done
// its work, so a Close that reports 0 leaves an archive with both entries.
Outcome WriteArchiveOutcome(xhost::Host& h, Injection& inj, const std::string& one, const std::string& two) {
  const fs::path dir = fs::temp_directory_path() / ("kvr-oom-write-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path path = dir / "out.zip";
  std::error_code ec;
  fs::remove(path, ec);
  Obj folder = h.Folder(path.string());
  Obj z = h.New("ZipKVR");
  Str name1 = h.Str("one.txt"), name2 = h.Str("two.txt"), data1 = h.Str(one), data2 = h.Str(two), empty = h.Str("");
  Str comment = h.Str("written under pressure");
  const char* kCreate =
      "CreateFile(Filename as string, FileInfo as ZipFileInfoKVR, ExtraLocal as string = \"\", "
      "ExtraGlobal as string = \"\", Comment as String = \"\", CompressionMethod as integer = 8, "
      "Level as Integer = 9, Zip64 as boolean = false)";
  Outcome o;
  std::vector<int64_t> statuses;
  inj.Arm();
  h.Call<void>(z, "Constructor(file as folderitem, append as integer = 0)", folder, int64_t{0});
  statuses.push_back(h.Get<int64_t>(z, "Lasterror"));
  h.Call<void>(z, kCreate, name1, nullptr, empty, empty, empty, int64_t{8}, int64_t{6}, false);
  statuses.push_back(h.Get<int64_t>(z, "Lasterror"));
  h.Call<void>(z, "Write(data as string)", data1);
  statuses.push_back(h.Get<int64_t>(z, "Lasterror"));
  h.Call<void>(z, "CloseFile");
  statuses.push_back(h.Get<int64_t>(z, "Lasterror"));
  h.Call<void>(z, kCreate, name2, nullptr, empty, empty, empty, int64_t{0}, int64_t{0}, false);
  statuses.push_back(h.Get<int64_t>(z, "Lasterror"));
  h.Call<void>(z, "Write(data as string)", data2);
  statuses.push_back(h.Get<int64_t>(z, "Lasterror"));
  h.Call<void>(z, "CloseFile");
  statuses.push_back(h.Get<int64_t>(z, "Lasterror"));
  h.Call<void>(z, "Close(GlobalComment as string=\"\")", comment);
  statuses.push_back(h.Get<int64_t>(z, "Lasterror"));
  inj.Disarm();
  bool allZero = true;
  for (int64_t s : statuses) {
    allZero = allZero && s == 0;
    EXPECT_TRUE(s == 0 || s == -104 || s == -102 || s == -1 || s == Z_MEM_ERROR) << "status " << s;
  }
  if (allZero) {
    std::string out;
    const int rc = kvrtest::Run("python3 -c \"import sys,zipfile\nz=zipfile.ZipFile(sys.argv[1])\n"
                                "assert z.testzip() is None\nassert z.namelist()==['one.txt','two.txt'], z.namelist()\n"
                                "assert z.comment==b'written under pressure'\n"
                                "sys.stdout.buffer.write(z.read('one.txt')+z.read('two.txt'))\" " +
                                    kvrtest::Quote(path.string()),
                                &out);
    EXPECT_EQ(rc, 0) << out.substr(0, 500);
    EXPECT_TRUE(out == one + two) << "archive reported good holds other data";
    o.normal = rc == 0 && out == one + two;
  } else {
    o.failure = "status";
  }
  fs::remove_all(dir, ec);
  return o;
}

Outcome WriteArchive(xhost::Host& h, Injection& inj) { return WriteArchiveOutcome(h, inj, Sample(30000, 3), Sample(500, 4)); }

// CompressZLibKVR of `data` at `level` under the injection.
Outcome CompressOutcome(xhost::Host& h, Injection& inj, const std::string& data, int64_t level = 6) {
  Str buf = h.Str(data, kEncodingUnknown);
  int64_t error = 0;
  Outcome o;
  inj.Arm();
  Str z = h.CallGlobal<Str>("CompressZLibKVR(buf as string, level as integer, byref error as integer) as string", buf,
                            level, &error);
  inj.Disarm();
  bool complete = false;
  const std::string back = Inflate(z.bytes(), 15, &complete);
  if (error == 0 && z) {
    EXPECT_TRUE(complete && back == data) << "compressed stream reported good does not decode to the input";
    o.normal = complete && back == data;
  } else {
    EXPECT_TRUE(error == Z_MEM_ERROR || (error == 0 && !z)) << "status " << error;
    o.failure = error == 0 ? "empty result" : "status " + std::to_string(error);
  }
  return o;
}

Outcome OneShotCompress(xhost::Host& h, Injection& inj) { return CompressOutcome(h, inj, Sample(200000, 5)); }

// Level 4, which libdeflate deflates.
Outcome OneShotCompressLevel4(xhost::Host& h, Injection& inj) { return CompressOutcome(h, inj, Sample(200000, 5), 4); }

// CompressionThreads at 4 while it lives.
struct FourThreads {
  xhost::Host& h;
  Obj settings = h.New("ZLibCompressKVR");
  explicit FourThreads(xhost::Host& host) : h(host) { h.Set(settings, "CompressionThreads", int64_t{4}); }
  ~FourThreads() { h.Set(settings, "CompressionThreads", int64_t{0}); }
};

// WriteArchive with a first entry large enough to be deflated in blocks, on
// four threads.
Outcome WriteArchiveInBlocks(xhost::Host& h, Injection& inj) {
  FourThreads threads(h);
  return WriteArchiveOutcome(h, inj, Sample(1500000, 3), Sample(500, 4));
}

// Large enough to be deflated in blocks, on four threads.
Outcome OneShotCompressInBlocks(xhost::Host& h, Injection& inj) {
  FourThreads threads(h);
  return CompressOutcome(h, inj, Sample(1500000, 9));
}

Outcome OneShotDecompress(xhost::Host& h, Injection& inj) {
  const std::string data = Sample(300000, 6);
  Str buf = h.Str(Deflate(data), kEncodingUnknown);
  int64_t error = 0;
  Outcome o;
  inj.Arm();
  Str d = h.CallGlobal<Str>("DecompressZLibKVR(buf as string, size as integer, byref error as integer) as string", buf,
                            int64_t{0}, &error);
  inj.Disarm();
  if (error == 0 && d) {
    EXPECT_TRUE(d.bytes() == data) << "decompression reported good gave other bytes";
    o.normal = d.bytes() == data;
  } else {
    EXPECT_TRUE(error == Z_MEM_ERROR || (error == 0 && !d)) << "status " << error;
    o.failure = error == 0 ? "empty result" : "status " + std::to_string(error);
  }
  return o;
}

// Xojo code's streaming loop over one object: feed the input, process and
// fetch until the stream ends or reports a failure. Output that could not be
// fetched stays in the object's buffer, so whatever was fetched is a prefix
// of the stream and a fetched stream that ended is whole.
std::string Pump(xhost::Host& h, const Obj& s, bool compressor, int64_t* finalError) {
  std::string out;
  for (int i = 0; i < 100000; ++i) {
    if (compressor && h.Call<int64_t>(s, "InputAvail as integer") == 0)
      h.Call<void>(s, "ProcessFinish");
    else
      h.Call<void>(s, "ProcessZip(Flush as boolean=false)", false);
    const int64_t e = h.Get<int64_t>(s, "Error");
    const int64_t size = h.Call<int64_t>(s, "OutputSize as integer");
    Str piece = h.Call<Str>(s, "GetOutput as string");
    if (piece) {
      EXPECT_EQ(static_cast<int64_t>(piece.bytes().size()), size);
      out += piece.bytes();
    } else if (size > 0) {
      *finalError = 99;  // the host could not take the output
      return out;
    }
    if (e != Z_OK) {
      *finalError = e;
      return out;
    }
  }
  *finalError = 98;
  return out;
}

Outcome StreamingCompress(xhost::Host& h, Injection& inj) {
  const std::string data = Sample(150000, 7);
  Str input = h.Str(data, kEncodingUnknown);
  Obj c = h.New("ZLibCompressKVR");
  Outcome o;
  inj.Arm();
  h.Call<void>(c, "Constructor(BufferSize as integer=20000)", int64_t{16384});
  h.Call<void>(c, "InitZip(level as integer)", int64_t{6});
  if (h.Get<int64_t>(c, "Error") != Z_OK) {
    EXPECT_EQ(h.Get<int64_t>(c, "Error"), Z_MEM_ERROR);
    o.failure = "InitZip -4";
    return o;
  }
  if (!h.Call<bool>(c, "SetInput(data as string) as boolean", input)) {
    o.failure = "SetInput false";
    return o;
  }
  int64_t e = 0;
  const std::string stream = Pump(h, c, true, &e);
  if (e != Z_STREAM_END) {
    EXPECT_TRUE(e == 99 || e == Z_MEM_ERROR) << "compressor ended with " << e;
    o.failure = "output";
    return o;
  }
  h.Call<void>(c, "EndZip");
  inj.Disarm();  // before zlib is used here
  bool complete = false;
  EXPECT_EQ(Inflate(stream, 15, &complete), data);
  EXPECT_TRUE(complete);
  o.normal = complete;
  return o;
}

Outcome StreamingDecompress(xhost::Host& h, Injection& inj) {
  const std::string data = Sample(150000, 8);
  Str input = h.Str(Deflate(data), kEncodingUnknown);
  Obj d = h.New("ZLibDecompressKVR");
  Outcome o;
  inj.Arm();
  h.Call<void>(d, "Constructor(BufferSize as integer=20000)", int64_t{16384});
  h.Call<void>(d, "InitZip");
  if (h.Get<int64_t>(d, "Error") != Z_OK) {
    EXPECT_EQ(h.Get<int64_t>(d, "Error"), Z_MEM_ERROR);
    o.failure = "InitZip -4";
    return o;
  }
  if (!h.Call<bool>(d, "SetInput(data as string) as boolean", input)) {
    o.failure = "SetInput false";
    return o;
  }
  int64_t e = 0;
  const std::string back = Pump(h, d, false, &e);
  EXPECT_TRUE(IsPrefix(back, data));
  if (e != Z_STREAM_END) {
    EXPECT_TRUE(e == 99 || e == Z_MEM_ERROR) << "decompressor ended with " << e;
    o.failure = "output";
    return o;
  }
  h.Call<void>(d, "EndZip");
  EXPECT_EQ(back, data);
  o.normal = back == data;
  return o;
}

// An in-memory gzip image of `data` written and read back.
Outcome GzipImageOutcome(xhost::Host& h, Injection& inj, const std::string& data) {
  Str input = h.Str(data, kEncodingUnknown);
  Obj w = h.New("GZipFileKVR");
  Obj r = h.New("GZipFileKVR");
  Outcome o;
  inj.Arm();
  if (!h.Call<bool>(w, "CreateForString as boolean")) {
    o.failure = "CreateForString false";
    return o;
  }
  h.Call<void>(w, "Write(data as string)", input);
  Str image = h.Call<Str>(w, "CloseForString as string");
  if (!image) {
    o.failure = "empty image";
    return o;
  }
  const std::string imageBytes = image.bytes();
  if (!h.Call<bool>(r, "OpenString(data as string) as boolean", image)) {
    o.failure = "OpenString false";
    return o;
  }
  std::string back;
  for (int i = 0; i < 1000; ++i) {
    Str piece = h.Call<Str>(r, "Read(ByteCount as Int64) as string", int64_t{65536});
    if (!piece) break;
    back += piece.bytes();
  }
  EXPECT_TRUE(IsPrefix(back, data)) << "read back other bytes";
  h.Call<void>(r, "Close");
  inj.Disarm();  // before zlib is used here
  bool complete = false;
  const std::string decoded = Inflate(imageBytes, 31, &complete);
  EXPECT_TRUE(complete && decoded == data) << "the image returned does not decode to what was written";
  o.normal = back == data;
  if (!o.normal) o.failure = "empty read";
  return o;
}

Outcome GzipImage(xhost::Host& h, Injection& inj) { return GzipImageOutcome(h, inj, Sample(250000, 8)); }

// Large enough to be deflated in blocks, on four threads.
Outcome GzipImageInBlocks(xhost::Host& h, Injection& inj) {
  FourThreads threads(h);
  return GzipImageOutcome(h, inj, Sample(1500000, 10));
}

// ExtractFiles of the sample archive: true only when every file is on disk
// whole; a failed copy buffer stops it with -104.
Outcome Extract(xhost::Host& h, Injection& inj) {
  kvrtest::CurrentFolderGuard cwd;
  const fs::path dir = fs::temp_directory_path() / ("kvr-oom-extract-" + std::to_string(getpid()));
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  const SampleArchive& a = Archive();
  Obj reader = h.New("UnZipKVR", "Constructor(data as string)", h.Str(a.bytes, kEncodingUnknown));
  Obj dest = h.Folder(dir.string());
  Str password = h.Str("");
  Str message;
  Outcome o;
  inj.Arm();
  const bool ok = h.Call<bool>(reader,
                               "ExtractFiles(DestFolder as FolderItem, ExtractWithoutPath as boolean = false, "
                               "Overwrite as Boolean = false, Password as String = \"\", byref ErrorMessage as "
                               "String) as boolean",
                               dest, false, false, password, &message);
  const int64_t status = h.Get<int64_t>(reader, "Lasterror");
  inj.Disarm();
  cwd.Restore();
  if (ok) {
    EXPECT_EQ(status, 0);
    for (const auto& [name, data] : a.entries) {
      if (name.back() == '/')
        EXPECT_TRUE(fs::is_directory(dir / name)) << name;
      else
        EXPECT_TRUE(kvrtest::ReadFile(dir / name) == data) << name << " extracted with other bytes";
    }
    o.normal = true;
  } else {
    EXPECT_TRUE(status == -104 || status == Z_MEM_ERROR) << status;
    const std::string s = std::to_string(status);
    EXPECT_TRUE(message.bytes() == "Error allocating memory" ||
                message.bytes() == "error " + s + " with zipfile in unzOpenCurrentFilePassword" ||
                message.bytes() == "error " + s + " with zipfile in unzReadCurrentFile" || message.bytes().empty())
        << message.bytes();
    o.failure = s;
  }
  fs::remove_all(dir, ec);
  return o;
}

const Operation kOperations[] = {
    {"ReadArchiveFromMemory", ReadArchiveFromMemory},
    {"WriteArchive", WriteArchive},
    {"WriteArchiveInBlocks", WriteArchiveInBlocks},
    {"OneShotCompress", OneShotCompress},
    {"OneShotCompressLevel4", OneShotCompressLevel4},
    {"OneShotCompressInBlocks", OneShotCompressInBlocks},
    {"OneShotDecompress", OneShotDecompress},
    {"StreamingCompress", StreamingCompress},
    {"StreamingDecompress", StreamingDecompress},
    {"GzipImage", GzipImage},
    {"GzipImageInBlocks", GzipImageInBlocks},
    {"ExtractFiles", Extract},
};

class AllocationFailure : public ::testing::TestWithParam<std::tuple<Operation, Heap>> {
 protected:
  void TearDown() override {
    h.FailAllocationsFrom(0);
    platform::FailHeapAllocationAt(0);
#if KVR_ZLIB_FAULTS
    gZlibCountdown = 0;
#endif
    h.ClearLedgerErrors();
  }
  xhost::Host& h = kvrtest::InProcessHost();
};

TEST_P(AllocationFailure, EveryFailurePointGivesTheResultOrAnOutOfMemoryOutcome) {
  const auto& [op, heap] = GetParam();
#if defined(KVR_ZLIB_LINKED_IN)
  if (heap == Heap::Zlib)
    GTEST_SKIP() << "zlib is linked into the plugin on this target: its allocations cannot be told from the plugin's";
#endif
  // Once without failure: the operation must give its normal result.
  {
    Injection none(h, heap, 0);
    ASSERT_TRUE(op.run(h, none).normal) << "the operation fails without injected failure";
    ASSERT_EQ(h.LedgerReport(), "");
  }
  int64_t n = 1;
  int failedRuns = 0;
  std::vector<std::string> seen;
  for (; n < 2000; ++n) {
    SCOPED_TRACE("failing from allocation " + std::to_string(n));
    Outcome outcome;
    bool reached = false;
    {
      Injection inj(h, heap, n);
      try {
        outcome = op.run(h, inj);
      } catch (const HostException& e) {
        EXPECT_EQ(e.className, "OutOfMemoryException") << e.message;
        outcome.failure = e.className + ": " + e.message;
      }
      reached = inj.Disarm();
    }
    EXPECT_EQ(h.LedgerReport(), "");
    h.ClearLedgerErrors();
    if (!reached) {
      EXPECT_TRUE(outcome.normal) << "a run that never reached the failure did not complete";
      break;
    }
    if (!outcome.normal) {
      ++failedRuns;
      if (std::find(seen.begin(), seen.end(), outcome.failure) == seen.end()) seen.push_back(outcome.failure);
    }
  }
  EXPECT_LT(n, 2000) << "the operation never ran past the injected failure";
  std::string kinds;
  for (const auto& s : seen) kinds += " [" + s + "]";
  RecordProperty("allocations", std::to_string(n - 1));
  std::cout << op.name << " / " << HeapName(heap) << ": " << n - 1
            << " allocations, " << failedRuns << " runs ended in a failure:" << kinds << "\n";
}

INSTANTIATE_TEST_SUITE_P(Hostile, AllocationFailure,
                         ::testing::Combine(::testing::ValuesIn(kOperations),
#if KVR_ZLIB_FAULTS
                                            ::testing::Values(Heap::Host, Heap::Plugin, Heap::Zlib)),
#else
                                            ::testing::Values(Heap::Host, Heap::Plugin)),
#endif
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + HeapName(std::get<1>(info.param));
                         });

}  // namespace
