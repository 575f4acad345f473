// Archives with one defect each, made here by byte surgery on a small
// three-entry archive, walked through every source of UnZipKVR and extracted
// with ExtractFiles: each gives its own status, nothing crashes, and no file
// or folder appears outside the destination.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "support/PluginTest.h"
#include "zipread_fixtures.h"

namespace {

namespace fs = std::filesystem;
using xhost::Obj;
using xhost::Str;
using zipreadtest::ArchiveView;
using zipreadtest::Source;

constexpr const char* kExtract =
    "ExtractFiles(DestFolder as FolderItem, ExtractWithoutPath as boolean = false, Overwrite as Boolean = false, "
    "Password as String = \"\", byref ErrorMessage as String) as boolean";

// Python after the raw_zip prelude: the base archive and surgery helpers.
// The script sets `z` to the hostile bytes; it may read OUTSIDE, an absolute
// path beside the destination that must never be written.
const char* kSurgery = R"PY(
A = b"alpha line of the first entry\n" * 200
B = b"bravo" * 50
C = b"charlie " * 300
ENTRIES = [{"name": b"a.txt", "data": A}, {"name": b"sub/b.txt", "data": B, "method": 0},
           {"name": b"c.txt", "data": C}]
def base(entries=None): return raw_zip(entries or ENTRIES)
def eocd(z): return z.rindex(b"PK\x05\x06")
def cd_offset(z): return struct.unpack_from("<I", z, eocd(z) + 16)[0]
def patch(z, at, fmt, *values):
    z = bytearray(z); struct.pack_into(fmt, z, at, *values); return bytes(z)
def central(z, i):
    at = cd_offset(z)
    for _ in range(i):
        n, e, c = struct.unpack_from("<HHH", z, at + 28); at += 46 + n + e + c
    return at
def deflated(d): return zlib.compress(d, 9)[2:-4]
def records(z):
    out = []; at = cd_offset(z)
    while z[at:at + 4] == b"PK\x01\x02":
        n, e, c = struct.unpack_from("<HHH", z, at + 28); out.append(z[at:at + 46 + n + e + c]); at += 46 + n + e + c
    return out
def zip64_size(z, size):
    # The first entry declares `size` bytes through a zip64 extra field, in
    # its central record and its local header.
    r = records(z); n = struct.unpack_from("<H", r[0], 28)[0]
    extra = struct.pack("<HHQ", 1, 8, size)
    first = patch(r[0][:46 + n] + extra + r[0][46 + n:], 24, "<I", 0xFFFFFFFF)
    first = patch(first, 30, "<H", len(extra))
    z = patch(z, 22, "<I", 0xFFFFFFFF)
    return rebuild(z, [first] + r[1:])
def rebuild(z, recs):
    cd = cd_offset(z); body = b"".join(recs)
    return z[:cd] + body + struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, len(recs), len(recs), len(body), cd, 0)
OUTSIDE = sys.argv[1].encode()
)PY";

struct Case {
  const char* name;
  const char* python;  // sets z
  // What walking the archive shows: "none" when it cannot be opened, else
  // one "name open/close bytes" item per entry reached and the status that
  // ended the walk.
  const char* walk;
  const char* password;  // used both when walking and when extracting
  bool withoutPath;
  // ExtractFiles: result, Lasterror, ErrorMessage, and the files and
  // folders below the destination afterwards ("path=bytes" or "path/").
  bool extracted;
  int64_t status;
  const char* message;
  const char* tree;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// "name open/close size" per entry, then "end N".
std::string Summary(const ArchiveView& v) {
  std::string s;
  for (const auto& e : v.entries)
    s += e.name + " " + std::to_string(e.openStatus) + "/" + std::to_string(e.closeStatus) + " " +
         std::to_string(e.data.size()) + ", ";
  return s + "end " + std::to_string(v.endStatus);
}

// Every file and folder below `root`, sorted, as "path=size" or "path/".
std::string Tree(const fs::path& root) {
  std::vector<std::string> items;
  if (fs::exists(root))
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      const std::string rel = fs::relative(e.path(), root).generic_string();
      items.push_back(e.is_directory() ? rel + "/" : rel + "=" + std::to_string(fs::file_size(e.path())));
    }
  std::sort(items.begin(), items.end());
  std::string s;
  for (const auto& i : items) s += (s.empty() ? "" : " ") + i;
  return s;
}

