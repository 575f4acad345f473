// The end records and the central directory as other tools write them and
// as they can be abused: the longest comments, zip64 end records (their
// comment, an archive behind a stub), entry counts that wrapped, and entries
// whose data overlaps (the overlapping-entries zip bomb). Every archive is
// read through UnZipKVR's sources and checked with Python's zipfile and
// Info-ZIP's unzip; appending in mode 2 keeps what the records hold.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/PluginTest.h"
#include "support/ZipKVRDeclarations.h"
#include "zipread_fixtures.h"

namespace {

using xhost::Obj;
using xhost::Str;
using namespace zipreadtest;

constexpr const char* kZipCtor = zipdecl::kCtor;
constexpr const char* kCreate = zipdecl::kCreate1;
constexpr const char* kClose = zipdecl::kClose;
constexpr const char* kCompress =
    "CompressFiles(ZipFile as FolderItem, SourceFolder as FolderItem, files() as string, "
    "Overwrite as Integer = 0, Password as string = \"\", CompressionLevel as Integer = 9, "
    "byref ErrorMessage as string) as Integer";
constexpr const char* kExtract =
    "ExtractFiles(DestFolder as FolderItem, ExtractWithoutPath as boolean = false, Overwrite as Boolean = false, "
    "Password as String = \"\", byref ErrorMessage as String) as boolean";
constexpr const char* kLocate = "LocateFile(filename as string, CaseSensitive as integer)";
constexpr const char* kRead = "ReadCurrentFile(size as integer) as string";

// Python after the raw_zip prelude.
const char* kRecords = R"PY(
import io
def small(comment=b""):
    b = io.BytesIO()
    with zipfile.ZipFile(b, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("a.txt", b"alpha line\n" * 300)
        z.writestr("dir/b.txt", b"bravo")
        z.comment = comment
    return b.getvalue()
def zip64_end(z):
    # The same entries and comment behind zip64 end records: the classic
    # record keeps only all-ones counts, size and offset. The locator's
    # offset counts from the start of the archive.
    e = z.rindex(b"PK\x05\x06")
    n, size, offset, length = struct.unpack_from("<HIIH", z, e + 10)
    body = z[:offset + size]
    return (body + struct.pack("<IQHHIIQQQQ", 0x06064b50, 44, 45, 45, 0, 0, n, n, size, offset)
            + struct.pack("<IIQI", 0x07064b50, 0, len(body), 1)
            + struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, length)
            + z[e + 22:e + 22 + length])
def many(count):
    # `count` empty entries "f00000"..., ended by a classic record whose
    # 16-bit count has wrapped, as writers without zip64 records leave it.
    b = io.BytesIO()
    with zipfile.ZipFile(b, "w") as z:
        for i in range(count): z.writestr("f%05d" % i, b"%d" % i)
    z = b.getvalue()
    e = z.rfind(b"PK\x06\x06")
    if e < 0: return z
    n, _, size, offset = struct.unpack_from("<QQQQ", z, e + 24)
    return z[:offset + size] + struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, n & 0xFFFF, n & 0xFFFF, size, offset, 0)
def bomb(count, kernel_size):
    # Overlapping entries: each entry's deflate data quotes the next entry's
    # local header in a stored block and runs on into that entry's data, so
    # all of them end in one kernel of zeros.
    data = b"\0" * kernel_size
    c = zlib.compressobj(9, zlib.DEFLATED, -15); stored = c.compress(data) + c.flush()
    names = [b"%04d.bin" % i for i in range(count)]
    headers = [None] * count
    for i in reversed(range(count)):
        h = struct.pack("<IHHHIIIIHH", 0x04034b50, 20, 0, 8, 0x3CEF528F, zlib.crc32(data), len(stored), len(data),
                        len(names[i]), 0) + names[i]
        headers[i] = (h, zlib.crc32(data), len(stored), len(data))
        data = h + data
        if i: stored = b"\0" + struct.pack("<HH", len(h), len(h) ^ 0xFFFF) + h + stored
    out = headers[0][0] + stored
    central = b""; at = 0
    for i, (h, crc, csize, usize) in enumerate(headers):
        central += struct.pack("<IHHHHIIIIHHHHHII", 0x02014b50, 20, 20, 0, 8, 0x3CEF528F, crc, csize, usize,
                               len(names[i]), 0, 0, 0, 0, 0, at) + names[i]
        at += len(h) + 5
    return out + central + struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, count, count, len(central), len(out), 0)
)PY";

