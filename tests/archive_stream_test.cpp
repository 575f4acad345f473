// The read buffer of archives opened only for reading and the write window
// of archives written: they must answer every read, write, seek and tell as
// the C runtime's stream over the same bytes answers, and leave the same
// bytes, while a seek inside what they hold calls nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ioapi.h"
#include "platform/ArchiveStream.h"
#include "platform/Platform.h"

namespace {

namespace fs = std::filesystem;

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

// Bytes in memory, counting the reads asked of it; a read that reaches
// `failAt` or beyond fails.
struct MemorySource {
  std::string bytes;
  int64_t failAt = -1;
  int reads = 0;
  int sizes = 0;

  static int64_t ReadAt(void* context, void* buffer, size_t count, int64_t offset) noexcept {
    auto* m = static_cast<MemorySource*>(context);
    ++m->reads;
    if (m->failAt >= 0 && offset + static_cast<int64_t>(count) > m->failAt) return -1;
    if (offset >= static_cast<int64_t>(m->bytes.size())) return 0;
    const size_t n = std::min(count, m->bytes.size() - static_cast<size_t>(offset));
    std::memcpy(buffer, m->bytes.data() + offset, n);
    return static_cast<int64_t>(n);
  }
  static int64_t Size(void* context) noexcept {
    auto* m = static_cast<MemorySource*>(context);
    ++m->sizes;
    return static_cast<int64_t>(m->bytes.size());
  }
};

constexpr size_t kWindow = 16;

struct Buffered {
  explicit Buffered(std::string bytes) : storage(2 * kWindow) {
    source.bytes = std::move(bytes);
    reader = std::make_unique<platform::ArchiveReadBuffer>(
        platform::ArchiveReadBuffer::Source{&source, MemorySource::ReadAt, MemorySource::Size}, storage.data(),
        kWindow);
  }
  std::string Read(size_t n) {
    std::string out(n, '\0');
    out.resize(reader->Read(out.data(), n));
    return out;
  }
  MemorySource source;
  std::vector<unsigned char> storage;
  std::unique_ptr<platform::ArchiveReadBuffer> reader;
};

struct Step {
  enum Kind { kSeek, kRead } kind;
  int origin;      // for a seek
  int64_t amount;  // seek distance, or read count
};

// What the C runtime's stream over the same bytes answers, unbuffered: a
// buffered one under Wine tells a wrong position after some reads near the
// end of its buffer.
struct Reference {
  explicit Reference(const std::string& bytes) : file(std::tmpfile()) {
    std::setvbuf(file, nullptr, _IONBF, 0);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::rewind(file);
  }
  ~Reference() { std::fclose(file); }
  FILE* file;
};

std::string Describe(const Step& s) {
  if (s.kind == Step::kRead) return "read " + std::to_string(s.amount);
  return "seek " + std::to_string(s.amount) + " from " + std::to_string(s.origin);
}

// Runs `steps` on both and compares every answer.
void ExpectSameAnswers(const std::string& bytes, const std::vector<Step>& steps) {
  Buffered b(bytes);
  Reference r(bytes);
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE("step " + std::to_string(i) + ": " + Describe(s));
    if (s.kind == Step::kSeek) {
      const bool expected = platform::SeekFile(r.file, s.amount, s.origin);
      EXPECT_EQ(b.reader->Seek(static_cast<uint64_t>(s.amount), s.origin), expected);
    } else {
      std::string expected(static_cast<size_t>(s.amount), '\0');
      expected.resize(std::fread(expected.data(), 1, expected.size(), r.file));
      EXPECT_EQ(b.Read(static_cast<size_t>(s.amount)), expected);
    }
    ASSERT_EQ(b.reader->Tell(), platform::TellFile(r.file));
    EXPECT_EQ(b.reader->Failed(), std::ferror(r.file) != 0);
  }
}

