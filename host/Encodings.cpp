/*
 * Converts text between encodings in two steps: Decode turns the source bytes into code points,
 * and Encode writes those in the target encoding. The two differ in strictness: malformed input
 * makes Decode fail, while a code point the target lacks becomes a question mark in the
 * single-byte encodings. ConvertText joins them and settles the cases that need no conversion or
 * allow none. UTF-16 and UTF-32 units are copied in the machine's own byte order on both sides,
 * and a byte order mark is treated as an ordinary character.
 */
#include "host/Encodings.h"

#include <cstring>
#include <vector>

#include "plugin/HostABI.h"

namespace xhost {
namespace {

// Windows Latin-1 (code page 1252) 0x80..0x9F; 0 marks an unassigned byte.
const char32_t kWindows1252High[32] = {
    0x20AC, 0, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0, 0x017D, 0,
    0, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E, 0x0178,
};

// Mac Roman 0x80..0xFF.
const char32_t kMacRomanHigh[128] = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1, 0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5, 0x00E7, 0x00E9, 0x00E8,
    0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3, 0x00F2, 0x00F4, 0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC,
    0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6, 0x00DF, 0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8,
    0x221E, 0x00B1, 0x2264, 0x2265, 0x00A5, 0x00B5, 0x2202, 0x2211, 0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8,
    0x00BF, 0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB, 0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5, 0x0152, 0x0153,
    0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA, 0x00FF, 0x0178, 0x2044, 0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02,
    0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1, 0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4,
    0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9, 0x0131, 0x02C6, 0x02DC, 0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7,
};

// Appends to `out` as it goes, so after a false return it may hold the start of the text;
// ConvertText then throws it away.
bool Decode(const std::string& in, uint32_t enc, std::vector<char32_t>& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  size_t n = in.size();
  switch (enc) {
    case kEncodingASCII:
      for (size_t i = 0; i < n; ++i) {
        if (p[i] > 0x7F) return false;
        out.push_back(p[i]);
      }
      return true;
    case kEncodingISOLatin1:
      for (size_t i = 0; i < n; ++i) out.push_back(p[i]);
      return true;
    case kEncodingWindowsLatin1:
      for (size_t i = 0; i < n; ++i) {
        char32_t c = p[i];
        if (c >= 0x80 && c <= 0x9F) {
          c = kWindows1252High[c - 0x80];
          // 0x80 gives U+20AC, but 0x81 has a 0 in the table and fails the whole conversion.
          if (!c) return false;
        }
        out.push_back(c);
      }
      return true;
    case kEncodingMacRoman:
      // Every byte has a character here, so this case cannot fail.
      for (size_t i = 0; i < n; ++i) out.push_back(p[i] < 0x80 ? p[i] : kMacRomanHigh[p[i] - 0x80]);
      return true;
    case kEncodingUTF8:
      for (size_t i = 0; i < n;) {
        unsigned char b = p[i];
        char32_t c;
        int extra;
        if (b < 0x80) { c = b; extra = 0; }
        else if ((b & 0xE0) == 0xC0) { c = b & 0x1F; extra = 1; }
        else if ((b & 0xF0) == 0xE0) { c = b & 0x0F; extra = 2; }
        else if ((b & 0xF8) == 0xF0) { c = b & 0x07; extra = 3; }
        else return false;
        for (int k = 1; k <= extra; ++k) {
          if (i + k >= n || (p[i + k] & 0xC0) != 0x80) return false;
          // The bytes E2 82 AC give 0x2, then 0x82, then 0x20AC.
          c = (c << 6) | (p[i + k] & 0x3F);
        }
        // Refuses a character written in more bytes than it needs (C0 80 would give 0),
        // surrogates, and values past the last code point.
        if ((extra == 1 && c < 0x80) || (extra == 2 && c < 0x800) || (extra == 3 && c < 0x10000) || c > 0x10FFFF ||
            (c >= 0xD800 && c < 0xE000))
          return false;
        out.push_back(c);
        i += extra + 1;
      }
      return true;
    case kEncodingUTF16: {
      if (n % 2) return false;
      std::vector<uint16_t> u(n / 2);
      // Copied rather than cast, since the string's bytes need not be aligned for uint16_t.
      std::memcpy(u.data(), p, n);
      for (size_t i = 0; i < u.size(); ++i) {
        char32_t c = u[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] < 0xE000) {
          // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600; the extra ++i skips the second
          // half.
          c = 0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00);
          ++i;
        } else if (c >= 0xD800 && c < 0xE000) {
          return false;
        }
        out.push_back(c);
      }
      return true;
    }
    case kEncodingUTF32: {
      if (n % 4) return false;
      for (size_t i = 0; i < n; i += 4) {
        uint32_t c;
        std::memcpy(&c, p + i, 4);
        if (c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) return false;
        out.push_back(c);
      }
      return true;
    }
    default:
      return false;
  }
}

