// GZipFileKVR: gzip files on disk and gzip images held in strings, through
// zlib's gzip file layer.
//
// Three ways to open: a FolderItem with a zlib mode string (Open); an image in
// a string, read back through a temporary file (OpenString); a new image
// written to a temporary file and returned whole (CreateForString, then
// CloseForString). The temporary file is created atomically, is private to the
// process and disappears when it is closed. The gzip layer of an in-memory
// image runs on its own duplicate of the file's descriptor (libext/gzkeepfd),
// so closing the layer leaves the file open for reading the image back.
//
// Handle follows the rule of plugin/HeldHandle.h: the members act on the
// layer only while Handle shows it, and Close and the finalizer close it
// whatever Handle shows, so a file is always finished.
//
// Writing compressed data (a file opened to write without "T", and every
// CreateForString image) deflates in blocks on all threads
// (zstream/BlockDeflate) rather than in the layer: the layer is opened
// transparent ("T") and carries the gzip member this file builds, header,
// blocks and trailer, to the file, so its file code, buffering and error
// texts stay the ones in use. Each member answers as the layer's compressed
// writing would: Position counts the bytes written, Flush and SetParameter
// push out what is buffered, Direct is false. Data shorter than one block
// comes out byte for byte as the layer writes it.
//
// A regular file or an image opened for reading that is one plain gzip
// member of bounded size is decoded whole when it is opened, by libdeflate,
// several times faster than the layer's streaming inflate; Read, ReadData,
// ReadByte, EOF, Position and Rewind then serve those bytes exactly as the
// layer would, while the layer stays open, unread, for the members that
// never see the data. (A helper thread has the pages of large data backed
// ahead of the decoder.) Anything else (several members, bytes after the
// member, a header CRC, damage, a member too large) is read by the layer, as
// it always was.

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <thread>
#include <utility>

#include "libext/gzkeepfd.h"
#include "libext/whole_reads.h"
#include "platform/Platform.h"
#include "plugin/Errors.h"
#include "plugin/FolderItems.h"
#include "plugin/HeldHandle.h"
#include "plugin/HostText.h"
#include "plugin/Utf8.h"
#include "plugin/HostValues.h"
#include "plugin/MemoryBlocks.h"
#include "plugin/Registry.h"
#include "zstream/BlockDeflate.h"
#include "zstream/Crc32.h"
#include "zstream/SharedMembers.h"
#include "zstream/Workers.h"