TEST(ArchiveReadBuffer, AnswersAsTheRuntimeStreamDoes) {
  const std::string bytes = Pattern(100);
  const Step::Kind R = Step::kRead, S = Step::kSeek;
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"reads in a row, across windows", {{R, 0, 5}, {R, 0, 5}, {R, 0, 10}, {R, 0, 3}, {R, 0, 40}}},
      {"zero-length reads, at the start and the end", {{R, 0, 0}, {S, SEEK_END, 0}, {R, 0, 0}, {R, 0, 1}}},
      {"seeks inside the window, back and forth", {{R, 0, 4}, {S, SEEK_SET, 12}, {R, 0, 2}, {S, SEEK_CUR, -10}, {R, 0, 6}}},
      {"a read straddling the window's end", {{S, SEEK_SET, 10}, {R, 0, 4}, {R, 0, 12}}},
      {"a read larger than a window", {{R, 0, 2}, {R, 0, 50}, {R, 0, 2}}},
      {"a read past the end", {{S, SEEK_SET, 90}, {R, 0, 20}, {R, 0, 5}, {S, SEEK_CUR, -3}, {R, 0, 5}}},
      {"seeks past the end, then back", {{S, SEEK_SET, 500}, {R, 0, 4}, {S, SEEK_END, 7}, {R, 0, 1}, {S, SEEK_SET, 99}, {R, 0, 4}}},
      {"from the end, back before the start", {{S, SEEK_END, -4}, {R, 0, 8}, {S, SEEK_END, -101}, {R, 0, 2}}},
      {"before the start from here", {{R, 0, 3}, {S, SEEK_CUR, -4}, {R, 0, 2}, {S, SEEK_SET, -1}, {R, 0, 2}}},
      {"alternating between two places (directory and entries)",
       {{S, SEEK_SET, 80}, {R, 0, 4}, {S, SEEK_SET, 8}, {R, 0, 4}, {S, SEEK_SET, 84}, {R, 0, 4}, {S, SEEK_SET, 12}, {R, 0, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectSameAnswers(bytes, c.steps);
  }
  ExpectSameAnswers("", {{Step::kRead, 0, 0}, {Step::kRead, 0, 3}, {Step::kSeek, SEEK_END, 0}, {Step::kRead, 0, 1}});
}

TEST(ArchiveReadBuffer, AnswersAsTheRuntimeStreamDoesOverRandomSteps) {
  std::mt19937 random(27);
  const std::string bytes = Pattern(1000);
  for (int run = 0; run < 50; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    std::vector<Step> steps;
    for (int i = 0; i < 40; ++i) {
      const int pick = static_cast<int>(random() % 6);
      if (pick < 3) {
        steps.push_back({Step::kRead, 0, static_cast<int64_t>(random() % (pick == 0 ? 3 * kWindow : 8))});
      } else {
        const int origin = pick == 3 ? SEEK_SET : pick == 4 ? SEEK_CUR : SEEK_END;
        steps.push_back({Step::kSeek, origin, static_cast<int64_t>(random() % 1100) - (origin == SEEK_SET ? 20 : 550)});
      }
    }
    ExpectSameAnswers(bytes, steps);
    if (HasFatalFailure() || HasNonfatalFailure()) break;
  }
}

TEST(ArchiveReadBuffer, SeeksAndReadsInsideTheWindowsCallNothing) {
  Buffered b(Pattern(200));
  EXPECT_EQ(b.Read(4), Pattern(200).substr(0, 4));
  ASSERT_EQ(b.source.reads, 1);
  // A second place (say, the entry a directory record points to) takes the
  // other window; the first stays.
  ASSERT_TRUE(b.reader->Seek(150, SEEK_SET));
  EXPECT_EQ(b.Read(10), Pattern(200).substr(150, 10));
  EXPECT_EQ(b.source.reads, 2);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(b.reader->Seek(4 + i, SEEK_SET));
    EXPECT_EQ(b.Read(8), Pattern(200).substr(4 + i, 8));
    ASSERT_TRUE(b.reader->Seek(152 + i, SEEK_SET));
    EXPECT_EQ(b.Read(4), Pattern(200).substr(152 + i, 4));
    ASSERT_TRUE(b.reader->Seek(-2, SEEK_CUR));
    EXPECT_EQ(b.reader->Tell(), 154 + i);
  }
  EXPECT_EQ(b.source.reads, 2);
  EXPECT_EQ(b.source.sizes, 0);
  // A read of a window or more goes to the source once, past the windows.
  ASSERT_TRUE(b.reader->Seek(40, SEEK_SET));
  EXPECT_EQ(b.Read(2 * kWindow), Pattern(200).substr(40, 2 * kWindow));
  EXPECT_EQ(b.source.reads, 3);
}

