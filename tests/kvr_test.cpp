// kvr end to end: one run per command, checked with independent tools
// (Info-ZIP zip and unzip, GNU gzip, Python's zipfile and zlib), and the
// exit codes.

#include <sys/stat.h>
#include <utime.h>
#if defined(_WIN32)
#include <sys/utime.h>
#include <windows.h>
#endif

#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/PluginTest.h"

namespace kvrtest {
namespace {

namespace fs = std::filesystem;

// A member the command needs must be registered with its routine: a missing
// one fails the test.
bool HasMethod(xhost::Host& h, const char* className, const char* decl) {
  // The first entry with the same text decides: if its function pointer is null the answer is
  // false, even if a later entry repeats the declaration. Entries without a declaration are
  // skipped.
  auto routineIn = [&](const MethodDefinition* list, size_t n) {
    for (size_t i = 0; i < n; ++i)
      if (list[i].declaration && std::string(list[i].declaration) == decl) return list[i].function != nullptr;
    return false;
  };
  // A null class name means a global method, which may sit in a module or in the plain global
  // list. A module entry without a routine does not end the search, since the next module is still
  // tried, but a match in the global list settles it either way.
  if (!className) {
    for (const ModuleDefinition* m : h.registration().modules)
      if (routineIn(m->methods, m->methodCount)) return true;
    for (const MethodDefinition* m : h.registration().globalMethods)
      if (m->declaration && std::string(m->declaration) == decl) return m->function != nullptr;
    return false;
  }
  const ClassDefinition* def = h.FindClass(className);
  // Instance and shared methods are kept in separate lists, so a declaration counts when either
  // one has it with a routine. An unknown class gives a null def and therefore false.
  return def && (routineIn(def->methods, def->methodCount) || routineIn(def->sharedMethods, def->sharedMethodCount));
}

// Expects a variable h, the host, in scope where it is used. ASSERT_TRUE returns from the
// enclosing function on failure, so this belongs at the top of a test body, before any work that
// depends on the member.
#define REQUIRE_MEMBER(cls, decl) \
  ASSERT_TRUE(HasMethod(h, cls, decl)) << (cls ? cls : "global") << " has no routine for " << decl

// HasMethod compares declarations as whole strings, so these must match the registered text to the
// letter, spaces, case and default values included.
constexpr const char* kZipCtor = "Constructor(file as folderitem, append as integer = 0)";
constexpr const char* kUnzipCtor = "Constructor(file as folderitem)";
constexpr const char* kGzipOpen = "Open(file as folderitem, mode as string) as boolean";

// Fixture shared by the tests here. Kvr builds a command line, Sh runs it with the test's folder
// as current directory, and Path names the same files for direct access from C++, so relative
// names in commands and Path(name) meet on one file.
class KvrTest : public PluginTest {
 protected:
#if defined(_WIN32)
  // The commands run in the Unix shell, kvr.exe through Wine.
  std::string Kvr(const std::string& args) { return "wine " + Quote(KVR_TOOL_PATH) + " " + args; }
#else
  // The arguments are appended unquoted, so the shell still splits them and honours redirections
  // and quotes inside them. Callers rely on this to add pipes and "> file" after the result.
  std::string Kvr(const std::string& args) { return ToolCommand() + " " + args; }
#endif
  // Runs a shell command in the test's folder.
  int Sh(const std::string& command, std::string* out = nullptr) {
    // The braces make the whole command depend on the cd: without them, in "a; b" the second part
    // would run in the wrong folder if cd failed. The newline before the closing brace lets a
    // command end in a here-document, whose EOF mark must stand alone on its line.
    return kvrtest::Run("cd " + Quote(TempDir().string()) + " && { " + command + "\n}", out);
  }
  std::string Path(const std::string& name) { return (TempDir() / name).string(); }
  // A small tree: text, pseudo-random bytes, a non-ASCII name, an empty
  // folder, all dated 2024-03-15 13:45:30 local time.
  void MakeTree(const std::string& root, bool nonAscii = true) {
    // Creates the root and sub on the way. The empty folder is there to show whether folders
    // without files survive zipping and extraction.
    fs::create_directories(Path(root + "/sub/deeper"));
    fs::create_directories(Path(root + "/empty"));
    std::string text;
    // Repetitive lines, so that deflate shrinks this file and the tests can expect the deflated
    // method for it.
    for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + " of a text that compresses well\n";
    WriteFile(Path(root + "/a.txt"), text);
    std::string noise;
    // A linear congruential generator with a fixed seed, so each run gets the same bytes. The
    // arithmetic wraps at 32 bits, and the top byte is taken because the low bits of such a
    // generator repeat quickly: the first state is 3554416254, which shifted right by 24 gives
    // 211. Deflate cannot shrink the result, so zip has to store it.
    uint32_t x = 12345;
    for (int i = 0; i < 300000; ++i) noise += static_cast<char>((x = x * 1103515245 + 12345) >> 24);
    WriteFile(Path(root + "/sub/noise.bin"), noise);
    // Built from a u8 literal through fs::path, so the name is the same Unicode text whatever the
    // system's narrow encoding is. Callers pass false where the name cannot make the round trip.
    if (nonAscii) WriteFile(TempDir() / root / "sub" / "deeper" / fs::path(u8"h\u00e9llo.txt"), "hello\n");
    struct tm t {};
    // tm_year counts from 1900 and tm_mon from 0, so 2 below is March.
    t.tm_year = 2024 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 15;
    t.tm_hour = 13;
    t.tm_min = 45;
    // An even second on purpose matters here: zip's DOS time counts in steps of two seconds, so 30
    // comes back exactly where 31 would not.
    t.tm_sec = 30;
    // Lets mktime work out whether daylight saving time applies on that day; a fixed 0 or 1 could
    // shift the time by an hour in some zones.
    t.tm_isdst = -1;
#if defined(_WIN32)
    struct _utimbuf times {};
    auto date = [&](const fs::path& p) { _wutime(p.c_str(), &times); };
#else
    struct utimbuf times {};
    auto date = [&](const fs::path& p) { utime(p.c_str(), &times); };
#endif
    // mktime reads the fields as local time, which is also what a zip entry's DOS date holds, so
    // the expected values do not depend on the machine's time zone.
    times.actime = times.modtime = mktime(&t);
    // Dating comes after all files are written, because creating an entry in a folder renews that
    // folder's own modification time. The iterator does not visit the root itself, hence the
    // separate call after the loop.
    for (auto& e : fs::recursive_directory_iterator(TempDir() / root)) date(e.path());
    date(TempDir() / root);
  }
};

TEST_F(KvrTest, UsageAndExitCodes) {
  std::string out;
  EXPECT_EQ(kvrtest::Run(Kvr("--help"), &out), 0);
  for (const char* command : {"zip", "compress-files", "list", "test", "cat", "extract", "gzip", "gunzip", "deflate",
                              "inflate", "crc32", "adler32", "describe"}) {
    // The two leading spaces and the trailing one tie the match to a line of the command list, so
    // "zip" is not satisfied by finding "gzip".
    EXPECT_NE(out.find(std::string("  ") + command + " "), std::string::npos) << command;
    std::string help;
    EXPECT_EQ(kvrtest::Run(Kvr(command) + " --help", &help), 0) << command;
    // rfind with start position 0 can match only at the very beginning, which makes this a prefix
    // test: the help has to open with the usage line.
    EXPECT_EQ(help.rfind(std::string("usage: kvr ") + command, 0), 0u) << help;
  }
  // Exit code 2 stands for a command line kvr cannot accept, 1 for a well-formed command whose
  // work failed. The rows sit at the edges of ranges: -T accepts up to 64, so 65 is refused, and
  // level 0 is refused by gzip although zip takes -0.
  struct Case {
    const char* args;
    int exit;
    const char* says;
  } cases[] = {
      {"", 2, "usage: kvr"},
      {"frobnicate", 2, "unknown command 'frobnicate'"},
      {"zip -Z a.zip x", 2, "unknown option -Z"},
      {"zip a.zip", 2, "needs ARCHIVE and at least one PATH"},
      {"zip -A 7 a.zip x", 2, "-A must be a whole number from 0 to 2"},
      {"zip -T 65 a.zip x", 2, "-T must be a whole number from 0 to 64"},
      {"gzip -0 x", 2, "level -0 is out of range"},
      {"gzip -T 65 x", 2, "-T must be a whole number from 0 to 64"},
      {"list --source tape a.zip", 2, "--source must be file, string, memory or offset:N"},
      {"list no-such.zip", 1, "no-such.zip: No such file or directory"},
      {"crc32 no-such-file", 1, "no-such-file: No such file or directory"},
      {"--plugin /no/such/ZipKVR.so describe", 1, "cannot load the plugin /no/such/ZipKVR.so"},
  };
  // EXPECT rather than ASSERT, so one failing row does not hide the ones after it.
  for (const Case& c : cases) {
    EXPECT_EQ(Sh(Kvr(c.args), &out), c.exit) << c.args << "\n" << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << c.args << "\n" << out;
  }
  WriteFile(Path("not.zip"), "this is not an archive");
  // Guarded by a plain if and not by REQUIRE_MEMBER: the usage checks above do not need the class,
  // so this last part is left out quietly when its constructor has no routine.
  if (HasMethod(h, "UnZipKVR", kUnzipCtor)) {
    EXPECT_EQ(Sh(Kvr("list not.zip"), &out), 1);
    EXPECT_NE(out.find("not.zip: not a zip archive, or a damaged one (UnZipKVR Handle 0)"), std::string::npos) << out;
  }
}

TEST_F(KvrTest, ZipWritesWhatInfoZipAndPythonRead) {
  REQUIRE_MEMBER("ZipKVR", kZipCtor);
  MakeTree("tree");
  std::string out;
  // Three archives for the Python script below: plain.zip at the highest level, enc.zip with a
  // password that contains a space and so tests quoting, and junk.zip stored, without folder names
  // and with an archive comment.
  ASSERT_EQ(Sh(Kvr("zip -q -9 plain.zip tree"), &out), 0) << out;
  ASSERT_EQ(Sh(Kvr("zip -q -P 'pass word' enc.zip tree/a.txt tree/sub"), &out), 0) << out;
  ASSERT_EQ(Sh(Kvr("zip -q -0 -j -z 'made by kvr' junk.zip tree"), &out), 0) << out;
  // The files are deflated on as many threads as asked; the archive is the same.
  for (const char* level : {"4", "9"}) {
    // The single-threaded archive is the reference for the runs with 2 and 8 threads at the same
    // level. cmp asks for equal bytes, which includes dates and entry order as well as the
    // compressed data. The names are reused, so later rounds start with an archive already in
    // place.
    ASSERT_EQ(Sh(Kvr(std::string("zip -q -") + level + " -T 1 one.zip tree"), &out), 0) << out;
    for (const char* threads : {"2", "8"}) {
      ASSERT_EQ(Sh(Kvr(std::string("zip -q -") + level + " -T " + threads + " t.zip tree") + " && cmp t.zip one.zip", &out), 0)
          << "-" << level << " -T " << threads << ": " << out;
    }
  }
  // unzip -t decompresses the entries and checks their CRC-32, so this covers the data without
  // relying on kvr's own reader.
  EXPECT_EQ(Sh("unzip -tq plain.zip", &out), 0) << out;
  EXPECT_EQ(Sh("unzip -tq -P 'pass word' enc.zip", &out), 0) << out;
#if defined(_WIN32)
  const std::string datedFolders = "False";  // the C runtime here cannot date a folder
#else
  // Passed to the script as sys.argv[1] and compared there with the word True, so that folder
  // dates are checked only where they could be set.
  const std::string datedFolders = "True";
#endif
  EXPECT_EQ(Sh("python3 - " + datedFolders + R"( <<'EOF'
import zipfile, os, sys, zlib
dated_folders = sys.argv[1] == 'True'
names = sorted(zipfile.ZipFile('plain.zip').namelist())
assert names == ['tree/', 'tree/a.txt', 'tree/empty/', 'tree/sub/', 'tree/sub/deeper/',
                 'tree/sub/deeper/h\u00e9llo.txt', 'tree/sub/noise.bin'], names
z = zipfile.ZipFile('plain.zip')
for i in z.infolist():
    if dated_folders or not i.is_dir():
        assert i.date_time == (2024, 3, 15, 13, 45, 30), (i.filename, i.date_time)
    assert bool(i.flag_bits & 0x800) == (not i.filename.isascii()), i.filename
    if not i.is_dir():
        assert z.read(i) == open(i.filename, 'rb').read(), i.filename
        # what deflate would not make smaller is stored
        data = open(i.filename, 'rb').read()
        grows = len(zlib.compress(data, 9)) - 6 >= len(data)
        assert i.compress_type == (zipfile.ZIP_STORED if grows else zipfile.ZIP_DEFLATED), i.filename
    if i.create_system == 3:
        assert (i.external_attr >> 16) == os.stat(i.filename).st_mode, i.filename
    else:
        assert i.external_attr == (0x10 if i.is_dir() else 0x20), i.filename
e = zipfile.ZipFile('enc.zip')
e.setpassword(b'pass word')
for i in e.infolist():
    if not i.is_dir():
        assert i.flag_bits & 1, i.filename
        assert e.read(i) == open(i.filename, 'rb').read(), i.filename
j = zipfile.ZipFile('junk.zip')
assert sorted(j.namelist()) == ['a.txt', 'h\u00e9llo.txt', 'noise.bin'], j.namelist()
assert all(i.compress_type == zipfile.ZIP_STORED for i in j.infolist())
assert j.comment == b'made by kvr' and zipfile.ZipFile('plain.zip').comment == b'', j.comment
EOF
)",
               &out),
            0)
      << out;
}

TEST_F(KvrTest, CompressFilesInOneCall) {
  // The adjacent literals join into one declaration, which has to equal the registered text
  // exactly.
  REQUIRE_MEMBER("ZipKVR", "CompressFiles(ZipFile as FolderItem, SourceFolder as FolderItem, files() as string, "
                           "Overwrite as Integer = 0, Password as string = \"\", CompressionLevel as Integer = 9, "
                           "byref ErrorMessage as string) as Integer");
  MakeTree("tree");
  std::string out;
  // The archive is named "out" without a suffix, and the checks below open out.zip: the suffix is
  // added along the way.
  ASSERT_EQ(Sh(Kvr("compress-files -P pw out tree a.txt sub/noise.bin"), &out), 0) << out;
  // The password run reports each file's CRC-32; the last line is the call's message.
  EXPECT_NE(out.find("kvr compress-files: file sub/noise.bin crc "), std::string::npos) << out;
  EXPECT_EQ(Sh("unzip -tq -P pw out.zip", &out), 0) << out;
  EXPECT_EQ(Sh("unzip -Z1 out.zip", &out), 0);
  // Names are relative to the source folder, so there is no "tree/" in front, and the entries come
  // in the order in which the files were given.
  EXPECT_EQ(out, "a.txt\nsub/noise.bin\n");
  // One missing file among those named is enough for exit code 1, though a.txt exists.
  EXPECT_EQ(Sh(Kvr("compress-files new.zip tree a.txt missing.txt"), &out), 1);
  EXPECT_NE(out.find("CompressFiles returned -1"), std::string::npos) << out;
}

TEST_F(KvrTest, ListMatchesPythonForEverySource) {
  REQUIRE_MEMBER("UnZipKVR", kUnzipCtor);
  MakeTree("tree");
  std::string out;
  // The here-document feeds zip -z its comment on standard input. Its closing EOF is the last text
  // of the command and relies on the newline that Sh adds.
  ASSERT_EQ(Sh("zip -qr -z infozip.zip tree <<'EOF'\nan archive comment\nEOF", &out), 0) << out;
  // The same archive 1000 bytes into a bigger file, its offsets counted
  // from its own start.
  ASSERT_EQ(Sh("head -c 1000 /dev/zero > inside.bin && cat infozip.zip >> inside.bin"), 0);
  // Each source must give the same listing, so the JSON goes to a file named after the source and
  // the script reads them back by those names. With standard output redirected, out holds what kvr
  // had to say if it fails.
  for (const char* source : {"file", "string", "memory"}) {
    std::string json;
    ASSERT_EQ(Sh(Kvr(std::string("list --json --source ") + source + " infozip.zip") + " > " + source + ".json", &out),
              0)
        << out;
  }
  // Kept out of the loop because it reads another file: 1000 is the number of zero bytes put
  // before the archive.
  ASSERT_EQ(Sh(Kvr("list --json --source offset:1000 inside.bin") + " > offset.json", &out), 0) << out;
  // The count is compared first because Python's zip() stops at the shorter list and would hide
  // missing entries. zipfile decodes names without flag 0x800 as cp437, so encoding them back
  // recovers the raw bytes. The DOS date packs year since 1980, month, day, hour, minute and half
  // seconds: 2024-03-15 13:45:30 gives 44, 3, 15, 13, 45, 15, that is 0x586F6DAF.
  EXPECT_EQ(Sh(R"(python3 - <<'EOF'
import json, zipfile, struct
z = zipfile.ZipFile('infozip.zip')
for source in ['file', 'string', 'memory', 'offset']:
    j = json.load(open(source + '.json'))
    assert j['count'] == len(z.infolist()), source
    assert bytes.fromhex(j['comment_hex']) == z.comment, (source, j['comment_hex'])
    for e, i in zip(j['entries'], z.infolist()):
        raw = i.orig_filename.encode('utf-8' if i.flag_bits & 0x800 else 'cp437')
        assert bytes.fromhex(e['name_hex']) == raw and e['name'] == raw.decode('utf-8', 'replace'), e
        assert (e['compressed'], e['uncompressed'], e['crc'], e['method'], e['flag']) == \
               (i.compress_size, i.file_size, i.CRC, i.compress_type, i.flag_bits), e
        assert (e['external_fa'], e['internal_fa'], e['version_needed']) == (i.external_attr, i.internal_attr, i.extract_version), e
        assert e['version'] == i.create_version | (i.create_system << 8), e
        d = i.date_time
        assert e['dosdate'] == ((d[0] - 1980) << 25 | d[1] << 21 | d[2] << 16 | d[3] << 11 | d[4] << 5 | d[5] // 2), e
EOF
)",
               &out),
            0)
      << out;
  ASSERT_EQ(Sh(Kvr("list infozip.zip"), &out), 0) << out;
  EXPECT_NE(out.find("an archive comment"), std::string::npos) << out;
  EXPECT_NE(out.find("  Defl:N "), std::string::npos) << out;
  EXPECT_NE(out.find(" 2024-03-15 13:45 "), std::string::npos) << out;
  EXPECT_NE(out.find("  tree/sub/noise.bin\n"), std::string::npos) << out;
  // Folders count too: the tree has three files and four folders, the root among them.
  EXPECT_NE(out.find(" 7 files\n"), std::string::npos) << out;
}

TEST_F(KvrTest, TestReportsEachEntryAndCrcErrors) {
  REQUIRE_MEMBER("UnZipKVR", kUnzipCtor);
  std::string out;
  // Distinct, uniform content: a long run of one letter is easy to find again inside the archive.
  WriteFile(Path("good.txt"), std::string(5000, 'g'));
  WriteFile(Path("other.txt"), "other data");
  // Stored with -0 so that the data stands uncompressed in the archive and a byte can be changed
  // without upsetting a deflate stream.
  ASSERT_EQ(Sh("zip -q -0 stored.zip good.txt other.txt && zip -q -P secret enc.zip good.txt"), 0);
  EXPECT_EQ(Sh(Kvr("test stored.zip"), &out), 0) << out;
  EXPECT_NE(out.find("    testing: good.txt"), std::string::npos) << out;
  EXPECT_NE(out.find("No errors detected"), std::string::npos) << out;
  // The right password, with the archive read from memory, has to pass just like the plain file.
  EXPECT_EQ(Sh(Kvr("test -P secret --source memory enc.zip"), &out), 0) << out;
  // One changed data byte in the first stored entry: its CRC-32 no longer
  // matches; the second entry stays good.
  std::string bytes = ReadFile(Path("stored.zip"));
  // A run of 100 letters cannot be the entry name "good.txt", so this finds the data and not a
  // header.
  size_t at = bytes.find(std::string(100, 'g'));
  ASSERT_NE(at, std::string::npos);
  // A replacement of equal length: sizes and offsets in the archive stay valid, and the checksum
  // is the single thing that no longer fits.
  bytes[at + 10] = 'G';
  WriteFile(Path("bad.zip"), bytes);
  // The error carries CloseCurrentFile because a CRC-32 can be judged only once the whole entry
  // has been read. The total, 1 of 2, shows that testing went on after the bad entry.
  EXPECT_EQ(Sh(Kvr("test bad.zip"), &out), 1) << out;
  EXPECT_NE(out.find("good.txt"), std::string::npos) << out;
  EXPECT_NE(out.find("FAILED CRC mismatch (CloseCurrentFile: Lasterror -105 (UnzipCRCError))"), std::string::npos) << out;
  EXPECT_NE(out.find("1 of 2 entries failed"), std::string::npos) << out;
}

TEST_F(KvrTest, CatWritesOneEntry) {
  REQUIRE_MEMBER("UnZipKVR", kUnzipCtor);
  MakeTree("tree");
  std::string out;
  ASSERT_EQ(Sh("zip -qr infozip.zip tree"), 0);
  // Random bytes include zeros and line ends, so equality here shows that standard output carries
  // binary data unchanged.
  ASSERT_EQ(Sh(Kvr("cat infozip.zip tree/sub/noise.bin") + " > noise.out", &out), 0) << out;
  EXPECT_EQ(ReadFile(Path("noise.out")), ReadFile(Path("tree/sub/noise.bin")));
  ASSERT_EQ(Sh(Kvr("cat -i --source string infozip.zip TREE/A.TXT") + " > a.out", &out), 0) << out;
  EXPECT_EQ(ReadFile(Path("a.out")), ReadFile(Path("tree/a.txt")));
  // The same name that worked with -i fails without it: matching is case-sensitive by default, and
  // a name that is not found is exit code 1.
  EXPECT_EQ(Sh(Kvr("cat infozip.zip TREE/A.TXT"), &out), 1);
  EXPECT_NE(out.find("no entry TREE/A.TXT (LocateFile: Lasterror -100 (UnzipEndOfListError))"), std::string::npos)
      << out;

  // LocateFile refuses names of 256 bytes or more; cat finds them anyway.
  const std::string longName = std::string(300, 'n') + ".txt";
  // The long name has 304 characters, over the limit of LocateFile. It comes second in the
  // archive, so the search has to move past short.txt before it finds it.
  ASSERT_EQ(Sh("python3 -c \"import zipfile; z=zipfile.ZipFile('long.zip','w'); z.writestr('short.txt','s'); "
               "z.writestr('" + longName + "','long entry'); z.close()\""),
            0);
  ASSERT_EQ(Sh(Kvr("cat long.zip " + longName) + " > long.out", &out), 0) << out;
  EXPECT_EQ(ReadFile(Path("long.out")), "long entry");
  // The same search with case ignored, since the long-name path has to honour -i as well.
  ASSERT_EQ(Sh(Kvr("cat -i long.zip " + std::string(300, 'N') + ".TXT") + " > long.out", &out), 0) << out;
  EXPECT_EQ(ReadFile(Path("long.out")), "long entry");
}

TEST_F(KvrTest, ExtractGivesBackTheTree) {
  REQUIRE_MEMBER("UnZipKVR", kUnzipCtor);
#if defined(_WIN32)
  // Extraction makes files by the names' bytes in the system's narrow code
  // page, which on Windows is not UTF-8.
  MakeTree("tree", false);
#else
  MakeTree("tree");
#endif
  std::string out;
  ASSERT_EQ(Sh("zip -qr -P pw infozip.zip tree"), 0);
  // Neither out nor out/here exists yet, so extraction has to create the whole destination path.
  ASSERT_EQ(Sh(Kvr("extract -q -P pw infozip.zip out/here"), &out), 0) << out;
  // diff -r also reports names found on one side only, so a lost empty folder or a stray file
  // fails here, not just differing content.
  EXPECT_EQ(Sh("diff -r tree out/here/tree", &out), 0) << out;
  // The expected text stops before the error number, so the test asks for a failure reported by
  // ExtractFiles without fixing its code.
  EXPECT_EQ(Sh(Kvr("extract -P wrong infozip.zip other"), &out), 1);
  EXPECT_NE(out.find("entries not extracted (ExtractFiles: Lasterror "), std::string::npos) << out;
}

TEST_F(KvrTest, GzipAndGunzipAgreeWithGnuGzip) {
  REQUIRE_MEMBER("GZipFileKVR", kGzipOpen);
  MakeTree("tree");
  std::string out;
  // Works on copies, since gzip removes its input after success; the originals in tree stay for
  // the comparisons.
  ASSERT_EQ(Sh("cp tree/a.txt a.txt && cp tree/sub/noise.bin n.bin"), 0);
  ASSERT_EQ(Sh(Kvr("gzip -q -9 a.txt n.bin"), &out), 0) << out;
  EXPECT_FALSE(fs::exists(Path("a.txt")));
  EXPECT_EQ(Sh("gzip -t a.txt.gz n.bin.gz && gzip -dc a.txt.gz | cmp - tree/a.txt && gzip -dc n.bin.gz | cmp - "
               "tree/sub/noise.bin",
               &out),
            0)
      << out;
  // The opposite direction: GNU gzip writes and kvr reads. With -k the input has to survive, which
  // the check after it confirms.
  ASSERT_EQ(Sh("gzip -c tree/a.txt > g.txt.gz && " + Kvr("gunzip -q -k g.txt.gz") + " && cmp g.txt tree/a.txt", &out),
            0)
      << out;
  EXPECT_TRUE(fs::exists(Path("g.txt.gz")));
#if !defined(_WIN32)
  // Several files to standard output follow each other as members.
  ASSERT_EQ(Sh(Kvr("gzip -c tree/a.txt tree/sub/noise.bin") + " > both.gz", &out), 0) << out;
  // A gzip stream may consist of several members, and decompressing it yields their contents one
  // after the other, here the two files joined.
  EXPECT_EQ(Sh("gzip -dc both.gz > both && cat tree/a.txt tree/sub/noise.bin | cmp - both", &out), 0) << out;
#endif
  // The noise hardly compresses, so 3000 bytes end far inside the deflate data of a file of about
  // 300000.
  ASSERT_EQ(Sh("head -c 3000 n.bin.gz > cut.gz"), 0);
  EXPECT_EQ(Sh(Kvr("gunzip -c cut.gz") + " > /dev/null", &out), 1);
  // -5 is zlib's Z_BUF_ERROR, which its gzip functions report for a file that ends too early.
  EXPECT_NE(out.find("ErrorCode -5"), std::string::npos) << out;
  EXPECT_NE(out.find("unexpected end of file"), std::string::npos) << out;
  // With -c the output goes to standard output, so no file named after the input may appear.
  EXPECT_FALSE(fs::exists(Path("cut")));
}

// Bytes after the gzip data: the gzip layer ignores them; gunzip and test
// warn as GNU gzip does and exit as it does, which each row checks against
// gzip -t on the same file. Members come from GNU gzip and from Python (one
// with every optional header field); the noise member spans several of
// kvr's 256 KiB pieces.
TEST_F(KvrTest, TrailingDataAfterGzipDataWarnsAsGnuGzipDoes) {
  REQUIRE_MEMBER("GZipFileKVR", kGzipOpen);
  MakeTree("tree");
  // Writes both the compressed pieces the rows put together and the plain files they are compared
  // with: text, text2 for two members, and noise.
  ASSERT_EQ(Sh("gzip -c tree/a.txt > text.gz && gzip -c tree/sub/noise.bin > noise.gz && cp tree/a.txt text && "
               "cat tree/a.txt tree/a.txt > text2 && cp tree/sub/noise.bin noise"),
            0);
  // FTEXT, FHCRC, FEXTRA, FNAME and FCOMMENT all set.
  ASSERT_EQ(Sh(R"(python3 - <<'EOF'
import struct, zlib
data = open('tree/a.txt', 'rb').read()
head = b'\x1f\x8b\x08\x1f' + struct.pack('<I', 1700000000) + b'\x00\x03'
head += struct.pack('<H', 6) + b'AB\x02\x00hi' + b'name.txt\x00' + b'a comment\x00'
head += struct.pack('<H', zlib.crc32(head) & 0xffff)
c = zlib.compressobj(9, zlib.DEFLATED, -15)
body = c.compress(data) + c.flush()
open('fields.gz', 'wb').write(head + body + struct.pack('<II', zlib.crc32(data), len(data)))
EOF)"),
            0);
  // The rows tell padding from garbage: zero bytes after the last member are passed over quietly
  // with status 0, while any other byte gives the warning and status 2. Two zeros followed by a 1
  // therefore count as garbage, and a further complete member is data, not garbage.
  struct Case {
    const char* name;
    const char* make;  // shell command writing case.gz
    const char* data;  // what it decompresses to
    int exit;          // GNU gzip's exit status for -t
  } cases[] = {
      {"clean", "cp text.gz case.gz", "text", 0},
      {"two members", "cat text.gz text.gz > case.gz", "text2", 0},
      {"junk", "cat text.gz > case.gz && printf junk >> case.gz", "text", 2},
      {"zeros", "cat noise.gz > case.gz && head -c 1000 /dev/zero >> case.gz", "noise", 0},
      {"zeros then junk", "cat text.gz > case.gz && printf '\\0\\0\\001' >> case.gz", "text", 2},
      {"junk after two members", "cat text.gz text.gz > case.gz && printf XY >> case.gz", "text2", 2},
      {"junk after a long member", "cat noise.gz > case.gz && head -c 5000 tree/a.txt >> case.gz", "noise", 2},
      {"every header field", "cp fields.gz case.gz", "text", 0},
      {"every header field, junk", "cat fields.gz > case.gz && printf junk >> case.gz", "text", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    ASSERT_EQ(Sh(c.make), 0);
    // Checks the row itself first: if the installed GNU gzip disagrees with the status in the
    // table, the test stops here and kvr is not measured against a wrong figure.
    ASSERT_EQ(Sh("gzip -t case.gz", &out), c.exit) << out;
    const char* warning = "case.gz: decompression OK, trailing garbage ignored";
    EXPECT_EQ(Sh(Kvr("test case.gz"), &out), c.exit) << out;
    // Compares two truth values, so it fails both when the warning is missing at status 2 and when
    // it appears at status 0.
    EXPECT_EQ(out.find(std::string("kvr test: ") + warning) != std::string::npos, c.exit == 2) << out;
    EXPECT_NE(out.find("No errors detected in compressed data of case.gz."), std::string::npos) << out;
    EXPECT_EQ(Sh(Kvr("gunzip -c case.gz") + " > case.out", &out), c.exit) << out;
    EXPECT_EQ(out.find(std::string("kvr gunzip: ") + warning) != std::string::npos, c.exit == 2) << out;
    // The output has to be complete and free of the trailing bytes even where the status is 2.
    EXPECT_EQ(Sh(std::string("cmp case.out ") + c.data, &out), 0) << out;
  }
  // As gzip: the output is kept and the input removed; -q keeps quiet.
  std::string out;
  ASSERT_EQ(Sh("cat text.gz > t.gz && printf junk >> t.gz"), 0);
  EXPECT_EQ(Sh(Kvr("gunzip -q t.gz"), &out), 2);
  EXPECT_EQ(out, "");
  EXPECT_FALSE(fs::exists(Path("t.gz")));
  EXPECT_EQ(Sh("cmp t text", &out), 0) << out;
  // A failure beats a warning.
  ASSERT_EQ(Sh("cat text.gz > t.gz && printf junk >> t.gz && head -c 100 noise.gz > cut.gz"), 0);
  // t.gz alone would give 2 and the cut file gives 1, so the run ends with 1 although 1 is the
  // smaller number and comes last.
  EXPECT_EQ(Sh(Kvr("gunzip -c t.gz cut.gz") + " > /dev/null", &out), 1) << out;
#if !defined(_WIN32)
  // Read through standard input there is no file name to show, so the message says "stdin" in its
  // place.
  EXPECT_EQ(Sh(Kvr("gunzip -c - < t.gz") + " > /dev/null", &out), 2);
  EXPECT_NE(out.find("kvr gunzip: stdin: decompression OK, trailing garbage ignored"), std::string::npos) << out;
#endif
  // A password makes no sense for gzip data, so this is a usage error, status 2 without the
  // garbage warning being the reason.
  EXPECT_EQ(Sh(Kvr("test -P secret t.gz"), &out), 2);
  EXPECT_NE(out.find("-P is for zip archives"), std::string::npos) << out;
}

#if !defined(_WIN32)
// A full disk shows only when the gzip layer writes what it buffered, as the
// file is closed: kvr gzip reports it, removes the partial file and keeps the
// input. Standard output on /dev/full, and a small tmpfs filled up (only as
// root, where mounting is allowed).
TEST_F(KvrTest, GzipReportsAFullDisk) {
  REQUIRE_MEMBER("GZipFileKVR", kGzipOpen);
  std::string out;
  WriteFile(Path("a.txt"), "a few bytes that fit the layer's buffers\n");
  // Writes to /dev/full fail with "No space left on device", so this part needs no special rights.
  EXPECT_EQ(Sh(Kvr("gzip -c a.txt") + " > /dev/full", &out), 1);
  // Standard output that is not a file is reached through a pipe of kvr's
  // own; the full device shows where that pipe's bytes are written.
  EXPECT_NE(out.find("kvr gzip: standard output: No space left on device"), std::string::npos) << out;

  // Skips the rest when mounting fails; the /dev/full checks above have run by then and still
  // count.
  if (Sh("mkdir small && mount -t tmpfs -o size=256k tmpfs small 2>/dev/null") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here (needs root) to fill up";
  // Unmounts from a destructor, so it also happens when an ASSERT below returns early. A mount
  // left in place would keep the test's folder from being removed.
  struct Unmount {
    std::function<void()> run;
    ~Unmount() { run(); }
  } unmount{[&] { Sh("umount small"); }};
  // The two files take 250000 of the 262144 bytes, which leaves about 12000: too little for the
  // compressed noise, which stays near 100000 bytes. copy.bin lies outside the small file system
  // and serves as the reference afterwards.
  ASSERT_EQ(Sh("head -c 100000 /dev/urandom > small/noise.bin && cp small/noise.bin copy.bin && "
               "head -c 150000 /dev/zero > small/filler"),
            0);
  EXPECT_EQ(Sh(Kvr("gzip -q small/noise.bin"), &out), 1);
  // The failure has to name the step, Close, as well as the system's reason, and the half-written
  // output must be gone while the input is intact.
  EXPECT_NE(out.find("kvr gzip: small/noise.bin.gz: Close failed: Lasterror -1, ErrorCode -1: "), std::string::npos)
      << out;
  EXPECT_NE(out.find("small/noise.bin.gz: No space left on device"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(Path("small/noise.bin.gz")));
  EXPECT_EQ(Sh("cmp small/noise.bin copy.bin", &out), 0) << out;
}
#endif

TEST_F(KvrTest, DeflateAndInflateAgreeWithPythonZlib) {
  REQUIRE_MEMBER("ZLibCompressKVR", "InitZip(level as integer)");
  MakeTree("tree");
  std::string out;
  // Random data at level 9 through standard input and output, to be decompressed by Python below;
  // a.z goes the other way.
  ASSERT_EQ(Sh(Kvr("deflate -9 < tree/sub/noise.bin > noise.z"), &out), 0) << out;
  ASSERT_EQ(Sh("python3 -c \"import zlib,sys; sys.stdout.buffer.write(zlib.compress(open('tree/a.txt','rb').read()))\" "
               "> a.z"),
            0);
  ASSERT_EQ(Sh(Kvr("inflate < a.z > a.out"), &out), 0) << out;
  EXPECT_EQ(ReadFile(Path("a.out")), ReadFile(Path("tree/a.txt")));
  EXPECT_EQ(Sh("python3 -c \"import zlib; assert zlib.decompress(open('noise.z','rb').read()) == "
               "open('tree/sub/noise.bin','rb').read()\"",
               &out),
            0)
      << out;
  // A zlib header's first two bytes, read as one number, must be divisible by 31. "no" is 28271,
  // which leaves 30, so the header check fails before any data is read.
  EXPECT_EQ(Sh("printf 'not zlib' | " + Kvr("inflate"), &out), 1);
  EXPECT_NE(out.find("ProcessZip failed: Error -3 (kDATA_ERROR): incorrect header check"), std::string::npos) << out;
  // The first 100 bytes form a valid beginning, so zlib reports no bad data; that the stream is
  // unfinished has to be noticed when the input runs out.
  EXPECT_EQ(Sh("head -c 100 noise.z | " + Kvr("inflate") + " > /dev/null", &out), 1);
  EXPECT_NE(out.find("ended before the end of the zlib stream"), std::string::npos) << out;
}

// The version as CMakeLists.txt keeps it.
std::string ProjectVersion() {
  const std::string cmake = ReadFile(fs::path(KVR_SOURCE_DIR) / "CMakeLists.txt");
  const std::string key = "project(ZipKVR VERSION ";
  const size_t at = cmake.find(key);
  // Returns readable text that cannot equal a version, so the comparison in the test shows the
  // cause.
  if (at == std::string::npos) return "(no version in CMakeLists.txt)";
  const size_t from = at + key.size();
  // Takes the text up to the next space: "project(ZipKVR VERSION 1.2.3 LANGUAGES CXX)" would give
  // "1.2.3". A space must therefore follow the version; a bracket right behind it would be taken
  // along.
  return cmake.substr(from, cmake.find(' ', from) - from);
}

// The version kept in CMakeLists.txt, and the zlib that Python's own module
// reports, which is the library the plugin uses.
TEST_F(KvrTest, VersionNamesZipKVRAndZlib) {
  const std::string version = ProjectVersion();
  std::string out, zlib;
  // zlib keeps the newline that print adds, which is why the expected text further down ends
  // without one of its own.
  ASSERT_EQ(Sh("python3 -c 'import zlib; print(zlib.ZLIB_RUNTIME_VERSION)'", &zlib), 0);
  ASSERT_EQ(kvrtest::Run(Kvr("--version"), &out), 0) << out;
  EXPECT_EQ(out, "ZipKVR " + version + "\nzlib " + zlib);
  // The version is asked of the plugin, so a plugin that cannot be loaded is a failure here, not a
  // shorter answer.
  EXPECT_EQ(Sh(Kvr("--plugin /no/such/ZipKVR.so --version"), &out), 1);
  EXPECT_NE(out.find("cannot ask the plugin /no/such/ZipKVR.so"), std::string::npos) << out;
}

#if defined(_WIN32)
// What Windows shows in the files' properties, read the way Windows reads it.
TEST_F(KvrTest, WindowsVersionResources) {
  const std::string version = ProjectVersion();
  for (const std::string path : {KVR_PLUGIN_PATH, KVR_TOOL_PATH}) {
    SCOPED_TRACE(path);
    DWORD ignored = 0;
    // The usual two steps of this API: ask for the size, then fill a buffer of that size. Zero
    // means that the file has no version resource.
    const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
    ASSERT_GT(size, 0u);
    std::vector<char> info(size);
    ASSERT_TRUE(GetFileVersionInfoA(path.c_str(), 0, size, info.data()));
    void* value = nullptr;
    UINT length = 0;
    // The root block "\\" yields the fixed binary part. VerQueryValue returns pointers into info,
    // so the buffer has to live as long as they are used.
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\", &value, &length));
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    // Each 32-bit field holds two 16-bit parts: major and minor in MS, the third number in the
    // upper half of LS. The fourth, in the lower half, is not compared.
    EXPECT_EQ(std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." + std::to_string(LOWORD(fixed->dwFileVersionMS)) +
                  "." + std::to_string(HIWORD(fixed->dwFileVersionLS)),
              version);
    const std::string name = fs::path(path).filename().string();
    for (const auto& [key, expected] : {std::pair<const char*, std::string>{"ProductVersion", version},
                                        {"FileVersion", version},
                                        {"ProductName", "ZipKVR"},
                                        {"OriginalFilename", name}}) {
      // 0409 is the language, US English, and 04B0 is code page 1200, Unicode; the table has to be
      // stored under exactly this pair to be found.
      ASSERT_TRUE(VerQueryValueA(info.data(), (std::string("\\StringFileInfo\\040904B0\\") + key).c_str(), &value, &length))
          << key;
      EXPECT_EQ(std::string(static_cast<const char*>(value)), expected) << key;
    }
  }
}
#endif

TEST_F(KvrTest, ChecksumsAgreeWithPythonZlib) {
  REQUIRE_MEMBER(nullptr, "CRC32StringKVR(crc as UInt32, buf as string) as UInt32");
  MakeTree("tree");
  std::string kvr, python;
  // The second command gives the same file by name and on standard input, so its two lines must
  // show one checksum, with "-" as the name of the second.
  ASSERT_EQ(Sh(Kvr("crc32 tree/a.txt tree/sub/noise.bin") + " && " + Kvr("adler32 tree/a.txt - < tree/a.txt"), &kvr), 0)
      << kvr;
  ASSERT_EQ(Sh(R"(python3 - <<'EOF'
import zlib
for n in ['tree/a.txt', 'tree/sub/noise.bin']:
    print('%08x  %s' % (zlib.crc32(open(n, 'rb').read()), n))
a = zlib.adler32(open('tree/a.txt', 'rb').read())
print('%08x  tree/a.txt' % a)
print('%08x  -' % a)
EOF
)",
               &python),
            0);
  // Compares the text as a whole: eight lower-case hex digits, two spaces, the name, in the order
  // of the arguments.
  EXPECT_EQ(kvr, python);
}

#if !defined(_WIN32)
TEST_F(KvrTest, ProgressLineOnATerminalOnly) {
  REQUIRE_MEMBER("ZipKVR", kZipCtor);
  std::string out;
  if (Sh("command -v script", &out) != 0) GTEST_SKIP() << "no script(1) to give kvr a terminal";
  MakeTree("tree");
  // script(1) runs kvr with a terminal as its standard error.
  ASSERT_EQ(Sh("script -qec " + Quote(Kvr("zip a.zip tree")) + " /dev/null", &out), 0) << out;
  // \r returns to the start of the line and ESC [K clears it, so each update overwrites the one
  // before.
  EXPECT_NE(out.find("\r\033[Kkvr zip: "), std::string::npos) << out;
  EXPECT_NE(out.find("% "), std::string::npos) << out;
  ASSERT_EQ(Sh("script -qec " + Quote(Kvr("zip -q b.zip tree")) + " /dev/null", &out), 0) << out;
  EXPECT_EQ(out.find("kvr zip: "), std::string::npos) << out;
  // Without a terminal a successful zip says nothing at all, even without -q.
  ASSERT_EQ(Sh(Kvr("zip c.zip tree"), &out), 0);
  EXPECT_EQ(out, "");
}
#endif

// What users of the usual tools type without thinking, and the failures
// they meet: each row runs one command in a folder holding a small tree,
// an archive of it (old.zip, made by Info-ZIP) and a few hostile files, and
// checks the exit code, what kvr says, and that the files it was given are
// unchanged.
struct HabitCase {
  const char* name;
  const char* command;   // kvr's arguments
  int exit;
  const char* says;      // a piece of the output (stdout and stderr), or ""
  const char* check;     // a shell check that must succeed afterwards, or ""
};

// GoogleTest finds this through the argument's namespace, so it must stay beside HabitCase. It
// prints the row's name in failures in place of a dump of the struct's bytes.
void PrintTo(const HabitCase& c, std::ostream* os) { *os << c.name; }

class KvrHabitTest : public KvrTest, public ::testing::WithParamInterface<HabitCase> {};

TEST_P(KvrHabitTest, ExitMessageAndFilesUntouched) {
  REQUIRE_MEMBER("ZipKVR", kZipCtor);
  const HabitCase& c = GetParam();
  // ASCII names only, so that the rows can run on either platform. This tree gives six zip
  // entries, two files and four folders, the number ZipToStandardOutput counts.
  MakeTree("tree", false);
  std::string out;
  // mixed.zip is made in two calls because -P applies to a whole zip run: a.txt is encrypted,
  // noise.bin is not. The .copy files are the references for the final check, and A.TGZ and b-gz
  // carry the less common suffixes.
  ASSERT_EQ(Sh("zip -qr old.zip tree && cp old.zip old.copy && (cd tree && zip -q -P secret ../mixed.zip a.txt && "
               "zip -q ../mixed.zip sub/noise.bin) && cp mixed.zip mixed.copy && gzip -c tree/a.txt > a.txt.gz && "
               "cp a.txt.gz A.TGZ && cp a.txt.gz b-gz",
               &out),
            0)
      << out;
  // evil.zip has a name that climbs out of the destination next to a harmless one. twice.zip holds
  // d/a.txt twice, with 5 and then 10 bytes, the sizes that the "5 of 10 bytes" rows expect, and a
  // third name that differs in case alone.
  ASSERT_EQ(Sh("python3 -c \"import zipfile\n"
               "with zipfile.ZipFile('evil.zip', 'w') as z:\n"
               "    z.writestr('../escape.txt', 'x'); z.writestr('ok.txt', 'fine')\n"
               "with zipfile.ZipFile('twice.zip', 'w') as z:\n"
               "    z.writestr('d/a.txt', 'first'); z.writestr('d/A.TXT', 'other'); z.writestr('d/a.txt', 'second one')\n"
               "d = bytearray(open('old.zip', 'rb').read()); i = d.find(b'line 1'); "
               "open('bad.zip', 'wb').write(bytes(d))\""),
            0);
  // bad.zip: old.zip with one byte of a.txt's deflate data flipped.
  ASSERT_EQ(Sh("python3 -c \"import zipfile\n"
               "z = zipfile.ZipFile('old.zip'); i = z.getinfo('tree/a.txt')\n"
               "d = bytearray(open('old.zip', 'rb').read()); p = i.header_offset + 30 + len(i.filename) + 100\n"
               "d[p] ^= 0x55; open('bad.zip', 'wb').write(bytes(d))\""),
            0);
  // The row's text goes to the shell as it is, so redirections and pipes in it work. For a
  // pipeline the status is that of its last command, which is why GunzipFromAPipe leans on its
  // check.
  int exit = Sh(Kvr(c.command), &out);
  EXPECT_EQ(exit, c.exit) << c.command << "\n" << out;
  EXPECT_NE(out.find(c.says), std::string::npos) << c.command << "\n" << out;
  if (*c.check) {
    EXPECT_EQ(Sh(c.check, &out), 0) << c.check << "\n" << out;
  }
  // Applies to all rows, also those in which kvr succeeds or is not given these archives.
  EXPECT_EQ(Sh("cmp old.zip old.copy && cmp mixed.zip mixed.copy"), 0) << "an archive given was changed";
  // grep -c exits with 1 when it counts no match, so 1 is the good result here: no name in the
  // folder contains ".kvr-".
  EXPECT_EQ(Sh("ls -a | grep -c '\\.kvr-'", &out), 1) << "a temporary was left behind: " << out;
}

// The setup is built again for each row, so rows do not depend on one another. Some fail and still
// leave results to check: zip with a missing path writes the rest, extract passes over the
// climbing name but writes ok.txt, and compress-files adds the files it finds.
const HabitCase kHabitCases[] = {
    {"ZipOfNothingLeavesTheArchive", "zip old.zip missing", 1, "old.zip: nothing to do", ""},
    {"ZipReplacesOnlyWhenWhole", "zip new.zip tree missing", 1, "missing: No such file or directory",
     "unzip -tq new.zip"},
    {"ZipToStandardOutput", "zip - tree > out.zip", 0, "", "unzip -tq out.zip && test $(unzip -Z1 out.zip | wc -l) = 6"},
    {"ZipStoresWhatDeflateWouldGrow", "zip -q s.zip tree", 0, "",
     "unzip -Zv s.zip tree/sub/noise.bin | grep -q 'compression method: *none (stored)' && "
     "unzip -Zv s.zip tree/a.txt | grep -q 'compression method: *deflated' && unzip -tq s.zip"},
    {"UnzipIsExtractWithD", "unzip -d out old.zip", 0, "", "diff -r tree out/tree"},
    {"ExtractNamesEveryEntryPassedOver", "extract evil.zip out", 1, "../escape.txt: not extracted: its name leads",
     "test -f out/ok.txt && ! test -e escape.txt"},
    {"ExtractOfACorruptEntryFails", "extract bad.zip out", 1, "tree/a.txt: not extracted", ""},
    // The second d/a.txt finds the first one's file there (an empty
    // destination, and the call itself passed over nothing).
    {"ExtractNamesAnEntryWhoseNameWasTaken", "extract twice.zip out", 1,
     "d/a.txt: not extracted: the file holds 5 of 10 bytes", "test \"$(cat out/d/a.txt)\" = first"},
    {"ExtractIntoAFolderInUseNamesAnEntryWhoseNameWasTaken", "extract -d tree twice.zip", 1,
     "d/a.txt: not extracted: the file holds 5 of 10 bytes", "test \"$(cat tree/d/a.txt)\" = first"},
    {"CompressFilesNamesEveryMissingFile", "compress-files cf.zip tree a.txt nope.txt sub/gone.bin", 1,
     "2 of 3 files not added", "unzip -Z1 cf.zip | grep -qx a.txt"},
    {"GzipDecompressesWithD", "gzip -d a.txt.gz", 0, "", "cmp a.txt tree/a.txt"},
    {"GunzipTakesTheSuffixesGzipTakes", "gunzip A.TGZ b-gz", 0, "", "cmp A.tar tree/a.txt && cmp b tree/a.txt"},
    {"GzipLeavesAFileWithASuffix", "gzip A.TGZ", 1, "A.TGZ: already has the .TGZ suffix", "test -f A.TGZ"},
    {"GzipToStandardOutput", "gzip -c tree/a.txt tree/a.txt > two.gz", 0, "",
     "gzip -dc two.gz > two && cat tree/a.txt tree/a.txt | cmp - two"},
    {"GzipOnOneThread", "gzip -T 1 -c tree/a.txt > one.gz", 0, "", "gzip -dc one.gz | cmp - tree/a.txt"},
    {"GunzipFromStandardInput", "gunzip -c - < a.txt.gz > back.txt", 0, "", "cmp back.txt tree/a.txt"},
    {"GunzipFromAPipe", "gunzip -c - < a.txt.gz | cat > back.txt", 0, "", "cmp back.txt tree/a.txt"},
    {"TestSaysWrongPassword", "test -P wrong mixed.zip", 1, "a.txt", ""},
    {"TestSaysDataError", "test bad.zip", 1, "tree/a.txt", ""},
    {"TestWithoutPasswordSaysGiveOne", "test mixed.zip", 1, "encrypted: give -P PASSWORD", ""},
    {"CatOfCorruptEntrySaysDataError", "cat bad.zip tree/a.txt > /dev/null", 1, "tree/a.txt: data error", ""},
};
// The row's name becomes part of the test's name, so names must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Habits, KvrHabitTest, ::testing::ValuesIn(kHabitCases),
                         [](const auto& info) { return std::string(info.param.name); });

#if !defined(_WIN32)
// Killed half-way, kvr zip leaves the archive as it was and no temporary.
TEST_F(KvrTest, ZipInterruptedLeavesTheArchive) {
  REQUIRE_MEMBER("ZipKVR", kZipCtor);
  MakeTree("tree", false);
  std::string out;
  // 200 MB of random data keep zip busy well beyond the delay before the signal.
  ASSERT_EQ(Sh("zip -qr old.zip tree && cp old.zip old.copy && head -c 200000000 /dev/urandom > big.bin"), 0);
  // $! is the background process, and wait returns its status: 143 is 128 + 15, ended by SIGTERM.
  // Had kvr finished before the kill, the line would read "killed 0" and the next check would
  // fail.
  Sh(Kvr("zip -q -9 old.zip big.bin") + " & p=$!; sleep 0.3; kill -TERM $p; wait $p; echo killed $?", &out);
  EXPECT_NE(out.find("killed 143"), std::string::npos) << out;
  EXPECT_EQ(Sh("cmp old.zip old.copy"), 0) << out;
  EXPECT_NE(Sh("ls -a | grep -q '\\.kvr-'"), 0) << "a temporary was left behind";
}

// A failed extraction leaves nothing behind that a retry would take for
// done: the retry without -o writes every file, whole.
TEST_F(KvrTest, AFailedExtractionDoesNotPoisonARetry) {
  REQUIRE_MEMBER("UnZipKVR", kUnzipCtor);
  MakeTree("tree", false);
  std::string out;
  // Both archives hold the same tree, so one diff against tree serves both attempts.
  ASSERT_EQ(Sh("zip -qr -P secret enc.zip tree && zip -qr plain.zip tree"), 0);
  // bad.zip: plain.zip with a byte of a.txt's data flipped.
  ASSERT_EQ(Sh("python3 -c \"import zipfile\n"
               "z = zipfile.ZipFile('plain.zip'); i = z.getinfo('tree/a.txt')\n"
               "d = bytearray(open('plain.zip', 'rb').read()); p = i.header_offset + 30 + len(i.filename) + 100\n"
               "d[p] ^= 0x55; open('bad.zip', 'wb').write(bytes(d))\""),
            0);
  struct Attempt {
    const char* first;   // fails
    const char* second;  // the retry, without -o
  } attempts[] = {
      {"extract -P wrong enc.zip out1", "extract -P secret enc.zip out1"},
      {"extract bad.zip out2", "extract plain.zip out2"},
  };
  int n = 1;
  for (const Attempt& a : attempts) {
    // Numbers the folders out1 and out2 in step with the names written in the rows; adding a row
    // means keeping this order.
    std::string dest = "out" + std::to_string(n++);
    EXPECT_EQ(Sh(Kvr(a.first), &out), 1) << a.first << "\n" << out;
    // A nonzero status from test -e is what is wanted: the file must not exist after the failed
    // run.
    EXPECT_NE(Sh("test -e " + dest + "/tree/a.txt"), 0) << a.first << " left a file behind";
    EXPECT_EQ(Sh(Kvr(a.second), &out), 0) << a.second << "\n" << out;
    // Were a partial a.txt left over, the retry would meet an existing file, and its content would
    // show up here as a difference.
    EXPECT_EQ(Sh("diff -r tree " + dest + "/tree", &out), 0) << a.second << "\n" << out;
  }
}

// Standard input that is a named pipe whose writer has finished is read
// from the descriptor kvr was given, not opened again (which would wait
// for a writer for ever).
TEST_F(KvrTest, GunzipReadsANamedPipeWhoseWriterIsGone) {
  std::string out;
  ASSERT_EQ(Sh("seq 1 20000 > s.txt && gzip -c s.txt > s.gz && mkfifo f"), 0);
  // Opening a named pipe waits for the other side, so cat runs in the background while exec opens
  // the reading end as descriptor 3. wait then lets cat finish, so no writer is left when kvr
  // starts. s.gz has to fit into the pipe's buffer, or cat would block and wait would not return.
  // timeout turns a hanging kvr into a failure after 20 seconds.
  ASSERT_EQ(Sh("{ cat s.gz > f & } && exec 3< f && wait && timeout 20 " + Kvr("gunzip -c -") +
                   " <&3 > back.txt && cmp back.txt s.txt",
               &out),
            0)
      << out;
}

// Cut off by a closed pipe or killed, kvr leaves nothing in the temporary
// folder (no copy of the plugin either). The zip that is killed runs on one
// thread, so that it is still at work when the signal comes.
TEST_F(KvrTest, NothingLeftBehindWhenCutOff) {
  REQUIRE_MEMBER("ZipKVR", kZipCtor);
  std::string out;
  // Stored, not deflated, so that the archive is made quickly and cat has far more to write than a
  // pipe can hold.
  ASSERT_EQ(Sh("mkdir tmp && head -c 20000000 /dev/urandom > big.bin && zip -q0 big.zip big.bin"), 0);
  // head leaves after 10 bytes, so kvr's later writes meet a closed pipe. The status is head's and
  // is not checked; what counts is what remains in the folder that TMPDIR points to.
  Sh("TMPDIR=$PWD/tmp " + Kvr("cat big.zip big.bin") + " | head -c 10 > /dev/null", &out);
  Sh("TMPDIR=$PWD/tmp " + Kvr("zip -q - big.bin") + " | head -c 10 > /dev/null", &out);
  Sh("TMPDIR=$PWD/tmp " + Kvr("zip -q -9 -T 1 new.zip big.bin") + " & p=$!; sleep 0.2; kill -TERM $p; wait $p; echo killed $?", &out);
  EXPECT_NE(out.find("killed 143"), std::string::npos) << out;
  // -A lists hidden names too but not "." and "..", so a clean folder gives no output at all.
  EXPECT_EQ(Sh("ls -A tmp", &out), 0);
  EXPECT_EQ(out, "");
  // The temporary of an archive being written would lie in the test's folder, not in TMPDIR, so
  // that place is checked separately.
  EXPECT_NE(Sh("ls -a | grep -q '\\.kvr-'"), 0) << "a temporary was left behind";
}
#endif

// Arguments and names outside ASCII, given on the command line: each
// command's output is the Linux build's, on the Windows build too.
TEST_F(KvrTest, NonAsciiArgumentsAndNamesGiveTheSameResultsOnEveryBuild) {
  ASSERT_EQ(Sh("python3 -c \"import zipfile\n"
               "z = zipfile.ZipFile('u.zip', 'w')\n"
               "z.writestr('Gr\\u00fc\\u00dfe.txt', 'hallo\\n')\n"
               "z.writestr('\\u65e5\\u672c\\u8a9e/\\u041f\\u0440\\u0438\\u0432\\u0435\\u0442.txt', 'privet\\n')\n"
               "z.close()\" && printf 'gruss\\n' > 'Gr\xC3\xBC\xC3\x9F" "e.txt'"),
            0);
  struct Case {
    const char* command;  // run in the test's folder; "kvr" stands for the tool
    const char* output;
  };
  // Between them the rows pass non-ASCII text as an entry name, a destination folder, an input
  // file and an archive name. In the last one 2048 is 0x800, the flag for a UTF-8 name.
  const Case cases[] = {
      {"kvr cat u.zip 'Gr\xC3\xBC\xC3\x9F" "e.txt'", "hallo\n"},
      {"kvr cat u.zip '\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E/\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82.txt'",
       "privet\n"},
      {"kvr extract u.zip '\xD0\xB2\xD1\x8B\xD1\x85\xD0\xBE\xD0\xB4' && cat "
       "'\xD0\xB2\xD1\x8B\xD1\x85\xD0\xBE\xD0\xB4/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E/"
       "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82.txt' "
       "'\xD0\xB2\xD1\x8B\xD1\x85\xD0\xBE\xD0\xB4/Gr\xC3\xBC\xC3\x9F" "e.txt'",
       "privet\nhallo\n"},
      {"kvr gzip -c 'Gr\xC3\xBC\xC3\x9F" "e.txt' | gzip -dc", "gruss\n"},
      {"kvr zip '\xE6\x97\xA5.zip' 'Gr\xC3\xBC\xC3\x9F" "e.txt' >/dev/null && "
       "python3 -c \"import zipfile; i = zipfile.ZipFile('\\u65e5.zip').infolist()[0]; "
       "print(i.filename == 'Gr\\u00fc\\u00dfe.txt', i.flag_bits & 0x800)\"",
       "True 2048\n"},
  };
  for (const Case& c : cases) {
    std::string command = c.command, out;
    // Replaces "kvr" where it starts a word, at the beginning or after a space. The loop stops at
    // a match preceded by something else, so a tool path such as ".../kvr " in the inserted text
    // is not expanded again.
    for (size_t at; (at = command.find("kvr ")) != std::string::npos && (at == 0 || command[at - 1] == ' ');)
      command.replace(at, 3, Kvr(""));
    EXPECT_EQ(Sh(command, &out), 0) << c.command << "\n" << out;
    EXPECT_EQ(out, c.output) << c.command;
  }
}

}  // namespace
}  // namespace kvrtest