const Case kCases[] = {
    {"Intact", "z = base()", "a.txt 0/0 6000, sub/b.txt 0/0 250, c.txt 0/0 2400, end -100", "", false, true, 0, "",
     "a.txt=6000 c.txt=2400 sub/ sub/b.txt=250"},
    // Cut short: the end record is gone, so no source finds an archive.
    {"TruncatedInFirstLocalHeader", "z = base()[:20]", "none", "", false, false, -102, "", ""},
    {"TruncatedInFirstEntryData", "z = base()[:200]", "none", "", false, false, -102, "", ""},
    {"TruncatedInCentralDirectory", "z = base(); z = z[:cd_offset(z) + 30]", "none", "", false, false, -102, "", ""},
    {"TruncatedInEndRecord", "z = base()[:-5]", "none", "", false, false, -102, "", ""},
    // The end record's central-directory offset.
    {"DirectoryOffsetPastTheEnd", "z = base(); z = patch(z, eocd(z) + 16, '<I', len(z) + 1000)", "none", "", false,
     false, -102, "", ""},
    // Taken as data prepended to the archive: the records are found, but every
    // local header is looked for at the wrong place.
    {"DirectoryOffsetAtTheStart", "z = base(); z = patch(z, eocd(z) + 16, '<I', 0)",
     "a.txt -103/-102 0, sub/b.txt -103/-102 0, c.txt -103/-102 0, end -100", "", false, false, -103,
     "error -103 with zipfile in unzOpenCurrentFilePassword", ""},
    {"DirectoryOffsetInsideARecord", "z = base(); z = patch(z, eocd(z) + 16, '<I', cd_offset(z) + 10)", "none", "",
     false, false, -102, "", ""},
    // The directory's size says where it ends, whatever the count says.
    {"EntryCountAboveTheRecords", "z = base(); z = patch(z, eocd(z) + 8, '<HH', 5, 5)",
     "a.txt 0/0 6000, sub/b.txt 0/0 250, c.txt 0/0 2400, end -100", "", false, true, 0, "",
     "a.txt=6000 c.txt=2400 sub/ sub/b.txt=250"},
    {"EntryCountBelowTheRecords", "z = base(); z = patch(z, eocd(z) + 8, '<HH', 1, 1)",
     "a.txt 0/0 6000, sub/b.txt 0/0 250, c.txt 0/0 2400, end -100", "", false, true, 0, "",
     "a.txt=6000 c.txt=2400 sub/ sub/b.txt=250"},
    {"DirectoryInAnotherOrder", "z = base(); z = rebuild(z, records(z)[::-1])",
     "c.txt 0/0 2400, sub/b.txt 0/0 250, a.txt 0/0 6000, end -100", "", false, true, 0, "",
     "a.txt=6000 c.txt=2400 sub/ sub/b.txt=250"},
    {"NameLengthPastTheDirectory", "z = base(); z = patch(z, central(z, 2) + 28, '<H', 0xFFFF)",
     "a.txt 0/0 6000, sub/b.txt 0/0 250,  -103/-102 0, end -100", "", false, false, -1,
     "error -1 with zipfile in unzGetCurrentFileInfo", "a.txt=6000 sub/ sub/b.txt=250"},
    {"ExtraLengthPastTheDirectory", "z = base(); z = patch(z, central(z, 0) + 30, '<H', 0xFFF0)",
     "a.txt 0/0 6000, end -103", "", false, false, -103, "error -103 with zipfile in unzGoToNextFile", "a.txt=6000"},
    {"CommentLongerThanTheArchive", "z = base(); z = patch(z, eocd(z) + 20, '<H', 0xFFFF)",
     "a.txt 0/0 6000, sub/b.txt 0/0 250, c.txt 0/0 2400, end -100", "", false, true, 0, "",
     "a.txt=6000 c.txt=2400 sub/ sub/b.txt=250"},
    // The data would begin past the end of the archive, over the next
    // entries and the directory.
    {"LocalExtraLengthPastTheEnd", "z = base(); z = patch(z, 28, '<H', 0xFFFF)",
     "a.txt -103/-102 0, sub/b.txt 0/0 250, c.txt 0/0 2400, end -100", "", false, false, -103,
     "error -103 with zipfile in unzOpenCurrentFilePassword", ""},
    // Local header against central record.
    {"LocalMethodDisagrees", "z = base(); z = patch(z, 8, '<H', 0)",
     "a.txt -103/-102 0, sub/b.txt 0/0 250, c.txt 0/0 2400, end -100", "", false, false, -103,
     "error -103 with zipfile in unzOpenCurrentFilePassword", ""},
    {"LocalNameClimbsOut",
     "z = base([{'name': b'good.txt', 'local_name': b'../evil.txt', 'data': A}] + ENTRIES[1:])",
     "good.txt -103/-102 0, sub/b.txt 0/0 250, c.txt 0/0 2400, end -100", "", false, false, -103,
     "error -103 with zipfile in unzOpenCurrentFilePassword", ""},
    {"LocalHeaderSignatureMissing", "z = base(); z = b'XX' + base()[2:]",
     "a.txt -103/-102 0, sub/b.txt 0/0 250, c.txt 0/0 2400, end -100", "", false, false, -103,
     "error -103 with zipfile in unzOpenCurrentFilePassword", ""},
    // Sizes.
    {"HugeDeclaredSize", "z = base([dict(ENTRIES[0], size=0xFFFFFFFF)] + ENTRIES[1:])",
     "a.txt 0/-105 6000, sub/b.txt 0/0 250, c.txt 0/0 2400, end -100", "", false, false, -105,
     "error -105 with zipfile in unzCloseCurrentFile", ""},
    {"HugeDeclaredSizeInZip64", "z = zip64_size(base(), 1 << 62)",
     "a.txt 0/-105 6000, sub/b.txt 0/0 250, c.txt 0/0 2400, end -100", "", false, false, -105,
     "error -105 with zipfile in unzCloseCurrentFile", ""},
    {"StoredSizeBeyondTheArchive", "z = base([dict(ENTRIES[1], size=0x7FFFFFFF, stored=B)])",
     "sub/b.txt 0/-105 250, end -100", "", false, false, -105, "error -105 with zipfile in unzCloseCurrentFile",
     "sub/"},
    // Entries that share bytes: neither opens.
    {"OverlappingEntriesOfOneName", "z = base(); r = records(z); z = rebuild(z, r + [r[0]])",
     "a.txt -103/-102 0, sub/b.txt 0/0 250, c.txt 0/0 2400, a.txt -103/-102 0, end -100", "", false, false, -103,
     "error -103 with zipfile in unzOpenCurrentFilePassword", ""},
    {"OverlappingEntriesOfTwoNames",
     "z = base(); r = records(z); other = r[0][:46] + b'x.txt' + r[0][51:]; z = rebuild(z, [r[0], other])",
     "a.txt -103/-102 0, x.txt -103/-102 0, end -100", "", false, false, -103,
     "error -103 with zipfile in unzOpenCurrentFilePassword", ""},
    {"DataRunsIntoTheDirectory",
     "z = base(); at = central(z, 2); local = struct.unpack_from('<I', z, at + 42)[0]\n"
     "size = struct.unpack_from('<I', z, at + 20)[0] + 10\n"
     "z = patch(patch(z, at + 20, '<I', size), local + 18, '<I', size)",
     "a.txt 0/0 6000, sub/b.txt 0/0 250, c.txt -103/-102 0, end -100", "", false, false, -103,
     "error -103 with zipfile in unzOpenCurrentFilePassword", "a.txt=6000 sub/ sub/b.txt=250"},
    // Entry data.
    {"CutDeflateStream",
     "d = deflated(A)[:60]\nz = base([dict(ENTRIES[0], stored=d)] + ENTRIES[1:])",
     "a.txt 0/-105 0, sub/b.txt 0/0 250, c.txt 0/0 2400, end -100", "", false, false, -5,
     "error -5 with zipfile in unzReadCurrentFile", ""},
    {"CorruptDeflateStream",
     "d = bytearray(deflated(A)); d[5:25] = b'\\xff' * 20\nz = base([dict(ENTRIES[0], stored=bytes(d))] + ENTRIES[1:])",
     "a.txt 0/-105 0, sub/b.txt 0/0 250, c.txt 0/0 2400, end -100", "", false, false, -3,
     "error -3 with zipfile in unzReadCurrentFile", ""},
    {"BadCrc", "z = base([dict(ENTRIES[0], crc=0x12345678)] + ENTRIES[1:])",
     "a.txt 0/-105 6000, sub/b.txt 0/0 250, c.txt 0/0 2400, end -100", "", false, false, -105,
     "error -105 with zipfile in unzCloseCurrentFile", ""},
    // Encryption headers of fewer than 12 bytes.
    {"EncryptionHeaderCutByTheEndOfTheFile",
     "z = base([{'name': b'e.bin', 'data': b'12345', 'method': 0, 'flag': 1}])\n"
     "local = z[:cd_offset(z)]; rest = z[cd_offset(z):]\n"
     "rest = patch(rest, 42, '<I', len(rest)); rest = patch(rest, len(rest) - 22 + 16, '<I', 0)\n"
     "z = rest + local",
     "e.bin -104/0 5, end -100", "secret", false, false, -104,
     "error -104 with zipfile in unzOpenCurrentFilePassword", ""},
    {"EncryptedDataShorterThanItsHeader",
     "z = base([{'name': b'e.bin', 'data': b'12345', 'method': 0, 'flag': 1}, ENTRIES[2]])",
     // Its 5 bytes of data cannot hold the 12-byte header, so the entry is
     // damaged, whatever the password; the plain entry after it takes no
     // password.
     "e.bin -103/-102 0, c.txt 0/0 2400, end -100", "secret", false, false, -103,
     "error -103 with zipfile in unzOpenCurrentFilePassword", ""},
    // Names that lead out of the destination: passed over, never written,
    // and the call fails once the others are done.
    {"NamesThatClimbOut",
     "names = [b'../up.txt', b'sub/../../up2.txt', b'..\\\\up3.txt', OUTSIDE + b'/abs.txt', b'\\\\abs2.txt',\n"
     "         b'C:drive.txt', b'../updir/', b'/absdir/', b'a/b/../../inside.txt', b'./dot.txt']\n"
     "z = base([{'name': n, 'data': b'x' if n.endswith(b'/') else b'payload ' + n} for n in names])",
     "../up.txt 0/0 17, sub/../../up2.txt 0/0 25, ..\\up3.txt 0/0 18, {ABS} 0/0, "
     "\\abs2.txt 0/0 17, C:drive.txt 0/0 19, ../updir/ 0/0 1, /absdir/ 0/0 1, a/b/../../inside.txt 0/0 28, "
     "./dot.txt 0/0 17, end -100",
     "", false, false, -103, "error opening /absdir/", "dot.txt=17 inside.txt=28"},
    {"NamesThatClimbOutWithoutPaths",
     "names = [b'sub/..', b'sub/.', b'x/C:drive.txt', b'../../ok.txt']\n"
     "z = base([{'name': n, 'data': b'payload'} for n in names])",
     "sub/.. 0/0 7, sub/. 0/0 7, x/C:drive.txt 0/0 7, ../../ok.txt 0/0 7, end -100", "", true, false, -103,
     "error opening C:drive.txt", "ok.txt=7"},
    {"NamesWithZerosAndNoText",
     "names = [b'nul\\x00/../../../evil.txt', b'', b'.', b'dir/with-data/']\n"
     "z = base([{'name': n, 'data': b'payload'} for n in names])",
     // A name holding a zero byte is not extracted, a name of no text is a
     // folder of no name, and a folder entry makes its missing parents too.
     "nul{NUL}/../../../evil.txt 0/0 7,  0/0 7, . 0/0 7, dir/with-data/ 0/0 7, end -100", "", false, false, -103,
     "creating directory: dir/with-data/", "dir/ dir/with-data/"},
    {"NameOf300Bytes", "z = base([{'name': b'n' * 300, 'data': b'long'}, ENTRIES[2]])",
     // One component longer than the file system allows.
     "{LONG} 0/0 4, c.txt 0/0 2400, end -100", "", false, false, -1, "error opening {LONG}", "c.txt=2400"},
};