TEST(ArchiveReadBuffer, AFailingReadGivesWhatCameBeforeAndStaysFailed) {
  Buffered b(Pattern(100));
  b.source.failAt = 40;
  EXPECT_EQ(b.Read(10), Pattern(100).substr(0, 10));  // one window, then the next
  EXPECT_EQ(b.Read(10), Pattern(100).substr(10, 10));
  EXPECT_FALSE(b.reader->Failed());
  EXPECT_EQ(b.Read(30), Pattern(100).substr(20, 12));  // the window to 32 is held; what follows fails
  EXPECT_TRUE(b.reader->Failed());
  EXPECT_EQ(b.reader->Tell(), 32);
  // Seeking, and reading what the windows hold, do not clear it.
  ASSERT_TRUE(b.reader->Seek(0, SEEK_SET));
  EXPECT_EQ(b.Read(4), Pattern(100).substr(0, 4));
  EXPECT_TRUE(b.reader->Failed());
  // A large read that fails at once gives nothing.
  ASSERT_TRUE(b.reader->Seek(50, SEEK_SET));
  EXPECT_EQ(b.Read(40), "");
  EXPECT_EQ(b.reader->Tell(), 50);
}

// A seek through minizip's table and the same seek of the runtime stream
// `r` answer alike.
void ExpectTheSameSeek(const zlib_filefunc64_def& table, voidpf s, FILE* r, int64_t offset, int whence) {
  const int origin = whence == SEEK_SET ? ZLIB_FILEFUNC_SEEK_SET
                     : whence == SEEK_CUR ? ZLIB_FILEFUNC_SEEK_CUR
                                          : ZLIB_FILEFUNC_SEEK_END;
  const bool expected = platform::SeekFile(r, offset, whence);
  ASSERT_EQ(table.zseek64_file(table.opaque, s, static_cast<ZPOS64_T>(offset), origin) == 0, expected)
      << "seek " << offset << " from " << whence;
}

