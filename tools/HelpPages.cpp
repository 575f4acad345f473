// kvr describe --html: the help pages of the plugin package, in the manner of
// the host's own language reference. index.html says what the plugin does,
// which class does which job, how failures are reported, the platforms and
// the version; each class (and the global methods) gets a page with its
// overview, example, a summary of its members and each member in full:
// declaration, parameters, result, Lasterror or Error values, exceptions,
// notes and links. Everything on a class page comes from what the plugin
// registers and the help text behind each row (plugin/Help.h).

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "Version.h"
#include "host/Host.h"
#include "plugin/Help.h"
#include "tools/Cli.h"
#include "tools/Describe.h"

namespace kvr {
namespace {

namespace fs = std::filesystem;

// Turns the described owners into a folder of static, linked HTML pages. WriteHelpPages first
// builds one LinkMap over all owners, then writes a page per owner and the index last. Help text
// is split by ParseHelp into paragraphs and tags, and Inline makes escaped HTML of them, asking
// the LinkMap for link targets. The LinkMap also keeps the anchors as one flat list, so pages must
// be built from the same owners in the same order as the map. Html escapes text for elements and
// for double-quoted attributes; it leaves single quotes alone.
std::string Html(const std::string& text) {
  std::string r;
  for (char ch : text) {
    // A single pass over the source, so the ampersands of the entities added here are not escaped
    // a second time: "a<b" becomes "a&lt;b" and stays so. Bytes of multi-byte UTF-8 characters
    // take the default branch unchanged.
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

// Plain ASCII ranges, independent of the locale. A byte of a multi-byte UTF-8 character is no word
// character, so it ends a word.
bool IsWordChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The result serves as file name, as link target and as the prefix that Inline cuts off for links
// within a page, so all of them must keep coming from here. The owner without a name gets
// GlobalMethods.html.
std::string PageName(const DescribedOwner& o) {
  return (o.name.empty() ? std::string("GlobalMethods") : o.name) + ".html";
}

// Plain text, not HTML: Page escapes it for the title element, and OwnerPage escapes it again
// separately for the heading.
std::string Title(const DescribedOwner& o) {
  if (o.kind == "class") return o.name + " class";
  if (o.kind == "module") return o.name + " module (global methods)";
  return "Global methods";
}

// The first sentence of a help text's description.
std::string Summary(const std::string& help) {
  plugin::HelpText t = plugin::ParseHelp(help);
  if (t.paragraphs.empty()) return "";
  const std::string& p = t.paragraphs[0];
  // A sentence ends at a full stop followed by a space, so the dot in "1.2" does not end it. For
  // "Opens it. Then reads." the stop is at index 8 and the first 9 characters, stop included, are
  // returned. Without such a stop the whole paragraph is the summary.
  size_t end = p.find(". ");
  return end == std::string::npos ? p : p.substr(0, end + 1);
}

// Types as the language reference spells them.
std::string TypeName(const std::string& lower, const std::map<std::string, std::string>& classes) {
  // The keys are lower case and the lookup is exact, so the type must arrive in lower case:
  // "folderitem" gives "FolderItem". A type that is neither here nor among the classes comes back
  // as it was given.
  static const std::map<std::string, std::string> kTypes = {
      {"string", "String"},   {"integer", "Integer"}, {"boolean", "Boolean"}, {"folderitem", "FolderItem"},
      {"memoryblock", "MemoryBlock"}, {"uint32", "UInt32"}, {"uint64", "UInt64"}, {"int64", "Int64"},
      {"date", "Date"}};
  auto t = kTypes.find(lower);
  if (t != kTypes.end()) return t->second;
  auto c = classes.find(lower);
  return c != classes.end() ? c->second : lower;
}

// Where every class, member and global method of the plugin is described,
// for the links between pages.
class LinkMap {
 public:
  // Fills the link targets and the flat anchor list in one walk. A name registered twice keeps the
  // later target, except for overloads within one owner, where the first one keeps it.
  explicit LinkMap(const std::vector<DescribedOwner>& owners) {
    for (const DescribedOwner& o : owners) {
      const std::string page = PageName(o);
      if (!o.name.empty()) targets_[o.name] = page;
      if (o.kind == "class") lowerClasses_[Lower(o.name)] = o.name;
      // Counts start afresh for each owner, since an anchor has to be unique within its own page
      // and no further.
      std::map<std::string, int> seen;
      for (const DescribedMember& m : o.members) {
        std::string anchor = AnchorFor(m, seen);
        // Must come before the overload check below: each member needs its entry here, or the
        // anchors of all members after it would shift by one.
        anchors_.push_back(anchor);
        // AnchorFor has already counted this member. With two members named Read, the first is
        // seen at 1 and becomes the target, the second at 2 gets the anchor "Read-2" but no
        // target.
        if (seen[m.name] > 1) continue;  // links go to the first overload
        if (o.kind == "class") {
          targets_[o.name + "." + m.name] = page + "#" + anchor;
        } else {
          targets_[m.name] = page + "#" + anchor;  // global methods are called by their bare names
          // Without the test, an owner with no name would register keys that start with a dot.
          if (!o.name.empty()) targets_[o.name + "." + m.name] = page + "#" + anchor;
        }
      }
    }
  }

  // The anchor of each member, in the owners' and members' order.
  const std::vector<std::string>& anchors() const { return anchors_; }
  // Lower-case class name to its registered spelling, the form TypeName looks types up in.
  const std::map<std::string, std::string>& classes() const { return lowerClasses_; }

  // The page (and anchor) `name` links to from `owner`'s page, or "".
  std::string Find(const std::string& name, const DescribedOwner* owner) const {
    // An exact, case-sensitive match on the full name comes first, so a class or global method
    // wins over a member of the same name in `owner`. Only then is the name tried as a member:
    // "Close" on ZipKVR's page is looked up as "ZipKVR.Close". With a null owner, as on the index,
    // that second try does not happen.
    auto t = targets_.find(name);
    if (t != targets_.end()) return t->second;
    if (owner && owner->kind == "class") {
      t = targets_.find(owner->name + "." + name);
      if (t != targets_.end()) return t->second;
    }
    return "";
  }

 private:
  static std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
  }
  // Raises the count in `seen` as a side effect, which the constructor relies on to tell first
  // overloads from later ones.
  static std::string AnchorFor(const DescribedMember& m, std::map<std::string, int>& seen) {
    int n = ++seen[m.name];
    return n == 1 ? m.name : m.name + "-" + std::to_string(n);
  }

  // From a name, bare or "Owner.Member", to "Page.html" or "Page.html#anchor".
  std::map<std::string, std::string> targets_;
  std::map<std::string, std::string> lowerClasses_;
  // One entry per member across all owners, overloads and constants included; users index it by
  // the owner's first position plus the member's index.
  std::vector<std::string> anchors_;
};

// Help text into HTML: `code` spans, linked when they name a class, a member
// or a global method; class names link wherever they stand.
std::string Inline(const std::string& text, const LinkMap& links, const DescribedOwner* owner) {
  // Scans from left to right and handles three cases: a span in backticks, a whole word, or a
  // single other byte. Each branch escapes its own output, so the text must come in as plain text
  // and not as HTML.
  std::string out;
  // `name` is what gets looked up and `shown` is what the reader sees; they differ for
  // declarations, where the link covers more than the name. Without a target the text comes back
  // without a link.
  auto linked = [&](const std::string& name, const std::string& shown, bool code) {
    std::string target = links.Find(name, owner);
    std::string inner = code ? "<code>" + Html(shown) + "</code>" : Html(shown);
    if (target.empty()) return inner;
    // A target on the page being written loses its file name: "ZipKVR.html#Close" becomes "#Close"
    // on ZipKVR's own page. A link to the page itself becomes an empty href, which a browser takes
    // as the current document.
    if (owner && target.rfind(PageName(*owner), 0) == 0) target = target.substr(PageName(*owner).size());
    return "<a href=\"" + Html(target) + "\">" + inner + "</a>";
  };
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '`') {
      size_t end = text.find('`', i + 1);
      // A backtick that is never closed makes the rest of the text one span; `i` then passes the
      // end and the loop stops.
      if (end == std::string::npos) end = text.size();
      std::string span = text.substr(i + 1, end - i - 1);
      // A declaration or call links through its name: "Close(GlobalComment)" to Close.
      size_t stop = 0;
      while (stop < span.size() && (IsWordChar(span[stop]) || span[stop] == '.')) ++stop;
      // Only the leading run of word characters and dots is looked up. For "Close(GlobalComment)"
      // `stop` is 5 and the name is "Close", while the whole span is shown. A span that starts
      // with another character, such as "-1", has an empty name and stays plain code.
      std::string target = links.Find(span.substr(0, stop), owner);
      if (!target.empty() && stop > 0)
        out += linked(span.substr(0, stop), span, true);
      else
        out += "<code>" + Html(span) + "</code>";
      i = end + 1;
      continue;
    }
    if (IsWordChar(text[i]) && (i == 0 || !IsWordChar(text[i - 1]))) {
      size_t end = i;
      while (end < text.size() && IsWordChar(text[end])) ++end;
      std::string word = text.substr(i, end - i);
      // Outside backticks a word links only when it ends in KVR, has something before that, and is
      // a class or global method; the null owner keeps members out. A dot ends the word, so in a
      // bare "ZipKVR.ZipOk" just the class name links.
      if (word.size() > 3 && word.compare(word.size() - 3, 3, "KVR") == 0 && !links.Find(word, nullptr).empty()) {
        out += linked(word, word, false);
      } else {
        out += Html(word);
      }
      i = end;
      continue;
    }
    // One byte at a time is enough even for multi-byte characters, because Html changes nothing
    // but four ASCII characters.
    out += Html(std::string(1, text[i]));
    ++i;
  }
  return out;
}

// `owner` may be null, as on the index; bare member names then stay without links.
std::string Paragraphs(const std::vector<std::string>& paragraphs, const LinkMap& links, const DescribedOwner* owner) {
  std::string out;
  for (const std::string& p : paragraphs) out += "<p>" + Inline(p, links, owner) + "</p>\n";
  return out;
}

// The code skips Inline on purpose of form: backticks and class names in an example must appear
// exactly as written, so it is only escaped, and the pre element keeps its line breaks.
std::string Example(const std::string& code) { return "<pre class=\"example\"><code>" + Html(code) + "</code></pre>\n"; }

// The tags of one kind, each as a list item or paragraph.
std::vector<const plugin::HelpTag*> Tags(const plugin::HelpText& t, const char* tag) {
  // The pointers lead into `t.tags`, so `t` must outlive the result and must not be changed
  // meanwhile; never pass a temporary. The order of the help text is kept.
  std::vector<const plugin::HelpTag*> r;
  for (const plugin::HelpTag& x : t.tags)
    if (x.tag == tag) r.push_back(&x);
  return r;
}

std::string SeeAlso(const plugin::HelpText& t, const LinkMap& links, const DescribedOwner* owner) {
  std::string items;
  for (const plugin::HelpTag* s : Tags(t, "see")) {
    size_t start = 0;
    while (start < s->text.size()) {
      size_t comma = s->text.find(',', start);
      // Each tag may hold several names separated by commas, and several tags run together into
      // one list. Spaces around a name are trimmed and empty pieces dropped, so "ZipKVR, , Close"
      // gives two items.
      std::string name = s->text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      while (!name.empty() && name.front() == ' ') name.erase(0, 1);
      while (!name.empty() && name.back() == ' ') name.pop_back();
      // The backticks make Inline treat the name as code and look it up with `owner`, so a bare
      // member name links as well.
      if (!name.empty()) items += (items.empty() ? "" : ", ") + Inline("`" + name + "`", links, owner);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return items.empty() ? "" : "<h4>See also</h4>\n<p>" + items + "</p>\n";
}

// `anchor` must be the LinkMap's entry for this very member, since it becomes the id that links
// from other pages aim at.
std::string MemberDetails(const DescribedMember& m, const std::string& anchor, const LinkMap& links,
                          const DescribedOwner& owner) {
  plugin::HelpText t = plugin::ParseHelp(m.help);
  std::string out = "<section class=\"member\" id=\"" + Html(anchor) + "\">\n<h3><code>" + Html(m.text) + "</code>";
  if (m.kind == "shared method") out += " <span class=\"kind\">shared</span>";
  out += "</h3>\n" + Paragraphs(t.paragraphs, links, &owner);

  // Only these two kinds have a declaration parsed for parameters and result; the sections further
  // down are made for other kinds too.
  if (m.kind == "method" || m.kind == "shared method") {
    xhost::Declaration d = xhost::ParseDeclaration(m.text);
    std::map<std::string, std::string> meaning;
    // Tags are matched to parameters by the exact spelling of the name. A parameter without a tag
    // gets an empty cell from the lookup below, and of two tags with one name the later counts.
    for (const plugin::HelpTag* p : Tags(t, "param")) meaning[p->name] = p->text;
    if (!d.params.empty()) {
      out += "<h4>Parameters</h4>\n<table class=\"params\">\n<tr><th>Name</th><th>Type</th><th>Default</th>"
             "<th>Meaning</th></tr>\n";
      for (const xhost::Param& p : d.params) {
        // An array shows as its type with "()" behind it, so "string" becomes "String()". Inline
        // then links the type if it is one of the plugin's classes.
        std::string type = TypeName(p.type, links.classes()) + (p.isArray ? "()" : "");
        out += "<tr><td><code>" + std::string(p.byRef ? "ByRef " : "") + Html(p.name) + "</code></td><td>" +
               Inline(type, links, &owner) + "</td><td>" +
               (p.hasDefault ? "<code>" + Html(p.defaultText) + "</code>" : std::string()) + "</td><td>" +
               Inline(meaning[p.name], links, &owner) + "</td></tr>\n";
      }
      out += "</table>\n";
    }
    // The first of these tags is the one shown, after the type, and only when the declaration has
    // a return type.
    std::vector<const plugin::HelpTag*> returns = Tags(t, "returns");
    if (!d.returnType.empty()) {
      out += "<h4>" + std::string(d.assignable ? "Value" : "Result") + "</h4>\n<p>" +
             Inline(TypeName(d.returnType, links.classes()), links, &owner) +
             (returns.empty() ? std::string() : ": " + Inline(returns[0]->text, links, &owner)) + "</p>\n";
    }
  }
  // The first pair spells out its type because the loop could not deduce one from bare braces
  // alone.
  for (const auto& [tag, heading] : {std::pair<const char*, const char*>{"lasterror", "Lasterror"}, {"error", "Error"}}) {
    for (const plugin::HelpTag* x : Tags(t, tag))
      out += "<h4>" + std::string(heading) + "</h4>\n<p>" + Inline(x->text, links, &owner) + "</p>\n";
  }
  std::vector<const plugin::HelpTag*> raises = Tags(t, "raises");
  if (!raises.empty()) {
    out += "<h4>Exceptions</h4>\n<dl class=\"raises\">\n";
    for (const plugin::HelpTag* r : raises)
      out += "<dt><code>" + Html(r->name) + "</code></dt><dd>" + Inline(r->text, links, &owner) + "</dd>\n";
    out += "</dl>\n";
  }
  std::vector<const plugin::HelpTag*> notes = Tags(t, "note");
  if (!notes.empty()) {
    out += "<h4>Notes</h4>\n<ul>\n";
    for (const plugin::HelpTag* n : notes) out += "<li>" + Inline(n->text, links, &owner) + "</li>\n";
    out += "</ul>\n";
  }
  for (const plugin::HelpTag* e : Tags(t, "example")) out += "<h4>Example</h4>\n" + Example(e->text);
  out += SeeAlso(t, links, &owner);
  return out + "</section>\n";
}

// Goes into each page unescaped, so the pages need no stylesheet file beside them. Its selectors
// example, member and kind must match the class names written by the functions here.
const char* const kStyle =
    "body{font-family:sans-serif;margin:1.5em auto;max-width:62em;padding:0 1em;line-height:1.45}"
    "code,pre{font-family:monospace}pre.example{background:#f4f4f4;border:1px solid #ddd;padding:.8em;"
    "overflow-x:auto}h2{margin-top:1.6em;border-bottom:1px solid #ccc}h3{margin-top:1.4em;font-size:1.05em}"
    "h4{margin:.9em 0 .3em;font-size:.95em}section.member{border-top:1px solid #eee;padding-top:.2em}"
    "table{border-collapse:collapse;margin:.4em 0}td,th{border:1px solid #ccc;padding:.25em .5em;"
    "vertical-align:top;text-align:left}th{background:#f0f0f0}dd{margin-left:1.5em}.kind{font-size:.8em;"
    "color:#666}nav{font-size:.9em;margin-bottom:1em}";

// `title` is plain text and escaped here; `body` must already be finished HTML.
std::string Page(const std::string& title, const std::string& body) {
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" + Html(title) +
         "</title>\n<style>" + kStyle + "</style>\n</head>\n<body>\n" + body + "</body>\n</html>\n";
}

void WriteText(const fs::path& path, const std::string& text) {
  // Binary mode keeps the line ends as "\n" on Windows too. A file already there is replaced.
  std::ofstream out(path, std::ios::binary);
  out << text;
  // A file that could not be opened leaves the stream in a failed state, so this one test covers a
  // missing folder as well.
  if (!out) throw OperationFailure("cannot write " + path.string());
}

std::string Navigation(const std::vector<DescribedOwner>& owners) {
  // KVR_VERSION has to be a string literal, as it is joined to its neighbours at compile time, and
  // it is not escaped. The links are relative, so the pages must stay together in one folder.
  std::string nav = "<nav><a href=\"index.html\">ZipKVR " KVR_VERSION "</a>:";
  for (const DescribedOwner& o : owners)
    nav += " <a href=\"" + Html(PageName(o)) + "\">" + Html(o.name.empty() ? "Global methods" : o.name) + "</a>";
  return nav + "</nav>\n";
}

// `firstAnchor` is the position of this owner's first member in links.anchors(); member i has its
// anchor at firstAnchor + i.
std::string OwnerPage(const DescribedOwner& o, const std::vector<DescribedOwner>& owners, const LinkMap& links,
                      size_t firstAnchor) {
  plugin::HelpText t = plugin::ParseHelp(o.help);
  std::string body = Navigation(owners) + "<h1>" + Html(Title(o)) + "</h1>\n" + Paragraphs(t.paragraphs, links, &o);
  std::vector<const plugin::HelpTag*> notes = Tags(t, "note");
  if (!notes.empty()) {
    body += "<h2>Notes</h2>\n<ul>\n";
    for (const plugin::HelpTag* n : notes) body += "<li>" + Inline(n->text, links, &o) + "</li>\n";
    body += "</ul>\n";
  }
  for (const plugin::HelpTag* e : Tags(t, "example")) body += "<h2>Example</h2>\n" + Example(e->text);
  body += SeeAlso(t, links, &o);

  struct Section {
    const char* kind;
    const char* heading;
  };
  // Sets the order of the groups on the page. A new kind of member needs a row here, as members
  // whose kind matches none are left out of the page although LinkMap still gives them targets.
  const Section sections[] = {
      {"property", "Properties"}, {"method", "Methods"}, {"shared method", "Shared methods"}, {"constant", "Constants"}};
  // The summary: every member with the first sentence of its description.
  body += "<h2>Members</h2>\n<table class=\"members\">\n";
  for (const Section& s : sections) {
    for (size_t i = 0; i < o.members.size(); ++i) {
      const DescribedMember& m = o.members[i];
      // Constants get no summary row, since their own table below already shows declaration and
      // meaning side by side.
      if (m.kind != s.kind || m.kind == "constant") continue;
      // `i` counts all members, not just those of this kind, which is what the anchor list
      // expects: with firstAnchor 10, the third member has entry 12.
      body += "<tr><td>" + std::string(s.heading) + "</td><td><a href=\"#" + Html(links.anchors()[firstAnchor + i]) +
              "\"><code>" + Html(m.text) + "</code></a></td><td>" + Inline(Summary(m.help), links, &o) + "</td></tr>\n";
    }
  }
  body += "</table>\n";
  for (const Section& s : sections) {
    // Collected apart from the body, so that a kind without members leaves no heading behind.
    std::string section;
    for (size_t i = 0; i < o.members.size(); ++i) {
      const DescribedMember& m = o.members[i];
      if (m.kind != s.kind) continue;
      const std::string& anchor = links.anchors()[firstAnchor + i];
      // A constant becomes a table row instead of a section, with the anchor on the row so that
      // links to it still land.
      if (m.kind == "constant")
        section += "<tr id=\"" + Html(anchor) + "\"><td><code>" + Html(m.text) + "</code></td><td>" +
                   Paragraphs(plugin::ParseHelp(m.help).paragraphs, links, &o) + "</td></tr>\n";
      else
        section += MemberDetails(m, anchor, links, o);
    }
    if (section.empty()) continue;
    body += "<h2>" + std::string(s.heading) + "</h2>\n";
    // The conversion to std::string makes this compare the text; two plain character pointers
    // would be compared by address.
    body += std::string(s.kind) == "constant"
                ? "<table class=\"constants\">\n<tr><th>Declaration</th><th>Meaning</th></tr>\n" + section + "</table>\n"
                : section;
  }
  return Page(Title(o), body);
}

// The index's own text: what the plugin is for, as a whole.
const char* const kIndexIntroduction =
    "ZipKVR adds zip archives, gzip files and zlib streams to Xojo. It reads and writes zip archives entry by "
    "entry or a whole folder of files in one call, opens archives held in files, in strings and in "
    "`MemoryBlock`s, reads and writes gzip files and gzip images held in strings, compresses and decompresses "
    "zlib streams in one call or piece by piece, and computes CRC-32 and Adler-32 checksums. The deflate engine "
    "and the gzip layer are zlib's; the zip container is the zip/unzip library that comes with zlib.";

// Rendered without an owner, so members link by full name only: `ZipKVR.ZipOk` can find its
// anchor, while a bare `Handle` is shown as code unless a class or global method has that name.
const char* const kIndexErrors =
    "Failures reach your code in two ways.\n"
    "\n"
    "Statuses. What can go wrong with the data or the files (a missing archive, a damaged entry, a wrong "
    "password, a full disk) is reported as a status number, never as an exception. `ZipKVR`, `UnZipKVR` and "
    "`GZipFileKVR` keep the status of their last operation in `Lasterror`; `ZLibCompressKVR` and "
    "`ZLibDecompressKVR` keep zlib's in `Error`, with zlib's text in `ErrorMessage`. 0 means success; the "
    "negative values are listed on each page, and the classes register them as constants (`ZipKVR.ZipOk`, "
    "`UnZipKVR.UnzipCRCError`, `ZLibDecompressKVR.kDATA_ERROR`, ...). Constructors that cannot open what they are "
    "given leave `Handle` at 0, so test `Handle` after `New`. The one-call methods `ZipKVR.CompressFiles` and "
    "`UnZipKVR.ExtractFiles` return their status and hand back their last message line in `ErrorMessage`; the "
    "global methods report through their `byref error` parameter.\n"
    "\n"
    "Exceptions. Mistakes in the call itself raise the host's exceptions, with `ErrorNumber` 0 and the message "
    "given on the member's page: a nil argument where one is needed (`NilObjectException`, for instance \"Data "
    "is empty.\" from `UnZipKVR`'s string and `MemoryBlock` constructors), reading or writing a `GZipFileKVR` that "
    "has nothing open (`UnsupportedOperationException`), an offset, length or buffer size out of range "
    "(`OutOfBoundsException`), and memory that cannot be allocated (`OutOfMemoryException`). Catch them with "
    "Try ... Catch as with the host's own classes.";

// Written by hand and not derived from the owners or the build, so platforms, library needs and
// limits have to be changed here when they change elsewhere.
const char* const kIndexPlatforms =
    "The package holds the plugin for six platforms, each in the Build Resources folder of that name: "
    "Windows x86-64 and Windows (32-bit x86), DLLs that need nothing but the system's own libraries; Linux "
    "x86-64, Linux X86 (32-bit x86), Linux arm64 and Linux ARM (32-bit ARMv7 or later with hardware floating "
    "point, as on the Raspberry Pi 2 and newer), shared libraries that need glibc 2.31 or later, as on Debian 11 "
    "and Ubuntu 20.04, and carry their own C++ runtime. The Linux x86-64 library uses the system's zlib 1.2.9 or later, libz.so.1, "
    "which every distribution has; the other Linux libraries carry their own zlib. There is no library for "
    "macOS or for Windows arm64. "
    "Desktop, console and web applications can use it; it has no user interface. The IDE loads the plugin when "
    "it starts: put `ZipKVR.xojo_plugin` into the Plugins folder beside the IDE and restart it. These pages "
    "travel inside the package, in its IDE Resources/Help folder.\n"
    "\n"
    "Limits: entry names, comments and extra fields up to 65535 bytes each (names of 256 bytes or more are passed "
    "over by `UnZipKVR.ExtractFiles`); archives and entries of any size in files (zip64); archives held in a "
    "string or `MemoryBlock` below 4 GiB; each string the plugin hands back (decompressed data, a piece of an "
    "entry, a gzip image) below 2 GiB.";

std::string IndexPage(const std::vector<DescribedOwner>& owners, const LinkMap& links, const std::string& zlibVersion) {
  // Takes only the paragraphs of the parsed text; tags written into the index texts would not
  // appear.
  auto prose = [&](const char* text) { return Paragraphs(plugin::ParseHelp(text).paragraphs, links, nullptr); };
  std::string body = Navigation(owners) + "<h1>ZipKVR " KVR_VERSION "</h1>\n" + prose(kIndexIntroduction);
  body += "<h2>Which class does what</h2>\n<table class=\"classes\">\n";
  for (const DescribedOwner& o : owners)
    body += "<tr><td><a href=\"" + Html(PageName(o)) + "\">" + Html(o.name.empty() ? "Global methods" : o.name) +
            "</a></td><td>" + Inline(Summary(o.help), links, nullptr) + "</td></tr>\n";
  body += "</table>\n";
  body += "<h2>Errors and exceptions</h2>\n" + prose(kIndexErrors);
  body += "<h2>Platforms and limits</h2>\n" + prose(kIndexPlatforms);
  body += "<h2>Version</h2>\n<p>ZipKVR " KVR_VERSION;
  // An empty zlibVersion leaves out the whole phrase, and the sentence ends after the plugin's
  // version.
  if (!zlibVersion.empty()) body += ", with zlib " + Html(zlibVersion);
  body += ".</p>\n";
  return Page("ZipKVR " KVR_VERSION, body);
}

}  // namespace

// Throws OperationFailure at the first page that cannot be written; pages written before it stay
// in the folder.
void WriteHelpPages(const std::vector<DescribedOwner>& owners, const std::string& folder,
                    const std::string& zlibVersion) {
  fs::path dir(folder);
  std::error_code ec;
  // The error code is not looked at: a folder that already exists is no failure, and one that
  // could not be made shows itself when the first page is written.
  fs::create_directories(dir, ec);
  // Built over all owners before any page, because a page may link to owners that come later.
  LinkMap links(owners);
  size_t firstAnchor = 0;
  for (const DescribedOwner& o : owners) {
    WriteText(dir / PageName(o), OwnerPage(o, owners, links, firstAnchor));
    // Advances by the full member count, as LinkMap stored one anchor for each. Owners with 3 and
    // then 5 members start at 0 and 3, and the next one at 8.
    firstAnchor += o.members.size();
  }
  WriteText(dir / "index.html", IndexPage(owners, links, zlibVersion));
}

}  // namespace kvr
