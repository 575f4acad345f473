// The help text each registered row carries behind its text (KVR_DESCRIBED in
// plugin/Registry.h), and how tools read it back out of the records the host
// received. The plugin itself never reads it; kvr and the tests do, through
// the records, without linking the plugin's code.
//
// A help text is lines separated by '\n'. The lines before the first tag are
// the description, in paragraphs separated by an empty line. A tag line starts
// with '@'; the lines after it that do not start with '@' continue it:
//
//   @param NAME text      one parameter of the declaration, by its name
//   @returns text         what a function returns
//   @lasterror text       what Lasterror holds afterwards
//   @error text           what the Error property holds afterwards
//   @raises CLASS text    a host exception the member raises, and when
//   @note text            anything else a caller must know
//   @see NAME, NAME       related classes, Class.Member, or members of this class
//   @example              the lines that follow are one complete Xojo example
//
// Names of the plugin's classes and members in any text become links in the
// help pages.
#pragma once

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace plugin {

// Separates a registered text's zero byte from its help text.
inline constexpr char kHelpMark = '\x1E';

// The help text registered behind `text`, or null when it has none. It reads
// the byte after the text's zero byte, so every text the plugin registers
// goes through KVR_DESCRIBED; tests/help_test.cpp fails for a row that does
// not (and AddressSanitizer reports the read past its end).
inline const char* HelpOf(const char* text) noexcept {
  if (!text) return nullptr;
  const char* end = text + std::strlen(text);
  return end[1] == kHelpMark ? end + 2 : nullptr;
}

// The name a constant's declaration ("Name=value" or "Name = value") gives.
inline std::string_view ConstantName(std::string_view declaration) noexcept {
  std::string_view name = declaration.substr(0, declaration.find('='));
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  return name;
}

// A help text taken apart.
struct HelpTag {
  std::string tag;   // "param", "returns", ..., without the '@'
  std::string name;  // the parameter or exception class for @param and @raises
  std::string text;  // the rest; for @example its lines, each ending in '\n'
};
struct HelpText {
  std::vector<std::string> paragraphs;
  std::vector<HelpTag> tags;
};

inline HelpText ParseHelp(std::string_view help) {
  HelpText out;
  std::string paragraph;
  auto endParagraph = [&] {
    if (!paragraph.empty()) out.paragraphs.push_back(std::move(paragraph));
    paragraph.clear();
  };
  while (!help.empty()) {
    size_t nl = help.find('\n');
    std::string_view line = help.substr(0, nl);
    help = nl == std::string_view::npos ? std::string_view() : help.substr(nl + 1);
    if (!line.empty() && line[0] == '@') {
      endParagraph();
      HelpTag t;
      size_t sp = line.find(' ');
      t.tag = std::string(line.substr(1, sp == std::string_view::npos ? std::string_view::npos : sp - 1));
      std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
      if (t.tag == "param" || t.tag == "raises") {
        size_t end = rest.find(' ');
        t.name = std::string(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      }
      t.text = std::string(rest);
      out.tags.push_back(std::move(t));
    } else if (!out.tags.empty()) {
      HelpTag& t = out.tags.back();
      if (t.tag == "example")
        t.text.append(line).push_back('\n');
      else if (!line.empty())
        t.text.append(t.text.empty() ? "" : " ").append(line);
    } else if (line.empty()) {
      endParagraph();
    } else {
      paragraph.append(paragraph.empty() ? "" : " ").append(line);
    }
  }
  endParagraph();
  return out;
}

}  // namespace plugin
