// Zip entries and gzip files decoded whole in one step (libdeflate) against
// the same reads streamed through zlib: for archives and images from our
// writer, Info-ZIP zip, Python and hand-made damaged ones, every result Xojo
// code can see (data, Lasterror, EOF, positions, close statuses, the files
// ExtractFiles leaves and its message) is the same on both paths, and the
// clean ones do take the one-step path. The plugin is linked into this
// program, so the switch between the paths is the one the test sets.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "libext/whole_reads.h"
#include "support/PluginTest.h"
#include "support/ZipKVRDeclarations.h"
#include "zipread_fixtures.h"

namespace {

namespace fs = std::filesystem;
using xhost::Obj;
using xhost::Str;

constexpr const char* kExtractFiles =
    "ExtractFiles(DestFolder as FolderItem, ExtractWithoutPath as boolean = false, Overwrite as Boolean = false, "
    "Password as String = \"\", byref ErrorMessage as String) as boolean";

// Text that deflates well, and bytes that do not.
constexpr const char* kMakeContent = R"PY(
import random
rng = random.Random(27)
text = b"".join(b"line %d of the whole-read fixtures, with some words repeated: deflate deflate\n" % i
                for i in range(6000))
noise = bytes(rng.getrandbits(8) for _ in range(70000))
)PY";

// Every archive: its file name, the password its entries need, and whether
// some entry is clean enough for the one-step path to take it.
struct ArchiveCase {
  const char* file;
  const char* password;
  bool taken;
};
void PrintTo(const ArchiveCase& c, std::ostream* os) { *os << c.file; }

constexpr ArchiveCase kArchives[] = {
    {"ours.zip", "", true},          // ZipKVR's own writer
    {"infozip.zip", "", true},       // Info-ZIP zip -r, folders and an empty file among the entries
    {"encrypted.zip", "secret", false},  // zip -P: encrypted entries stay with zlib
    {"python.zip", "", true},        // Python's zipfile on a stream it cannot seek: data descriptors
    {"bad-data.zip", "", false},     // a byte of the deflate data flipped
    {"crc-wrong.zip", "", false},    // the directory's CRC-32 is not the data's
    {"size-larger.zip", "", false},  // the directory promises 100 bytes more than the data gives
    {"size-smaller.zip", "", false}, // and 100 bytes fewer
    {"cut-stream.zip", "", false},   // the deflate data ends halfway
    {"junk-after.zip", "", true},    // bytes after the end of the deflate data, inside the entry
    {"stored.zip", "", false},       // stored entries are copied, never decoded
};

