// The held-handle rule of ZipKVR, GZipFileKVR and UnZipKVR, through the host:
// Xojo code may write 0 (or any value) into Handle, and still, when Close
// runs or the object dies, the file is finished and closed. Archives and gzip
// files left so are checked with Info-ZIP's unzip -t, Python's zipfile, GNU
// gzip and our own reader; every descriptor the object opened is closed.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/PluginTest.h"
#include "support/ZipKVRDeclarations.h"
#include "zipwrite_testing.h"

namespace {

namespace fs = std::filesystem;
using kvrtest::Quote;
using kvrtest::ReadFile;
using xhost::Obj;
using xhost::Str;

constexpr const char* kZipCtor = zipdecl::kCtor;
constexpr const char* kCreateFile = zipdecl::kCreate1;
constexpr const char* kZipWrite = zipdecl::kWrite;
constexpr const char* kZipClose = zipdecl::kClose;
constexpr const char* kGzOpen = "Open(file as folderitem, mode as string) as boolean";
constexpr const char* kGzCreate = "CreateForString as boolean";
constexpr const char* kGzWrite = "Write(data as string)";
constexpr const char* kUnzipCtor = "Constructor(file as folderitem)";
constexpr const char* kCount = "Count as UInt64";

const std::string kData = "data written before Handle was changed\n";

// The process's open descriptors; -1 where they cannot be counted.
int OpenDescriptors() {
#if defined(__linux__)
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
#else
  return -1;
#endif
}

enum class Kind { ZipFile, GzipFile, GzipImage, UnzipFile };
enum class End { Finalizer, Close };

struct HeldCase {
  const char* name;
  Kind kind;
  End end;
  bool foreign;  // Handle set to a value that was never ours instead of 0
};
void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

class HeldHandle : public kvrtest::PluginTest, public ::testing::WithParamInterface<HeldCase> {
 protected:
  // Opens the object of `kind` on `path` and does some work with it.
  Obj OpenAndWork(Kind kind, const fs::path& path) {
    switch (kind) {
      case Kind::ZipFile: {
        Obj z = h.New("ZipKVR", kZipCtor, h.Folder(path.string()), int64_t{0});
        h.Call<void>(z, kCreateFile, "a.txt", Obj(), "", "", "", int64_t{8}, int64_t{9}, false);
        h.Call<void>(z, kZipWrite, kData);  // the entry is left open
        EXPECT_EQ(h.Get<int64_t>(z, "Lasterror"), 0);
        return z;
      }
      case Kind::GzipFile:
      case Kind::GzipImage: {
        Obj g = h.New("GZipFileKVR");
        EXPECT_TRUE(kind == Kind::GzipFile ? h.Call<bool>(g, kGzOpen, h.Folder(path.string()), "wb")
                                           : h.Call<bool>(g, kGzCreate));
        h.Call<void>(g, kGzWrite, kData);
        EXPECT_EQ(h.Get<int64_t>(g, "Lasterror"), 0);
        return g;
      }
      case Kind::UnzipFile: {
        std::string out;
        const std::string script =
            "import sys, zipfile; zipfile.ZipFile(sys.argv[1], 'w').writestr('a.txt', sys.argv[2])";
        EXPECT_EQ(kvrtest::Run("python3 -c " + Quote(script) + " " + Quote(path.string()) + " " + Quote(kData), &out), 0)
            << out;
        Obj u = h.New("UnZipKVR", kUnzipCtor, h.Folder(path.string()));
        EXPECT_EQ(h.Call<uint64_t>(u, kCount), 1u);
        return u;
      }
    }
    return Obj();
  }

  void Close(Kind kind, const Obj& o) {
    if (kind == Kind::ZipFile)
      h.Call<void>(o, kZipClose, "");
    else
      h.Call<void>(o, "Close");
  }

  // The status Close leaves when Handle does not show the object's handle.
  static int64_t DetachedCloseStatus(Kind kind) { return kind == Kind::ZipFile || kind == Kind::UnzipFile ? -102 : 0; }

