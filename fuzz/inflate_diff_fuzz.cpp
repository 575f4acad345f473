// libdeflate against zlib on the same compressed bytes: the plugin decodes
// whole data with libdeflate and falls back to zlib wherever libdeflate
// refuses, so the two must agree. The first byte picks the wrapping (raw
// deflate as in zip entries, a zlib stream as DecompressZLibKVR takes, a
// gzip member as GZipFileKVR reads) and the output bound; the rest is the
// stream. Both must accept or both refuse, and when both accept they must
// give the same bytes from the same number of input bytes.
//
// libdeflate accepts some non-standard deflate that zlib refuses; this
// target found them all and nothing else (each stands beside the message
// zlib gives):
// - a dynamic block declaring more than 286 literal/length or 30 distance
//   codes ("too many length or distance symbols");
// - a code-length repeat that runs past the last length ("invalid bit
//   length repeat");
// - literal/length symbols 286 and 287 of a fixed block, or the codeword '1'
//   of a one-symbol code ("invalid literal/length code");
// - distance symbols 30 and 31, the codeword '1' of a one-symbol distance
//   code, a match in a block whose distance code is empty ("invalid distance
//   code");
// - an incomplete code-length code with one symbol ("invalid code lengths
//   set").
// The plugin takes libdeflate's result only when the checksum and the size
// the container gives match it, so such data decodes only when it was
// checksummed as libdeflate reads it; the help says so. Those streams are
// counted apart, by zlib's message, and not treated as a disagreement
// (unless KVR_INFLATE_DIFF_STRICT is set, to collect them); anything else is.

#include <libdeflate.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

enum class Wrap { Raw, Zlib, Gzip };

struct Verdict {
  bool ok = false;     // decoded to the end of the stream, within the bound
  size_t used = 0;     // input bytes the stream took
  size_t produced = 0;
};

// zlib, one call over all of it; the output has one byte more than the
// bound, so that a stream giving more than the bound is seen as such.
Verdict Zlib(Wrap wrap, const uint8_t* in, size_t n, std::vector<uint8_t>& out, size_t bound, const char** message) {
  Verdict v;
  z_stream strm{};
  const int bits = wrap == Wrap::Raw ? -15 : wrap == Wrap::Zlib ? 15 : 31;
  if (inflateInit2(&strm, bits) != Z_OK) std::abort();
  strm.next_in = const_cast<Bytef*>(in);
  strm.avail_in = static_cast<uInt>(n);
  strm.next_out = out.data();
  strm.avail_out = static_cast<uInt>(bound + 1);
  const int r = inflate(&strm, Z_FINISH);
  *message = strm.msg;
  v.produced = strm.total_out;
  v.used = strm.total_in;
  v.ok = r == Z_STREAM_END && v.produced <= bound;
  inflateEnd(&strm);
  return v;
}

Verdict Libdeflate(Wrap wrap, const uint8_t* in, size_t n, std::vector<uint8_t>& out, size_t bound) {
  static libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  Verdict v;
  libdeflate_result r;
  switch (wrap) {
    case Wrap::Raw:
      r = libdeflate_deflate_decompress_ex(d, in, n, out.data(), bound, &v.used, &v.produced);
      break;
    case Wrap::Zlib:
      r = libdeflate_zlib_decompress_ex(d, in, n, out.data(), bound, &v.used, &v.produced);
      break;
    default:
      r = libdeflate_gzip_decompress_ex(d, in, n, out.data(), bound, &v.used, &v.produced);
      break;
  }
  v.ok = r == LIBDEFLATE_SUCCESS;
  return v;
}

// The messages zlib gives for those forms.
bool KnownLeniency(const char* message) {
  if (!message) return false;
  for (const char* known : {"too many length or distance symbols", "invalid bit length repeat",
                            "invalid literal/length code", "invalid distance code", "invalid code lengths set"})
    if (std::strcmp(message, known) == 0) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const Wrap wrap = static_cast<Wrap>((data[0] & 3) % 3);
  const size_t bound = size_t{1024} << ((data[0] >> 2) % 11);  // 1 KiB to 1 MiB
  const uint8_t* in = data + 1;
  const size_t n = size - 1;
  // A gzip header CRC is checked by zlib only; the plugin leaves such
  // members to zlib.
  if (wrap == Wrap::Gzip && n >= 4 && (in[3] & 0x02)) return 0;
  static std::vector<uint8_t> a, b;
  a.assign(bound + 1, 0);
  b.assign(bound + 1, 0);
  const char* message = nullptr;
  const Verdict z = Zlib(wrap, in, n, a, bound, &message);
  const Verdict l = Libdeflate(wrap, in, n, b, bound);
  if (z.ok != l.ok) {
    static const bool strict = std::getenv("KVR_INFLATE_DIFF_STRICT") != nullptr;
    if (l.ok && !strict && KnownLeniency(message)) return 0;
    std::fprintf(stderr, "verdicts differ: zlib %s (%s, %zu bytes), libdeflate %s (%zu bytes)\n",
                 z.ok ? "accepts" : "refuses", message ? message : "-", z.produced, l.ok ? "accepts" : "refuses",
                 l.produced);
    std::abort();
  }
  if (z.ok && (z.produced != l.produced || z.used != l.used || std::memcmp(a.data(), b.data(), z.produced) != 0)) {
    std::fprintf(stderr, "both accept, but zlib gives %zu bytes from %zu, libdeflate %zu from %zu\n", z.produced,
                 z.used, l.produced, l.used);
    std::abort();
  }
  return 0;
}
