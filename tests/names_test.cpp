// Names in every script, on both systems: the UTF-8 flag the writer sets,
// what independent readers list, the encodings the reader tags names with,
// the Unicode Path field, and the names files get on disk.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "plugin/HostABI.h"
#include "support/PluginTest.h"
#include "support/ZipKVRDeclarations.h"

namespace {

namespace fs = std::filesystem;
using kvrtest::Quote;
using kvrtest::ReadFile;
using kvrtest::WriteFile;
using xhost::Obj;
using xhost::Str;
using namespace zipdecl;

constexpr const char* kCompress =
    "CompressFiles(ZipFile as FolderItem, SourceFolder as FolderItem, files() as string, "
    "Overwrite as Integer = 0, Password as string = \"\", CompressionLevel as Integer = 9, "
    "byref ErrorMessage as string) as Integer";
constexpr const char* kExtract =
    "ExtractFiles(DestFolder as FolderItem, ExtractWithoutPath as boolean = false, Overwrite as Boolean = false, "
    "Password as String = \"\", byref ErrorMessage as String) as boolean";
constexpr const char* kUnzipCtor = "Constructor(file as folderitem)";

std::string U8(const fs::path& p) {
  std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}
fs::path P(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

// Names in several scripts: Latin with diacritics, Cyrillic, Japanese.
const char* const kLatin = "Gr\xC3\xBC\xC3\x9F" "e.txt";                          // Grüße.txt
const char* const kCyrillic = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";  // Привет
const char* const kJapanese = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E";              // 日本語

// One line per entry as Python's zipfile reads it: the UTF-8 flag (0 or
// 2048), then the name it decodes, in UTF-8.
const char* const kListScript = R"PY(
import sys, zipfile
for i in zipfile.ZipFile(sys.argv[1]).infolist():
    sys.stdout.buffer.write(b'%d %s\n' % (i.flag_bits & 0x800, i.filename.encode('utf-8')))
)PY";

// Info-ZIP's Unicode Path extra field (0x7075): version 1, the CRC-32 of
// the stored name, the UTF-8 name.
std::string UnicodePathField(const std::string& stored, const std::string& utf8, uint32_t crcDelta = 0) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : stored) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  crc = ~crc + crcDelta;
  const size_t size = 5 + utf8.size();
  std::string f = {'\x75', '\x70', static_cast<char>(size & 0xFF), static_cast<char>(size >> 8), '\x01'};
  for (int k = 0; k < 4; ++k) f += static_cast<char>((crc >> (8 * k)) & 0xFF);
  return f + utf8;
}

class EntryNames : public kvrtest::PluginTest {
 protected:
  // Python's zipfile listing, one "flag name" line per entry.
  std::vector<std::string> PythonListing(const fs::path& zip) {
    const fs::path script = TempDir() / "list.py";
    if (!fs::exists(script)) WriteFile(script, kListScript);
    std::string out;
    EXPECT_EQ(kvrtest::Run("python3 " + Quote(U8(script)) + " " + Quote(U8(zip)), &out), 0) << out;
    return Lines(out);
  }
  // Info-ZIP unzip's listing of the names, in a UTF-8 locale.
  std::vector<std::string> UnzipListing(const fs::path& zip) {
    std::string out;
    EXPECT_EQ(kvrtest::Run("LC_ALL=C.UTF-8 unzip -Z1 " + Quote(U8(zip)), &out), 0) << out;
    std::vector<std::string> names;
    for (const std::string& line : Lines(out))  // without its warnings (a stale Unicode Path field)
      if (!line.empty() && line.rfind("warning:", 0) != 0) names.push_back(line);
    return names;
  }
  bool UnzipTests(const fs::path& zip) {
    std::string out;
    return kvrtest::Run("unzip -t " + Quote(U8(zip)), &out) == 0 && out.find("No errors detected") != std::string::npos;
  }
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t i = 0;
    while (i < text.size()) {
      size_t end = text.find('\n', i);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(i, end - i));
      i = end + 1;
    }
    return lines;
  }
  // Every file below `root`, as "relative/path=contents", sorted.
  static std::vector<std::string> Tree(const fs::path& root) {
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file()) {
        std::string rel = U8(fs::relative(e.path(), root));
        std::replace(rel.begin(), rel.end(), '\\', '/');
        files.push_back(rel + "=" + ReadFile(e.path()));
      }
    std::sort(files.begin(), files.end());
    return files;
  }
};