namespace {

// A gzip member being written in blocks, through a transparent layer.
struct GzipBlocks {
  GzipBlocks(int level, int strategy) noexcept
      : engine(level, strategy, zstream::BlockCheck::kCrc32), level(level), strategy(strategy) {}
  zstream::BlockDeflater engine;
  int level;            // for the next member's header
  int strategy;
  int64_t position = 0;     // bytes written, as the layer counts them: every member, the gaps of seeks
  int64_t gapTo = -1;       // a forward seek not yet filled: the position it reaches; -1 for none
  bool headerDue = true;    // the member's header is still to be written
  bool finishDue = true;    // a member is open: Close or Flush(4) ends it (also a fresh file's empty one)
  int error = Z_OK;         // a failure of our own (Z_MEM_ERROR), reported as the layer's are
  gzFile layer = nullptr;   // the layer written to, during a call
};

struct GZipFileKVRRecord {
  plugin::HeldHandle<gzFile> layer;  // the gzip layer this object opened, and Handle as Xojo code sees it
  FILE* WriteTempFile;  // temporary file under a CreateForString image, or null
  FILE* ReadTempFile;   // temporary file under an OpenString image, or null
  RBInteger Lasterror;  // status of the last operation: 0, -1 or a zlib code (standard accessor)
  bool writing;         // the layer opened by Open writes (its mode's last r, w or a is w or a)
  // The last close that could not write everything: the layer's code (0 when
  // there was none) and its text, reported by ErrorCode and ErrorMessage
  // while nothing is open. Cleared by the next Close or opening.
  RBInteger closeError;
  char closeMessage[512];
  GzipBlocks* blocks;  // the data deflated in blocks, when the layer opened transparent carries it; else null
  // The data of a file opened for reading, decoded whole when it was opened
  // (null when the layer reads it): what the reading members serve instead
  // of the layer, which is then never read.
  uint8_t* decoded;
  int64_t decodedSize;  // bytes in `decoded`
  int64_t decodedAt;    // the read position, as the layer's gztell (beyond the end after a seek there)
  bool decodedPast;     // a read asked for more than was left, as the layer's gzeof
};

constexpr unsigned kLayerBufferSize = 131072;  // given to gzbuffer on every way of opening
// The layer takes counts as int: larger transfers go through it in pieces of
// this size, so a count of 2 GiB or more is neither refused nor cut to 32 bits.
constexpr int64_t kPieceSize = int64_t{1} << 30;
// The longest string MakeHostString builds.
constexpr int64_t kMaxStringLength = 0x7FFFFFFF;

// Files and images read whole give at most this many bytes and hold at most
// this many: decoding takes about the data in and the data out at once.
constexpr int64_t kWholeReadLimit = int64_t{128} << 20;
// The smallest gzip member: a 10-byte header, an empty deflate block, the
// 8-byte trailer.
constexpr int64_t kSmallestMember = 20;

constexpr const char* kNoFileToWrite = "No gzip file open to wrtie to.";
constexpr const char* kNoFileToRead = "No gzip file open to read from.";
constexpr const char* kNoReadBuffer = "Failed to allocate read buffer.";

GZipFileKVRRecord* RecordOf(HostObject self) noexcept {
  return plugin::InstanceRecord<GZipFileKVRRecord>(self, GZipFileKVRClass);
}

// Reads up to `count` bytes into `buffer`, in pieces the layer accepts.
// Returns the number of bytes delivered (fewer at the end of the data), or -1
// when an error stopped the read before any byte came.
int64_t ReadPieces(gzFile layer, uint8_t* buffer, int64_t count) noexcept {
  int64_t total = 0;
  while (total < count) {
    const int64_t want = count - total < kPieceSize ? count - total : kPieceSize;
    const int n = gzread(layer, buffer + total, static_cast<unsigned>(want));
    if (n < 0) return total > 0 ? total : -1;  // the error stays with the layer for the next call
    total += n;
    if (n < want) break;
  }
  return total;
}

// Writes all `count` bytes, in pieces the layer accepts. True when the layer
// took every byte.
bool WritePieces(gzFile layer, const uint8_t* data, int64_t count) noexcept {
  int64_t total = 0;
  while (total < count) {
    const int64_t piece = count - total < kPieceSize ? count - total : kPieceSize;
    if (gzwrite(layer, data + total, static_cast<unsigned>(piece)) != static_cast<int>(piece)) return false;
    total += piece;
  }
  return true;
}

// ---- opening and closing

// Where the deflate data of the gzip member at the start of `image`
// (`length` >= kSmallestMember bytes) begins, past its header: the fixed
// part, then the extra field, name and comment its flags announce, all
// before the 8-byte trailer. 0 when it is not such a header, has a header
// CRC, or sets a reserved flag (which the layer refuses).
size_t DeflateDataStart(const uint8_t* image, size_t length) noexcept {
  if (image[0] != 0x1F || image[1] != 0x8B || image[2] != Z_DEFLATED) return 0;
  const uint8_t flags = image[3];
  if (flags & 0xE2) return 0;  // reserved (0xE0), header CRC (0x02)
  const size_t end = length - 8;
  size_t at = 10;
  if (flags & 0x04) {  // extra field, its length first
    if (end - at < 2) return 0;
    const size_t n = size_t{image[at]} | size_t{image[at + 1]} << 8;
    at += 2;
    if (end - at < n) return 0;
    at += n;
  }
  for (const uint8_t zeroEnded : {uint8_t{0x08}, uint8_t{0x10}}) {  // name, comment
    if (!(flags & zeroEnded)) continue;
    const void* zero = std::memchr(image + at, 0, end - at);
    if (!zero) return 0;
    at = static_cast<size_t>(static_cast<const uint8_t*>(zero) - image) + 1;
  }
  return at;
}

// Decoded data of at least this size has its pages faulted in by a helper
// thread, ahead of the decoder that fills them, when compression may use
// threads: about a fifth of the time of a 100 MB member went to page faults.
constexpr size_t kPrefaultFrom = size_t{8} << 20;

// Starts that helper for `size` bytes at `block`; an empty thread when there
// is none (small data, one thread, no such request, no thread to be had).
std::thread PrefaultAhead(uint8_t* block, size_t size) noexcept {
  if (!platform::kPrefaultsPages || !block || size < kPrefaultFrom || zstream::CompressionThreads() < 2) return {};
  try {
    return std::thread([block, size] { platform::PrefaultPages(block, size); });
  } catch (...) {
    return {};
  }
}

uint32_t Le32(const uint8_t* p) noexcept {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The data of `image` (`length` bytes) decoded whole, as a GrowableResize
// block in *out of *outSize bytes; false when the layer is to read it
// instead. Taken only when the image is exactly one gzip member that ends
// where the image ends, without a header CRC, whose deflate data ends at
// its trailer and gives 1 to kWholeReadLimit bytes that match the
// trailer's CRC-32 and length: then the layer would give the same bytes,
// without an error.
bool DecodeWholeImage(const uint8_t* image, int64_t length, uint8_t** out, int64_t* outSize) noexcept {
  *out = nullptr;
  if (!libext::WholeReadsAllowed() || length < kSmallestMember || length > kWholeReadLimit) return false;
  const size_t start = DeflateDataStart(image, static_cast<size_t>(length));
  if (start == 0) return false;
  const uint8_t* trailer = image + length - 8;
  const uint32_t size = Le32(trailer + 4);
  if (size == 0 || size > kWholeReadLimit) return false;
  libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
  if (!decompressor) return false;
  auto* bytes = static_cast<uint8_t*>(platform::GrowableResize(nullptr, size));
  const size_t deflated = static_cast<size_t>(trailer - image) - start;
  std::thread prefault = PrefaultAhead(bytes, size);
  size_t used = 0, produced = 0;
  const bool whole = bytes &&
                     libdeflate_deflate_decompress_ex(decompressor, image + start, deflated, bytes, size, &used,
                                                      &produced) == LIBDEFLATE_SUCCESS &&
                     used == deflated && produced == size && zstream::Crc32(0, bytes, size) == Le32(trailer);
  if (prefault.joinable()) prefault.join();
  libdeflate_free_decompressor(decompressor);
  if (!whole) {
    platform::GrowableFree(bytes);
    return false;
  }
  *out = bytes;
  *outSize = size;
  libext::CountWholeRead();
  return true;
}

// The regular file at `path` decoded whole (DecodeWholeImage); false when
// it is not one, cannot be read, or is not such an image.
bool DecodeWholeFile(const char16_t* path, uint8_t** out, int64_t* outSize) noexcept {
  *out = nullptr;
  if (!libext::WholeReadsAllowed()) return false;
  FILE* file = platform::OpenWide(path, "rb");
  if (!file) return false;
  // Pipes and devices tell no size (or none the system can give): only a
  // file of a gzip member's size is read here, never data the layer needs.
  platform::FileFacts facts{};
  bool whole = false;
  if (platform::DescribeOpenFile(file, &facts) && facts.size >= kSmallestMember && facts.size <= kWholeReadLimit) {
    auto* image = static_cast<uint8_t*>(platform::GrowableResize(nullptr, static_cast<size_t>(facts.size)));
    whole = image && std::fread(image, 1, static_cast<size_t>(facts.size), file) == static_cast<size_t>(facts.size) &&
            std::fgetc(file) == EOF && DecodeWholeImage(image, facts.size, out, outSize);
    platform::GrowableFree(image);
  }
  std::fclose(file);
  return whole;
}

// Keeps decoded data for the reading members; null keeps none.
void KeepDecoded(GZipFileKVRRecord* r, uint8_t* bytes, int64_t size) noexcept {
  platform::GrowableFree(r->decoded);
  r->decoded = bytes;
  r->decodedSize = bytes ? size : 0;
  r->decodedAt = 0;
  r->decodedPast = false;
}

// Whether the gzip layer opens a file for writing with `mode`: as the layer
// reads a mode, the last of r, w and a decides.
bool ModeWrites(const char* mode) noexcept {
  bool writes = false;
  for (; *mode; ++mode) {
    if (*mode == 'r') writes = false;
    if (*mode == 'w' || *mode == 'a') writes = true;
  }
  return writes;
}

// ---- writing in blocks

// The header zlib's deflate puts before a gzip member at this level and
// strategy (no name, no time, this system's code), taken from deflate itself.
bool MakeGzipHeader(int level, int strategy, uint8_t header[10]) noexcept {
  z_stream s = {};
  if (deflateInit2(&s, level, Z_DEFLATED, MAX_WBITS + 16, 8, strategy) != Z_OK) return false;
  uint8_t out[64];
  s.next_out = out;
  s.avail_out = sizeof out;
  const int r = deflate(&s, Z_FINISH);
  deflateEnd(&s);
  if (r != Z_STREAM_END || s.total_out < 10) return false;
  std::memcpy(header, out, 10);
  return true;
}

// The engine's sink: the member's header before its first bytes, then the
// bytes, into the layer.
bool WriteBlocksOut(void* context, const uint8_t* bytes, size_t length) {
  auto* b = static_cast<GzipBlocks*>(context);
  if (b->headerDue) {
    uint8_t header[10];
    if (!MakeGzipHeader(b->level, b->strategy, header)) {
      b->error = Z_MEM_ERROR;
      return false;
    }
    if (!WritePieces(b->layer, header, sizeof header)) return false;
    b->headerDue = false;
  }
  return WritePieces(b->layer, bytes, static_cast<int64_t>(length));
}

// The error that stops the member, as the layer's writing reports one: ours
// (out of memory), else the layer's (a failed write); Z_OK when none.
int BlocksError(GzipBlocks* b) noexcept {
  if (b->error != Z_OK) return b->error;
  int code = Z_OK;
  gzerror(b->layer, &code);
  return code;
}

// Z_OK, or the failure behind an engine call's result `r`.
int BlocksResult(GzipBlocks* b, int r) noexcept {
  if (r == Z_OK) return Z_OK;
  if (r != Z_ERRNO && b->error == Z_OK) b->error = r;
  const int e = BlocksError(b);
  return e != Z_OK ? e : Z_ERRNO;
}

// Takes `count` bytes into the member. False, as the layer's gzwrite, once
// anything has failed.
bool TakeBlocks(GzipBlocks* b, gzFile layer, const uint8_t* data, int64_t count) noexcept {
  b->layer = layer;
  if (BlocksError(b) != Z_OK) return false;
  b->finishDue = true;
  while (count > 0) {
    const int64_t piece = count < kPieceSize ? count : kPieceSize;
    if (BlocksResult(b, b->engine.Write(data, static_cast<size_t>(piece), WriteBlocksOut, b)) != Z_OK) return false;
    b->position += piece;
    data += piece;
    count -= piece;
  }
  return true;
}

// As the layer does, a seek forward only records the gap; the next write,
// flush, change of parameters or the close fills it with zeros. False when
// that fails.
bool FillGap(GzipBlocks* b, gzFile layer) noexcept {
  if (b->gapTo < 0) return true;
  const int64_t to = std::exchange(b->gapTo, -1);
  static const uint8_t kZeros[16384] = {};
  while (b->position < to)
    if (!TakeBlocks(b, layer, kZeros, std::min<int64_t>(to - b->position, sizeof kZeros))) return false;
  return true;
}

bool WriteBlocks(GzipBlocks* b, gzFile layer, const uint8_t* data, int64_t count) noexcept {
  return FillGap(b, layer) && TakeBlocks(b, layer, data, count);
}

// The status of a failed FillGap or TakeBlocks, as the layer reports it.
int BlocksFailure(GzipBlocks* b) noexcept {
  const int e = BlocksError(b);
  return e != Z_OK ? e : Z_ERRNO;
}

// Ends the open member: its last blocks and its trailer (CRC-32 and length,
// little-endian). With none open (nothing written since the last end)
// there is nothing to do, as for the layer.
int FinishBlocks(GzipBlocks* b, gzFile layer) noexcept {
  b->layer = layer;
  if (!FillGap(b, layer)) return BlocksFailure(b);
  if (!b->finishDue) return Z_OK;
  if (int r = BlocksResult(b, b->engine.Flush(zstream::BlockDeflater::FlushKind::kFinish, WriteBlocksOut, b));
      r != Z_OK)
    return r;
  const uint32_t crc = b->engine.Check();
  const uint32_t length = static_cast<uint32_t>(b->engine.TotalIn());
  const uint8_t trailer[8] = {static_cast<uint8_t>(crc),          static_cast<uint8_t>(crc >> 8),
                              static_cast<uint8_t>(crc >> 16),    static_cast<uint8_t>(crc >> 24),
                              static_cast<uint8_t>(length),       static_cast<uint8_t>(length >> 8),
                              static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24)};
  if (!WritePieces(layer, trailer, sizeof trailer)) return BlocksResult(b, Z_ERRNO);
  b->headerDue = true;
  b->finishDue = false;
  return Z_OK;
}

// The level and strategy the layer takes from a mode: the last digit, and
// the last of f, h, R and F.
void ModeParameters(const char* mode, int* level, int* strategy) noexcept {
  *level = Z_DEFAULT_COMPRESSION;
  *strategy = Z_DEFAULT_STRATEGY;
  for (; *mode; ++mode) {
    if (*mode >= '0' && *mode <= '9') *level = *mode - '0';
    if (*mode == 'f') *strategy = Z_FILTERED;
    if (*mode == 'h') *strategy = Z_HUFFMAN_ONLY;
    if (*mode == 'R') *strategy = Z_RLE;
    if (*mode == 'F') *strategy = Z_FIXED;
  }
}

// For a mode that writes compressed data: a new member state, and in
// `transparent` the mode that opens the layer to carry it. Null (the layer
// then compresses itself) for other modes, or when no memory can be had.
GzipBlocks* StartBlocks(const char* mode, char (&transparent)[64]) noexcept {
  const size_t n = std::strlen(mode);
  if (!ModeWrites(mode) || std::strchr(mode, 'T') || n + 2 > sizeof transparent) return nullptr;
  int level, strategy;
  ModeParameters(mode, &level, &strategy);
  auto* b = new (std::nothrow) GzipBlocks(level, strategy);
  if (!b) return nullptr;
  std::memcpy(transparent, mode, n);
  transparent[n] = 'T';
  transparent[n + 1] = '\0';
  return b;
}

void KeepCloseError(GZipFileKVRRecord* r, int code, const char* text) noexcept {
  r->closeError = code;
  if (!text) text = "";
  size_t n = std::strlen(text);
  if (n >= sizeof r->closeMessage) {
    // Cut short, but not inside a UTF-8 sequence of a path.
    n = sizeof r->closeMessage - 1;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(r->closeMessage, text, n);
  r->closeMessage[n] = '\0';
}

// Writes everything a writing layer still holds, ends its gzip member and
// closes the layer with `close`. Returns 0 when every byte reached the file;
// otherwise the layer's code, which is kept with its text for ErrorCode and
// ErrorMessage. The flush comes first so that the text, which names the file
// and the system's reason, can still be had from the layer; what the close
// writes after it is nothing more.
int FinishWriting(GZipFileKVRRecord* r, gzFile layer, int (*close)(gzFile)) noexcept {
  int code = Z_OK;
  gzerror(layer, &code);  // a write that failed before leaves its error with the layer
  if (code == Z_OK) code = gzflush(layer, Z_FINISH);
  if (code != Z_OK) {
    const char* text = gzerror(layer, nullptr);
    KeepCloseError(r, code, text);
  }
  errno = 0;
  const int closed = close(layer);
  if (code == Z_OK && closed != Z_OK) {
    code = closed;
    KeepCloseError(r, code, closed == Z_ERRNO && errno != 0 ? std::strerror(errno) : "");
  }
  return code;
}

// FinishWriting for a layer that carries a member deflated in blocks (`b`,
// or null for one that compresses itself): the member is ended first. A
// failure of our own leaves the file incomplete and is kept as the layer's
// are.
int FinishWritingBlocks(GZipFileKVRRecord* r, GzipBlocks* b, gzFile layer, int (*close)(gzFile)) noexcept {
  if (b && FinishBlocks(b, layer) != Z_OK && b->error != Z_OK) {
    KeepCloseError(r, b->error, b->error == Z_MEM_ERROR ? "out of memory" : "internal error: deflate stream corrupt");
    close(layer);
    return b->error;
  }
  return FinishWriting(r, layer, close);
}

// Closes whatever is open. Returns 0, or the code of a file opened for
// writing whose last bytes could not be written (see FinishWriting).
int CloseEverything(GZipFileKVRRecord* r) noexcept {
  int status = Z_OK;
  gzFile layer = r->layer.Take();
  GzipBlocks* blocks = std::exchange(r->blocks, nullptr);
  if (r->ReadTempFile) {
    if (layer) gzclose_r_keepfd(layer);
    std::fclose(r->ReadTempFile);
    r->ReadTempFile = nullptr;
  } else if (r->WriteTempFile) {
    if (layer) gzclose_w_keepfd(layer);  // the image is completed, then discarded with the file
    std::fclose(r->WriteTempFile);
    r->WriteTempFile = nullptr;
  } else if (layer) {
    if (r->writing)
      status = FinishWritingBlocks(r, blocks, layer, gzclose);
    else
      gzclose(layer);
  }
  delete blocks;
  r->writing = false;
  KeepDecoded(r, nullptr, 0);
  return status;
}

void GZipClose(HostObject self) noexcept {
  GZipFileKVRRecord* r = RecordOf(self);
  r->Lasterror = -1;
  KeepCloseError(r, Z_OK, nullptr);
  r->Lasterror = CloseEverything(r);
}

RBBoolean GZipOpen(HostObject self, HostObject file, HostString mode) noexcept {
  GZipFileKVRRecord* r = RecordOf(self);
  r->Lasterror = 0;
  GZipClose(self);
  r->Lasterror = -1;
  plugin::HostText modeText(mode);
  const char* m = modeText.UTF8();
  if (*m == '\0') m = "rb";
  if (!file) return false;
  plugin::NativePath path(file);
  const char16_t* wide = path.Wide();
  if (!wide) return false;
  char transparent[64];
  GzipBlocks* blocks = StartBlocks(m, transparent);
  gzFile layer = platform::OpenGzipFile(wide, blocks ? transparent : m);
  if (!layer) {
    delete blocks;
    return false;
  }
  gzbuffer(layer, kLayerBufferSize);
  r->layer.Hold(layer);
  r->blocks = blocks;
  r->writing = ModeWrites(m);
  r->Lasterror = 0;
  if (!r->writing) {
    uint8_t* decoded = nullptr;
    int64_t size = 0;
    if (DecodeWholeFile(wide, &decoded, &size)) KeepDecoded(r, decoded, size);
  }
  return true;
}

// Opens the gzip layer on the temporary file of an in-memory image, from its
// current offset, and keeps both; the file is closed when the layer cannot
// be had. Lasterror 0 on success.
bool AttachTemporaryFile(GZipFileKVRRecord* r, FILE* temp, const char* mode, FILE** slot) noexcept {
  gzFile layer = gzdopen_keepfd(temp, mode);
  if (!layer) {
    std::fclose(temp);
    return false;
  }
  gzbuffer(layer, kLayerBufferSize);
  r->layer.Hold(layer);
  *slot = temp;
  r->Lasterror = 0;
  return true;
}

RBBoolean GZipOpenString(HostObject self, HostString data) noexcept {
  GZipFileKVRRecord* r = RecordOf(self);
  r->Lasterror = 0;
  GZipClose(self);
  plugin::HostBytes bytes(data);
  FILE* temp = platform::OpenTemporaryFile();
  r->Lasterror = -1;
  if (!temp) return false;
  // One write of the whole string (an empty one writes no item and fails).
  if (bytes.length() <= 0 ||
      std::fwrite(bytes.data(), static_cast<size_t>(bytes.length()), 1, temp) != 1 ||
      std::fseek(temp, 0, SEEK_SET) != 0) {
    std::fclose(temp);
    return false;
  }
  uint8_t* decoded = nullptr;
  int64_t size = 0;
  DecodeWholeImage(bytes.data(), bytes.length(), &decoded, &size);
  bytes.Release();
  if (!AttachTemporaryFile(r, temp, "rb", &r->ReadTempFile)) {
    platform::GrowableFree(decoded);
    return false;
  }
  KeepDecoded(r, decoded, size);
  return true;
}

RBBoolean GZipCreateForString(HostObject self) noexcept {
  GZipFileKVRRecord* r = RecordOf(self);
  r->Lasterror = 0;
  GZipClose(self);
  FILE* temp = platform::OpenTemporaryFile();
  r->Lasterror = -1;
  if (!temp) return false;
  char transparent[64];
  GzipBlocks* blocks = StartBlocks("wb", transparent);
  if (!AttachTemporaryFile(r, temp, blocks ? transparent : "wb", &r->WriteTempFile)) {
    delete blocks;
    return false;
  }
  r->blocks = blocks;
  return true;
}

// The finished image in `temp`, read back whole: an owned string, or null
// when the file is empty, too long for a string or cannot be read. Raises
// OutOfMemoryException when the read buffer cannot be had.
HostString ReadBackImage(FILE* temp) noexcept {
  if (std::fseek(temp, 0, SEEK_END) != 0) return nullptr;
  const long length = std::ftell(temp);
  if (length <= 0 || length > kMaxStringLength || std::fseek(temp, 0, SEEK_SET) != 0) return nullptr;
  void* buffer = platform::HeapAllocZeroed(static_cast<int64_t>(length) + 10);
  if (!buffer) {
    plugin::RaiseHostException("OutOfMemoryException", kNoReadBuffer);
    return nullptr;
  }
  HostString image = nullptr;
  if (std::fread(buffer, 1, static_cast<size_t>(length), temp) == static_cast<size_t>(length))
    image = plugin::MakeHostString(buffer, length, kEncodingUnknown);
  platform::HeapFree(buffer);
  return image;
}

HostString GZipCloseForString(HostObject self) noexcept {
  GZipFileKVRRecord* r = RecordOf(self);
  KeepCloseError(r, Z_OK, nullptr);
  HostString image = nullptr;
  bool failed = false;
  if (r->WriteTempFile) {
    // Only a layer that wrote everything without an error and closed cleanly
    // leaves a complete image; anything less is reported, not returned.
    bool complete = false;
    const bool shown = r->layer.Active() != nullptr;
    GzipBlocks* blocks = std::exchange(r->blocks, nullptr);
    if (gzFile layer = r->layer.Take())
      complete = FinishWritingBlocks(r, blocks, layer, gzclose_w_keepfd) == Z_OK && shown;
    delete blocks;
    if (complete) image = ReadBackImage(r->WriteTempFile);
    failed = image == nullptr;
    std::fclose(r->WriteTempFile);
    r->WriteTempFile = nullptr;
  }
  r->Lasterror = CloseEverything(r);
  if (failed) r->Lasterror = -1;
  return image;
}

// The open layer for a read or a write, with Lasterror -1 until the step
// succeeds; with none open, raises UnsupportedOperationException with
// `missing` and answers null.
gzFile LayerForTransfer(GZipFileKVRRecord* r, const char* missing) noexcept {
  r->Lasterror = -1;
  gzFile layer = r->layer.Active();
  if (!layer) plugin::RaiseHostException("UnsupportedOperationException", missing);
  return layer;
}

// ---- writing

// Write of a string or a MemoryBlock: the bytes as they are, in pieces.
template <typename Source>
void WriteBytes(HostObject self, Source data) noexcept {
  GZipFileKVRRecord* r = RecordOf(self);
  gzFile layer = LayerForTransfer(r, kNoFileToWrite);
  if (!layer) return;
  plugin::HostBytes bytes(data);
  if (bytes.length() <= 0) {
    r->Lasterror = 0;
  } else if (r->blocks) {
    if (WriteBlocks(r->blocks, layer, bytes.data(), bytes.length())) r->Lasterror = 0;
  } else if (WritePieces(layer, bytes.data(), bytes.length())) {
    r->Lasterror = 0;
  }
}

void GZipWriteString(HostObject self, HostString data) noexcept { WriteBytes(self, data); }

void GZipWriteMemoryBlock(HostObject self, HostObject data) noexcept { WriteBytes(self, data); }

void GZipWriteByte(HostObject self, RBInteger data) noexcept {
  GZipFileKVRRecord* r = RecordOf(self);
  gzFile layer = LayerForTransfer(r, kNoFileToWrite);
  if (!layer) return;
  if (r->blocks) {
    const uint8_t byte = static_cast<uint8_t>(data & 0xFF);
    if (WriteBlocks(r->blocks, layer, &byte, 1)) r->Lasterror = 0;
  } else if (gzputc(layer, static_cast<int>(data & 0xFF)) != -1) {
    r->Lasterror = 0;
  }
}

// ---- reading

// Takes up to `count` (> 0) bytes of decoded data, as the layer reads: a
// position set beyond the end comes back to the end, and asking for more
// than is left sets the end flag. *bytes points at them.
int64_t TakeDecoded(GZipFileKVRRecord* r, int64_t count, void** bytes) noexcept {
  if (r->decodedAt > r->decodedSize) r->decodedAt = r->decodedSize;
  const int64_t left = r->decodedSize - r->decodedAt;
  const int64_t n = count < left ? count : left;
  if (n < count) r->decodedPast = true;
  *bytes = r->decoded + r->decodedAt;
  r->decodedAt += n;
  return n;
}

// Reads up to `count` bytes into a buffer from `scratch`. Returns the number
// delivered (0 at the end of the data), or -1 after an error or a raised
// exception.
int64_t ReadIntoBuffer(GZipFileKVRRecord* r, int64_t count, platform::Scratch& scratch, void** buffer) noexcept {
  *buffer = nullptr;
  gzFile layer = LayerForTransfer(r, kNoFileToRead);
  if (!layer) return -1;
  if (count <= 0) {
    r->Lasterror = 0;
    return 0;
  }
  // Decoded data is served from where it lies. The buffer is still claimed,
  // so that a read fails for want of memory as for the layer, but no larger
  // than the kept one: a block as large as the count would go unused.
  const int64_t claimed =
      r->decoded ? std::min<int64_t>(count, static_cast<int64_t>(platform::Scratch::kKeptScratchSize)) : count;
  *buffer = scratch.Get(claimed);
  if (!*buffer) {
    plugin::RaiseHostException("OutOfMemoryException", kNoReadBuffer);
    return -1;
  }
  if (r->decoded) {
    r->Lasterror = 0;
    return TakeDecoded(r, count, buffer);
  }
  const int64_t n = ReadPieces(layer, static_cast<uint8_t*>(*buffer), count);
  if (n >= 0) r->Lasterror = 0;
  return n;
}

HostString GZipRead(HostObject self, int64_t byteCount) noexcept {
  GZipFileKVRRecord* r = RecordOf(self);
  // A string holds at most kMaxStringLength bytes: a larger request is a
  // shorter read, so no byte is taken from the file that the string cannot
  // carry.
  platform::Scratch scratch;
  void* buffer;
  const int64_t n = ReadIntoBuffer(r, byteCount < kMaxStringLength ? byteCount : kMaxStringLength, scratch, &buffer);
  return n > 0 ? plugin::MakeHostString(buffer, n, kEncodingUnknown) : nullptr;
}

HostObject GZipReadData(HostObject self, int64_t byteCount) noexcept {
  GZipFileKVRRecord* r = RecordOf(self);
  platform::Scratch scratch;
  void* buffer;
  const int64_t n = ReadIntoBuffer(r, byteCount, scratch, &buffer);
  return n > 0 ? plugin::MemoryBlockFromBytes(buffer, n) : nullptr;
}

// Success shows only in the result: Lasterror stays -1.
RBInteger GZipReadByte(HostObject self) noexcept {
  GZipFileKVRRecord* r = RecordOf(self);
  r->Lasterror = -1;
  gzFile layer = r->layer.Active();
  if (!layer) return -1;
  if (r->decoded) {
    void* byte = nullptr;
    return TakeDecoded(r, 1, &byte) == 1 ? *static_cast<uint8_t*>(byte) : -1;
  }
  // zlib's gzgetc macro takes the byte straight from the layer's look-ahead
  // buffer while it holds any, and calls the layer only to refill it.
  return gzgetc(layer);
}

// ---- compressor control

void GZipSetParameter(HostObject self, RBInteger level, RBInteger strategy) noexcept {
  GZipFileKVRRecord* r = RecordOf(self);
  gzFile layer = r->layer.Active();
  if (!layer) {
    r->Lasterror = -1;
    return;
  }
  // The layer keeps any level and strategy it is given and fails the next
  // write when deflate refuses them; a value deflate cannot take is refused
  // here instead and the current parameters stay.
  if (level < Z_DEFAULT_COMPRESSION || level > Z_BEST_COMPRESSION || strategy < Z_DEFAULT_STRATEGY ||
      strategy > Z_FIXED) {
    r->Lasterror = Z_STREAM_ERROR;
    return;
  }
  if (GzipBlocks* b = r->blocks) {
    // As the layer: nothing changes after a failure; what is buffered is
    // pushed out with the parameters it was given.
    b->layer = layer;
    if (BlocksError(b) != Z_OK) {
      r->Lasterror = Z_STREAM_ERROR;
      return;
    }
    const int lv = static_cast<int>(level), st = static_cast<int>(strategy);
    if (lv == b->level && st == b->strategy) {
      r->Lasterror = Z_OK;
      return;
    }
    if (!FillGap(b, layer)) {
      r->Lasterror = BlocksFailure(b);
      return;
    }
    r->Lasterror = BlocksResult(b, b->engine.SetParams(lv, st, WriteBlocksOut, b));
    if (r->Lasterror == Z_OK) {
      b->level = lv;
      b->strategy = st;
    }
    return;
  }
  // Data a transparent file passes through is not compressed: the
  // parameters have nothing to change, and the layer would hand them to a
  // deflate stream it never started.
  if ((r->writing || r->WriteTempFile) && gzdirect(layer) == 1) {
    r->Lasterror = Z_OK;
    return;
  }
  r->Lasterror = gzsetparams(layer, static_cast<int>(level), static_cast<int>(strategy));
}

void GZipFlush(HostObject self, RBInteger flush) noexcept {
  GZipFileKVRRecord* r = RecordOf(self);
  gzFile layer = r->layer.Active();
  if (!layer) {
    r->Lasterror = -1;
    return;
  }
  // Values beyond an int go to the layer as one it refuses, not cut short.
  const int value = flush < INT_MIN || flush > INT_MAX ? -1 : static_cast<int>(flush);
  if (GzipBlocks* b = r->blocks) {
    // As the layer: a value outside 0 to 4, or any after a failure, is
    // refused; the blocks so far go out, ending the member for 4, then the
    // layer writes what it holds.
    b->layer = layer;
    if (value < Z_NO_FLUSH || value > Z_FINISH || BlocksError(b) != Z_OK) {
      r->Lasterror = Z_STREAM_ERROR;
      return;
    }
    int status = FillGap(b, layer) ? Z_OK : BlocksFailure(b);
    if (status == Z_OK && value == Z_FINISH)
      status = FinishBlocks(b, layer);
    else if (status == Z_OK && value != Z_NO_FLUSH)
      status = BlocksResult(b, b->engine.Flush(value == Z_FULL_FLUSH ? zstream::BlockDeflater::FlushKind::kFull
                                                                     : zstream::BlockDeflater::FlushKind::kSync,
                                               WriteBlocksOut, b));
    r->Lasterror = status != Z_OK ? status : gzflush(layer, value);
    return;
  }
  r->Lasterror = gzflush(layer, value);
}

void GZipRewind(HostObject self) noexcept {
  GZipFileKVRRecord* r = RecordOf(self);
  gzFile layer = r->layer.Active();
  r->Lasterror = layer ? gzrewind(layer) : -1;
  if (layer && r->decoded) {
    r->decodedAt = 0;
    r->decodedPast = false;
  }
}

// ---- properties

RBBoolean GZipEOFGetter(HostObject self, RBInteger) noexcept {
  GZipFileKVRRecord* r = RecordOf(self);
  gzFile layer = r->layer.Active();
  if (layer && r->decoded) return r->decodedPast;
  return layer ? gzeof(layer) == 1 : true;
}

RBBoolean GZipDirectGetter(HostObject self, RBInteger) noexcept {
  GZipFileKVRRecord* r = RecordOf(self);
  gzFile layer = r->layer.Active();
  if (layer && r->decoded) return false;  // decoded from a gzip member
  return layer && !r->blocks ? gzdirect(layer) == 1 : false;
}

// The layer's offsets are z_off_t: 64-bit where the C library's long or
// off_t is, else 32-bit. Positions beyond that read -1 and cannot be set.
RBInteger GZipPositionGetter(HostObject self, RBInteger) noexcept {
  GZipFileKVRRecord* r = RecordOf(self);
  gzFile layer = r->layer.Active();
  if (layer && r->decoded) return r->decodedAt;
  if (layer && r->blocks) return r->blocks->gapTo >= 0 ? r->blocks->gapTo : r->blocks->position;
  return layer ? static_cast<RBInteger>(gztell(layer)) : -1;
}

void GZipPositionSetter(HostObject self, RBInteger, RBInteger value) noexcept {
  GZipFileKVRRecord* r = RecordOf(self);
  gzFile layer = r->layer.Active();
  if (!layer) return;
  if (value < std::numeric_limits<z_off_t>::min() || value > std::numeric_limits<z_off_t>::max()) return;
  // As the layer seeks: a negative position is refused; going back starts
  // again from the beginning, which clears the end flag; going forward
  // keeps it, and a position beyond the end reads as set until a read.
  if (r->decoded) {
    if (value < 0) return;
    if (value < r->decodedAt) r->decodedPast = false;
    r->decodedAt = value;
    return;
  }
  if (GzipBlocks* b = r->blocks) {
    // As the layer: only forwards from the bytes written, the gap recorded
    // (see FillGap); any seek drops a gap still recorded, also one that
    // fails; nothing after a failure.
    b->layer = layer;
    if (BlocksError(b) != Z_OK) return;
    b->gapTo = value > b->position ? value : -1;
    return;
  }
  // A gap before any byte is written would be filled from the layer's input
  // buffer before that buffer exists, and so from whatever the heap held: a
  // flush that writes nothing makes the layer set up its buffers first.
  if ((r->writing || r->WriteTempFile) && value > 0 && gztell(layer) == 0) gzflush(layer, Z_NO_FLUSH);
  gzseek(layer, static_cast<z_off_t>(value), SEEK_SET);
}

// With nothing open, ErrorMessage and ErrorCode report the last close that
// could not write everything, if there was one.
HostString GZipErrorMessageGetter(HostObject self, RBInteger) noexcept {
  GZipFileKVRRecord* r = RecordOf(self);
  r->Lasterror = -1;
  gzFile layer = r->layer.Active();
  int code = Z_OK;
  const char* text = layer ? gzerror(layer, &code) : r->closeError != 0 ? r->closeMessage : nullptr;
  if (layer && r->blocks && r->blocks->error != Z_OK)
    text = r->blocks->error == Z_MEM_ERROR ? "out of memory" : "internal error: deflate stream corrupt";
  if (!text || !*text) return nullptr;
  // The text starts with the file's path, which may hold more than ASCII:
  // zlib keeps it in UTF-8 where paths are UTF-8, in the system's code page
  // where it was opened by wide path.
  const size_t length = std::strlen(text);
  const TextEncodingId enc = plugin::IsAscii(text, length)       ? kEncodingASCII
                             : plugin::IsValidUTF8(text, length) ? kEncodingUTF8
                                                                 : kEncodingWindowsLatin1;
  return plugin::MakeHostString(text, static_cast<int64_t>(length), enc);
}

RBInteger GZipErrorCodeGetter(HostObject self, RBInteger) noexcept {
  GZipFileKVRRecord* r = RecordOf(self);
  r->Lasterror = -1;
  gzFile layer = r->layer.Active();
  if (!layer) return r->closeError != 0 ? r->closeError : -1;
  if (r->blocks && r->blocks->error != Z_OK) return r->blocks->error;
  int code = Z_OK;
  gzerror(layer, &code);
  return code;
}

// ---- registration

PropertyDefinition kProperties[] = {
    {.name = KVR_DESCRIBED("Handle",
                           "The open gzip stream as a number; 0 when nothing is open.\n"
                           "@note Only read it. Set to 0 (or any value other than the one read), the members act as "
                           "if nothing were open, until the value read is written back; `Close` and the end of the "
                           "object still close the stream."),
     .type = "Integer",
     .flags = kPropertyFlags,
     .getter = KVR_STANDARD_ACCESSOR,
     .setter = KVR_STANDARD_ACCESSOR,
     .param = offsetof(GZipFileKVRRecord, layer.Handle)},
    {.name = KVR_DESCRIBED("Lasterror", "The status of the last operation: 0 success, -1 failure, or the gzip "
                                        "layer's code for `Flush`, `SetParameter` and `Rewind` (-2 for a value "
                                        "refused).\n"
                                        "@note Reading `ErrorMessage` or `ErrorCode` sets it to -1, and so does "
                                        "`ReadByte`."),
     .type = "Integer",
     .flags = kPropertyFlags,
     .getter = KVR_STANDARD_ACCESSOR,
     .setter = KVR_STANDARD_ACCESSOR,
     .param = offsetof(GZipFileKVRRecord, Lasterror)},
    KVR_SHARED_VERSION_PROPERTY,
    {.name = KVR_DESCRIBED("EOF", "True once reading has reached the end of the data; also true when nothing is open."),
     .type = "Boolean",
     .flags = kPropertyFlags,
     .getter = KVR_PROC(GZipEOFGetter)},
    {.name = KVR_DESCRIBED("ErrorMessage", "The gzip layer's description of its last error: the file's path (or "
                                           "\"<fd:N>\" for an image in memory), \": \" and the message, for "
                                           "instance \"unexpected end of file\"; \"\" when there is no error. With "
                                           "nothing open, the reason the last `Close` could not finish writing a "
                                           "file, or \"\".\n"
                                           "@note Reading it sets `Lasterror` to -1."),
     .type = "String",
     .flags = kPropertyFlags,
     .getter = KVR_PROC(GZipErrorMessageGetter)},
    {.name = KVR_DESCRIBED("ErrorCode", "The gzip layer's last error code: 0 when fine, -1 a file-system error, -2 "
                                        "a bad argument, -3 damaged data, -4 out of memory, -5 data ended early. "
                                        "With nothing open, the code of the last `Close` that could not finish "
                                        "writing a file, else -1.\n"
                                        "@note Reading it sets `Lasterror` to -1."),
     .type = "Integer",
     .flags = kPropertyFlags,
     .getter = KVR_PROC(GZipErrorCodeGetter)},
    {.name = KVR_DESCRIBED("Position",
                           "The position in the uncompressed data, in bytes; -1 when nothing is open. Setting it "
                           "seeks: anywhere when reading (backwards by reading again from the start), only forwards "
                           "when writing (the gap is written as zero bytes)."),
     .type = "Integer",
     .flags = kPropertyFlags,
     .getter = KVR_PROC(GZipPositionGetter),
     .setter = KVR_PROC(GZipPositionSetter)},
    {.name = KVR_DESCRIBED("Direct", "True when the data being read is not gzip-compressed and is passed through as "
                                     "it is; false when nothing is open."),
     .type = "Boolean",
     .flags = kPropertyFlags,
     .getter = KVR_PROC(GZipDirectGetter)},
    KVR_COMPRESSION_THREADS_PROPERTY,
};

MethodDefinition kMethods[] = {
    {.function = KVR_PROC(GZipCreateForString),
     .declaration = KVR_DESCRIBED("CreateForString as boolean",
                                  "Starts a new gzip image in memory for writing, at zlib's default level; closes "
                                  "whatever was open first. `Write` adds to it and `CloseForString` returns it.\n"
                                  "@returns True when the image is started; false (`Lasterror` -1) when no temporary "
                                  "file can be made."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(GZipOpenString),
     .declaration = KVR_DESCRIBED("OpenString(data as string) as boolean",
                                  "Opens a gzip image held in a string for reading; closes whatever was open first.\n"
                                  "@param data The image, for instance the bytes of a .gz file or what "
                                  "`CloseForString` returned. Data that is not gzip is read as it is.\n"
                                  "@returns True when it is open; false (`Lasterror` -1) for an empty string or when "
                                  "no temporary file can be made.\n"
                                  "@note An image that is one gzip member of up to 128 MiB is decoded whole when it "
                                  "is opened, and held until `Close`.\n" KVR_WHOLE_READ_NOTE),
     .flags = kMethodFlags},
    {.function = KVR_PROC(GZipOpen),
     .declaration = KVR_DESCRIBED("Open(file as folderitem, mode as string) as boolean",
                                  "Opens a gzip file for reading or writing; closes whatever was open first.\n"
                                  "@param file The file.\n"
                                  "@param mode \"rb\" reads (also for \"\"), \"wb\" writes a new file, \"ab\" "
                                  "appends a new gzip member; a digit sets the level (\"wb9\", \"wb1\"), and "
                                  "\"f\", \"h\", \"R\", \"F\" the strategy; \"T\" writes without compressing. "
                                  "\"+\" (reading and writing at once) is refused.\n"
                                  "@returns True when the file is open; false (`Lasterror` -1) for a nil file, a "
                                  "file that cannot be opened or a mode refused.\n"
                                  "@note A regular file opened for reading that is one gzip member of up to 128 MiB "
                                  "is decoded whole when it is opened, and held until `Close`.\n" KVR_WHOLE_READ_NOTE),
     .flags = kMethodFlags},
    {.function = KVR_PROC(GZipClose),
     .declaration = KVR_DESCRIBED("Close", "Finishes and closes whatever is open: a file is completed and closed, "
                                           "an image started with `CreateForString` is dropped. The end of the "
                                           "object does the same.\n"
                                           "@lasterror 0; for a file opened for writing whose last bytes could not "
                                           "be written (a full disk, say), the gzip layer's code, and `ErrorCode` "
                                           "and `ErrorMessage` keep telling why until the next opening."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(GZipCloseForString),
     .declaration = KVR_DESCRIBED("CloseForString as string",
                                  "Finishes an image started with `CreateForString` and returns it, then closes.\n"
                                  "@returns The complete gzip image; \"\" when none was being written (whatever "
                                  "else was open is closed).\n"
                                  "@lasterror 0; -1 when the image could not be completed (a write failed, or it "
                                  "reached 2 GiB); the result is then \"\".\n"
                                  "@raises OutOfMemoryException \"Failed to allocate read buffer.\" when the image "
                                  "cannot be read back into memory."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(GZipWriteString),
     .declaration = KVR_DESCRIBED("Write(data as string)", "Compresses and writes the bytes of a string.\n"
                                                           "@param data The bytes to write, as stored in the "
                                                           "string; \"\" writes nothing.\n"
                                                           "@lasterror 0 when all bytes were taken; -1 when "
                                                           "writing failed or the stream was opened for reading.\n"
                                                           "@raises UnsupportedOperationException \"No gzip file "
                                                           "open to wrtie to.\" when nothing is open."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(GZipWriteMemoryBlock),
     .declaration = KVR_DESCRIBED("Write(data as Memoryblock)",
                                  "Compresses and writes the bytes of a `MemoryBlock`.\n"
                                  "@param data The block; its whole contents are written, nil writes nothing.\n"
                                  "@lasterror 0 when all bytes were taken; -1 when writing failed or the stream "
                                  "was opened for reading.\n"
                                  "@raises UnsupportedOperationException \"No gzip file open to wrtie to.\" when "
                                  "nothing is open."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(GZipRead),
     .declaration = KVR_DESCRIBED("Read(ByteCount as Int64) as string",
                                  "Reads and decompresses up to ByteCount bytes.\n"
                                  "@param ByteCount The most bytes to return.\n"
                                  "@returns The bytes read: fewer at the end of the data, \"\" at the end or for a "
                                  "count of 0 or less.\n"
                                  "@lasterror 0 on success, also at the end (then `EOF` is true); -1 when the data "
                                  "is damaged or the stream was opened for writing.\n"
                                  "@raises UnsupportedOperationException \"No gzip file open to read from.\" when "
                                  "nothing is open.\n"
                                  "@raises OutOfMemoryException \"Failed to allocate read buffer.\" when ByteCount "
                                  "bytes cannot be allocated."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(GZipReadData),
     .declaration = KVR_DESCRIBED("ReadData(ByteCount as Int64) as Memoryblock",
                                  "Reads and decompresses up to ByteCount bytes into a new `MemoryBlock`.\n"
                                  "@param ByteCount The most bytes to return.\n"
                                  "@returns A block of the bytes read; nil at the end of the data or for a count "
                                  "of 0 or less.\n"
                                  "@lasterror 0 on success; -1 when the data is damaged or the stream was opened "
                                  "for writing.\n"
                                  "@raises UnsupportedOperationException \"No gzip file open to read from.\" when "
                                  "nothing is open.\n"
                                  "@raises OutOfMemoryException \"Failed to allocate read buffer.\" when ByteCount "
                                  "bytes cannot be allocated, or \"Failed to allocate a memoryblock with N bytes in "
                                  "size.\" when the block cannot be made."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(GZipWriteByte),
     .declaration = KVR_DESCRIBED("WriteByte(data as integer)", "Writes one byte.\n"
                                                                "@param data The byte: its low 8 bits are written.\n"
                                                                "@lasterror 0 on success, -1 on failure.\n"
                                                                "@raises UnsupportedOperationException \"No gzip "
                                                                "file open to wrtie to.\" when nothing is open."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(GZipReadByte),
     .declaration = KVR_DESCRIBED("ReadByte as integer", "Reads one byte.\n"
                                                         "@returns The byte, 0 to 255; -1 at the end, on an error "
                                                         "or when nothing is open.\n"
                                                         "@lasterror Always -1 afterwards, whatever the result: test "
                                                         "the result instead."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(GZipSetParameter),
     .declaration = KVR_DESCRIBED("SetParameter(level as integer, strategy as integer)",
                                  "Changes the compression level and strategy while writing; data written "
                                  "afterwards uses them.\n"
                                  "@param level 0 to 9, or -1 for zlib's default.\n"
                                  "@param strategy 0 default, 1 filtered, 2 Huffman only, 3 run-length, 4 fixed "
                                  "(the Strategy constants of `ZipKVR`).\n"
                                  "@lasterror 0; -2 for a level or strategy out of range (the current ones stay) or "
                                  "a stream opened for reading; -1 when nothing is open."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(GZipFlush),
     .declaration = KVR_DESCRIBED("Flush(flush as integer)",
                                  "Pushes out what has been compressed so far.\n"
                                  "@param flush 2 (sync) or 3 (full) flush to a byte boundary; 4 (finish) ends the "
                                  "current gzip member, and what is written afterwards starts a new member that "
                                  "readers take as a continuation.\n"
                                  "@lasterror 0; -2 for a value outside 0 to 4 or a stream opened for reading; -1 "
                                  "when nothing is open."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(GZipRewind),
     .declaration = KVR_DESCRIBED("Rewind", "Starts reading again at the beginning of the data.\n"
                                            "@lasterror 0; -1 when nothing is open, the stream is open for writing, "
                                            "or the file cannot be repositioned."),
     .flags = kMethodFlags},
    KVR_SHARED_CHECKSUM_METHODS,
};

}  // namespace

// The initializer clears the record, which is the closed state. The finalizer
// is Close.
ClassDefinition GZipFileKVRClass = {
    .version = kDefinitionVersion,
    .name = KVR_DESCRIBED("GZipFileKVR", "Reads and writes gzip files (RFC 1952, the format of .gz files), and "
                                         "gzip images held in strings.\n"
                                         "\n"
                                         "Open a file with `Open` and a mode (\"rb\" to read, \"wb\" to write), a "
                                         "gzip image in a string with `OpenString`, or start a new image in memory "
                                         "with `CreateForString`. Then `Read` or `ReadData` until `EOF` (or "
                                         "`Write` and `WriteByte`), and `Close`; a new image comes back as a "
                                         "string from `CloseForString`. Reading a file or string that is not "
                                         "gzip-compressed returns its bytes as they are (`Direct` is true).\n"
                                         "\n"
                                         "`Lasterror` holds the status of the last operation: 0, or -1 when it "
                                         "failed (`ErrorCode` and `ErrorMessage` then tell what the gzip layer "
                                         "saw). Reading or writing with nothing open raises "
                                         "`UnsupportedOperationException`.\n"
                                         "@example\n"
                                         "// A gzip image in memory: compress a string, then read it back.\n"
                                         "Dim gz As New GZipFileKVR\n"
                                         "If gz.CreateForString Then\n"
                                         "  gz.Write(\"Hello, gzip!\" + EndOfLine)\n"
                                         "  gz.Write(\"A second line.\" + EndOfLine)\n"
                                         "  Dim image As String = gz.CloseForString  // the bytes of a .gz file\n"
                                         "  If gz.OpenString(image) Then\n"
                                         "    Dim text As String = gz.Read(1000)\n"
                                         "    gz.Close\n"
                                         "    MsgBox DefineEncoding(text, Encodings.UTF8)\n"
                                         "  End If\n"
                                         "End If\n"
                                         "@example\n"
                                         "// Compress a file on disk into a .gz file.\n"
                                         "Dim source As BinaryStream = "
                                         "BinaryStream.Open(SpecialFolder.Documents.Child(\"data.csv\"), False)\n"
                                         "Dim gz As New GZipFileKVR\n"
                                         "If gz.Open(SpecialFolder.Documents.Child(\"data.csv.gz\"), \"wb9\") Then\n"
                                         "  While Not source.EOF\n"
                                         "    gz.Write(source.Read(1048576))\n"
                                         "    If gz.Lasterror <> 0 Then Exit\n"
                                         "  Wend\n"
                                         "  gz.Close\n"
                                         "End If\n"
                                         "source.Close\n"
                                         "@see ZLibCompressKVR, ZLibDecompressKVR"),
    .dataSize = sizeof(GZipFileKVRRecord),
    .initializer = KVR_PROC(plugin::ClearRecord<GZipFileKVRClass>),
    .finalizer = KVR_PROC(GZipClose),
    .properties = kProperties,
    .propertyCount = sizeof(kProperties) / sizeof(kProperties[0]),
    .methods = kMethods,
    .methodCount = sizeof(kMethods) / sizeof(kMethods[0]),
    .flags = kClassFlags,
};