class RecordsTest : public kvrtest::PluginTest {
 protected:
  void Make(const std::string& code) { Python(TempDir(), std::string(kRecords) + code); }
  fs::path At(const std::string& name) { return TempDir() / name; }

  // The comment as Python's zipfile reads it.
  std::string PythonComment(const fs::path& archive) {
    std::string out;
    EXPECT_EQ(kvrtest::Run("python3 -c 'import sys,zipfile; print(zipfile.ZipFile(sys.argv[1]).comment.hex())' " +
                               kvrtest::Quote(archive.string()),
                           &out),
              0)
        << out;
    return Unhex(out.substr(0, out.find('\n')));
  }
  // unzip -t finds no error (it warns about bytes in front of an archive,
  // with exit status 1).
  bool UnzipTests(const fs::path& archive, std::string* out) {
    const int status = kvrtest::Run("unzip -t " + kvrtest::Quote(archive.string()), out);
    return (status == 0 || status == 1) && out->find("No errors detected") != std::string::npos;
  }
  // Names and data as Xojo code walks them.
  std::vector<std::pair<std::string, std::string>> Entries(const Obj& reader) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const EntryView& e : Walk(h, reader).entries) entries.emplace_back(e.name, e.data);
    return entries;
  }
  // Writes one entry with ZipKVR; `append` as the constructor takes it.
  void AddEntry(const fs::path& archive, int64_t append, const std::string& name, const std::string& data,
                const Str& comment) {
    Obj z = h.New("ZipKVR", kZipCtor, h.Folder(archive.string()), append);
    ASSERT_NE(h.Get<int64_t>(z, "Handle"), 0);
    if (!name.empty()) {
      h.Call<void>(z, kCreate, h.Str(name), nullptr, "", "", "", int64_t{8}, int64_t{9}, false);
      h.Call<void>(z, "Write(data as string)", h.Str(data));
    }
    h.Call<void>(z, kClose, comment);
    ASSERT_EQ(h.Get<int64_t>(z, "Lasterror"), 0);
  }
};

// Comment text of `length` bytes without a zero byte or a record signature.
std::string CommentOf(size_t length) {
  std::string s;
  for (size_t i = 0; s.size() < length; ++i) s += "comment " + std::to_string(i) + ", ";
  s.resize(length);
  return s;
}

// The end record is 22 bytes plus the comment: archives with the longest
// comments, as ZipKVR writes them, reopen through every source (also without
// entries, where the record is the whole file) and take more entries.
TEST_F(RecordsTest, ArchivesWithTheLongestCommentsReopenAndTakeMoreEntries) {
  for (size_t length : {size_t{65513}, size_t{65514}, size_t{65535}}) {
    for (bool withEntry : {true, false}) {
      SCOPED_TRACE(std::to_string(length) + (withEntry ? " with an entry" : " without entries"));
      const fs::path archive = At("comment-" + std::to_string(length) + (withEntry ? "-entry" : "") + ".zip");
      const std::string comment = CommentOf(length);
      AddEntry(archive, 0, withEntry ? "a.txt" : "", "alpha", h.Str(comment));
      if (!withEntry) {
        ASSERT_EQ(fs::file_size(archive), 22 + length);
      }
      EXPECT_EQ(PythonComment(archive), comment);
      std::string out;
      if (withEntry) {
        EXPECT_TRUE(UnzipTests(archive, &out)) << out;
      }
      for (Source source : kAllSources) {
        SCOPED_TRACE(::testing::PrintToString(source));
        Obj r = Open(h, archive, source);
        ASSERT_NE(h.Get<int64_t>(r, "Handle"), 0);
        EXPECT_EQ(h.Call<uint32_t>(r, "CommentSize as UInt32"), length);
        EXPECT_EQ(h.Call<Str>(r, "Comment as string").bytes(), comment);
        EXPECT_EQ(h.Call<uint64_t>(r, "Count as UInt64"), withEntry ? 1u : 0u);
        if (withEntry) {
          EXPECT_EQ(Entries(r), (std::vector<std::pair<std::string, std::string>>{{"a.txt", "alpha"}}));
        }
      }
      // Appending finds the records too, and keeps the comment.
      AddEntry(archive, 2, "b.txt", "bravo", Str());
      EXPECT_TRUE(UnzipTests(archive, &out)) << out;
      EXPECT_EQ(PythonComment(archive), comment);
      std::vector<std::pair<std::string, std::string>> expected;
      if (withEntry) expected.emplace_back("a.txt", "alpha");
      expected.emplace_back("b.txt", "bravo");
      EXPECT_EQ(PythonEntries(archive), expected);
    }
  }
}