class HostileArchive : public kvrtest::PluginTest, public ::testing::WithParamInterface<Case> {
 protected:
  // Replaces the {OUTSIDE} marks of an expectation.
  std::string Fill(std::string s, const fs::path& outside) {
    auto replace = [&](const std::string& mark, const std::string& with) {
      for (size_t at; (at = s.find(mark)) != std::string::npos;) s.replace(at, mark.size(), with);
    };
    replace("{OUTSIDE}", outside.string());
    replace("{LONG}", std::string(300, 'n'));
    replace("{NUL}", std::string(1, '\0'));
    return s;
  }
};

TEST_P(HostileArchive, GivesItsStatusAndWritesNothingOutside) {
  const Case& c = GetParam();
  const fs::path dir = TempDir();
  const fs::path dest = dir / "dest";
  const fs::path outside = dir / "outside";
  fs::create_directories(dest);
  kvrtest::WriteFile(dir / "make_fixture.py", std::string(zipreadtest::kPythonPrelude) + kSurgery + c.python +
                                                   "\nwrite('case.zip', z)\n");
  {
    std::string out;
    ASSERT_EQ(kvrtest::Run("cd " + kvrtest::Quote(dir.string()) + " && python3 make_fixture.py " +
                               kvrtest::Quote(outside.string()),
                           &out),
              0)
        << out;
  }
  const fs::path archive = dir / "case.zip";

  std::string first;
  for (Source source : zipreadtest::kAllSources) {
    SCOPED_TRACE(::testing::PrintToString(source));
    Obj r = zipreadtest::Open(h, archive, source);
    const std::string walk =
        h.Get<int64_t>(r, "Handle") == 0 ? "none" : Summary(zipreadtest::Walk(h, r, c.password));
    if (source == Source::File) {
      // The absolute name made from OUTSIDE reads differently on each
      // platform; it stands as {ABS} in the expectation.
      EXPECT_EQ(std::regex_replace(walk, std::regex("\\S*outside/abs\\.txt 0/0 [0-9]+"), "{ABS} 0/0"),
                Fill(c.walk, outside));
      first = walk;
    } else {
      EXPECT_EQ(walk, first) << "the sources disagree";
    }
  }

  kvrtest::CurrentFolderGuard cwd;
  Obj r = zipreadtest::Open(h, archive, Source::File);
  Str message;
  const bool ok = h.Call<bool>(r, kExtract, h.Folder(dest.string()), c.withoutPath, false, h.Str(c.password), &message);
  const int64_t status = h.Get<int64_t>(r, "Lasterror");
  cwd.Restore();
  EXPECT_EQ(ok, c.extracted);
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(message.bytes(), Fill(c.message, outside));
  EXPECT_EQ(Tree(dest), c.tree);
  // Nothing beside the destination but what the test made.
  std::string around;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name != "dest" && name != "case.zip" && name != "make_fixture.py" && name.rfind("case.zip.", 0) != 0)
      around += name + " ";
  }
  EXPECT_EQ(around, "");
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_FALSE(fs::exists("/absdir"));
  EXPECT_FALSE(fs::exists("/abs2.txt"));
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileArchive, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A destination folder that cannot be entered stops the call before
// anything is written: the entries do not go into the current folder.
class ExtractDestination : public kvrtest::PluginTest {};