// CreateFile without flagBase marks a name or comment that holds more than
// ASCII and is UTF-8; a name in another encoding, or a comment that is not
// UTF-8 beside a UTF-8 name, is left unmarked; the last overload writes the
// caller's flagBase as given.
TEST_F(EntryNames, CreateFileMarksUTF8NamesAndComments) {
  struct Case {
    const char* overload;
    std::string name;
    TextEncodingId nameEncoding;
    std::string comment;
    TextEncodingId commentEncoding;
    uint32_t flagBase;
    bool flagged;
  };
  const std::string latin1Name = "caf\xE9-latin1.txt";
  const std::vector<Case> cases = {
      {kCreate1, "plain.txt", kEncodingUTF8, "", kEncodingUTF8, 0, false},
      {kCreate1, kLatin, kEncodingUTF8, "", kEncodingUTF8, 0, true},
      {kCreate2, std::string(kCyrillic) + ".txt", kEncodingUTF8, "", kEncodingUTF8, 0, true},
      {kCreate3, std::string(kJapanese) + ".txt", kEncodingUTF8, "", kEncodingUTF8, 0, true},
      {kCreate1, latin1Name, kEncodingWindowsLatin1, "", kEncodingUTF8, 0, false},
      {kCreate1, "commented.txt", kEncodingUTF8, "caf\xC3\xA9", kEncodingUTF8, 0, true},
      {kCreate1, "na\xC3\xAFve.txt", kEncodingUTF8, "caf\xE9", kEncodingWindowsLatin1, 0, false},
      {kCreate4, "\xC3\xBC" "ber-0.txt", kEncodingUTF8, "", kEncodingUTF8, 0, false},
      {kCreate4, "\xC3\xBC" "ber-2048.txt", kEncodingUTF8, "", kEncodingUTF8, 2048, true},
  };
  const fs::path zip = TempDir() / "flags.zip";
  {
    Obj z = h.New("ZipKVR", kCtor, h.Folder(U8(zip)), int64_t{0});
    for (const Case& c : cases) {
      Obj info = h.New("ZipFileInfoKVR");
      Str name = h.Str(c.name, c.nameEncoding), comment = h.Str(c.comment, c.commentEncoding);
      if (c.overload == kCreate1)
        h.Call<void>(z, kCreate1, name, info, h.Str(""), h.Str(""), comment, int64_t{8}, int64_t{9}, false);
      else if (c.overload == kCreate2)
        h.Call<void>(z, kCreate2, name, info, h.Str(""), h.Str(""), comment, int64_t{8}, int64_t{9}, false, false);
      else if (c.overload == kCreate3)
        h.Call<void>(z, kCreate3, name, info, h.Str(""), h.Str(""), comment, int64_t{8}, int64_t{9}, false, false,
                     int64_t{-15}, int64_t{8}, int64_t{0}, nullptr, uint32_t{0});
      else
        h.Call<void>(z, kCreate4, name, info, h.Str(""), h.Str(""), comment, int64_t{8}, int64_t{9}, false, false,
                     int64_t{-15}, int64_t{8}, int64_t{0}, nullptr, uint32_t{0}, uint32_t{0}, c.flagBase);
      ASSERT_EQ(h.Get<int64_t>(z, "Lasterror"), 0) << c.name;
      h.Call<void>(z, "Write(data as string)", h.Str("data of " + c.name));
      h.Call<void>(z, "CloseFile");
    }
    h.Call<void>(z, "Close(GlobalComment as string=\"\")", h.Str(""));
    ASSERT_EQ(h.Get<int64_t>(z, "Lasterror"), 0);
  }
  EXPECT_TRUE(UnzipTests(zip));
  const std::vector<std::string> python = PythonListing(zip);
  const std::vector<std::string> unzip = UnzipListing(zip);
  ASSERT_EQ(python.size(), cases.size());
  ASSERT_EQ(unzip.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(python[i].substr(0, python[i].find(' ')), c.flagged ? "2048" : "0") << c.name;
    // Flagged names and ASCII ones read back as written in both readers
    // (unzip reads a name from "MS-DOS", the last overload's versionMadeBy 0,
    // in the OEM code page whatever the flag says).
    if (c.flagged || c.name == "plain.txt" || c.name == "commented.txt") {
      EXPECT_EQ(python[i].substr(python[i].find(' ') + 1), c.name);
      if (c.overload != kCreate4) {
        EXPECT_EQ(unzip[i], c.name);
      }
    }
  }
}

