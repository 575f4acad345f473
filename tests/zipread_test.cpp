// UnZipKVR reading archives of independent producers through each of its
// four sources (a file, a file at an offset, a string, a MemoryBlock): every
// source must show the same entries, data and positions, and the data must
// be what Python's zipfile reads.

#include <gtest/gtest.h>

#include "support/PluginTest.h"
#include "zipread_fixtures.h"

namespace {

using kvrtest::Quote;
using kvrtest::Run;
using xhost::Obj;
using xhost::Str;
using namespace zipreadtest;

// One way of making an archive; `make` runs in the test's folder and leaves
// the archive in "archive.zip".
struct Producer {
  const char* name;
  // Each row sets exactly one of `shell` and `python`; Make() tests them separately, so a row with
  // both would run both, the Python code last.
  const char* shell;     // command line run there, or null
  const char* python;    // Python code run there, or null
  const char* password;  // for reading
};

// googletest finds this overload by argument-dependent lookup and names the producer in failure
// output; without it the struct would be printed as raw bytes.
void PrintTo(const Producer& p, std::ostream* os) { *os << p.name; }

// Needs a.txt in the working directory. The extra field is a 2-byte id, a 2-byte length of 4 and
// the 4 bytes "abcd", 8 bytes in all. The empty entry is marked deflated, so its compressed stream
// is not empty although its data is. Even seconds fit the two-second steps of zip times.
constexpr const char* kPythonMixed = R"PY(
z = zipfile.ZipFile("archive.zip", "w")
z.comment = b"archive comment, Python"
i = zipfile.ZipInfo("stored.txt", (2010, 7, 15, 10, 20, 30)); i.compress_type = zipfile.ZIP_STORED
i.comment = b"entry comment"; i.extra = struct.pack("<HH4s", 0xCAFE, 4, b"abcd")
z.writestr(i, b"stored bytes " * 300)
i = zipfile.ZipInfo("deflated/text.txt", (2021, 1, 2, 3, 4, 6)); i.compress_type = zipfile.ZIP_DEFLATED
z.writestr(i, open("a.txt", "rb").read())
i = zipfile.ZipInfo("deflated/empty", (2021, 1, 2, 3, 4, 6)); i.compress_type = zipfile.ZIP_DEFLATED
z.writestr(i, b"")
z.close()
)PY";

// `force_zip64` makes zipfile write zip64 size fields although both entries are far below 4 GB. It
// reads the top-level b.bin, not dir/b.bin.
constexpr const char* kPythonZip64 = R"PY(
z = zipfile.ZipFile("archive.zip", "w", compression=zipfile.ZIP_DEFLATED)
for n in ("one.bin", "two.txt"):
    with z.open(n, "w", force_zip64=True) as f:
        f.write(open("b.bin" if n == "one.bin" else "a.txt", "rb").read())
z.close()
)PY";

// `name` becomes part of the test name, so it must be unique and hold only letters, digits and
// underscores.
const Producer kProducers[] = {
    {"InfoZipDeflated", "zip -q -r archive.zip a.txt dir empty.txt", nullptr, ""},
    {"InfoZipStored", "zip -q -0 -r archive.zip a.txt dir empty.txt", nullptr, ""},
    {"InfoZipEncrypted", "zip -q -P s3cret -r archive.zip a.txt dir", nullptr, "s3cret"},
    {"InfoZipStreamedFromStdin", "cat a.txt | zip -q archive.zip -", nullptr, ""},
    {"InfoZipForcedZip64", "zip -q -fz -r archive.zip a.txt dir", nullptr, ""},
    {"InfoZipWithComment", "zip -q archive.zip a.txt && echo 'a comment' | zip -q -z archive.zip", nullptr, ""},
    {"PythonMixed", nullptr, kPythonMixed, ""},
    {"PythonZip64Entries", nullptr, kPythonZip64, ""},
};