TEST_F(ExtractDestination, FolderThatCannotBeEnteredWritesNothing) {
  const fs::path dir = TempDir();
  kvrtest::WriteFile(dir / "make_fixture.py", std::string(zipreadtest::kPythonPrelude) + kSurgery +
                                                   "z = base()\nwrite('case.zip', z)\n");
  ASSERT_EQ(kvrtest::Run("cd " + kvrtest::Quote(dir.string()) + " && python3 make_fixture.py x"), 0);
  kvrtest::WriteFile(dir / "plain-file", "not a folder");
  kvrtest::CurrentFolderGuard cwd;
  fs::create_directories(dir / "current");
  fs::current_path(dir / "current");
  for (const fs::path& target : {dir / "missing", dir / "plain-file"}) {
    SCOPED_TRACE(target.string());
    Obj r = zipreadtest::Open(h, dir / "case.zip", Source::MemoryBlock);
    Str message;
    EXPECT_FALSE(h.Call<bool>(r, kExtract, h.Folder(target.string()), false, false, h.Str(""), &message));
    EXPECT_EQ(h.Get<int64_t>(r, "Lasterror"), -1);
    EXPECT_EQ(message.bytes(), "");
    EXPECT_EQ(fs::current_path(), dir / "current");
    EXPECT_EQ(Tree(dir / "current"), "");
  }
  cwd.Restore();
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

}  // namespace