  // After Close the old value attaches nothing: the object acts as closed.
  void ExpectClosed(Kind kind, const Obj& o) {
    switch (kind) {
      case Kind::ZipFile:
        h.Call<void>(o, kZipWrite, "more");
        EXPECT_EQ(h.Get<int64_t>(o, "Lasterror"), -102);
        break;
      case Kind::GzipFile:
      case Kind::GzipImage:
        EXPECT_EQ(h.Get<int64_t>(o, "Position"), -1);
        EXPECT_THROW(h.Call<void>(o, kGzWrite, "more"), xhost::HostException);
        break;
      case Kind::UnzipFile:
        EXPECT_EQ(h.Call<uint64_t>(o, kCount), 0u);
        EXPECT_EQ(h.Get<int64_t>(o, "Lasterror"), -102);
        break;
    }
  }

  // The file the object wrote is complete, as other tools and our reader see it.
  void ExpectFinished(Kind kind, const fs::path& path) {
    std::string out;
    if (kind == Kind::ZipFile) {
      EXPECT_TRUE(zwtest::UnzipTests(path, "", &out)) << out;
      const zwtest::ArchiveDump dump = zwtest::DumpArchive(path);
      EXPECT_EQ(dump.status, 0) << dump.output;
      EXPECT_EQ(dump.archive.count("test") ? dump.archive.at("test") : "", "None") << dump.output;
      EXPECT_EQ(zwtest::ReadWithUnZipKVR(h, path, "a.txt"), kData);
    } else if (kind == Kind::GzipFile) {
      EXPECT_EQ(kvrtest::Run("gzip -t " + Quote(path.string()), &out), 0) << out;
      const fs::path unpacked = TempDir() / "unpacked";
      EXPECT_EQ(kvrtest::Run("gzip -dc " + Quote(path.string()) + " > " + Quote(unpacked.string()), &out), 0) << out;
      EXPECT_EQ(ReadFile(unpacked), kData);
    }
  }
};

TEST_P(HeldHandle, FileIsFinishedAndClosedWhateverHandleShows) {
  const HeldCase& c = GetParam();
  const fs::path path = TempDir() / (c.kind == Kind::ZipFile || c.kind == Kind::UnzipFile ? "held.zip" : "held.gz");
  const int before = OpenDescriptors();
  {
    Obj o = OpenAndWork(c.kind, path);
    const int64_t handle = h.Get<int64_t>(o, "Handle");
    ASSERT_NE(handle, 0);
    h.Set(o, "Handle", c.foreign ? handle + 16 : int64_t{0});
    if (c.end == End::Close) {
      Close(c.kind, o);
      EXPECT_EQ(h.Get<int64_t>(o, "Lasterror"), DetachedCloseStatus(c.kind));
      EXPECT_EQ(h.Get<int64_t>(o, "Handle"), 0);
      h.Set(o, "Handle", handle);
      ExpectClosed(c.kind, o);
    }
  }  // the object dies here
  EXPECT_EQ(OpenDescriptors(), before);
  ExpectFinished(c.kind, path);
  // Nothing holds the file any more (Windows refuses to remove an open one).
  std::error_code ec;
  EXPECT_TRUE(fs::remove(path, ec) || c.kind == Kind::GzipImage) << ec.message();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeldHandle,
    ::testing::Values(HeldCase{"ZipKVRDiesDetached", Kind::ZipFile, End::Finalizer, false},
                      HeldCase{"ZipKVRDiesWithAForeignHandle", Kind::ZipFile, End::Finalizer, true},
                      HeldCase{"ZipKVRClosedDetached", Kind::ZipFile, End::Close, false},
                      HeldCase{"GZipFileKVRDiesDetached", Kind::GzipFile, End::Finalizer, false},
                      HeldCase{"GZipFileKVRClosedDetached", Kind::GzipFile, End::Close, false},
                      HeldCase{"GZipFileKVRImageDiesDetached", Kind::GzipImage, End::Finalizer, false},
                      HeldCase{"UnZipKVRDiesDetached", Kind::UnzipFile, End::Finalizer, false},
                      HeldCase{"UnZipKVRClosedWithAForeignHandle", Kind::UnzipFile, End::Close, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