// An archive with zip64 end records keeps its comment after the classic
// record: it is read, and appending with ZipKVR or CompressFiles keeps it.
TEST_F(RecordsTest, CommentOfAZip64ArchiveIsReadAndKeptWhenAppending) {
  Make(R"PY(
write("z64.zip", zip64_end(small(b"the zip64 archive's comment")))
write("z64-empty-comment.zip", zip64_end(small()))
)PY");
  const fs::path archive = At("z64.zip");
  const std::string comment = "the zip64 archive's comment";
  ASSERT_EQ(PythonComment(archive), comment);
  const auto entries = PythonEntries(archive);
  ASSERT_EQ(entries.size(), 2u);
  for (Source source : kAllSources) {
    SCOPED_TRACE(::testing::PrintToString(source));
    Obj r = Open(h, archive, source);
    ASSERT_NE(h.Get<int64_t>(r, "Handle"), 0);
    EXPECT_EQ(h.Call<uint32_t>(r, "CommentSize as UInt32"), comment.size());
    EXPECT_EQ(h.Call<Str>(r, "Comment as string").bytes(), comment);
    EXPECT_EQ(Lasterror(h, r), 0);
    EXPECT_EQ(Entries(r), entries);
    Obj none = Open(h, At("z64-empty-comment.zip"), source);
    EXPECT_EQ(h.Call<uint32_t>(none, "CommentSize as UInt32"), 0u);
    EXPECT_EQ(h.Call<Str>(none, "Comment as string").bytes(), "");
  }

  const fs::path byZip = At("appended-by-zipkvr.zip"), byCompress = At("appended-by-compressfiles.zip");
  fs::copy_file(archive, byZip);
  fs::copy_file(archive, byCompress);
  AddEntry(byZip, 2, "c.txt", "charlie", Str());
  kvrtest::WriteFile(At("c.txt"), "charlie");
  {
    Str message;
    const fs::path cwd = fs::current_path();
    EXPECT_EQ(h.CallShared<int64_t>("ZipKVR", kCompress, h.Folder(byCompress.string()), h.Folder(TempDir().string()),
                                    h.StringArray({"c.txt"}), int64_t{2}, h.Str(""), int64_t{9}, &message),
              0)
        << message.bytes();
    fs::current_path(cwd);
  }
  auto expected = entries;
  expected.emplace_back("c.txt", "charlie");
  for (const fs::path& appended : {byZip, byCompress}) {
    SCOPED_TRACE(appended.filename().string());
    std::string out;
    EXPECT_TRUE(UnzipTests(appended, &out)) << out;
    EXPECT_EQ(PythonComment(appended), comment);
    EXPECT_EQ(PythonEntries(appended), expected);
    Obj r = Open(h, appended, Source::File);
    EXPECT_EQ(h.Call<Str>(r, "Comment as string").bytes(), comment);
  }
}

