// kvr describe: what the plugin registers, as the host received it, with the
// descriptions kept beside the registration records. Text, JSON, or the
// help pages of the plugin package.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "plugin/Help.h"
#include "tools/Cli.h"
#include "tools/Commands.h"

namespace kvr {
namespace {

namespace fs = std::filesystem;

struct Member {
  std::string kind;  // property, method, shared method, constant
  std::string text;  // the declaration, or "Name as Type" for a property
  std::string description;
};

struct Owner {
  std::string kind;  // class, module
  std::string name;
  std::string description;
  std::vector<Member> members;
};

// The help text registered behind `text`, or "".
std::string Describe(const char* text) {
  const char* help = plugin::HelpOf(text);
  return help ? help : "";
}

const char* const kGlobalsDescription =
    "Whole-buffer zlib compression and decompression, and CRC-32 and Adler-32 checksums, in one call.";

std::vector<Owner> Registered(const xhost::Host& h) {
  std::vector<Owner> owners;
  const auto& reg = h.registration();
  for (const auto& rc : reg.classes) {
    const ClassDefinition* d = rc.def;
    Owner o{"class", d->name, Describe(d->name), {}};
    for (size_t i = 0; i < d->propertyCount; ++i)
      o.members.push_back({"property", std::string(d->properties[i].name) + " as " + d->properties[i].type,
                           Describe(d->properties[i].name)});
    for (size_t i = 0; i < d->methodCount; ++i)
      o.members.push_back({"method", d->methods[i].declaration, Describe(d->methods[i].declaration)});
    for (size_t i = 0; i < d->sharedMethodCount; ++i)
      o.members.push_back(
          {"shared method", d->sharedMethods[i].declaration, Describe(d->sharedMethods[i].declaration)});
    for (size_t i = 0; i < d->constantCount; ++i)
      o.members.push_back({"constant", d->constants[i].declaration, Describe(d->constants[i].declaration)});
    owners.push_back(std::move(o));
  }
  for (const ModuleDefinition* m : reg.modules) {
    Owner o{"module", m->name, kGlobalsDescription, {}};
    for (size_t i = 0; i < m->methodCount; ++i)
      o.members.push_back({"method", m->methods[i].declaration, Describe(m->methods[i].declaration)});
    owners.push_back(std::move(o));
  }
  if (!reg.globalMethods.empty()) {
    // Hosts without modules take the global methods one by one.
    Owner o{"global methods", "", kGlobalsDescription, {}};
    for (const MethodDefinition* m : reg.globalMethods)
      o.members.push_back({"method", m->declaration, Describe(m->declaration)});
    owners.push_back(std::move(o));
  }
  return owners;
}

void PrintText(const std::vector<Owner>& owners, int version) {
  std::printf("definition version %d\n", version);
  for (const Owner& o : owners) {
    std::printf("\n%s%s%s\n", o.kind.c_str(), o.name.empty() ? "" : " ", o.name.c_str());
    if (!o.description.empty()) std::printf("  %s\n", o.description.c_str());
    for (const Member& m : o.members) {
      std::printf("  %s %s\n", m.kind.c_str(), m.text.c_str());
      if (!m.description.empty()) std::printf("      %s\n", m.description.c_str());
    }
  }
}

void PrintJson(const std::vector<Owner>& owners, int version) {
  std::string out = "{\"definition_version\": " + std::to_string(version) + ", \"owners\": [";
  for (size_t i = 0; i < owners.size(); ++i) {
    const Owner& o = owners[i];
    out += (i ? ", " : "") + std::string("{\"kind\": ") + JsonString(o.kind) + ", \"name\": " + JsonString(o.name) +
           ", \"description\": " + JsonString(o.description) + ", \"members\": [";
    for (size_t j = 0; j < o.members.size(); ++j) {
      const Member& m = o.members[j];
      out += (j ? ", " : "") + std::string("{\"kind\": ") + JsonString(m.kind) + ", \"declaration\": " +
             JsonString(m.text) + ", \"description\": " + JsonString(m.description) + "}";
    }
    out += "]}";
  }
  out += "]}\n";
  std::fputs(out.c_str(), stdout);
}

std::string Html(const std::string& text) {
  std::string r;
  for (char ch : text) {
    switch (ch) {
      case '&': r += "&amp;"; break;
      case '<': r += "&lt;"; break;
      case '>': r += "&gt;"; break;
      case '"': r += "&quot;"; break;
      default: r += ch;
    }
  }
  return r;
}

std::string PageName(const Owner& o) { return (o.name.empty() ? std::string("GlobalMethods") : o.name) + ".html"; }

std::string Title(const Owner& o) {
  if (o.kind == "class") return o.name + " class";
  if (o.kind == "module") return o.name + " (global methods)";
  return "Global methods";
}

const char* const kStyle =
    "body{font-family:sans-serif;margin:1.5em;max-width:60em;line-height:1.4}"
    "code{font-family:monospace}h2{margin-top:1.5em;border-bottom:1px solid #ccc}"
    "dt{margin-top:.8em}dd{margin-left:1.5em}";

std::string Page(const std::string& title, const std::string& body) {
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" + Html(title) +
         "</title>\n<style>" + kStyle + "</style>\n</head>\n<body>\n" + body + "</body>\n</html>\n";
}

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw OperationFailure("cannot write " + path.string());
}

void WriteHtml(const std::vector<Owner>& owners, const std::string& folder) {
  fs::path dir(folder);
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::string index = "<h1>ZipKVR</h1>\n<p>Zip archives, gzip files and zlib streams for Xojo.</p>\n<ul>\n";
  for (const Owner& o : owners) {
    index += "<li><a href=\"" + Html(PageName(o)) + "\">" + Html(Title(o)) + "</a>";
    if (!o.description.empty()) index += ": " + Html(o.description);
    index += "</li>\n";

    std::string body = "<p><a href=\"index.html\">ZipKVR</a></p>\n<h1>" + Html(Title(o)) + "</h1>\n";
    if (!o.description.empty()) body += "<p>" + Html(o.description) + "</p>\n";
    for (const char* kind : {"property", "method", "shared method", "constant"}) {
      std::string section;
      for (const Member& m : o.members) {
        if (m.kind != kind) continue;
        section += "<dt><code>" + Html(m.text) + "</code></dt>\n";
        if (!m.description.empty()) section += "<dd>" + Html(m.description) + "</dd>\n";
      }
      if (section.empty()) continue;
      std::string heading = std::string(kind) == "property"        ? "Properties"
                            : std::string(kind) == "method"        ? "Methods"
                            : std::string(kind) == "shared method" ? "Shared methods"
                                                                   : "Constants";
      body += "<h2>" + heading + "</h2>\n<dl>\n" + section + "</dl>\n";
    }
    WriteText(dir / PageName(o), Page(Title(o), body));
  }
  index += "</ul>\n";
  WriteText(dir / "index.html", Page("ZipKVR", index));
}

}  // namespace

int RunDescribe(Context& c, const ParsedArgs& args) {
  if (!args.positional.empty()) throw UsageFailure("describe takes no arguments");
  std::vector<Owner> owners = Registered(c.h);
  int version = c.h.registration().announcedVersion;
  if (args.HasValue("html"))
    WriteHtml(owners, args.Value("html"));
  else if (args.Has("json"))
    PrintJson(owners, version);
  else
    PrintText(owners, version);
  return kExitOk;
}

}  // namespace kvr
