// The minizip we build from zlib's source must encrypt and decrypt
// traditional PKWARE encryption correctly: other readers open what it
// encrypts, and it opens what other writers encrypt.

#include <random>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/PluginTest.h"
#include "unzip.h"
#include "zip.h"
#include "zlib.h"

namespace {

namespace fs = std::filesystem;

// Each test gets its own scratch directory, which TearDown removes with everything in it, even
// when an ASSERT ends the test early.
class MinizipCrypt : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random number keeps runs on one machine apart, and the test name separates the tests
    // within a run.
    dir_ = fs::temp_directory_path() / ("kvr-minizip-" + std::to_string(std::random_device{}()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

const std::string kText = "The quick brown fox jumps over the lazy dog.\n";

// Builds 200 numbered lines, 9890 bytes in all: 200 times the 45 bytes of kText plus 890 bytes of
// prefixes.
std::string Payload() {
  std::string s;
  for (int i = 0; i < 200; ++i) s += std::to_string(i) + ": " + kText;
  return s;
}

TEST_F(MinizipCrypt, EntryWeEncryptOpensWithInfoZipAndPython) {
  const std::string data = Payload();
  const fs::path archive = dir_ / "ours.zip";
  zipFile zf = zipOpen64(archive.string().c_str(), APPEND_STATUS_CREATE);
  ASSERT_NE(zf, nullptr);
  // The CRC has to be known before the entry is opened, because minizip puts part of it into the
  // encryption header, where readers check the password against it.
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  zip_fileinfo info{};
  // Negative window bits select raw deflate, since ZIP entries carry no zlib header.
  ASSERT_EQ(zipOpenNewFileInZip3_64(zf, "secret.txt", &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 9, 0,
                                    -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, "pa55word", crc, 0),
            ZIP_OK);
  ASSERT_EQ(zipWriteInFileInZip(zf, data.data(), static_cast<unsigned>(data.size())), ZIP_OK);
  ASSERT_EQ(zipCloseFileInZip(zf), ZIP_OK);
  // Writes the central directory, without which the readers below could not list the entry.
  ASSERT_EQ(zipClose(zf, nullptr), ZIP_OK);

  std::string out;
  EXPECT_EQ(kvrtest::Run("unzip -P pa55word -p " + kvrtest::Quote(archive.string()) + " secret.txt", &out), 0);
  EXPECT_EQ(out, data);
  EXPECT_EQ(kvrtest::Run("python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
                         "sys.stdout.buffer.write(z.read('secret.txt', pwd=b'pa55word'))\" " +
                             kvrtest::Quote(archive.string()),
                         &out),
            0);
  EXPECT_EQ(out, data);
  // The header check alone can let a wrong password through by chance; -t also decompresses the
  // data and compares its CRC.
  EXPECT_NE(kvrtest::Run("unzip -P wrong -t " + kvrtest::Quote(archive.string()), &out), 0);
}

TEST_F(MinizipCrypt, EntryInfoZipEncryptsOpensWithOurs) {
  const std::string data = Payload();
  kvrtest::WriteFile(dir_ / "plain.txt", data);
  const fs::path archive = dir_ / "theirs.zip";
  std::string out;
  // Running zip inside the directory stores the bare name plain.txt, which unzLocateFile looks for
  // below.
  ASSERT_EQ(kvrtest::Run("cd " + kvrtest::Quote(dir_.string()) + " && zip -q -P s3cret theirs.zip plain.txt", &out), 0)
      << out;

  unzFile uf = unzOpen64(archive.string().c_str());
  ASSERT_NE(uf, nullptr);
  ASSERT_EQ(unzLocateFile(uf, "plain.txt", 0), UNZ_OK);
  unz_file_info64 info{};
  ASSERT_EQ(unzGetCurrentFileInfo64(uf, &info, nullptr, 0, nullptr, 0, nullptr, 0), UNZ_OK);
  // Bit 0 marks an encrypted entry; without this check a plain entry could pass without any
  // decryption.
  EXPECT_EQ(info.flag & 1, 1u) << "Info-ZIP must have encrypted the entry";
  ASSERT_EQ(unzOpenCurrentFilePassword(uf, "s3cret"), UNZ_OK);
  // The 16 spare bytes let an overlong entry show up as a larger n instead of being cut to the
  // expected size.
  std::string read(data.size() + 16, '\0');
  int n = unzReadCurrentFile(uf, read.data(), static_cast<unsigned>(read.size()));
  ASSERT_EQ(n, static_cast<int>(data.size()));
  read.resize(n);
  EXPECT_EQ(read, data);
  // With the entry read to its end, closing it also reports a CRC mismatch.
  EXPECT_EQ(unzCloseCurrentFile(uf), UNZ_OK);
  EXPECT_EQ(unzClose(uf), UNZ_OK);
}

}  // namespace