// Bytes in front of an archive (a self-extractor stub) shift every offset
// its records give; opened as a plain file, the archive is found all the
// same, with classic and with zip64 end records.
TEST_F(RecordsTest, ArchiveBehindAStubOpensAsAPlainFile) {
  Make(R"PY(
stub = b"MZ stub " * 125
write("classic.zip", small(b"behind a stub")); write("classic.exe", stub + small(b"behind a stub"))
write("z64.zip", zip64_end(small(b"behind a stub"))); write("z64.exe", stub + zip64_end(small(b"behind a stub")))
)PY");
  for (const char* name : {"classic", "z64"}) {
    SCOPED_TRACE(name);
    const fs::path plain = At(std::string(name) + ".zip"), stubbed = At(std::string(name) + ".exe");
    const auto entries = PythonEntries(stubbed);
    ASSERT_EQ(entries, PythonEntries(plain));
    std::string out;
    EXPECT_TRUE(UnzipTests(stubbed, &out)) << out;
    Obj asFile = h.New("UnZipKVR", "Constructor(file as folderitem)", h.Folder(stubbed.string()));
    Obj atOffset = h.New("UnZipKVR", "Constructor(file as folderitem, Offset as integer)", h.Folder(stubbed.string()),
                         int64_t{1000});
    for (const Obj* r : {&asFile, &atOffset}) {
      ASSERT_NE(h.Get<int64_t>(*r, "Handle"), 0);
      EXPECT_EQ(h.Call<Str>(*r, "Comment as string").bytes(), "behind a stub");
      EXPECT_EQ(Entries(*r), entries);
    }
  }
}

// A 16-bit count that wrapped (70,000 entries, 4,464 by the count) and the
// count of exactly 65,535: the list holds every entry the directory holds
// and ends with -100.
TEST_F(RecordsTest, EveryEntryTheDirectoryHoldsIsListed) {
  Make(R"PY(
write("wrapped.zip", many(70000))
write("n65535.zip", many(65535))
)PY");
  for (const auto& [name, count] : {std::pair<const char*, uint64_t>{"wrapped.zip", 70000},
                                    std::pair<const char*, uint64_t>{"n65535.zip", 65535}}) {
    SCOPED_TRACE(name);
    const fs::path archive = At(name);
    std::string out;
    EXPECT_TRUE(UnzipTests(archive, &out)) << out.substr(out.size() > 300 ? out.size() - 300 : 0);
    ASSERT_EQ(kvrtest::Run("python3 -c 'import sys,zipfile; print(len(zipfile.ZipFile(sys.argv[1]).infolist()))' " +
                               kvrtest::Quote(archive.string()),
                           &out),
              0);
    EXPECT_EQ(out, std::to_string(count) + "\n");
    for (Source source : {Source::File, Source::MemoryBlock}) {
      SCOPED_TRACE(::testing::PrintToString(source));
      Obj r = Open(h, archive, source);
      ASSERT_EQ(h.Call<uint64_t>(r, "Count as UInt64"), count);
      uint64_t seen = 1;
      h.Call<void>(r, "GoToFirstFile");
      for (h.Call<void>(r, "GoToNextFile"); Lasterror(h, r) == 0; h.Call<void>(r, "GoToNextFile")) ++seen;
      EXPECT_EQ(Lasterror(h, r), -100);
      EXPECT_EQ(seen, count);
      const std::string last = "f" + std::to_string(count - 1);
      EXPECT_EQ(h.Call<Str>(r, "FileName as string").bytes(), last);
      h.Call<void>(r, kLocate, last, int64_t{1});
      ASSERT_EQ(Lasterror(h, r), 0);
      h.Call<void>(r, "OpenCurrentFile");
      EXPECT_EQ(h.Call<Str>(r, kRead, int64_t{100}).bytes(), std::to_string(count - 1));
    }
  }
}