// A source folder and files named in several scripts go into an archive in
// a folder of another script, flagged as UTF-8, and independent readers
// list them as written.
TEST_F(EntryNames, CompressFilesStoresNamesInEveryScriptAsUTF8) {
  const fs::path src = TempDir() / P(std::string("src-\xC3\x9Cn\xC3\xAF-") + kCyrillic + "-" + kJapanese);
  const std::vector<std::string> files = {kLatin, std::string(kCyrillic) + "/" + kJapanese + ".txt",
                                          std::string(kJapanese) + ".txt", "ascii.txt"};
  for (const std::string& f : files) {
    fs::create_directories((src / P(f)).parent_path());
    WriteFile(src / P(f), "contents of " + f);
  }
  const fs::path zip = TempDir() / P(std::string("\xD0\xB0\xD1\x80\xD1\x85\xD0\xB8\xD0\xB2-") + kJapanese + ".zip");
  Str message = h.Str("");
  ASSERT_EQ(h.CallShared<int64_t>("ZipKVR", kCompress, h.Folder(U8(zip)), h.Folder(U8(src)), h.StringArray(files),
                                  int64_t{0}, h.Str(""), int64_t{9}, &message),
            0)
      << message.bytes();
  EXPECT_EQ(message.bytes(), "");
  EXPECT_TRUE(UnzipTests(zip));
  const std::vector<std::string> python = PythonListing(zip);
  const std::vector<std::string> unzip = UnzipListing(zip);
  ASSERT_EQ(python.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(python[i], std::string(files[i] == "ascii.txt" ? "0 " : "2048 ") + files[i]);
    EXPECT_EQ(unzip[i], files[i]);
  }
  // And back out into a folder of yet another script, under the same names.
  const fs::path out = TempDir() / P("\xD0\xB2\xD1\x8B\xD1\x85\xD0\xBE\xD0\xB4-\xE5\x87\xBA\xE5\x8A\x9B");
  fs::create_directories(out);
  Obj u = h.New("UnZipKVR", kUnzipCtor, h.Folder(U8(zip)));
  ASSERT_TRUE(h.Call<bool>(u, kExtract, h.Folder(U8(out)), false, false, h.Str(""), &message)) << message.bytes();
  h.Call<void>(u, "Close");
  EXPECT_EQ(Tree(out), Tree(src));
}

