// Damaged archives: a valid archive with bytes overwritten at random (fixed
// seed) is opened, walked, searched and extracted through every member.
// Nothing may crash or read out of bounds (the sanitizer build checks), no
// reference may be left locked, and nothing may be written outside the
// destination.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "support/PluginTest.h"
#include "zipread_fixtures.h"

namespace {

using xhost::Obj;
using xhost::Str;
using namespace zipreadtest;

constexpr const char* kExtract =
    "ExtractFiles(DestFolder as FolderItem, ExtractWithoutPath as boolean = false, Overwrite as Boolean = false, "
    "Password as String = \"\", byref ErrorMessage as String) as boolean";

class CorruptArchiveTest : public kvrtest::PluginTest {
 protected:
  // Every member once, in an order Xojo code might use; statuses are not
  // checked, only that the calls return.
  void Exercise(const Obj& r, const fs::path& dest) {
    h.Call<uint64_t>(r, "Count as UInt64");
    h.Call<Str>(r, "Comment as string");
    h.Call<void>(r, "LocateFile(filename as string, CaseSensitive as integer)", "dir/B.TXT", int64_t{0});
    for (int i = 0; i < 8; ++i) {
      h.Call<Str>(r, "FileName as string");
      h.Call<Obj>(r, "FileInfo as UnZipFileInfoKVR");
      h.Get<Obj>(r, "FilePosition");
      h.Get<uint64_t>(r, "Offset");
      int64_t method = 0, level = 0;
      if (i % 2)
        h.Call<void>(r, "OpenCurrentFile(byref method as integer, byref level as integer, raw as boolean)", &method,
                     &level, i % 4 == 1);
      else
        h.Call<void>(r, "OpenCurrentFile(password as string)", i % 4 ? "pw" : "");
      h.Call<Str>(r, "GetLocalExtrafield as string");
      for (int k = 0; k < 64 && h.Call<Str>(r, "ReadCurrentFile(size as integer) as string", int64_t{4096}); ++k) {
      }
      h.Call<uint64_t>(r, "Position as UInt64");
      h.Call<uint64_t>(r, "Position2 as UInt64");
      h.Call<int64_t>(r, "EOF as integer");
      h.Call<void>(r, "CloseCurrentFile");
      h.Call<void>(r, "GoToNextFile");
    }
    Str message;
    h.Call<bool>(r, kExtract, h.Folder(dest.string()), false, true, "", &message);
    cwd_.Restore();
    h.Call<void>(r, "Close");
  }

 private:
  kvrtest::CurrentFolderGuard cwd_;
};

TEST_F(CorruptArchiveTest, RandomDamageIsSurvivedWithoutWritingOutside) {
  Python(TempDir(), R"PY(
z = zipfile.ZipFile("good.zip", "w")
z.comment = b"comment"
z.writestr(zipfile.ZipInfo("a.txt"), b"alpha " * 200, compress_type=zipfile.ZIP_DEFLATED)
z.writestr(zipfile.ZipInfo("dir/"), b"")
z.writestr(zipfile.ZipInfo("dir/b.txt"), b"bravo", compress_type=zipfile.ZIP_STORED)
with z.open("big.bin", "w", force_zip64=True) as f: f.write(bytes(range(256)) * 64)
z.close()
)PY");
  const std::string good = kvrtest::ReadFile(TempDir() / "good.zip");
  const fs::path root = TempDir() / "work";
  const fs::path dest = root / "dest";
  fs::create_directories(dest);
  std::mt19937 rng(20261222);
  for (int variant = 0; variant < 1500; ++variant) {
    std::string bad = good;
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < flips; ++k) {
      // Half the damage goes to the central directory and end records.
      const size_t tail = std::min<size_t>(bad.size(), 400);
      const size_t at = rng() % 2 ? bad.size() - 1 - rng() % tail : rng() % bad.size();
      const uint32_t how = rng() % 3;
      bad[at] = how == 0 ? static_cast<char>(rng()) : how == 1 ? '\xFF' : '\0';
    }
    if (variant % 7 == 0) bad.resize(rng() % bad.size());  // cut short
    SCOPED_TRACE(variant);
    Obj r = variant % 2 ? h.New("UnZipKVR", "Constructor(data as memoryblock)", h.MemoryBlock(bad))
                        : h.New("UnZipKVR", "Constructor(data as string)", h.Str(bad, kEncodingUnknown));
    Exercise(r, dest);
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      const std::string rel = fs::relative(e.path(), root).generic_string();
      ASSERT_EQ(rel.rfind("dest", 0), 0u) << rel;
    }
  }
}

}  // namespace