class ProducerTest : public kvrtest::PluginTest, public ::testing::WithParamInterface<Producer> {
 protected:
  // The input files have to exist before the producer runs, as both kinds refer to them by
  // relative name.
  fs::path Make() {
    const fs::path dir = TempDir();
    kvrtest::WriteFile(dir / "a.txt", TextBytes(50000, 1));
    fs::create_directories(dir / "dir" / "sub");
    kvrtest::WriteFile(dir / "dir" / "b.bin", NoiseBytes(20000, 2));
    kvrtest::WriteFile(dir / "dir" / "sub" / "c.txt", TextBytes(3000, 3));
    kvrtest::WriteFile(dir / "b.bin", NoiseBytes(70000, 4));
    kvrtest::WriteFile(dir / "empty.txt", "");
    const Producer& p = GetParam();
    if (p.shell) {
      std::string out;
      // EXPECT, not ASSERT: a fatal assertion returns without a value and does not compile in a
      // function that returns a path. After a failure the path is still returned, and the caller
      // goes on.
      EXPECT_EQ(kvrtest::Run("cd " + Quote(dir.string()) + " && " + p.shell, &out), 0) << out;
    }
    if (p.python) Python(dir, p.python);
    return dir / "archive.zip";
  }
};

TEST_P(ProducerTest, EverySourceShowsTheSameEntriesAsPython) {
  const fs::path archive = Make();
  const auto expected = PythonEntries(archive, GetParam().password);
  // With nothing expected, the loop over the entries below would check nothing.
  ASSERT_FALSE(expected.empty());

  // The plain file is checked against Python field by field; its whole view then serves as the
  // reference for the other three sources, which ties them to Python's data as well.
  Obj file = Open(h, archive, Source::File);
  ASSERT_NE(h.Get<int64_t>(file, "Handle"), 0);
  const ArchiveView reference = Walk(h, file, GetParam().password);
  EXPECT_EQ(reference.count, expected.size());
  EXPECT_EQ(reference.endStatus, -100);
  // Fatal because the loop indexes `reference.entries` by the size of `expected`.
  ASSERT_EQ(reference.entries.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const EntryView& e = reference.entries[i];
    EXPECT_EQ(e.name, expected[i].first);
    EXPECT_EQ(e.data, expected[i].second) << e.name;
    EXPECT_EQ(e.openStatus, 0) << e.name;
    EXPECT_EQ(e.closeStatus, 0) << e.name;
    // Numbering starts at 0 and follows the directory order in which Python lists the entries.
    EXPECT_EQ(e.numberOfFile, i);
    EXPECT_EQ(e.positionInDirectory, e.offset) << e.name;
  }

  for (Source source : {Source::FileAtOffset, Source::String, Source::MemoryBlock}) {
    Obj reader = Open(h, archive, source);
    ASSERT_NE(h.Get<int64_t>(reader, "Handle"), 0) << ::testing::PrintToString(source);
    // Compares the complete view, so a position or status that differs between sources fails here
    // even when names and data agree.
    EXPECT_EQ(Walk(h, reader, GetParam().password), reference) << ::testing::PrintToString(source);
    h.Call<void>(reader, "Close");
    EXPECT_EQ(Lasterror(h, reader), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Producers, ProducerTest, ::testing::ValuesIn(kProducers),
                         [](const auto& info) { return std::string(info.param.name); });

using ReaderTest = kvrtest::PluginTest;

// Three comments: one with a byte above 127, one of plain ASCII, and one in an archive whose
// 70,000 entries exceed the 16-bit limit of 65,535, so that zipfile adds zip64 end records.
TEST_F(ReaderTest, CommentsOfInfoZipAndPythonArchivesIncludingZip64) {
  const fs::path dir = TempDir();
  Python(dir, R"PY(
z = zipfile.ZipFile("plain.zip", "w"); z.comment = b"caf\xe9 \x01 comment"; z.writestr("x", b"x"); z.close()
z = zipfile.ZipFile("ascii.zip", "w"); z.comment = b"plain words"; z.writestr("x", b"x"); z.close()
z = zipfile.ZipFile("big.zip", "w")
for i in range(70000): z.writestr("f%05d" % i, b"")
z.comment = b"zip64 comment"
z.close()
)PY");
  for (Source source : kAllSources) {
    SCOPED_TRACE(::testing::PrintToString(source));
    Obj plain = Open(h, dir / "plain.zip", source);
    // 3 letters, the byte E9, a space, the byte 01, a space and the 7 letters of "comment" make 14
    // bytes.
    EXPECT_EQ(h.Call<uint32_t>(plain, "CommentSize as UInt32"), 14u);
    Str comment = h.Call<Str>(plain, "Comment as string");
    // The space after \x01 also ends the escape: C++ hex escapes take every hex digit that
    // follows, and the "c" of "comment" is one.
    EXPECT_EQ(comment.bytes(), "caf\xe9 \x01 comment");
    // E9 lies outside ASCII, so the bytes come back without a claimed encoding, while the plain
    // words below are marked ASCII.
    EXPECT_EQ(comment.encoding(), kEncodingUnknown);
    EXPECT_EQ(Lasterror(h, plain), 0);
    Obj ascii = Open(h, dir / "ascii.zip", source);
    EXPECT_EQ(h.Call<Str>(ascii, "Comment as string").encoding(), kEncodingASCII);
    Obj big = Open(h, dir / "big.zip", source);
    EXPECT_EQ(h.Call<uint64_t>(big, "Count as UInt64"), 70000u);
    EXPECT_EQ(h.Call<uint32_t>(big, "CommentSize as UInt32"), 13u);
    EXPECT_EQ(h.Call<Str>(big, "Comment as string").bytes(), "zip64 comment");
  }
}

// The classic end record can count no further than 65,535, so the full 66,000 has to come from the
// zip64 end record.
TEST_F(ReaderTest, MoreThan65535EntriesAreAllWalked) {
  const fs::path dir = TempDir();
  Python(dir, R"PY(
z = zipfile.ZipFile("many.zip", "w")
for i in range(66000): z.writestr("f%05d" % i, b"%d" % i)
z.close()
)PY");
  for (Source source : {Source::File, Source::MemoryBlock}) {
    Obj reader = Open(h, dir / "many.zip", source);
    ASSERT_EQ(h.Call<uint64_t>(reader, "Count as UInt64"), 66000u);
    // GoToFirstFile already stands on an entry, so counting starts at 1: 65,999 successful steps
    // give 66,000.
    uint64_t seen = 1;
    h.Call<void>(reader, "GoToFirstFile");
    for (;;) {
      h.Call<void>(reader, "GoToNextFile");
      // Any error ends the loop; the check for -100 after it tells the end of the list from a real
      // failure.
      if (Lasterror(h, reader) != 0) break;
      ++seen;
    }
    EXPECT_EQ(Lasterror(h, reader), -100);
    EXPECT_EQ(seen, 66000u);
    // The failed step past the end leaves the reader on the last entry, number 65,999 counted from
    // 0.
    EXPECT_EQ(h.Call<Str>(reader, "FileName as string").bytes(), "f65999");
    // The capital F matches "f65432" only because CaseSensitive is 0. The search starts with the
    // reader on the last entry, so it must also find entries that lie before the current one.
    h.Call<void>(reader, "LocateFile(filename as string, CaseSensitive as integer)", "F65432", int64_t{0});
    ASSERT_EQ(Lasterror(h, reader), 0);
    h.Call<void>(reader, "OpenCurrentFile");
    // Asking for 100 bytes returns just the 5 the entry holds. The entry has to be opened first;
    // LocateFile only selects it.
    EXPECT_EQ(h.Call<Str>(reader, "ReadCurrentFile(size as integer) as string", int64_t{100}).bytes(), "65432");
  }
}

}  // namespace
