// Names in every script, on both systems: the UTF-8 flag the writer sets,
// what independent readers list, the encodings the reader tags names with,
// the Unicode Path field, and the names files get on disk.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "plugin/HostABI.h"
#include "support/PluginTest.h"

namespace {

namespace fs = std::filesystem;
using kvrtest::Quote;
using kvrtest::ReadFile;
using kvrtest::WriteFile;
using xhost::Obj;
using xhost::Str;

constexpr const char* kZipCtor = "Constructor(file as folderitem, append as integer = 0)";
constexpr const char* kCreate1 =
    "CreateFile(Filename as string, FileInfo as ZipFileInfoKVR, ExtraLocal as string = \"\", "
    "ExtraGlobal as string = \"\", Comment as String = \"\", CompressionMethod as integer = 8, "
    "Level as Integer = 9, Zip64 as boolean = false)";
constexpr const char* kCreate2 =
    "CreateFile(Filename as string, FileInfo as ZipFileInfoKVR, ExtraLocal as string, "
    "ExtraGlobal as string, Comment as String, CompressionMethod as integer, Level as Integer, "
    "Zip64 as boolean, Raw as boolean)";
constexpr const char* kCreate3 =
    "CreateFile(Filename as string, FileInfo as ZipFileInfoKVR, ExtraLocal as string, "
    "ExtraGlobal as string, Comment as String, CompressionMethod as integer, Level as Integer, "
    "Zip64 as boolean, Raw as boolean, WindowBits as integer, MemLevel as integer, "
    "Strategy as integer, Password as string, crcForCtypting as UInt32)";
constexpr const char* kCreate4 =
    "CreateFile(Filename as string, FileInfo as ZipFileInfoKVR, ExtraLocal as string, "
    "ExtraGlobal as string, Comment as String, CompressionMethod as integer, Level as Integer, "
    "Zip64 as boolean, Raw as boolean, WindowBits as integer, MemLevel as integer, "
    "Strategy as integer, Password as string, crcForCtypting as UInt32, versionMadeBy as UInt32, "
    "flagBase as UInt32)";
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

class Names : public kvrtest::PluginTest {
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
    return Lines(out);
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
TEST_F(Names, CreateFileMarksUTF8NamesAndComments) {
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
    Obj z = h.New("ZipKVR", kZipCtor, h.Folder(U8(zip)), int64_t{0});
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
TEST_F(Names, CompressFilesStoresNamesInEveryScriptAsUTF8) {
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
}

}  // namespace
