// The help text every registered row carries, as the records the host
// received hold it: every class, member and constant is described, the
// descriptions are written as plugin/Help.h says, and the Xojo examples (in
// the help and in the README) use only members the plugin registers, with
// numbers of arguments their declarations take.

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "plugin/Help.h"
#include "support/PluginTest.h"

namespace {

// One registered text with its owner and the help behind it.
struct Row {
  std::string owner;  // class name, or the module's
  std::string kind;   // "class", "property", "method", "constant"
  std::string text;   // the registered text up to its zero byte
  const char* help;   // the help text, or null
};

std::vector<Row> Rows(const xhost::Host& h) {
  std::vector<Row> rows;
  for (const auto& c : h.registration().classes) {
    const ClassDefinition* d = c.def;
    rows.push_back({d->name, "class", d->name, plugin::HelpOf(d->name)});
    for (size_t i = 0; i < d->propertyCount; ++i)
      rows.push_back({d->name, "property", d->properties[i].name, plugin::HelpOf(d->properties[i].name)});
    for (size_t i = 0; i < d->methodCount; ++i)
      rows.push_back({d->name, "method", d->methods[i].declaration, plugin::HelpOf(d->methods[i].declaration)});
    for (size_t i = 0; i < d->sharedMethodCount; ++i)
      rows.push_back(
          {d->name, "method", d->sharedMethods[i].declaration, plugin::HelpOf(d->sharedMethods[i].declaration)});
    for (size_t i = 0; i < d->constantCount; ++i)
      rows.push_back({d->name, "constant", d->constants[i].declaration, plugin::HelpOf(d->constants[i].declaration)});
  }
  for (const ModuleDefinition* m : h.registration().modules)
    for (size_t i = 0; i < m->methodCount; ++i)
      rows.push_back({m->name, "method", m->methods[i].declaration, plugin::HelpOf(m->methods[i].declaration)});
  return rows;
}

// How many arguments each member of each owner takes: the smallest and the
// largest number over its overloads. Properties and constants take none.
struct Arity {
  size_t least = SIZE_MAX;
  size_t most = 0;
};
using Members = std::map<std::string, std::map<std::string, Arity>>;  // owner -> member name -> arity

Members RegisteredMembers(const std::vector<Row>& rows) {
  Members members;
  for (const Row& r : rows) {
    if (r.kind == "class") {
      members[r.owner];
      continue;
    }
    std::string name = r.text;
    size_t least = 0, most = 0;
    if (r.kind == "method") {
      xhost::Declaration d = xhost::ParseDeclaration(r.text);
      name = d.name;
      most = d.params.size();
      for (const xhost::Param& p : d.params) least += !p.hasDefault;
    } else if (r.kind == "constant") {
      name = std::string(plugin::ConstantName(r.text));
    }
    Arity& a = members[r.owner][name];
    a.least = std::min(a.least, least);
    a.most = std::max(a.most, most);
  }
  return members;
}

class Help : public kvrtest::PluginTest {};

TEST_F(Help, EveryRegisteredTextIsDescribed) {
  std::vector<Row> rows = Rows(h);
  ASSERT_GT(rows.size(), 200u);
  for (const Row& r : rows) EXPECT_TRUE(r.help && *r.help) << r.owner << ": " << r.text;
}

bool IsPluginName(const std::string& name) {
  return name.size() > 3 && name.compare(name.size() - 3, 3, "KVR") == 0;
}

// Names of the host's own that the help texts mark as code.
const std::set<std::string> kHostNames = {
    "Date",    "FolderItem", "MemoryBlock", "String",         "Integer",          "Boolean",
    "UInt32",  "UInt64",     "Int64",       "DefineEncoding", "NilObjectException", "OutOfMemoryException",
    "OutOfBoundsException", "UnsupportedOperationException"};

// Tags are the known ones; every parameter of a method is described and no
// description names a parameter the declaration lacks; results are described
// only where there is one; exceptions are the host's; every class has an
// example; and every name a text marks as code (`Name`, `Class.Member`) or
// lists under @see is a class, a member or parameter of its own class, a
// global method, a member of a class it names, or one of the host's.
TEST_F(Help, HelpTextsFollowTheirForm) {
  const std::set<std::string> tags = {"param", "returns", "lasterror", "error", "raises", "note", "see", "example"};
  const std::set<std::string> exceptions = {"NilObjectException", "OutOfMemoryException", "OutOfBoundsException",
                                            "UnsupportedOperationException"};
  std::vector<Row> rows = Rows(h);
  Members members = RegisteredMembers(rows);
  ASSERT_EQ(h.registration().modules.size(), 1u);
  const std::map<std::string, Arity>& globals = members[h.registration().modules[0]->name];
  std::map<std::string, std::set<std::string>> parameters;  // owner -> the names of its methods' parameters
  for (const Row& r : rows)
    if (r.kind == "method")
      for (const xhost::Param& p : xhost::ParseDeclaration(r.text).params) parameters[r.owner].insert(p.name);
  auto known = [&](const std::string& owner, const std::string& name) {
    size_t dot = name.find('.');
    if (dot != std::string::npos) {
      const std::string cls = name.substr(0, dot), member = name.substr(dot + 1);
      auto o = members.find(cls);
      return o != members.end() ? o->second.count(member) != 0 : kHostNames.count(cls) != 0;
    }
    return members.count(name) || members[owner].count(name) || parameters[owner].count(name) ||
           globals.count(name) || kHostNames.count(name);
  };
  const std::regex codeSpan("`([A-Za-z_][A-Za-z0-9_]*(\\.[A-Za-z_][A-Za-z0-9_]*)?)[^`]*`");
  const std::regex seeName("[A-Za-z_][A-Za-z0-9_.]*");
  for (const Row& r : rows) {
    if (!r.help) continue;
    const std::string where = r.owner + ": " + r.text;
    plugin::HelpText t = plugin::ParseHelp(r.help);
    EXPECT_FALSE(t.paragraphs.empty()) << where << " has no description before its tags";
    std::set<std::string> described;
    size_t examples = 0;
    bool returns = false;
    for (const plugin::HelpTag& tag : t.tags) {
      EXPECT_TRUE(tags.count(tag.tag)) << where << ": @" << tag.tag;
      if (tag.tag == "param") {
        EXPECT_TRUE(described.insert(tag.name).second) << where << ": twice " << tag.name;
      }
      if (tag.tag == "raises") {
        EXPECT_TRUE(exceptions.count(tag.name)) << where << ": raises " << tag.name;
      }
      examples += tag.tag == "example";
      returns = returns || tag.tag == "returns";
      if (tag.tag == "see") {
        for (std::sregex_iterator m(tag.text.begin(), tag.text.end(), seeName), e; m != e; ++m)
          EXPECT_TRUE(known(r.owner, m->str())) << where << ": @see " << m->str();
      }
    }
    const std::string all = r.help;
    for (std::sregex_iterator m(all.begin(), all.end(), codeSpan), e; m != e; ++m)
      EXPECT_TRUE(known(r.owner, (*m)[1].str())) << where << ": `" << (*m)[1].str() << "`";
    if (r.kind == "class") {
      EXPECT_GE(examples, 1u) << where << " has no example";
    }
    if (r.kind != "method") {
      EXPECT_TRUE(described.empty()) << where << " describes parameters";
      continue;
    }
    xhost::Declaration d = xhost::ParseDeclaration(r.text);
    std::set<std::string> declared;
    for (const xhost::Param& p : d.params) declared.insert(p.name);
    EXPECT_EQ(described, declared) << where;
    if (returns) {
      EXPECT_FALSE(d.returnType.empty()) << where << " describes a result it does not have";
    }
  }
}

// The Xojo code of an example without comments and with every string literal
// emptied, so that neither is taken for code.
std::string CodeOnly(const std::string& code) {
  std::string out;
  bool quoted = false, comment = false;
  for (size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    if (c == '\n') comment = false, quoted = false;
    if (comment) continue;
    if (quoted) {
      if (c == '"') quoted = false, out += c;
      continue;
    }
    if (c == '"') quoted = true;
    if (c == '\'' || (c == '/' && i + 1 < code.size() && code[i + 1] == '/')) {
      comment = true;
      continue;
    }
    out += c;
  }
  return out;
}

// The number of arguments in the parenthesised list that starts at `open`.
size_t ArgumentCount(const std::string& code, size_t open) {
  int depth = 0;
  size_t commas = 0;
  bool any = false;
  for (size_t i = open; i < code.size(); ++i) {
    char c = code[i];
    if (c == '(') ++depth;
    if (c == ')' && --depth == 0) break;
    if (depth == 1 && c == ',') ++commas;
    if (depth >= 1 && i > open && c != ' ' && c != ')') any = true;
  }
  return any ? commas + 1 : 0;
}

// Problems with the plugin's names in one Xojo example: classes, members and
// global methods it does not register, or calls with a number of arguments
// no declaration of that name takes. Only names ending in KVR and variables
// declared with such a type are checked; the rest is the host's.
std::vector<std::string> ExampleProblems(const std::string& example, const Members& members,
                                         const std::string& globals) {
  std::vector<std::string> problems;
  std::string code = CodeOnly(example);
  auto checkCall = [&](const std::string& owner, const std::string& member, size_t end, const std::string& shown) {
    auto o = members.find(owner);
    if (o == members.end()) return problems.push_back("no class " + owner);
    auto m = o->second.find(member);
    if (m == o->second.end()) return problems.push_back(shown + ": " + owner + " has no member " + member);
    size_t args = end < code.size() && code[end] == '(' ? ArgumentCount(code, end) : 0;
    if (args < m->second.least || args > m->second.most)
      problems.push_back(shown + " with " + std::to_string(args) + " arguments");
  };
  // Variables of the plugin's classes: "Dim zip As New ZipKVR(...)", "Dim info As UnZipFileInfoKVR = ...".
  std::map<std::string, std::string> types;
  const std::regex declaration("\\bDim\\s+(\\w+)(\\(\\))?\\s+As\\s+(New\\s+)?(\\w+)", std::regex::icase);
  for (std::sregex_iterator m(code.begin(), code.end(), declaration), e; m != e; ++m)
    if (IsPluginName((*m)[4].str())) types[(*m)[1].str()] = (*m)[4].str();
  // New ClassKVR(...): one of its constructors.
  const std::regex creation("\\bNew\\s+(\\w+KVR)\\b");
  for (std::sregex_iterator m(code.begin(), code.end(), creation), e; m != e; ++m) {
    const std::string cls = (*m)[1].str();
    auto o = members.find(cls);
    if (o == members.end()) {
      problems.push_back("no class " + cls);
      continue;
    }
    const size_t end = m->position() + m->length();
    size_t args = end < code.size() && code[end] == '(' ? ArgumentCount(code, end) : 0;
    auto c = o->second.find("Constructor");
    bool fits = c == o->second.end() ? args == 0 : args >= c->second.least && args <= c->second.most;
    if (!fits) problems.push_back("New " + cls + " with " + std::to_string(args) + " arguments");
  }
  // object.Member and ClassKVR.Member, possibly a chain: unzip.FileInfo.UncompressedSize.
  const std::regex access("\\b(\\w+)\\.(\\w+)\\b");
  for (std::sregex_iterator m(code.begin(), code.end(), access), e; m != e; ++m) {
    const std::string left = (*m)[1].str(), member = (*m)[2].str();
    if (m->position() > 0 && code[m->position() - 1] == '.') continue;  // the middle of a chain
    std::string owner = types.count(left) ? types[left] : IsPluginName(left) ? left : "";
    if (owner.empty()) continue;
    checkCall(owner, member, m->position() + m->length(), left + "." + member);
  }
  // Global methods: ThingKVR(...) not after a dot or New.
  const std::regex call("(^|[^.\\w])(\\w+KVR)\\s*\\(");
  for (std::sregex_iterator m(code.begin(), code.end(), call), e; m != e; ++m) {
    const std::string name = (*m)[2].str();
    if (members.count(name)) continue;  // New ClassKVR(...), checked above
    checkCall(globals, name, code.find('(', m->position(2)), name);
  }
  return problems;
}

std::vector<std::string> ReadmeExamples() {
  std::string readme = kvrtest::ReadFile(std::string(KVR_SOURCE_DIR) + "/README.md");
  std::vector<std::string> examples;
  const std::string open = "```xojo\n";
  for (size_t at = readme.find(open); at != std::string::npos; at = readme.find(open, at)) {
    size_t end = readme.find("```", at + open.size());
    if (end == std::string::npos) break;
    examples.push_back(readme.substr(at + open.size(), end - at - open.size()));
    at = end + 3;
  }
  return examples;
}

TEST_F(Help, ExamplesUseOnlyWhatThePluginRegisters) {
  std::vector<Row> rows = Rows(h);
  Members members = RegisteredMembers(rows);
  ASSERT_EQ(h.registration().modules.size(), 1u) << "the shared host registers the global methods in a module";
  const std::string globals = h.registration().modules[0]->name;
  std::vector<std::pair<std::string, std::string>> examples;  // where, code
  for (const Row& r : rows)
    if (r.help)
      for (const plugin::HelpTag& t : plugin::ParseHelp(r.help).tags)
        if (t.tag == "example") examples.push_back({r.owner + ": " + r.text, t.text});
  std::vector<std::string> readme = ReadmeExamples();
  EXPECT_GE(readme.size(), 3u) << "the README shows three Xojo examples";
  for (const std::string& e : readme) examples.push_back({"README.md", e});
  ASSERT_GT(examples.size(), 10u);
  for (const auto& [where, code] : examples)
    for (const std::string& problem : ExampleProblems(code, members, globals))
      ADD_FAILURE() << where << ": " << problem << "\n" << code;
}

#if !defined(_WIN32)
// The pages the package carries (made on Linux): every class has one, and
// every link leads to a page that exists and to an anchor it holds.
TEST_F(Help, PagesLinkOnlyToPagesAndAnchorsThatExist) {
  const std::filesystem::path dir = TempDir() / "Help";
  std::string out;
  ASSERT_EQ(kvrtest::Run(kvrtest::ToolCommand() + " describe --html " + kvrtest::Quote(dir.string()), &out), 0)
      << out;
  std::map<std::string, std::set<std::string>> anchors;  // page -> ids
  std::map<std::string, std::string> pages;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    pages[name] = kvrtest::ReadFile(entry.path());
    const std::regex id("id=\"([^\"]+)\"");
    for (std::sregex_iterator m(pages[name].begin(), pages[name].end(), id), e; m != e; ++m)
      anchors[name].insert((*m)[1].str());
  }
  ASSERT_TRUE(pages.count("index.html"));
  for (const auto& c : h.registration().classes) EXPECT_TRUE(pages.count(std::string(c.def->name) + ".html"));
  size_t links = 0;
  const std::regex href("href=\"([^\"#]*)(#([^\"]*))?\"");
  for (const auto& [name, html] : pages) {
    for (std::sregex_iterator m(html.begin(), html.end(), href), e; m != e; ++m, ++links) {
      const std::string page = (*m)[1].str().empty() ? name : (*m)[1].str();
      EXPECT_TRUE(pages.count(page)) << name << " links to " << m->str();
      if ((*m)[2].matched) {
        EXPECT_TRUE(anchors[page].count((*m)[3].str())) << name << " links to " << m->str();
      }
    }
  }
  EXPECT_GT(links, 500u);
}
#endif