// Archives from other tools extract under the names they mean, on both
// systems: Python's UTF-8-flagged names, a Unicode Path field beside a code
// page 437 name, and a bare code page 437 name, which on Windows is read in
// that code page and elsewhere written as its bytes.
TEST_F(EntryNames, ExtractFilesWritesTheNamesOtherToolsMean) {
  // Python flags every name that is not ASCII; the code page 437 names, one
  // with a Unicode Path field, go into an archive of their own.
  const fs::path python = TempDir() / "python.zip", dos = TempDir() / "dos.zip";
  const std::string cp437 = "Gr\x81\xE1" "e-437.txt";
  const fs::path py = TempDir() / "make.py";
  WriteFile(py,
            "import sys, zipfile\n"
            "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
            "z.writestr('\u65e5\u672c\u8a9e/\u041f\u0440\u0438\u0432\u0435\u0442.txt', b'python')\n"
            "z.writestr('caf\u00e9.txt', b'cafe')\n"
            "z.close()\n");
  std::string made;
  ASSERT_EQ(kvrtest::Run("python3 " + Quote(U8(py)) + " " + Quote(U8(python)), &made), 0) << made;
  {
    Obj z = h.New("ZipKVR", kCtor, h.Folder(U8(dos)), int64_t{0});
    const std::string up = "Gr\x81\xE1" "e-up.txt";
    for (const auto& [stored, extra, data] :
         {std::tuple<std::string, std::string, std::string>{
              up, UnicodePathField(up, "Gr\xC3\xBC\xC3\x9F" "e-up.txt"), "unicode path"},
          std::tuple<std::string, std::string, std::string>{cp437, "", "cp437"}}) {
      h.Call<void>(z, kCreate1, h.Str(stored, kEncodingUnknown), h.New("ZipFileInfoKVR"), h.Str(""),
                   h.Str(extra, kEncodingUnknown), h.Str(""), int64_t{8}, int64_t{9}, false);
      h.Call<void>(z, "Write(data as string)", h.Str(data));
      h.Call<void>(z, "CloseFile");
    }
    h.Call<void>(z, "Close(GlobalComment as string=\"\")", h.Str(""));
  }

  const fs::path out = TempDir() / "out";
  fs::create_directories(out);
  for (const fs::path& zip : {python, dos}) {
    Obj u = h.New("UnZipKVR", kUnzipCtor, h.Folder(U8(zip)));
    Str message = h.Str("");
    ASSERT_TRUE(h.Call<bool>(u, kExtract, h.Folder(U8(out)), false, false, h.Str(""), &message)) << message.bytes();
    h.Call<void>(u, "Close");
  }
#if defined(_WIN32)
  const std::string bare = "Gr\xC3\xBC\xC3\x9F" "e-437.txt";  // Grüße, read in code page 437
#else
  const std::string bare = cp437;  // the bytes, as Info-ZIP writes them
#endif
  std::vector<std::string> want = {std::string(kJapanese) + "/" + kCyrillic + ".txt=python",
                                   "caf\xC3\xA9.txt=cafe", "Gr\xC3\xBC\xC3\x9F" "e-up.txt=unicode path",
                                   bare + "=cp437"};
  std::sort(want.begin(), want.end());
#if defined(_WIN32)
  EXPECT_EQ(Tree(out), want);
#else
  // File names here are bytes, which std::filesystem passes through.
  std::vector<std::string> got;
  for (const auto& e : fs::recursive_directory_iterator(out))
    if (e.is_regular_file()) {
      const std::string rel = fs::relative(e.path(), out).string();
      got.push_back(rel + "=" + ReadFile(e.path()));
    }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
#endif
}

// What FileName gives for each kind of name: UTF-8 when the entry marks it
// so and it holds more than ASCII, ASCII as ASCII, anything else as stored
// without an encoding; a Unicode Path field written for the stored name
// gives its UTF-8 name, one written for another name is ignored. LocateFile
// keeps finding entries by their stored bytes.
TEST_F(EntryNames, FileNameFollowsTheArchivesMarks) {
  const std::string cp437 = "Gr\x81\xE1" "e-437.txt";  // Grüße in code page 437, as MS-DOS tools store it
  struct Case {
    std::string stored;
    uint32_t flagBase;
    std::string extra;
    std::string name;
    uint32_t encoding;
  };
  const std::vector<Case> cases = {
      {kLatin, 2048, "", kLatin, kEncodingUTF8},
      {"plain.txt", 2048, "", "plain.txt", kEncodingASCII},
      {"flagged-caf\xE9.txt", 2048, "", "flagged-caf\xE9.txt", kEncodingUnknown},
      {cp437, 0, "", cp437, kEncodingUnknown},
      {cp437 + "-up", 0, UnicodePathField(cp437 + "-up", "Gr\xC3\xBC\xC3\x9F" "e-up.txt"),
       "Gr\xC3\xBC\xC3\x9F" "e-up.txt", kEncodingUTF8},
      {cp437 + "-stale", 0, UnicodePathField(cp437 + "-stale", "stale.txt", 1), cp437 + "-stale", kEncodingUnknown},
  };
  const fs::path zip = TempDir() / "marks.zip";
  {
    Obj z = h.New("ZipKVR", kCtor, h.Folder(U8(zip)), int64_t{0});
    for (const Case& c : cases) {
      h.Call<void>(z, kCreate4, h.Str(c.stored, kEncodingUnknown), h.New("ZipFileInfoKVR"), h.Str(""),
                   h.Str(c.extra, kEncodingUnknown), h.Str(""), int64_t{8}, int64_t{9}, false, false, int64_t{-15},
                   int64_t{8}, int64_t{0}, nullptr, uint32_t{0}, uint32_t{0x0B00}, c.flagBase);
      ASSERT_EQ(h.Get<int64_t>(z, "Lasterror"), 0);
      h.Call<void>(z, "Write(data as string)", h.Str("x"));
      h.Call<void>(z, "CloseFile");
    }
    h.Call<void>(z, "Close(GlobalComment as string=\"\")", h.Str(""));
  }
  // The same from a file and from a string (whose source reads the extra
  // field through its own 32-bit operations).
  for (bool fromString : {false, true}) {
    Obj r = fromString ? h.New("UnZipKVR", "Constructor(data as string)", h.Str(ReadFile(zip), kEncodingUnknown))
                       : h.New("UnZipKVR", kUnzipCtor, h.Folder(U8(zip)));
    ASSERT_NE(h.Get<int64_t>(r, "Handle"), 0);
    for (const Case& c : cases) {
      Str name = h.Call<Str>(r, "FileName as string");
      EXPECT_EQ(name.bytes(), c.name) << c.name << (fromString ? " from a string" : "");
      EXPECT_EQ(name.encoding(), c.encoding) << c.name;
      h.Call<void>(r, "GoToNextFile");
    }
    EXPECT_EQ(h.Get<int64_t>(r, "Lasterror"), -100);
    h.Call<void>(r, "Close");
  }
  Obj u = h.New("UnZipKVR", kUnzipCtor, h.Folder(U8(zip)));
  const auto locate = [&](const std::string& n) {
    h.Call<void>(u, "LocateFile(filename as string, CaseSensitive as integer)", h.Str(n, kEncodingUnknown),
                 int64_t{1});
    return h.Get<int64_t>(u, "Lasterror");
  };
  EXPECT_EQ(locate(cp437 + "-up"), 0);
  EXPECT_EQ(locate("Gr\xC3\xBC\xC3\x9F" "e-up.txt"), -100);
  h.Call<void>(u, "Close");
  // Info-ZIP reads the field the same way.
  const std::vector<std::string> unzip = UnzipListing(zip);
  ASSERT_EQ(unzip.size(), cases.size()) << ::testing::PrintToString(unzip);
  EXPECT_EQ(unzip[4], "Gr\xC3\xBC\xC3\x9F" "e-up.txt");
}

