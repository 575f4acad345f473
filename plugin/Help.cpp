/*
 * Looks up help text by class and member name in static tables. FindHelp selects the table by
 * class name, then FindIn searches its rows and those of the tables linked through also.
 */
#include "plugin/Help.h"

#include <cstring>

namespace plugin {

namespace {
const MemberHelp kCompressionConstants[] = {
    {"StrategyDefault", "Deflate strategy: the default."},
    {"StrategyFiltered", "Deflate strategy for data from a filter or predictor."},
    {"StrategyHuffmanOnly", "Deflate strategy: Huffman coding only, no string matching."},
    {"StrategyRLE", "Deflate strategy: matches limited to distance one (run-length encoding)."},
    {"StrategyFixed", "Deflate strategy: fixed Huffman codes only."},
    {"CompressionNo", "Level 0: store without compressing."},
    {"CompressionBestSpeed", "Level 1: fastest compression."},
    {"CompressionBestCompression", "Level 9: smallest output."},
    {"CompressionDefault", "Level -1: zlib's default (6)."},
    {"MethodNone", "Method 0: stored."},
    {"MethodDeflated", "Method 8: deflated."},
};
}  // namespace

// extern is needed because a const at namespace scope otherwise has internal linkage and other
// sources could not link to it.
extern const HelpTable kCompressionConstantsHelp = KVR_HELP_TABLE("", kCompressionConstants, nullptr);

// The null entry ends the list, and FindHelp relies on it to stop. kCompressionConstantsHelp is
// not listed, so a lookup reaches it only through another table's also.
const HelpTable* const* HelpTables() noexcept {
  static const HelpTable* const tables[] = {
      &ZipKVRHelp,      &ZipFileInfoKVRHelp,    &UnZipKVRHelp,          &UnZipFileInfoKVRHelp,
      &UnZipFilePositionKVRHelp, &ZLibCompressKVRHelp, &GZipFileKVRHelp, &ZLibDecompressKVRHelp,
      &GlobalMethodsHelp, nullptr,
  };
  return tables;
}

namespace {
// A table's own rows come before those of its also chain, so the first match wins. The chain must
// end in null, and names are compared case-sensitively.
const char* FindIn(const HelpTable* table, const char* member) noexcept {
  for (; table; table = table->also)
    for (size_t i = 0; i < table->count; ++i)
      if (std::strcmp(table->rows[i].member, member) == 0) return table->rows[i].text;
  return nullptr;
}
}  // namespace

const char* FindHelp(const char* className, const char* member) noexcept {
  if (!className || !member) return nullptr;
  // The first table with the class name settles the result, even when it lacks the member.
  for (const HelpTable* const* t = HelpTables(); *t; ++t)
    if (std::strcmp((*t)->className, className) == 0) return FindIn(*t, member);
  return nullptr;
}

}  // namespace plugin