// Entries added to an archive whose 16-bit count wrapped go after all the
// old ones, and the new end records (zip64 ones now) count every entry.
TEST_F(RecordsTest, AppendingToAWrappedArchiveCountsEveryEntry) {
  Make(R"PY(write("wrapped.zip", many(70000)))PY");
  const fs::path archive = At("wrapped.zip");
  AddEntry(archive, 2, "added.txt", "added", Str());
  std::string out;
  ASSERT_EQ(kvrtest::Run("python3 -c 'import sys,struct,zipfile; b=open(sys.argv[1],\"rb\").read(); "
                         "e=b.rindex(b\"PK\\x06\\x06\"); z=zipfile.ZipFile(sys.argv[1]); "
                         "print(struct.unpack_from(\"<Q\", b, e+32)[0], len(z.infolist()), z.infolist()[-1].filename, "
                         "z.read(\"added.txt\"), z.read(\"f69999\"))' " +
                             kvrtest::Quote(archive.string()),
                         &out),
            0)
      << out;
  EXPECT_EQ(out, "70001 70001 added.txt b'added' b'69999'\n");
  EXPECT_TRUE(UnzipTests(archive, &out)) << out.substr(out.size() > 300 ? out.size() - 300 : 0);
  Obj r = Open(h, archive, Source::MemoryBlock);
  EXPECT_EQ(h.Call<uint64_t>(r, "Count as UInt64"), 70001u);
}

// The overlapping-entries zip bomb: 6 KB of archive whose 50 entries expand
// to 52 MB. Its data is sound deflate (decoded here with Python's zlib:
// Python's zipfile refuses overlapping entries in its recent releases, and
// read them before), Info-ZIP's unzip refuses it; every entry shares its
// data with the others, so none opens (-103) and ExtractFiles writes nothing.
TEST_F(RecordsTest, OverlappingEntriesAreRefused) {
  Make(R"PY(write("bomb.zip", bomb(50, 1 << 20)))PY");
  const fs::path archive = At("bomb.zip");
  ASSERT_LT(fs::file_size(archive), 8000u);
  std::string out;
  ASSERT_EQ(kvrtest::Run("python3 -c 'import sys,struct,zipfile,zlib; z=zipfile.ZipFile(sys.argv[1]); "
                         "i=z.getinfo(\"0000.bin\"); b=open(sys.argv[1],\"rb\").read(); "
                         "n,m=struct.unpack_from(\"<HH\", b, i.header_offset+26); "
                         "d=zlib.decompressobj(-15).decompress(b[i.header_offset+30+n+m:]); "
                         "print(len(d), sum(i.file_size for i in z.infolist()))' " +
                             kvrtest::Quote(archive.string()),
                         &out),
            0)
      << out;
  EXPECT_EQ(out, "1050438 52475350\n");
  EXPECT_FALSE(UnzipTests(archive, &out));
  EXPECT_NE(out.find("overlapped components"), std::string::npos) << out;

  for (Source source : kAllSources) {
    SCOPED_TRACE(::testing::PrintToString(source));
    Obj r = Open(h, archive, source);
    ASSERT_EQ(h.Call<uint64_t>(r, "Count as UInt64"), 50u);
    const ArchiveView view = Walk(h, r);
    ASSERT_EQ(view.entries.size(), 50u);
    for (const EntryView& e : view.entries) {
      EXPECT_EQ(e.openStatus, -103) << e.name;
      EXPECT_EQ(e.data, "") << e.name;
    }
    const fs::path dest = At("dest-" + ::testing::PrintToString(source));
    fs::create_directories(dest);
    const fs::path cwd = fs::current_path();
    Str message;
    EXPECT_FALSE(h.Call<bool>(r, kExtract, h.Folder(dest.string()), false, false, "", &message));
    fs::current_path(cwd);
    EXPECT_EQ(Lasterror(h, r), -103);
    EXPECT_EQ(message.bytes(), "error -103 with zipfile in unzOpenCurrentFilePassword");
    EXPECT_TRUE(fs::is_empty(dest));
  }
}

}  // namespace
