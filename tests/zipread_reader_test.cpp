// UnZipKVR's members one by one: the state after the end of the list and
// after the Offset setter, raw reading and its method and level, passwords,
// name search and comparison, the closed state, the Handle field, entry
// information, and the archives minizip alone gets wrong (no entries,
// unsupported methods, short data, local names that differ).

#include <gtest/gtest.h>

#include <zlib.h>

#include "support/PluginTest.h"
#include "zipread_fixtures.h"

namespace {

using xhost::Obj;
using xhost::Str;
using namespace zipreadtest;

// Each test has Python or the zip tool build small archives in a temporary directory, opens them
// through the host `h` and calls the reader by its full Xojo signature, hence the signature
// constants. The reader carries three pieces of state from call to call: the current entry, the
// entry open for reading, and Lasterror. The steps inside a test therefore depend on their order,
// and a check of Lasterror belongs to the call just before it. The expected codes are minizip's:
// -100 end of list or not found, -102 bad parameter or nothing open, -103 bad archive, -105
// checksum error. Name comparison needs no archive and runs as a table of cases.
constexpr const char* kLocate = "LocateFile(filename as string, CaseSensitive as integer)";
constexpr const char* kRead = "ReadCurrentFile(size as integer) as string";
constexpr const char* kOpenRaw = "OpenCurrentFile(byref method as integer, byref level as integer, raw as boolean)";
constexpr const char* kOpenRawPassword =
    "OpenCurrentFile(byref method as integer, byref level as integer, raw as boolean, password as string)";
constexpr const char* kCompare =
    "CompareFileNames(filename1 as string, filename2 as string, CaseSensitive as integer) as integer";

class ReaderTest : public kvrtest::PluginTest {
 protected:
  // three.zip: a.txt, b/README.TXT, c.bin (deflated, stored, deflated).
  fs::path Three() {
    // The sizes are used as expected values elsewhere: "alpha " * 1000 is 6000 bytes, "read me" is
    // 7, and 256 * 40 is 10240. The order matters too, since tests step to the second and third
    // entry by count.
    Python(TempDir(), R"PY(
write("three.zip", raw_zip([
    {"name": b"a.txt", "data": b"alpha " * 1000},
    {"name": b"b/README.TXT", "data": b"read me", "method": 0},
    {"name": b"c.bin", "data": bytes(range(256)) * 40},
]))
)PY");
    return TempDir() / "three.zip";
  }
  // Compares as raw bytes, so a zero byte inside a name survives. A reader without an archive
  // gives an empty name here.
  std::string Name(const Obj& r) { return h.Call<Str>(r, "FileName as string").bytes(); }
  // Reads until a nil string comes back. Nil marks the end of the data but also "nothing open", so
  // an empty result alone proves neither; callers check Lasterror or the close status as well. The
  // entry is left open. With the default chunk, 10240 bytes need at least three reads before the
  // nil one.
  std::string ReadAll(const Obj& r, int64_t chunk = 4096) {
    std::string data;
    for (;;) {
      Str piece = h.Call<Str>(r, kRead, chunk);
      if (!piece) return data;
      data += piece.bytes();
    }
  }
};

TEST_F(ReaderTest, ArchiveWithoutEntriesOpensThroughEverySource) {
  Python(TempDir(), R"PY(
zipfile.ZipFile("empty.zip", "w").close()
z = zipfile.ZipFile("empty-comment.zip", "w"); z.comment = b"nothing here"; z.close()
)PY");
  // 22 bytes is the size of a zip end record without a comment, so this confirms that the file
  // holds no entry and no central record.
  ASSERT_EQ(fs::file_size(TempDir() / "empty.zip"), 22u);
  for (const char* file : {"empty.zip", "empty-comment.zip"}) {
    for (Source source : kAllSources) {
      SCOPED_TRACE(std::string(file) + " " + ::testing::PrintToString(source));
      Obj r = Open(h, TempDir() / file, source);
      ASSERT_NE(h.Get<int64_t>(r, "Handle"), 0);
      EXPECT_EQ(h.Call<uint64_t>(r, "Count as UInt64"), 0u);
      EXPECT_EQ(Lasterror(h, r), 0);
      EXPECT_EQ(h.Call<Str>(r, "Comment as string").bytes(), std::string(file) == "empty.zip" ? "" : "nothing here");
      h.Call<void>(r, "GoToFirstFile");
      // With no entries there is no first central record to read, so the walk fails with -103 and
      // not with the end-of-list code -100.
      EXPECT_EQ(Lasterror(h, r), -103);
      EXPECT_FALSE(h.Call<Obj>(r, "FileInfo as UnZipFileInfoKVR"));
      h.Call<void>(r, "OpenCurrentFile");
      // There is no current entry to open, which counts as a bad parameter and not as a damaged
      // archive.
      EXPECT_EQ(Lasterror(h, r), -102);
      h.Call<void>(r, "Close");
      EXPECT_EQ(Lasterror(h, r), 0);
    }
  }
}

// Two kinds of failure are kept apart. Content or a path that is no archive gives an object whose
// Handle is 0, without an exception. A nil argument raises NilObjectException, except in the
// constructor that takes just a file, where nil also ends in Handle 0.
TEST_F(ReaderTest, WhatCannotBeOpenedLeavesHandleZero) {
  const fs::path dir = TempDir();
  kvrtest::WriteFile(dir / "garbage.zip", std::string(5000, 'g'));
  const Obj none = h.New("UnZipKVR", "Constructor(file as folderitem)", nullptr);
  EXPECT_EQ(h.Get<int64_t>(none, "Handle"), 0);
  // The last path is the directory itself, which exists but cannot be read as a file.
  for (const fs::path& p : {dir / "missing.zip", dir / "garbage.zip", dir}) {
    SCOPED_TRACE(p.string());
    EXPECT_EQ(h.Get<int64_t>(h.New("UnZipKVR", "Constructor(file as folderitem)", h.Folder(p.string())), "Handle"), 0);
    EXPECT_EQ(h.Get<int64_t>(h.New("UnZipKVR", "Constructor(file as folderitem, Offset as integer)",
                                   h.Folder(p.string()), int64_t{0}),
                             "Handle"),
              0);
  }
  // An empty block is not a nil one: it gives Handle 0, while nil raises in the cases below.
  EXPECT_EQ(h.Get<int64_t>(h.New("UnZipKVR", "Constructor(data as memoryblock)", h.MemoryBlock("")), "Handle"), 0);
  EXPECT_EQ(h.Get<int64_t>(h.New("UnZipKVR", "Constructor(data as string)", h.Str("not a zip")), "Handle"), 0);

  struct NilCase {
    const char* constructor;
    const char* message;
  };
  for (NilCase c : {NilCase{"Constructor(data as string)", "Data is empty."},
                    NilCase{"Constructor(data as memoryblock)", "Data is empty."}}) {
    try {
      h.New("UnZipKVR", c.constructor, nullptr);
      // Reached only when the constructor returns normally, so a missing exception fails the test
      // instead of passing unnoticed.
      ADD_FAILURE() << c.constructor << " raised nothing";
    } catch (const xhost::HostException& e) {
      EXPECT_EQ(e.className, "NilObjectException");
      EXPECT_EQ(e.message, c.message);
    }
  }
  try {
    // The offset 5 plays no part in the outcome: the nil file is reported, with its own message
    // that differs from the one for data.
    h.New("UnZipKVR", "Constructor(file as folderitem, Offset as integer)", nullptr, int64_t{5});
    ADD_FAILURE() << "raised nothing";
  } catch (const xhost::HostException& e) {
    EXPECT_EQ(e.className, "NilObjectException");
    EXPECT_EQ(e.message, "file is nil.");
  }
}

TEST_F(ReaderTest, OffsetsOutsideTheFileAreRefused) {
  const fs::path archive = Three();
  const std::string bytes = kvrtest::ReadFile(archive);
  kvrtest::WriteFile(TempDir() / "stub.bin", std::string(100, 'x') + bytes);
  const Obj good = h.New("UnZipKVR", "Constructor(file as folderitem, Offset as integer)",
                         h.Folder((TempDir() / "stub.bin").string()), int64_t{100});
  EXPECT_EQ(h.Call<uint64_t>(good, "Count as UInt64"), 3u);
  // The file is 100 stub bytes plus the archive, so size + 101 lies one byte past its end. The
  // last value cut to 32 bits would be 100, exactly where the archive starts, so a shortened
  // offset would wrongly open it.
  for (int64_t offset : {int64_t{-1}, int64_t{-100}, static_cast<int64_t>(bytes.size()) + 101,
                         (int64_t{1} << 32) + 100}) {
    // Where a Xojo Integer has 32 bits, the largest offset cannot be passed at all, so that case
    // is left out.
    if (!kvrtest::FitsInteger(offset)) continue;
    SCOPED_TRACE(offset);
    const Obj r = h.New("UnZipKVR", "Constructor(file as folderitem, Offset as integer)",
                        h.Folder((TempDir() / "stub.bin").string()), offset);
    EXPECT_EQ(h.Get<int64_t>(r, "Handle"), 0);
  }
}

TEST_F(ReaderTest, AfterTheEndOfTheListTheLastEntryStaysDescribed) {
  Obj r = Open(h, Three(), Source::File);
  h.Call<void>(r, "GoToNextFile");
  h.Call<void>(r, "GoToNextFile");
  EXPECT_EQ(Lasterror(h, r), 0);
  h.Call<void>(r, "GoToNextFile");
  // The step past c.bin reports the end of the list but does not move, which the name and size
  // below confirm.
  EXPECT_EQ(Lasterror(h, r), -100);
  EXPECT_EQ(Name(r), "c.bin");
  Obj info = h.Call<Obj>(r, "FileInfo as UnZipFileInfoKVR");
  ASSERT_TRUE(info);
  EXPECT_EQ(h.Get<uint64_t>(info, "UncompressedSize"), 10240u);
  // minizip's count check keeps the last entry current: it can still be
  // opened, and a search still runs.
  h.Call<void>(r, "OpenCurrentFile");
  EXPECT_EQ(Lasterror(h, r), 0);
  EXPECT_EQ(ReadAll(r).size(), 10240u);
  // a.txt stands before the current entry c.bin, so finding it shows that a search covers the
  // whole list and not just what follows.
  h.Call<void>(r, kLocate, "a.txt", int64_t{0});
  EXPECT_EQ(Lasterror(h, r), 0);
  EXPECT_EQ(Name(r), "a.txt");
}

TEST_F(ReaderTest, OffsetAndFilePositionReturnToAnEntry) {
  Obj r = Open(h, Three(), Source::MemoryBlock);
  h.Call<void>(r, "GoToNextFile");
  const uint64_t offset = h.Get<uint64_t>(r, "Offset");
  Obj place = h.Get<Obj>(r, "FilePosition");
  ASSERT_TRUE(place);
  EXPECT_EQ(h.Get<uint64_t>(place, "PositionInZipDirectory"), offset);
  // The number counts from zero: the second entry is 1.
  EXPECT_EQ(h.Get<uint64_t>(place, "NumberOfFile"), 1u);
  h.Call<void>(r, "GoToNextFile");
  // A position object carries both the directory offset and the entry number, so the count is
  // right again after this and the next step reaches c.bin normally. The Offset setter further
  // down has no number to restore.
  h.Set(r, "FilePosition", place);
  EXPECT_EQ(Lasterror(h, r), 0);
  EXPECT_EQ(Name(r), "b/README.TXT");
  h.Call<void>(r, "GoToNextFile");
  EXPECT_EQ(Name(r), "c.bin");

  // After the Offset setter the library counts the entry as the last one.
  h.Set(r, "Offset", offset);
  EXPECT_EQ(Lasterror(h, r), 0);
  EXPECT_EQ(Name(r), "b/README.TXT");
  // minizip takes an entry number equal to the entry count as "past the end" and answers 0,
  // although the entry itself is current and its name can be read.
  EXPECT_EQ(h.Get<uint64_t>(r, "Offset"), 0u);
  h.Call<void>(r, "GoToNextFile");
  EXPECT_EQ(Name(r), "c.bin");
  h.Call<void>(r, "GoToNextFile");
  // The setter left the number at 3 of 3 and the step to c.bin made it 4, so minizip's end test
  // (number + 1 == 3) no longer matches. It goes on to read the end record as if it were an entry
  // and reports a bad archive, where an ordinary walk gives -100.
  EXPECT_EQ(Lasterror(h, r), -103);

  h.Set(r, "Offset", uint64_t{12345678});
  EXPECT_NE(Lasterror(h, r), 0);
  Obj blank = h.New("UnZipFilePositionKVR");
  EXPECT_EQ(h.Get<uint64_t>(blank, "PositionInZipDirectory"), 0u);
  // A blank position points at 0, where this archive has a local header and not a central record,
  // so the signature check fails.
  h.Set(r, "FilePosition", blank);
  EXPECT_EQ(Lasterror(h, r), -103);
  h.Set(r, "FilePosition", nullptr);
  EXPECT_EQ(Lasterror(h, r), -103);
}

TEST_F(ReaderTest, ReadingReportsPositionEndAndClosesWithZero) {
  Obj r = Open(h, Three(), Source::String);
  // 77 is a marker that no member returns here. If it is still there after a call, that call left
  // Lasterror alone; a read with nothing open gives nil and does just that.
  h.Set(r, "Lasterror", int64_t{77});
  EXPECT_FALSE(h.Call<Str>(r, kRead, int64_t{10}));
  EXPECT_EQ(Lasterror(h, r), 77);
  EXPECT_EQ(h.Call<int64_t>(r, "EOF as integer"), -102);
  // With nothing open the position is all ones, the unsigned form of -1, so it cannot be mistaken
  // for a real position 0.
  EXPECT_EQ(h.Call<uint64_t>(r, "Position as UInt64"), ~uint64_t{0});
  h.Call<void>(r, "CloseCurrentFile");
  EXPECT_EQ(Lasterror(h, r), -102);

  h.Call<void>(r, "OpenCurrentFile");
  ASSERT_EQ(Lasterror(h, r), 0);
  h.Set(r, "Lasterror", int64_t{77});
  // Sizes of zero or less give nil even though an entry is open, and again leave the marker in
  // place. The data position does not move: the next read still starts with the first "alpha ".
  EXPECT_FALSE(h.Call<Str>(r, kRead, int64_t{0}));
  EXPECT_FALSE(h.Call<Str>(r, kRead, int64_t{-5}));
  EXPECT_EQ(Lasterror(h, r), 77);
  EXPECT_EQ(h.Call<Str>(r, kRead, int64_t{6}).bytes(), "alpha ");
  // A read that delivers data does write Lasterror, replacing the 77 with 0.
  EXPECT_EQ(Lasterror(h, r), 0);
  EXPECT_EQ(h.Call<uint64_t>(r, "Position as UInt64"), 6u);
  EXPECT_EQ(h.Call<int64_t>(r, "EOF as integer"), 0);
  // Stopping early is no failure.
  h.Call<void>(r, "CloseCurrentFile");
  EXPECT_EQ(Lasterror(h, r), 0);

  // Opening again starts from the beginning: all 6000 bytes come back, not the 5994 left after the
  // first read.
  h.Call<void>(r, "OpenCurrentFile");
  EXPECT_EQ(ReadAll(r, 1000).size(), 6000u);
  EXPECT_EQ(h.Call<int64_t>(r, "EOF as integer"), 1);
  EXPECT_EQ(h.Call<uint64_t>(r, "Position as UInt64"), 6000u);
  // Moving on leaves the entry open and readable; opening another closes it.
  h.Call<void>(r, "GoToNextFile");
  // EOF describes the open entry a.txt, which was read to its end, and not the new current entry
  // b/README.TXT.
  EXPECT_EQ(h.Call<int64_t>(r, "EOF as integer"), 1);
  h.Call<void>(r, "OpenCurrentFile");
  EXPECT_EQ(ReadAll(r), "read me");
  h.Call<void>(r, "CloseCurrentFile");
  EXPECT_EQ(Lasterror(h, r), 0);
}

TEST_F(ReaderTest, RawOpeningGivesMethodLevelAndTheStoredBytes) {
  Python(TempDir(), R"PY(
data = b"raw raw raw " * 500
write("raw.zip", raw_zip([
    {"name": b"stored", "data": b"as is", "method": 0},
    {"name": b"deflated", "data": data},
    {"name": b"f2", "data": b"x", "method": 0, "flag": 2},
    {"name": b"f4", "data": b"x", "method": 0, "flag": 4},
    {"name": b"f6", "data": b"x", "method": 0, "flag": 6},
]))
write("deflate.bin", zlib.compress(data, 9)[2:-4])
)PY");
  Obj r = Open(h, TempDir() / "raw.zip", Source::MemoryBlock);
  // Bits above a 32-bit Integer's exist only on 64-bit targets.
  int64_t method = kvrtest::FitsInteger(int64_t{0x1234500000007}) ? int64_t{0x1234500000007} : 7, level = -1;
  h.Call<void>(r, kOpenRaw, &method, &level, false);
  EXPECT_EQ(Lasterror(h, r), 0);
  EXPECT_EQ(method, 0);
  // The level is derived from the entry's flag bits 1 and 2, not from the method. With neither set
  // it is 6, even for a stored entry.
  EXPECT_EQ(level, 6);
  EXPECT_EQ(ReadAll(r), "as is");

  h.Call<void>(r, "GoToNextFile");
  h.Call<void>(r, kOpenRaw, &method, &level, true);
  EXPECT_EQ(Lasterror(h, r), 0);
  EXPECT_EQ(method, 8);
  // The expected file is the zlib stream without its 2-byte header and 4-byte trailer, which is
  // the form of deflate data that a zip holds.
  EXPECT_EQ(ReadAll(r), kvrtest::ReadFile(TempDir() / "deflate.bin"));
  h.Call<void>(r, "CloseCurrentFile");
  EXPECT_EQ(Lasterror(h, r), 0);

  // Flag values 2, 4 and 6 stand for maximum, fast and super fast compression, which minizip
  // reports as levels 9, 2 and 1. The order here follows the entries f2, f4, f6.
  for (int64_t expected : {9, 2, 1}) {
    h.Call<void>(r, "GoToNextFile");
    h.Call<void>(r, kOpenRawPassword, &method, &level, false, "");
    EXPECT_EQ(level, expected) << Name(r);
  }

  // An early failure gives the variables back as their own low 32 bits.
  h.Call<void>(r, "Close");
  // The low half 0xFFFFFFFE read as a signed 32-bit number is -2, and the 5 above it is dropped.
  // The level likewise loses its 3 and keeps 7.
  method = (int64_t{5} << 32) | 0xFFFFFFFE;
  level = int64_t{3} << 32 | 7;
  h.Call<void>(r, kOpenRaw, &method, &level, false);
  EXPECT_EQ(Lasterror(h, r), -102);
  EXPECT_EQ(method, -2);
  EXPECT_EQ(level, 7);
}

TEST_F(ReaderTest, PasswordsDecryptAndWrongOnesNeverPassAsGoodData) {
  const fs::path dir = TempDir();
  const std::string text = TextBytes(30000, 9);
  kvrtest::WriteFile(dir / "secret.txt", text);
  std::string out;
  ASSERT_EQ(kvrtest::Run("cd " + kvrtest::Quote(dir.string()) + " && zip -q -P pa55 enc.zip secret.txt", &out), 0);
  Obj r = Open(h, dir / "enc.zip", Source::File);
  Obj info = h.Call<Obj>(r, "FileInfo as UnZipFileInfoKVR");
  // Bit 0 of the flag marks an encrypted entry, so this confirms that zip did encrypt before any
  // password is tried.
  EXPECT_EQ(h.Get<uint32_t>(info, "Flag") & 1u, 1u);
  h.Call<void>(r, "OpenCurrentFile(password as string)", "pa55");
  EXPECT_EQ(ReadAll(r), text);
  h.Call<void>(r, "CloseCurrentFile");
  EXPECT_EQ(Lasterror(h, r), 0);

  // A password string is used up to its first zero byte.
  h.Call<void>(r, "OpenCurrentFile(password as string)", h.Str(std::string("pa55\0tail", 9)));
  EXPECT_EQ(ReadAll(r), text);

  // A wrong password is refused at open (UnzipParameterError), before any
  // data: the encryption header's check byte does not come out right.
  const std::vector<std::string> wrong = WrongPasswords(dir / "enc.zip", "secret.txt", 1);
  // Must stop the test on failure, since the list is indexed just below.
  ASSERT_EQ(wrong.size(), 1u);
  h.Call<void>(r, "OpenCurrentFile(password as string)", h.Str(wrong[0]));
  EXPECT_EQ(Lasterror(h, r), -102);
  EXPECT_EQ(ReadAll(r), "");
  h.Call<void>(r, "CloseCurrentFile");
  EXPECT_EQ(Lasterror(h, r), -102) << "no entry was left open";
}

// Raw reading of an encrypted entry delivers its data decrypted and not a
// byte more: the encryption header is not data. Info-ZIP's stored entry
// read raw is the file itself; its deflated entry read raw inflates to it.
TEST_F(ReaderTest, RawReadingOfAnEncryptedEntryStopsAtItsData) {
  const fs::path dir = TempDir();
  const std::string text = TextBytes(30000, 4);
  kvrtest::WriteFile(dir / "secret.txt", text);
  std::string out;
  ASSERT_EQ(kvrtest::Run("cd " + kvrtest::Quote(dir.string()) +
                             " && zip -q -0 -P pa55 stored.zip secret.txt && zip -q -9 -P pa55 deflated.zip secret.txt",
                         &out),
            0)
      << out;
  for (const char* archive : {"stored.zip", "deflated.zip"}) {
    Obj r = Open(h, dir / archive, Source::File);
    Obj info = h.Call<Obj>(r, "FileInfo as UnZipFileInfoKVR");
    const uint64_t compressed = h.Get<uint64_t>(info, "CompressedSize");
    int64_t method = -1, level = -1;
    h.Call<void>(r, kOpenRawPassword, &method, &level, true, "pa55");
    ASSERT_EQ(Lasterror(h, r), 0) << archive;
    const std::string raw = ReadAll(r);
    // The 12 bytes are the encryption header, which counts towards CompressedSize. For the stored
    // entry that is 30012 compressed bytes, of which 30000 are delivered.
    EXPECT_EQ(raw.size(), compressed - 12) << archive;
    if (method == 0) {
      EXPECT_EQ(raw, text) << archive;
      EXPECT_EQ(h.Call<int64_t>(r, "EOF as integer"), 1) << archive;
    } else {
      kvrtest::WriteFile(dir / "raw.bin", raw);
      // A window size of -15 tells zlib to expect bare deflate data without header and checksum,
      // as raw reading delivers it.
      Python(dir, "write('back.txt', zlib.decompress(open('raw.bin', 'rb').read(), -15))\n");
      EXPECT_EQ(kvrtest::ReadFile(dir / "back.txt"), text) << archive;
    }
    h.Call<void>(r, "CloseCurrentFile");
  }
}

TEST_F(ReaderTest, LocateFileFoldsCaseForZeroOnEveryPlatform) {
  Obj r = Open(h, Three(), Source::File);
  h.Call<void>(r, "GoToNextFile");
  h.Call<void>(r, "GoToNextFile");
  // Mode 1 compares case exactly, so README.TXT is not found under its lower-case name.
  h.Call<void>(r, kLocate, "b/readme.txt", int64_t{1});
  EXPECT_EQ(Lasterror(h, r), -100);
  // The current entry is put back, and stays usable.
  EXPECT_EQ(Name(r), "c.bin");
  h.Call<void>(r, "OpenCurrentFile");
  EXPECT_EQ(Lasterror(h, r), 0);
  EXPECT_EQ(ReadAll(r).size(), 10240u);
  // Any value but 1 folds case, also negative ones. The last value has 32 zero low bits, so it
  // folds whether it is taken whole or cut.
  for (int64_t mode : {int64_t{0}, int64_t{2}, int64_t{-1}, int64_t{1} << 32}) {
    // Starting from a.txt makes the name check meaningful: the previous round already ended on the
    // entry searched for.
    h.Call<void>(r, "GoToFirstFile");
    h.Call<void>(r, kLocate, "b/readme.txt", mode);
    EXPECT_EQ(Lasterror(h, r), 0) << mode;
    EXPECT_EQ(Name(r), "b/README.TXT");
  }
  h.Call<void>(r, kLocate, "b/README.TXT", int64_t{1});
  EXPECT_EQ(Lasterror(h, r), 0);
  // Names of 256 bytes or more are refused as a bad parameter before any search. One byte less is
  // accepted and is simply not found, so the two codes mark the limit.
  h.Call<void>(r, kLocate, std::string(256, 'a'), int64_t{0});
  EXPECT_EQ(Lasterror(h, r), -102);
  h.Call<void>(r, kLocate, std::string(255, 'a'), int64_t{0});
  EXPECT_EQ(Lasterror(h, r), -100);
}

TEST_F(ReaderTest, LongAndCutNamesAreNeverMatchedByTheirStart) {
  // Must spell the same name as the Python archive below: 255 letters and 24 more bytes, 279 in
  // all.
  const std::string longName = std::string(255, 'L') + "-and-more-after-byte-255";
  Python(TempDir(), R"PY(
write("names.zip", raw_zip([
    {"name": b"L" * 255 + b"-and-more-after-byte-255", "data": b"long"},
    {"name": b"a.txt\x00../../x", "data": b"cut"},
    {"name": b"z", "data": b"last"},
]))
)PY");
  for (Source source : kAllSources) {
    SCOPED_TRACE(::testing::PrintToString(source));
    Obj r = Open(h, TempDir() / "names.zip", source);
    EXPECT_EQ(Name(r), longName);
    // The searched name equals the first 255 bytes of the entry's name. A match would mean that
    // the comparison stopped at a fixed buffer length.
    h.Call<void>(r, kLocate, std::string(255, 'L'), int64_t{1});
    EXPECT_EQ(Lasterror(h, r), -100);
    // Here a comparison that ended at the zero byte would take the second entry for a plain a.txt.
    h.Call<void>(r, kLocate, "a.txt", int64_t{0});
    EXPECT_EQ(Lasterror(h, r), -100);
    // z comes last, so finding it also shows that the search gets past both difficult names.
    h.Call<void>(r, kLocate, "Z", int64_t{0});
    EXPECT_EQ(Lasterror(h, r), 0);
    h.Call<void>(r, "GoToFirstFile");
    h.Call<void>(r, "GoToNextFile");
    // 13 bytes are 5 for "a.txt", 1 for the zero byte and 7 for the rest; the length keeps the
    // literal from ending early.
    EXPECT_EQ(Name(r), std::string("a.txt\0../../x", 13));
  }
}

struct CompareCase {
  std::string a, b;
  int64_t mode;
  int64_t expected;
};
// GoogleTest finds this by argument-dependent lookup and uses it to show the case in failure
// messages.
void PrintTo(const CompareCase& c, std::ostream* os) {
  *os << "'" << c.a << "' vs '" << c.b << "' mode " << c.mode;
}

class CompareFileNamesTest : public kvrtest::PluginTest, public ::testing::WithParamInterface<CompareCase> {};

// The method is shared and needs no reader. Empty names are passed as nil strings, so those cases
// also cover nil arguments.
TEST_P(CompareFileNamesTest, FollowsTheArchiveOrder) {
  const CompareCase& c = GetParam();
  Str a = c.a.empty() ? Str() : h.Str(c.a, kEncodingUnknown);
  Str b = c.b.empty() ? Str() : h.Str(c.b, kEncodingUnknown);
  EXPECT_EQ(h.CallShared<int64_t>("UnZipKVR", kCompare, a, b, c.mode), c.expected);
}

// Results are exactly -1, 0 or 1. Folding goes to upper case: "[" (0x5B) sorts after "a" folded to
// "A" (0x41), though it is below "a" (0x61) itself. Byte 0xE9 sorts before "a" when folding, as a
// signed char of -23, but after it in mode 1, where bytes compare unsigned (233 against 97).
INSTANTIATE_TEST_SUITE_P(Cases, CompareFileNamesTest,
                         ::testing::Values(CompareCase{"abc", "ABD", 0, -1}, CompareCase{"abc", "abc", 1, 0},
                                           CompareCase{"", "a", 1, -1}, CompareCase{"b", "A", 1, 1},
                                           CompareCase{"a", "B", 0, -1}, CompareCase{"ABC", "abc", 0, 0},
                                           CompareCase{"ABC", "abc", 2, 0}, CompareCase{"ABC", "abc", 1, -1},
                                           CompareCase{"abc", "ab", 0, 1}, CompareCase{"ab", "abc", 1, -1},
                                           CompareCase{"", "", 0, 0}, CompareCase{"\xe9", "a", 0, -1},
                                           CompareCase{"\xe9", "a", 1, 1}, CompareCase{"[", "a", 0, 1},
                                           CompareCase{"a\xe9", "A\xe9", (int64_t{1} << 32), 0}));

TEST_F(ReaderTest, ClosedReaderAnswersWithoutAnArchive) {
  Obj r = Open(h, Three(), Source::MemoryBlock);
  h.Call<void>(r, "Close");
  EXPECT_EQ(Lasterror(h, r), 0);
  EXPECT_EQ(h.Get<int64_t>(r, "Handle"), 0);
  // A second Close is harmless but reports that there was nothing to close.
  h.Call<void>(r, "Close");
  EXPECT_EQ(Lasterror(h, r), -102);
  EXPECT_EQ(h.Call<uint64_t>(r, "Count as UInt64"), 0u);
  EXPECT_EQ(Lasterror(h, r), -102);
  EXPECT_EQ(h.Call<uint32_t>(r, "CommentSize as UInt32"), 0u);
  EXPECT_EQ(h.Call<uint64_t>(r, "Position as UInt64"), ~uint64_t{0});
  // Position2 passes the error code through its unsigned result, so -102 arrives as a huge number.
  // Callers have to cast to a signed type to recognise it.
  EXPECT_EQ(h.Call<uint64_t>(r, "Position2 as UInt64"), static_cast<uint64_t>(int64_t{-102}));
  EXPECT_EQ(h.Call<int64_t>(r, "EOF as integer"), -102);
  EXPECT_EQ(h.Get<uint64_t>(r, "Offset"), 0u);
  EXPECT_EQ(Name(r), "");
  EXPECT_FALSE(h.Call<Obj>(r, "FileInfo as UnZipFileInfoKVR"));
  EXPECT_FALSE(h.Get<Obj>(r, "FilePosition"));
  EXPECT_EQ(h.Call<Str>(r, "GetLocalExtrafield as string").bytes(), "");
  for (const char* member : {"GoToFirstFile", "GoToNextFile", "OpenCurrentFile", "CloseCurrentFile"}) {
    // Cleared each time, so that the -102 must come from this member and not from the one before.
    h.Set(r, "Lasterror", int64_t{0});
    h.Call<void>(r, member);
    EXPECT_EQ(Lasterror(h, r), -102) << member;
  }
  h.Call<void>(r, kLocate, "a.txt", int64_t{0});
  EXPECT_EQ(Lasterror(h, r), -102);
  h.Set(r, "Lasterror", int64_t{5});
  EXPECT_FALSE(h.Call<Str>(r, kRead, int64_t{10}));
  EXPECT_EQ(Lasterror(h, r), 5);
}

TEST_F(ReaderTest, HandleIsServedOnlyWhileItShowsTheOpenArchive) {
  Obj r = Open(h, Three(), Source::String);
  const int64_t handle = h.Get<int64_t>(r, "Handle");
  ASSERT_NE(handle, 0);
  // A value other than the reader's own makes it answer as if closed, including an address just 8
  // bytes off; the number is not used to reach an archive.
  for (int64_t foreign : {int64_t{0}, int64_t{16}, handle + 8, int64_t{-1}}) {
    h.Set(r, "Handle", foreign);
    EXPECT_EQ(h.Call<uint64_t>(r, "Count as UInt64"), 0u) << foreign;
    EXPECT_EQ(Lasterror(h, r), -102);
    EXPECT_EQ(Name(r), "");
  }
  // Putting the original value back restores the archive with its current entry, so detaching had
  // released nothing.
  h.Set(r, "Handle", handle);
  EXPECT_EQ(h.Call<uint64_t>(r, "Count as UInt64"), 3u);
  EXPECT_EQ(Name(r), "a.txt");
  // Detached, the archive is still released by Close (the ledger checks that
  // the string is unlocked).
  h.Set(r, "Handle", int64_t{0});
  h.Call<void>(r, "Close");
  // Close releases the archive but still reports -102, because the Handle did not show it at that
  // moment.
  EXPECT_EQ(Lasterror(h, r), -102);
  h.Set(r, "Handle", handle);
  // After the release the old number is no longer accepted, even though it once was the right one.
  EXPECT_EQ(h.Call<uint64_t>(r, "Count as UInt64"), 0u);

  // Dropped while detached: the finalizer releases it.
  Obj other = Open(h, Three(), Source::MemoryBlock);
  h.Set(other, "Handle", int64_t{99});
}

TEST_F(ReaderTest, FileInfoCopiesTheCentralRecord) {
  Python(TempDir(), R"PY(
z = zipfile.ZipFile("info.zip", "w")
i = zipfile.ZipInfo("dated.txt", (2010, 7, 15, 10, 20, 30)); i.compress_type = zipfile.ZIP_DEFLATED
i.comment = b"twelve bytes"; i.extra = struct.pack("<HH3s", 0xBEEF, 3, b"xyz"); i.external_attr = 0x81A40000
i.internal_attr = 1
z.writestr(i, b"hello " * 100)
z.close()
write("zero.zip", raw_zip([{"name": b"zero", "data": b"", "date": 0, "method": 0}]))
)PY");
  Obj r = Open(h, TempDir() / "info.zip", Source::File);
  Obj info = h.Call<Obj>(r, "FileInfo as UnZipFileInfoKVR");
  ASSERT_TRUE(info);
  // The date is packed as 0x3CEF and 0x528F. The first splits into year 30 (+1980 = 2010), month 7
  // and day 15; the second into hour 10, minute 20 and 15 two-second units, which gives 30
  // seconds.
  EXPECT_EQ(h.Get<uint32_t>(info, "DosDate"), 0x3CEF528Fu);
  EXPECT_EQ(h.Get<int64_t>(info, "Year"), 2010);
  // Month counts from zero as in minizip's date structure, so July is 6 here but 7 in the Date
  // object below.
  EXPECT_EQ(h.Get<int64_t>(info, "Month"), 6);
  EXPECT_EQ(h.Get<int64_t>(info, "Day"), 15);
  EXPECT_EQ(h.Get<int64_t>(info, "Hour"), 10);
  EXPECT_EQ(h.Get<int64_t>(info, "Minute"), 20);
  EXPECT_EQ(h.Get<int64_t>(info, "Second"), 30);
  Obj date = h.Get<Obj>(info, "Date");
  ASSERT_TRUE(date);
  EXPECT_EQ(h.IntProperty(date, "Year"), 2010);
  EXPECT_EQ(h.IntProperty(date, "Month"), 7);
  EXPECT_EQ(h.IntProperty(date, "Day"), 15);
  EXPECT_EQ(h.IntProperty(date, "Hour"), 10);
  EXPECT_EQ(h.IntProperty(date, "Minute"), 20);
  EXPECT_EQ(h.IntProperty(date, "Second"), 30);
  EXPECT_EQ(h.Get<uint32_t>(info, "CompressionMethod"), 8u);
  EXPECT_EQ(h.Get<uint64_t>(info, "UncompressedSize"), 600u);
  EXPECT_LT(h.Get<uint64_t>(info, "CompressedSize"), 600u);
  std::string hello;
  for (int i = 0; i < 100; ++i) hello += "hello ";
  EXPECT_EQ(h.Get<uint32_t>(info, "CRC"),
            crc32(0, reinterpret_cast<const Bytef*>(hello.data()), static_cast<uInt>(hello.size())));
  EXPECT_EQ(h.Get<uint32_t>(info, "SizeFilename"), 9u);
  // 2 bytes of identifier, 2 of length and 3 of content make 7.
  EXPECT_EQ(h.Get<uint32_t>(info, "SizeFileExtra"), 7u);
  EXPECT_EQ(h.Get<uint32_t>(info, "SizeFileComment"), 12u);
  EXPECT_EQ(h.Get<uint32_t>(info, "ExternalFileAttributes"), 0x81A40000u);
  EXPECT_EQ(h.Get<uint32_t>(info, "InternalFileAttributes"), 1u);
  EXPECT_EQ(h.Get<uint32_t>(info, "DiskNumStart"), 0u);
  EXPECT_EQ(h.Get<uint32_t>(info, "VersionNeeded"), 20u);

  // Stored values: setting one changes nothing else; UInt32 keeps the low bits.
  h.Set(info, "DosDate", uint64_t{0x100000005});
  EXPECT_EQ(h.Get<uint32_t>(info, "DosDate"), 5u);
  EXPECT_EQ(h.Get<int64_t>(info, "Year"), 2010);
  h.Set(info, "CompressedSize", uint64_t{1} << 40);
  EXPECT_EQ(h.Get<uint64_t>(info, "CompressedSize"), uint64_t{1} << 40);
  h.Set(info, "Date", nullptr);
  EXPECT_FALSE(h.Get<Obj>(info, "Date"));

  // The entry's local extra field, once it is open.
  EXPECT_EQ(h.Call<Str>(r, "GetLocalExtrafield as string").bytes(), "");
  h.Call<void>(r, "OpenCurrentFile");
  // Identifier and length are little-endian, so 0xBEEF reads EF BE and 3 reads 03 00. The length 7
  // is needed because of the zero byte.
  EXPECT_EQ(h.Call<Str>(r, "GetLocalExtrafield as string").bytes(), std::string("\xEF\xBE\x03\x00xyz", 7));

  Obj zero = Open(h, TempDir() / "zero.zip", Source::File);
  Obj zinfo = h.Call<Obj>(zero, "FileInfo as UnZipFileInfoKVR");
  // A date of zero has year 0, which means 1980, and month 0, which wraps below zero when made
  // zero-based.
  EXPECT_EQ(h.Get<int64_t>(zinfo, "Year"), 1980);
  // The month's 32 bits of all ones, read as an Integer: -1 where an Integer is 32-bit.
  EXPECT_EQ(h.Get<int64_t>(zinfo, "Month"), static_cast<RBInteger>(uint32_t{0xFFFFFFFF}));
  EXPECT_EQ(h.Get<int64_t>(zinfo, "Day"), 0);
  EXPECT_EQ(h.Get<int64_t>(zinfo, "Second"), 0);

  Obj blank = h.New("UnZipFileInfoKVR");
  EXPECT_EQ(h.Get<uint32_t>(blank, "CRC"), 0u);
  EXPECT_FALSE(h.Get<Obj>(blank, "Date"));
}

// Archives that minizip alone opens or reads as if nothing were wrong.
TEST_F(ReaderTest, UnsupportedMethodsShortDataAndDifferingLocalNamesFail) {
  Python(TempDir(), R"PY(
data = b"payload " * 200
write("faults.zip", raw_zip([
    {"name": b"bzip2.bin", "data": b"BZh91AY&SY not really", "method": 12},
    {"name": b"lzma.bin", "data": b"lzma", "method": 14},
    {"name": b"short-deflated", "data": data, "size": len(data) + 100},
    {"name": b"short-stored", "data": data, "method": 0, "size": len(data) + 1},
    {"name": b"good.txt", "local_name": b"evil.txt", "data": b"mismatch"},
    {"name": b"fine.txt", "data": b"fine"},
]))
)PY");
  // The declared sizes exceed the 1600 bytes really present: 1700 for the deflated entry and 1601
  // for the stored one. The steps below follow the order of the archive, since entries are reached
  // by GoToNextFile alone.
  for (Source source : kAllSources) {
    SCOPED_TRACE(::testing::PrintToString(source));
    Obj r = Open(h, TempDir() / "faults.zip", source);
    int64_t method = 0, level = 0;
    // bzip2 without bzip2 support: refused for decompression, raw still works.
    h.Call<void>(r, "OpenCurrentFile");
    EXPECT_EQ(Lasterror(h, r), -103);
    // The refused open left nothing open, so there is nothing to read.
    EXPECT_FALSE(h.Call<Str>(r, kRead, int64_t{100}));
    h.Call<void>(r, kOpenRaw, &method, &level, true);
    EXPECT_EQ(Lasterror(h, r), 0);
    EXPECT_EQ(method, 12);
    EXPECT_EQ(ReadAll(r), "BZh91AY&SY not really");
    h.Call<void>(r, "CloseCurrentFile");
    EXPECT_EQ(Lasterror(h, r), 0);

    h.Call<void>(r, "GoToNextFile");
    h.Call<void>(r, "OpenCurrentFile");
    EXPECT_EQ(Lasterror(h, r), -103);

    for (const char* name : {"short-deflated", "short-stored"}) {
      h.Call<void>(r, "GoToNextFile");
      ASSERT_EQ(Name(r), name);
      h.Call<void>(r, "OpenCurrentFile");
      EXPECT_EQ(Lasterror(h, r), 0);
      EXPECT_EQ(ReadAll(r).size(), 1600u);
      h.Call<void>(r, "CloseCurrentFile");
      // Opening and reading show no error; the missing bytes come to light only at close. Code
      // that wants to rely on the data has to check Lasterror there.
      EXPECT_EQ(Lasterror(h, r), -105) << name;
      // Raw reading makes no claim about the data.
      h.Call<void>(r, kOpenRaw, &method, &level, true);
      ReadAll(r);
      h.Call<void>(r, "CloseCurrentFile");
      EXPECT_EQ(Lasterror(h, r), 0) << name;
    }

    h.Call<void>(r, "GoToNextFile");
    h.Call<void>(r, "OpenCurrentFile");
    // "good.txt" and "evil.txt" have the same length, so comparing the name lengths of the two
    // headers would not reveal the difference; the bytes themselves have to be compared.
    EXPECT_EQ(Lasterror(h, r), -103);
    EXPECT_EQ(h.Call<int64_t>(r, "EOF as integer"), -102);

    h.Call<void>(r, "GoToNextFile");
    // An empty password on an entry that is not encrypted works like none, and the refusal just
    // before has not harmed the reader.
    h.Call<void>(r, "OpenCurrentFile(password as string)", "");
    EXPECT_EQ(Lasterror(h, r), 0);
    EXPECT_EQ(ReadAll(r), "fine");
    h.Call<void>(r, "CloseCurrentFile");
    EXPECT_EQ(Lasterror(h, r), 0);
  }
}

TEST_F(ReaderTest, MemoryArchiveStaysLockedAndIsReadInPlace) {
  const std::string bytes = kvrtest::ReadFile(Three());
  // Declared outside the inner scope so that it outlives `block`, whose reference ends there.
  Obj r;
  {
    Obj block = h.MemoryBlock(bytes);
    r = h.New("UnZipKVR", "Constructor(data as memoryblock)", block);
  }
  // The block lives on inside the reader after our reference is gone.
  EXPECT_EQ(h.Call<uint64_t>(r, "Count as UInt64"), 3u);
  h.Call<void>(r, kLocate, "c.bin", int64_t{1});
  h.Call<void>(r, "OpenCurrentFile");
  EXPECT_EQ(ReadAll(r).size(), 10240u);
  // Cast to signed because an error would come back as a negative code in the unsigned result and
  // would otherwise pass as greater than 0.
  EXPECT_GT(static_cast<int64_t>(h.Call<uint64_t>(r, "Position2 as UInt64")), 0);
}

}  // namespace