// The checker itself finds what it is there to find.
TEST_F(Help, TheExampleCheckerFindsWrongNamesAndCounts) {
  Members members = RegisteredMembers(Rows(h));
  const std::string globals = h.registration().modules[0]->name;
  struct Case {
    const char* code;
    size_t problems;
  } cases[] = {
      {"Dim zip As New ZipKVR(f, ZipKVR.AppendStatusCreate)\nzip.CreateFile(\"a\", info)\nzip.CloseFile\n", 0},
      {"Dim zip As New ZipKVR(f)\nzip.CloseFiles\n", 1},                     // no such member
      {"Dim zip As New ZipKVR(f)\nzip.Write(\"a\", \"b\")\n", 1},            // too many arguments
      {"Dim u As New UnZipKVR(s)\nu.LocateFile(\"a\")\n", 1},                // too few
      {"Dim z As New ZLibKVR\n", 1},                                         // no such class
      {"Dim s As String = CompressZLibKVR(\"abc\")\n", 0},                   // a global method
      {"Dim s As String = CompressZipKVR(\"abc\")\n", 1},                    // no such global method
      {"x = ZipKVR.ZipOkay // ZipKVR.Nothing in a comment\n", 1},            // no such constant
      {"MsgBox \"u.Closed and ZipKVR.Nothing\"\n", 0},                       // inside a string
  };
  for (const Case& c : cases)
    EXPECT_EQ(ExampleProblems(c.code, members, globals).size(), c.problems) << c.code;
}

}  // namespace