// Archives written by ZipKVR in a folder of another script, with names in
// several scripts, read back by UnZipKVR under the same names, as UTF-8.
TEST_F(EntryNames, ZipKVRAndUnZipKVRRoundTripNamesInEveryScript) {
  const fs::path dir = TempDir() / P(std::string(kCyrillic) + "-" + kJapanese);
  fs::create_directories(dir);
  const fs::path zip = dir / P(std::string(kJapanese) + ".zip");
  const std::vector<std::string> names = {kLatin, std::string(kCyrillic) + "/" + kJapanese + ".txt", "ascii.txt"};
  {
    Obj z = h.New("ZipKVR", kCtor, h.Folder(U8(zip)), int64_t{0});
    ASSERT_NE(h.Get<int64_t>(z, "Handle"), 0);
    for (const std::string& n : names) {
      h.Call<void>(z, kCreate1, h.Str(n), h.New("ZipFileInfoKVR"), h.Str(""), h.Str(""), h.Str(""), int64_t{8},
                   int64_t{9}, false);
      h.Call<void>(z, "Write(data as string)", h.Str("data of " + n));
      h.Call<void>(z, "CloseFile");
    }
    h.Call<void>(z, "Close(GlobalComment as string=\"\")", h.Str(""));
    ASSERT_EQ(h.Get<int64_t>(z, "Lasterror"), 0);
  }
  Obj u = h.New("UnZipKVR", kUnzipCtor, h.Folder(U8(zip)));
  ASSERT_NE(h.Get<int64_t>(u, "Handle"), 0);
  for (const std::string& n : names) {
    Str name = h.Call<Str>(u, "FileName as string");
    EXPECT_EQ(name.bytes(), n);
    EXPECT_EQ(name.encoding(), n == "ascii.txt" ? kEncodingASCII : kEncodingUTF8);
    h.Call<void>(u, "OpenCurrentFile");
    EXPECT_EQ(h.Call<Str>(u, "ReadCurrentFile(size as integer) as string", int64_t{100}).bytes(), "data of " + n);
    h.Call<void>(u, "CloseCurrentFile");
    EXPECT_EQ(h.Get<int64_t>(u, "Lasterror"), 0);
    h.Call<void>(u, "GoToNextFile");
  }
  h.Call<void>(u, "Close");
}

}  // namespace