// Makes the archives of kArchives in `dir`.
void MakeArchives(xhost::Host& h, const fs::path& dir) {
  zipreadtest::Python(dir, std::string(kMakeContent) + R"PY(
os.makedirs("tree/sub", exist_ok=True)
write("tree/text.txt", text); write("tree/noise.bin", noise); write("tree/sub/one.txt", b"1")
write("tree/empty.txt", b"")
write("text.txt", text)
class Unseekable:
    def __init__(self, f): self.f = f
    def write(self, b): return self.f.write(b)
    def flush(self): self.f.flush()
with open("python.zip", "wb") as raw:
    z = zipfile.ZipFile(Unseekable(raw), "w", zipfile.ZIP_DEFLATED)
    z.writestr("text.txt", text); z.writestr("noise.bin", noise); z.writestr("small.txt", b"small" * 3)
    z.close()
deflated = zlib.compress(text, 9)[2:-4]
flipped = bytearray(deflated); flipped[len(flipped) // 2] ^= 0x55
good = {"name": b"good.txt", "data": b"a clean entry " * 50}
write("bad-data.zip", raw_zip([{"name": b"text.txt", "data": text, "stored": bytes(flipped)}, good]))
write("crc-wrong.zip", raw_zip([{"name": b"text.txt", "data": text, "crc": 0x12345678}, good]))
write("size-larger.zip", raw_zip([{"name": b"text.txt", "data": text, "size": len(text) + 100}, good]))
write("size-smaller.zip", raw_zip([{"name": b"text.txt", "data": text, "size": len(text) - 100}, good]))
write("cut-stream.zip", raw_zip([{"name": b"text.txt", "data": text, "stored": deflated[:len(deflated) // 2]}, good]))
write("junk-after.zip", raw_zip([{"name": b"text.txt", "data": text, "stored": deflated + b"JUNKJUNK"}, good]))
write("stored.zip", raw_zip([{"name": b"text.txt", "data": text, "method": 0}, good]))
)PY");
  std::string out;
  ASSERT_EQ(kvrtest::Run("cd " + kvrtest::Quote(dir.string()) + " && zip -q -r infozip.zip tree && zip -q -P secret "
                             "encrypted.zip text.txt tree/noise.bin 2>&1",
                         &out),
            0)
      << out;

  Obj zip = h.New("ZipKVR", zipdecl::kCtor, h.Folder((dir / "ours.zip").string()));
  const std::string text = kvrtest::ReadFile(dir / "text.txt");
  for (const auto& [name, data] : std::vector<std::pair<std::string, std::string>>{
           {"text.txt", text}, {"one.txt", "1"}, {"empty.txt", ""}, {"folder/text.txt", text.substr(0, 5000)}}) {
    h.Call<void>(zip, zipdecl::kCreate1, h.Str(name), nullptr);
    if (!data.empty()) h.Call<void>(zip, zipdecl::kWrite, h.Str(data, kEncodingUnknown));
    h.Call<void>(zip, zipdecl::kCloseFile);
  }
  h.Call<void>(zip, zipdecl::kClose);
}

// What ExtractFiles leaves: its result, status and message, and every file
// and folder below the destination with its bytes.
struct Extraction {
  bool ok = false;
  int64_t lasterror = 0;
  std::string message;
  std::map<std::string, std::string> tree;
  bool operator==(const Extraction&) const = default;
};
void PrintTo(const Extraction& e, std::ostream* os) {
  *os << (e.ok ? "ok" : "failed") << " " << e.lasterror << " '" << e.message << "' " << e.tree.size() << " paths";
}

Extraction Extract(xhost::Host& h, const Obj& reader, const fs::path& destination, const std::string& password) {
  fs::create_directories(destination);
  Extraction e;
  Str message;
  e.ok = h.Call<bool>(reader, kExtractFiles, h.Folder(destination.string()), false, false, h.Str(password), &message);
  e.lasterror = h.Get<int64_t>(reader, "Lasterror");
  e.message = message.bytes();
  for (const auto& item : fs::recursive_directory_iterator(destination)) {
    const std::string path = fs::relative(item.path(), destination).string();
    e.tree[path] = item.is_regular_file() ? kvrtest::ReadFile(item.path()) : "<folder>";
  }
  return e;
}

class WholeReadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("kvr-whole-reads-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void TearDown() override {
    libext::AllowWholeReads(true);
    EXPECT_EQ(h.LedgerReport(), "");
    h.ClearLedgerErrors();
  }
  xhost::Host& h = kvrtest::InProcessHost();
  static fs::path dir_;
};
fs::path WholeReadTest::dir_;

class WholeEntryTest : public WholeReadTest, public ::testing::WithParamInterface<ArchiveCase> {
 protected:
  static void SetUpTestSuite() {
    WholeReadTest::SetUpTestSuite();
    MakeArchives(kvrtest::InProcessHost(), dir_);
  }
};

// Walked with reads of 1 MiB (so every entry is asked for whole) and
// extracted, from a file and from a string, with the one-step path off and
// then on.
TEST_P(WholeEntryTest, GivesWhatZlibsStreamingReadsGive) {
  const ArchiveCase& c = GetParam();
  const fs::path archive = dir_ / c.file;
  ASSERT_TRUE(fs::exists(archive));
  for (zipreadtest::Source source : {zipreadtest::Source::File, zipreadtest::Source::String}) {
    SCOPED_TRACE(::testing::PrintToString(source));
    zipreadtest::ArchiveView views[2];
    Extraction extracted[2];
    int64_t taken = 0;
    for (int whole = 0; whole < 2; ++whole) {
      libext::AllowWholeReads(whole == 1);
      const int64_t before = libext::WholeReadsDone();
      Obj reader = zipreadtest::Open(h, archive, source);
      ASSERT_NE(h.Get<int64_t>(reader, "Handle"), 0);
      views[whole] = zipreadtest::Walk(h, reader, c.password, int64_t{1} << 20);
      const fs::path destination = dir_ / "out" / (std::string(c.file) + (whole ? ".whole" : ".streamed") +
                                                   ::testing::PrintToString(source));
      fs::remove_all(destination);
      extracted[whole] = Extract(h, reader, destination, c.password);
      taken = libext::WholeReadsDone() - before;
      if (whole == 0) {
        EXPECT_EQ(taken, 0);
      }
    }
    EXPECT_EQ(views[1], views[0]);
    EXPECT_EQ(extracted[1], extracted[0]);
    if (c.taken) {
      EXPECT_GT(taken, 0) << "no entry took the one-step path";
    } else if (!std::string(c.password).empty()) {
      EXPECT_EQ(taken, 0);
    }
  }
  if (c.taken && std::string(c.password).empty()) {
    // The clean archives read as Python's zipfile reads them.
    libext::AllowWholeReads(true);
    Obj reader = zipreadtest::Open(h, archive, zipreadtest::Source::File);
    const zipreadtest::ArchiveView view = zipreadtest::Walk(h, reader, "", int64_t{1} << 20);
    std::vector<std::pair<std::string, std::string>> ours;
    for (const auto& e : view.entries) ours.emplace_back(e.name, e.data);
    EXPECT_EQ(ours, zipreadtest::PythonEntries(archive));
  }
}

INSTANTIATE_TEST_SUITE_P(Archives, WholeEntryTest, ::testing::ValuesIn(kArchives));

// ---- gzip

constexpr const char* kOpen = "Open(file as folderitem, mode as string) as boolean";
constexpr const char* kOpenString = "OpenString(data as string) as boolean";
constexpr const char* kRead = "Read(ByteCount as Int64) as string";
constexpr const char* kReadData = "ReadData(ByteCount as Int64) as Memoryblock";
constexpr const char* kReadByte = "ReadByte as integer";

struct ImageCase {
  const char* file;
  bool taken;
};
void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.file; }

constexpr ImageCase kImages[] = {
    {"plain.gz", true},           // Python's gzip
    {"ours.gz", true},            // GZipFileKVR's own writer
    {"header-fields.gz", true},   // a name, an extra field and a comment in the header
    {"header-crc.gz", false},     // a header CRC-16, which only zlib checks
    {"two-members.gz", false},
    {"trailing-garbage.gz", false},
    {"trailing-zeros.gz", false},
    {"bad-data.gz", false},       // a byte of the deflate data flipped
    {"crc-wrong.gz", false},
    {"length-wrong.gz", false},
    {"cut-short.gz", false},      // the last 10 bytes missing
    {"empty.gz", false},          // a member of no bytes
    {"not-gzip.txt", false},      // read as it is
};

void MakeImages(xhost::Host& h, const fs::path& dir) {
  zipreadtest::Python(dir, std::string(kMakeContent) + R"PY(
import gzip
data = text + noise[:5000]
plain = gzip.compress(data, 6, mtime=0)
write("plain.gz", plain)
body = zlib.compress(data, 6)[2:-4]
tail = struct.pack("<II", zlib.crc32(data), len(data))
fields = b"\x1f\x8b\x08\x1c" + b"\0" * 6 + struct.pack("<H", 5) + b"extra" + b"name.txt\0" + b"a comment\0"
write("header-fields.gz", fields + body + tail)
head = b"\x1f\x8b\x08\x02" + b"\0" * 6
write("header-crc.gz", head + struct.pack("<H", zlib.crc32(head) & 0xFFFF) + body + tail)
write("two-members.gz", plain + gzip.compress(b"a second member", 6, mtime=0))
write("trailing-garbage.gz", plain + b"garbage after the member")
write("trailing-zeros.gz", plain + b"\0" * 100)
flipped = bytearray(plain); flipped[len(plain) // 2] ^= 0x55
write("bad-data.gz", bytes(flipped))
write("crc-wrong.gz", plain[:-8] + struct.pack("<II", 0x12345678, len(data)))
write("length-wrong.gz", plain[:-8] + struct.pack("<II", zlib.crc32(data), len(data) + 1))
write("cut-short.gz", plain[:-10])
write("empty.gz", gzip.compress(b"", 6, mtime=0))
write("not-gzip.txt", data)
)PY");
  Obj writer = h.New("GZipFileKVR");
  ASSERT_TRUE(h.Call<bool>(writer, "CreateForString as boolean"));
  h.Call<void>(writer, "Write(data as string)", h.Str(kvrtest::ReadFile(dir / "not-gzip.txt"), kEncodingUnknown));
  kvrtest::WriteFile(dir / "ours.gz", h.Call<Str>(writer, "CloseForString as string").bytes());
}

class WholeImageTest : public WholeReadTest, public ::testing::WithParamInterface<ImageCase> {
 protected:
  static void SetUpTestSuite() {
    WholeReadTest::SetUpTestSuite();
    MakeImages(kvrtest::InProcessHost(), dir_);
  }
};

// A transcript of what Xojo code sees while it reads, seeks and rewinds.
std::string Transcript(xhost::Host& h, const Obj& gz, bool opened) {
  std::string t = opened ? "open" : "not open";
  if (!opened) return t;
  auto note = [&](const std::string& what, const std::string& value) { t += "\n" + what + "=" + value; };
  auto state = [&]() {
    note("position", std::to_string(h.Get<int64_t>(gz, "Position")));
    note("eof", std::to_string(h.Get<bool>(gz, "EOF")));
    note("lasterror", std::to_string(h.Get<int64_t>(gz, "Lasterror")));
  };
  auto read = [&](int64_t n) { note("read " + std::to_string(n), h.Call<Str>(gz, kRead, n).bytes()); };
  note("direct", std::to_string(h.Get<bool>(gz, "Direct")));
  read(5);
  state();
  note("byte", std::to_string(h.Call<int64_t>(gz, kReadByte)));
  note("byte", std::to_string(h.Call<int64_t>(gz, kReadByte)));
  state();
  // Back, forward, past the end, refused, back from past the end, and
  // forward again from there.
  constexpr int64_t kBeyond = int64_t{1} << 24;
  for (int64_t at : {int64_t{3}, int64_t{100000}, kBeyond, int64_t{-5}, int64_t{50}, kBeyond, kBeyond + 1}) {
    h.Set(gz, "Position", at);
    note("seek", std::to_string(at));
    state();
    read(4);
    state();
  }
  read(0);
  h.Call<void>(gz, "Rewind");
  state();
  read(int64_t{1} << 22);
  state();
  read(1);
  state();
  note("byte", std::to_string(h.Call<int64_t>(gz, kReadByte)));
  state();
  h.Call<void>(gz, "Rewind");
  Obj block = h.Call<Obj>(gz, kReadData, int64_t{300000});
  note("readdata", block ? h.BlockBytes(block) : "nil");
  state();
  note("errorcode", std::to_string(h.Get<int64_t>(gz, "ErrorCode")));
  note("errormessage", h.Get<Str>(gz, "ErrorMessage").bytes());
  h.Call<void>(gz, "Close");
  return t;
}

TEST_P(WholeImageTest, GivesWhatTheGzipLayerGives) {
  const ImageCase& c = GetParam();
  const fs::path file = dir_ / c.file;
  ASSERT_TRUE(fs::exists(file));
  for (bool fromString : {false, true}) {
    SCOPED_TRACE(fromString ? "OpenString" : "Open");
    std::string transcripts[2];
    int64_t taken = 0;
    for (int whole = 0; whole < 2; ++whole) {
      libext::AllowWholeReads(whole == 1);
      const int64_t before = libext::WholeReadsDone();
      Obj gz = h.New("GZipFileKVR");
      const bool opened = fromString
                              ? h.Call<bool>(gz, kOpenString, h.Str(kvrtest::ReadFile(file), kEncodingUnknown))
                              : h.Call<bool>(gz, kOpen, h.Folder(file.string()), "rb");
      transcripts[whole] = Transcript(h, gz, opened);
      taken = libext::WholeReadsDone() - before;
    }
    EXPECT_EQ(transcripts[1], transcripts[0]);
    EXPECT_EQ(taken, c.taken ? 1 : 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Images, WholeImageTest, ::testing::ValuesIn(kImages));

}  // namespace