// The table minizip reads archives through, on a real file: the read-only
// stream answers as a runtime stream on the same file.
TEST(ArchiveFileFunctionsReadOnly, AnswerAsTheRuntimeStreamDoes) {
  const fs::path path = fs::temp_directory_path() / ("kvr_archive_stream_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".bin");
  const std::string bytes = Pattern(3 * platform::ArchiveReadBuffer::kWindowSize + 1234);
  {
    FILE* f = platform::OpenFile(path.string().c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    ASSERT_EQ(std::fclose(f), 0);
  }
  zlib_filefunc64_def table{};
  platform::FillArchiveFileFunctions(&table, platform::PathKind::Narrow);
  voidpf s = table.zopen64_file(table.opaque, path.string().c_str(), ZLIB_FILEFUNC_MODE_READ | ZLIB_FILEFUNC_MODE_EXISTING);
  ASSERT_NE(s, nullptr);
  FILE* r = platform::OpenFile(path.string().c_str(), "rb");
  ASSERT_NE(r, nullptr);
  std::setvbuf(r, nullptr, _IONBF, 0);
  std::mt19937 random(5);
  const int64_t size = static_cast<int64_t>(bytes.size());
  for (int i = 0; i < 400; ++i) {
    const int pick = static_cast<int>(random() % 5);
    if (pick < 2) {
      const uLong n = pick == 0 ? static_cast<uLong>(random() % (size / 2)) : static_cast<uLong>(random() % 64);
      std::string got(n, '\0'), expected(n, '\0');
      got.resize(table.zread_file(table.opaque, s, got.data(), n));
      expected.resize(std::fread(expected.data(), 1, n, r));
      ASSERT_EQ(got, expected) << "read " << n << " at step " << i;
    } else {
      const int whence = pick == 2 ? SEEK_SET : pick == 3 ? SEEK_CUR : SEEK_END;
      const int64_t offset = static_cast<int64_t>(random() % (2 * size)) - (pick == 2 ? size / 8 : size);
      ASSERT_NO_FATAL_FAILURE(ExpectTheSameSeek(table, s, r, offset, whence)) << "step " << i;
    }
    ASSERT_EQ(table.ztell64_file(table.opaque, s), static_cast<ZPOS64_T>(platform::TellFile(r))) << "step " << i;
  }
  EXPECT_EQ(table.zerror_file(table.opaque, s), 0);
  EXPECT_EQ(table.zclose_file(table.opaque, s), 0);
  std::fclose(r);
  fs::remove(path);
}

// A file in memory that the write window writes into, counting the writes;
// from `failAt` on it takes no byte.
struct MemorySink {
  std::string bytes;
  int64_t failAt = -1;
  std::vector<std::pair<int64_t, size_t>> writes;  // offset, count

  static size_t WriteAt(void* context, const void* data, size_t count, int64_t offset) noexcept {
    auto* m = static_cast<MemorySink*>(context);
    m->writes.emplace_back(offset, count);
    size_t n = count;
    if (m->failAt >= 0) n = offset >= m->failAt ? 0 : std::min(count, static_cast<size_t>(m->failAt - offset));
    if (m->bytes.size() < static_cast<size_t>(offset) + n) m->bytes.resize(static_cast<size_t>(offset) + n, '\0');
    std::memcpy(m->bytes.data() + offset, data, n);
    return n;
  }
  static int64_t Size(void* context) noexcept { return static_cast<int64_t>(static_cast<MemorySink*>(context)->bytes.size()); }
};

struct Windowed {
  explicit Windowed(platform::ArchiveWriteBuffer::Rule rule)
      : storage(kWindow), writer(platform::ArchiveWriteBuffer::Sink{&sink, MemorySink::WriteAt, MemorySink::Size},
                                 storage.data(), kWindow, rule) {}
  size_t Write(const std::string& s) { return writer.Write(s.data(), s.size()); }
  MemorySink sink;
  std::vector<unsigned char> storage;
  platform::ArchiveWriteBuffer writer;
};

// What minizip does for each small entry: the local header and the data,
// a seek back to the header's CRC field, 12 bytes, a seek back to the end.
void WriteEntry(Windowed& w, int64_t at, const std::string& data) {
  ASSERT_EQ(w.Write("PK34hdr"), 7u);
  ASSERT_EQ(w.Write(data), data.size());
  ASSERT_TRUE(w.writer.Seek(static_cast<uint64_t>(at + 3), SEEK_SET));
  ASSERT_EQ(w.Write("crc"), 3u);
  ASSERT_TRUE(w.writer.Seek(static_cast<uint64_t>(at + 7 + static_cast<int64_t>(data.size())), SEEK_SET));
}

TEST(ArchiveWriteBuffer, AnEntryCompletedInTheWindowIsOneWrite) {
  {
    SCOPED_TRACE("each entry");
    Windowed w(platform::ArchiveWriteBuffer::Rule::kEachEntry);
    WriteEntry(w, 0, "abc");
    EXPECT_EQ(w.sink.writes, (std::vector<std::pair<int64_t, size_t>>{{0, 10}})) << "written once completed";
    WriteEntry(w, 10, "de");
    EXPECT_EQ(w.sink.bytes, "PK3crcrabcPK3crcrde");
    EXPECT_EQ(w.sink.writes.size(), 2u);
  }
  {
    SCOPED_TRACE("when full");
    Windowed w(platform::ArchiveWriteBuffer::Rule::kWhenFull);
    WriteEntry(w, 0, "abc");
    EXPECT_TRUE(w.sink.writes.empty());
    ASSERT_EQ(w.Write(std::string(10, 'x')), 10u);  // does not fit: the held bytes go first
    EXPECT_EQ(w.sink.writes, (std::vector<std::pair<int64_t, size_t>>{{0, 10}}));
    ASSERT_EQ(w.Write(std::string(kWindow, 'y')), kWindow);  // a window or more goes straight through
    EXPECT_EQ(w.sink.writes, (std::vector<std::pair<int64_t, size_t>>{{0, 10}, {10, 10}, {20, kWindow}}));
    EXPECT_TRUE(w.writer.Flush());
    EXPECT_EQ(w.sink.bytes, "PK3crcrabc" + std::string(10, 'x') + std::string(kWindow, 'y'));
  }
}

TEST(ArchiveWriteBuffer, AFailedWriteShowsAtTheCallThatWritesAndWritingGoesOnAfter) {
  Windowed w(platform::ArchiveWriteBuffer::Rule::kEachEntry);
  w.sink.failAt = 4;
  ASSERT_EQ(w.Write("PK34hdr"), 7u);
  ASSERT_EQ(w.Write("abc"), 3u);
  ASSERT_TRUE(w.writer.Seek(3, SEEK_SET)) << "back inside the window: nothing is written yet";
  ASSERT_EQ(w.Write("crc"), 3u);
  EXPECT_FALSE(w.writer.Seek(10, SEEK_SET)) << "completing the entry writes it, and the file takes 4 bytes";
  EXPECT_EQ(w.writer.Tell(), 6) << "the position stays where it was";
  w.sink.failAt = -1;
  ASSERT_TRUE(w.writer.Seek(10, SEEK_SET));
  ASSERT_EQ(w.Write("next"), 4u);
  EXPECT_TRUE(w.writer.Flush());
  EXPECT_EQ(w.sink.bytes, std::string("PK3c") + std::string(6, '\0') + "next");
  // A write that does not fit reports the held bytes the file refused.
  w.sink.failAt = 14;
  ASSERT_EQ(w.Write("held"), 4u);
  EXPECT_EQ(w.Write(std::string(kWindow - 1, 'z')), 0u);
}

// The table minizip writes archives through, on a real file, against an
// unbuffered runtime stream on another file given the same steps: every
// answer and, at the end, every byte are the same, for either rule. Reads
// come in where minizip reads an archive it adds to.
TEST(ArchiveFileFunctionsWritten, AnswerAndWriteAsTheRuntimeStreamDoes) {
  const std::string tag = std::to_string(::testing::UnitTest::GetInstance()->random_seed());
  const fs::path path = fs::temp_directory_path() / ("kvr_archive_written_" + tag + ".bin");
  const fs::path reference = fs::temp_directory_path() / ("kvr_archive_reference_" + tag + ".bin");
  for (platform::ArchiveWriting writing : {platform::ArchiveWriting::kEntryByEntry, platform::ArchiveWriting::kWholeArchive}) {
    SCOPED_TRACE(writing == platform::ArchiveWriting::kEntryByEntry ? "entry by entry" : "whole archive");
    zlib_filefunc64_def table{};
    platform::FillArchiveFileFunctions(&table, platform::PathKind::Narrow, writing);
    // An archive added to: opened to be read and written.
    FILE* empty = platform::OpenFile(path.string().c_str(), "wb");
    ASSERT_NE(empty, nullptr);
    std::fclose(empty);
    voidpf s = table.zopen64_file(table.opaque, path.string().c_str(),
                                  ZLIB_FILEFUNC_MODE_READ | ZLIB_FILEFUNC_MODE_WRITE | ZLIB_FILEFUNC_MODE_EXISTING);
    ASSERT_NE(s, nullptr);
    FILE* r = platform::OpenFile(reference.string().c_str(), "w+b");
    ASSERT_NE(r, nullptr);
    std::setvbuf(r, nullptr, _IONBF, 0);
    std::mt19937 random(9);
    const std::string pattern = Pattern(300 * 1024);
    for (int i = 0; i < 3000; ++i) {
      const int pick = static_cast<int>(random() % 10);
      if (pick < 5) {
        // Mostly small writes, some of minizip's 64 KiB pieces and larger.
        const size_t n = pick == 0 ? static_cast<size_t>(random() % (200 * 1024)) : static_cast<size_t>(random() % 40);
        const size_t from = static_cast<size_t>(random() % (pattern.size() - n));
        ASSERT_EQ(table.zwrite_file(table.opaque, s, pattern.data() + from, static_cast<uLong>(n)),
                  std::fwrite(pattern.data() + from, 1, n, r))
            << "write " << n << " at step " << i;
      } else if (pick == 5) {
        const uLong n = static_cast<uLong>(random() % 100);
        std::string got(n, '\0'), expected(n, '\0');
        got.resize(table.zread_file(table.opaque, s, got.data(), n));
        expected.resize(std::fread(expected.data(), 1, n, r));
        ASSERT_EQ(got, expected) << "read " << n << " at step " << i;
        platform::SeekFile(r, 0, SEEK_CUR);  // the runtime wants one between a read and a write
      } else {
        const int whence = pick <= 7 ? SEEK_SET : pick == 8 ? SEEK_CUR : SEEK_END;
        const int64_t size = platform::TellFile(r) + 1;
        const int64_t offset = whence == SEEK_SET ? static_cast<int64_t>(random() % static_cast<uint64_t>(size + 100))
                                                  : static_cast<int64_t>(random() % 200) - 150;
        ASSERT_NO_FATAL_FAILURE(ExpectTheSameSeek(table, s, r, offset, whence)) << "step " << i;
      }
      ASSERT_EQ(table.ztell64_file(table.opaque, s), static_cast<ZPOS64_T>(platform::TellFile(r))) << "step " << i;
    }
    EXPECT_EQ(table.zerror_file(table.opaque, s), 0);
    EXPECT_EQ(table.zclose_file(table.opaque, s), 0);
    ASSERT_EQ(std::fclose(r), 0);
    std::string written, expected;
    for (auto [file, out] : {std::pair{&path, &written}, std::pair{&reference, &expected}}) {
      FILE* f = platform::OpenFile(file->string().c_str(), "rb");
      ASSERT_NE(f, nullptr);
      char piece[65536];
      for (size_t n; (n = std::fread(piece, 1, sizeof piece, f)) > 0;) out->append(piece, n);
      std::fclose(f);
    }
    EXPECT_EQ(written.size(), expected.size());
    EXPECT_TRUE(written == expected) << "the same bytes";
  }
  fs::remove(path);
  fs::remove(reference);
}

}  // namespace
