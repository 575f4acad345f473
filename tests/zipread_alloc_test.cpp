// Zip reading when memory runs out: the plugin's heap blocks or the host's
// allocations fail from the Nth on. Every run must end with a correct result
// or an empty one (Handle 0, empty strings, a failing status), and release
// everything it held: the ledger stays clean and nothing leaks.

#include <gtest/gtest.h>

#include <random>

#include "platform/Platform.h"
#include "support/PluginTest.h"
#include "zipread_fixtures.h"

namespace {

using xhost::Obj;
using xhost::Str;
using namespace zipreadtest;

constexpr const char* kExtract =
    "ExtractFiles(DestFolder as FolderItem, ExtractWithoutPath as boolean = false, Overwrite as Boolean = false, "
    "Password as String = \"\", byref ErrorMessage as String) as boolean";

// The plugin linked into this program, so that the heap hook reaches it.
class ReaderAllocationTest : public ::testing::Test {
 protected:
  ~ReaderAllocationTest() override {
    cwd_.Restore();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  void TearDown() override {
    platform::FailHeapAllocationAt(0);
    h.FailAllocationsFrom(0);
    EXPECT_EQ(h.LedgerReport(), "");
    h.ClearLedgerErrors();
  }
  const fs::path& Dir() {
    if (dir_.empty()) {
      dir_ = fs::temp_directory_path() /
             ("kvr-zipread-alloc-" + std::to_string(std::random_device{}()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
      fs::create_directories(dir_);
    }
    return dir_;
  }

  // Opens, walks and extracts; returns what it saw, "" for a reader that
  // did not open. Nothing may throw but an out-of-memory host exception.
  std::string Scenario(const fs::path& archive, Source source) {
    std::string seen;
    try {
      Obj r = Open(h, archive, source);
      if (h.Get<int64_t>(r, "Handle") == 0) return seen;
      seen += std::to_string(h.Call<uint64_t>(r, "Count as UInt64")) + ";";
      seen += h.Call<Str>(r, "Comment as string").bytes() + ";";
      h.Call<void>(r, "LocateFile(filename as string, CaseSensitive as integer)", "B.TXT", int64_t{0});
      seen += h.Call<Str>(r, "FileName as string").bytes() + ";";
      h.Call<Obj>(r, "FileInfo as UnZipFileInfoKVR");
      h.Call<void>(r, "OpenCurrentFile");
      seen += h.Call<Str>(r, "ReadCurrentFile(size as integer) as string", int64_t{100}).bytes() + ";";
      const fs::path dest = Dir() / "dest";
      fs::create_directories(dest);
      const fs::path elsewhere = Dir() / "elsewhere";
      fs::create_directories(elsewhere);
      fs::current_path(elsewhere);
      Str message;
      seen += h.Call<bool>(r, kExtract, h.Folder(dest.string()), false, true, "", &message) ? "ok" : "failed";
      h.Call<void>(r, "Close");
    } catch (const xhost::HostException& e) {
      EXPECT_EQ(e.className, "OutOfMemoryException") << e.message;
      seen += "raised";
    } catch (const std::bad_alloc&) {
      seen += "host out of memory";  // the test's own values could not be made
    }
    cwd_.Restore();
    // Whatever failed, nothing lands outside the destination.
    if (fs::exists(Dir() / "elsewhere")) {
      EXPECT_TRUE(fs::is_empty(Dir() / "elsewhere"));
    }
    return seen;
  }

  xhost::Host& h = kvrtest::InProcessHost();

 private:
  kvrtest::CurrentFolderGuard cwd_;
  fs::path dir_;
};

TEST_F(ReaderAllocationTest, EveryFailurePointEndsCleanly) {
  Python(Dir(), R"PY(
write("small.zip", raw_zip([
    {"name": b"dir/a.txt", "data": b"first " * 50},
    {"name": b"b.txt", "data": b"second", "method": 0},
], comment=b"small comment"))
)PY");
  const fs::path archive = Dir() / "small.zip";
  for (Source source : kAllSources) {
    SCOPED_TRACE(::testing::PrintToString(source));
    const std::string full = Scenario(archive, source);
    ASSERT_EQ(full, "2;small comment;b.txt;second;ok");
    for (int64_t n = 1; n <= 40; ++n) {
      platform::FailHeapAllocationAt(n);
      Scenario(archive, source);
      platform::FailHeapAllocationAt(0);
      EXPECT_EQ(h.LedgerReport(), "") << "plugin heap failing from " << n;
      h.ClearLedgerErrors();
    }
    for (int64_t n = 1; n <= 40; ++n) {
      h.FailAllocationsFrom(n);
      Scenario(archive, source);
      h.FailAllocationsFrom(0);
      EXPECT_EQ(h.LedgerReport(), "") << "host allocations failing from " << n;
      h.ClearLedgerErrors();
    }
    EXPECT_EQ(Scenario(archive, source), full);
  }
}

}  // namespace