// Expects a code point that Decode let through. U+20AC takes the third branch and becomes E2 82
// AC.
void AppendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

template <typename T>
void AppendUnit(std::string& out, T unit) {
  char b[sizeof(T)];
  std::memcpy(b, &unit, sizeof(T));
  out.append(b, sizeof(T));
}

// Fails only for an encoding it does not know, and notices that only at the first character: an
// empty `in` returns true for any `enc`.
bool Encode(const std::vector<char32_t>& in, uint32_t enc, std::string& out) {
  for (char32_t c : in) {
    switch (enc) {
      case kEncodingASCII:
        out += c < 0x80 ? static_cast<char>(c) : '?';
        break;
      case kEncodingISOLatin1:
        out += c < 0x100 ? static_cast<char>(c) : '?';
        break;
      case kEncodingWindowsLatin1: {
        char b = '?';
        // U+0080 to U+009F are left to the table search, where they match nothing and become a
        // question mark. The zero entries cannot match either, as `c` is at least 0x80 there.
        if (c < 0x80 || (c >= 0xA0 && c < 0x100)) {
          b = static_cast<char>(c);
        } else {
          for (int i = 0; i < 32; ++i)
            if (kWindows1252High[i] == c) b = static_cast<char>(0x80 + i);
        }
        out += b;
        break;
      }
      case kEncodingMacRoman: {
        char b = '?';
        if (c < 0x80) {
          b = static_cast<char>(c);
        } else {
          for (int i = 0; i < 128; ++i)
            if (kMacRomanHigh[i] == c) b = static_cast<char>(0x80 + i);
        }
        out += b;
        break;
      }
      case kEncodingUTF8:
        AppendUTF8(out, c);
        break;
      case kEncodingUTF16:
        if (c >= 0x10000) {
          // 0x1F600 less 0x10000 is 0xF600: its upper bits 0x3D give D83D, its low ten bits 0x200
          // give DE00.
          AppendUnit<uint16_t>(out, static_cast<uint16_t>(0xD800 + ((c - 0x10000) >> 10)));
          AppendUnit<uint16_t>(out, static_cast<uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
          AppendUnit<uint16_t>(out, static_cast<uint16_t>(c));
        }
        break;
      case kEncodingUTF32:
        AppendUnit<uint32_t>(out, static_cast<uint32_t>(c));
        break;
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> ConvertText(const std::string& bytes, uint32_t from, uint32_t to) {
  // Equal encodings return the bytes unchecked, even malformed ones or those of unknown encoding.
  if (from == to) return bytes;
  if (from == kEncodingUnknown) return std::nullopt;
  std::vector<char32_t> text;
  if (!Decode(bytes, from, text)) return std::nullopt;
  std::string out;
  // Reached only after Decode succeeded, so an unknown target returns the original bytes, yet
  // malformed input has already given nullopt.
  if (to == kEncodingUnknown) return bytes;
  if (!Encode(text, to, out)) return std::nullopt;
  return out;
}

}  // namespace xhost
