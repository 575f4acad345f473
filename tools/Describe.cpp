// kvr describe: what the plugin registers, as the host received it, with the
// help text each registered row carries. Text, JSON, or the help pages of the
// plugin package (tools/HelpPages.cpp).

#include <cstdio>
#include <string>
#include <vector>

#include "plugin/Help.h"
#include "tools/Cli.h"
#include "tools/Commands.h"
#include "tools/Describe.h"

namespace kvr {
namespace {

// The help text registered behind `text`, or "".
std::string HelpBehind(const char* text) {
  // A null result becomes an empty string, because a std::string must not be built from a null
  // pointer; PrintText skips help that is empty.
  const char* help = plugin::HelpOf(text);
  return help ? help : "";
}

// The registered declaration serves three times: whole as the text, parsed for the bare name, and
// as the pointer HelpBehind looks behind. Pass that pointer on, not a copy of its characters.
DescribedMember MethodMember(const char* kind, const MethodDefinition& m) {
  return {kind, m.declaration, xhost::ParseDeclaration(m.declaration).name, HelpBehind(m.declaration)};
}

// The global methods have no registered text of their own to carry a help
// text, so theirs is kept here.
const char* const kGlobalsHelp =
    "Whole-buffer zlib compression and decompression, and CRC-32 and Adler-32 checksums, each in one call.\n"
    "\n"
    "`CompressZLibKVR` and `DecompressZLibKVR` turn a whole string into a zlib stream (RFC 1950) and back. "
    "Their overloads with a `byref error` parameter report zlib's status there; the others give no sign of "
    "failure but an empty or short result. For data that does not fit in memory at once, or arrives in pieces, "
    "use `ZLibCompressKVR` and `ZLibDecompressKVR`.\n"
    "\n"
    "The checksum methods continue from the value they are given, so data can be checksummed piece by piece: "
    "start CRC-32 at 0 and Adler-32 at 1, and pass each result on as the start of the next piece.\n"
    "@example\n"
    "Dim data As String = \"Hello, Hello, Hello, Hello\"\n"
    "Dim err As Integer\n"
    "Dim packed As String = CompressZLibKVR(data, 9, err)\n"
    "If err <> 0 Then\n"
    "  MsgBox \"Compression failed: \" + Str(err)\n"
    "  Return\n"
    "End If\n"
    "Dim unpacked As String = DecompressZLibKVR(packed, 0, err)\n"
    "If err = 0 And unpacked = data Then\n"
    "  // The CRC-32 of the whole, computed in two pieces.\n"
    "  Dim crc As UInt32 = CRC32StringKVR(0, data.LeftB(6))\n"
    "  crc = CRC32StringKVR(crc, data.MidB(7))\n"
    "  MsgBox \"CRC-32: \" + Hex(crc)\n"
    "End If";

// Collects the owners in the order the output shows them, as the printers do not sort: classes,
// then modules, then loose global methods. Within a class come properties, methods, shared methods
// and constants.
std::vector<DescribedOwner> Registered(const xhost::Host& h) {
  std::vector<DescribedOwner> owners;
  const auto& reg = h.registration();
  for (const auto& rc : reg.classes) {
    const ClassDefinition* d = rc.def;
    DescribedOwner o{"class", d->name, HelpBehind(d->name), {}};
    for (size_t i = 0; i < d->propertyCount; ++i) {
      const PropertyDefinition& p = d->properties[i];
      // Name and type are registered apart, so the text is put together here: "Level" and
      // "Integer" would give "Level as Integer".
      o.members.push_back({"property", std::string(p.name) + " as " + p.type, p.name, HelpBehind(p.name)});
    }
    for (size_t i = 0; i < d->methodCount; ++i) o.members.push_back(MethodMember("method", d->methods[i]));
    for (size_t i = 0; i < d->sharedMethodCount; ++i)
      o.members.push_back(MethodMember("shared method", d->sharedMethods[i]));
    for (size_t i = 0; i < d->constantCount; ++i) {
      const char* c = d->constants[i].declaration;
      // The text keeps the whole declaration, while ConstantName picks the name out of it; the
      // member gets its own copy of that name.
      o.members.push_back({"constant", c, std::string(plugin::ConstantName(c)), HelpBehind(c)});
    }
    owners.push_back(std::move(o));
  }
  for (const ModuleDefinition* m : reg.modules) {
    DescribedOwner o{"module", m->name, kGlobalsHelp, {}};
    for (size_t i = 0; i < m->methodCount; ++i) o.members.push_back(MethodMember("method", m->methods[i]));
    owners.push_back(std::move(o));
  }
  if (!reg.globalMethods.empty()) {
    // Hosts without modules take the global methods one by one.
    DescribedOwner o{"global methods", "", kGlobalsHelp, {}};
    for (const MethodDefinition* m : reg.globalMethods) o.members.push_back(MethodMember("method", *m));
    owners.push_back(std::move(o));
  }
  return owners;
}

// Each line of `text` after `indent`.
void PrintIndented(const std::string& text, const char* indent) {
  size_t start = 0;
  // With <= a text that ends in a newline still yields its last, empty line: for "a\n" the second
  // round has start 2 and size 2, prints a blank line and breaks. An empty text would print one
  // blank line, so callers test for that first.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    // Empty lines go out without the indent, so the output has no trailing spaces.
    std::printf("%s%s\n", line.empty() ? "" : indent, line.c_str());
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
}

void PrintText(const std::vector<DescribedOwner>& owners, int version) {
  std::printf("definition version %d\n", version);
  for (const DescribedOwner& o : owners) {
    // The separating space depends on the name: a class prints as "class ZipKVR", the nameless
    // owner as just "global methods".
    std::printf("\n%s%s%s\n", o.kind.c_str(), o.name.empty() ? "" : " ", o.name.c_str());
    if (!o.help.empty()) PrintIndented(o.help, "  ");
    for (const DescribedMember& m : o.members) {
      std::printf("  %s %s\n", m.kind.c_str(), m.text.c_str());
      if (!m.help.empty()) PrintIndented(m.help, "      ");
    }
  }
}

void PrintJson(const std::vector<DescribedOwner>& owners, int version) {
  std::string out = "{\"definition_version\": " + std::to_string(version) + ", \"owners\": [";
  for (size_t i = 0; i < owners.size(); ++i) {
    const DescribedOwner& o = owners[i];
    // The std::string around the first literal is needed: two plain literals cannot be added with
    // +. The separator goes before each element but the first, so no comma trails.
    out += (i ? ", " : "") + std::string("{\"kind\": ") + JsonString(o.kind) + ", \"name\": " + JsonString(o.name) +
           ", \"description\": " + JsonString(o.help) + ", \"members\": [";
    for (size_t j = 0; j < o.members.size(); ++j) {
      const DescribedMember& m = o.members[j];
      // The parsed member name is not written; readers of the JSON find it within the declaration.
      out += (j ? ", " : "") + std::string("{\"kind\": ") + JsonString(m.kind) + ", \"declaration\": " +
             JsonString(m.text) + ", \"description\": " + JsonString(m.help) + "}";
    }
    out += "]}";
  }
  out += "]}\n";
  std::fputs(out.c_str(), stdout);
}

}  // namespace

int RunDescribe(Context& c, const ParsedArgs& args) {
  if (!args.positional.empty()) throw UsageFailure("describe takes no arguments");
  std::vector<DescribedOwner> owners = Registered(c.h);
  int version = c.h.registration().announcedVersion;
  // The html option is tested first, so it wins when json is given as well, and nothing is then
  // printed to stdout here.
  if (args.HasValue("html")) {
    // The zlib inside the plugin, as Xojo code would ask for it.
    xhost::Obj stream = c.h.New("ZLibDecompressKVR");
    // The value Get returns is a temporary that lives until the end of this statement, so its
    // bytes remain valid for the whole call.
    WriteHelpPages(owners, args.Value("html"), c.h.Get<xhost::Str>(stream, "Version").bytes());
  } else if (args.Has("json")) {
    PrintJson(owners, version);
  } else {
    PrintText(owners, version);
  }
  return kExitOk;
}

}  // namespace kvr
