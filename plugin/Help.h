// Short descriptions of the registered members, kept beside each class's
// registration records and gathered here for the generated help pages. They
// are not registered with the host: only tools that link the plugin's code
// read them.
#pragma once

#include <cstddef>
#include <string_view>

namespace plugin {

struct MemberHelp {
  // A method's or shared method's declaration exactly as registered, a
  // property's name, a constant's name; "" describes the class itself.
  const char* member;
  const char* text;
};

struct HelpTable {
  const char* className;  // or the module's name for the global methods
  const MemberHelp* rows;
  size_t count;
  const HelpTable* also;  // rows shared with other classes, or null
};

#define KVR_HELP_TABLE(className, rows, also) \
  { className, rows, sizeof(rows) / sizeof((rows)[0]), also }

// The Strategy, Compression and Method constants ZipKVR and UnZipKVR share.
extern const HelpTable kCompressionConstantsHelp;

// Every class's table and the global methods', ending with null.
const HelpTable* const* HelpTables() noexcept;

// The key a constant is described under: the name its declaration
// ("Name=value" or "Name = value") gives.
inline std::string_view ConstantHelpKey(std::string_view declaration) noexcept {
  std::string_view name = declaration.substr(0, declaration.find('='));
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  return name;
}

// The description of `member` of `className`, or null when it has none.
const char* FindHelp(const char* className, const char* member) noexcept;

}  // namespace plugin

extern const plugin::HelpTable ZipKVRHelp;
extern const plugin::HelpTable ZipFileInfoKVRHelp;
extern const plugin::HelpTable UnZipKVRHelp;
extern const plugin::HelpTable UnZipFileInfoKVRHelp;
extern const plugin::HelpTable UnZipFilePositionKVRHelp;
extern const plugin::HelpTable ZLibCompressKVRHelp;
extern const plugin::HelpTable GZipFileKVRHelp;
extern const plugin::HelpTable ZLibDecompressKVRHelp;
extern const plugin::HelpTable GlobalMethodsHelp;
