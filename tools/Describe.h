// What kvr describe reads out of the records the plugin registered: each
// class (or the global methods) with its members and the help text each row
// carries (plugin/Help.h).
#pragma once

#include <string>
#include <vector>

namespace kvr {

struct DescribedMember {
  std::string kind;  // "property", "method", "shared method", "constant"
  std::string text;  // the declaration, or "Name as Type" for a property
  std::string name;  // the member's name: "CreateFile", "Lasterror", "ZipOk"
  std::string help;  // the help text registered behind the row, or ""
};

struct DescribedOwner {
  std::string kind;  // "class", "module", "global methods"
  std::string name;  // "" for global methods registered one by one
  std::string help;
  std::vector<DescribedMember> members;
};

// The help pages of the plugin package: index.html and one page per owner,
// written into `folder` (made when missing); `zlibVersion` is the plugin's
// zlib, for the index. Throws OperationFailure when a page cannot be written.
void WriteHelpPages(const std::vector<DescribedOwner>& owners, const std::string& folder,
                    const std::string& zlibVersion);

}  // namespace kvr
