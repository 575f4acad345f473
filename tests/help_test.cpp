// Every member the plugin registers has a description for the generated
// help, and no description is left over from a member that is gone.

#include <set>
#include <string>
#include <utility>

#include "plugin/Help.h"
#include "support/PluginTest.h"

namespace {

using Member = std::pair<std::string, std::string>;  // class or module, member key

std::set<Member> RegisteredMembers(const xhost::Host& h) {
  std::set<Member> members;
  for (const auto& c : h.registration().classes) {
    const ClassDefinition* d = c.def;
    members.insert({d->name, ""});
    for (size_t i = 0; i < d->propertyCount; ++i) members.insert({d->name, d->properties[i].name});
    for (size_t i = 0; i < d->methodCount; ++i) members.insert({d->name, d->methods[i].declaration});
    for (size_t i = 0; i < d->sharedMethodCount; ++i) members.insert({d->name, d->sharedMethods[i].declaration});
    for (size_t i = 0; i < d->constantCount; ++i)
      members.insert({d->name, std::string(plugin::ConstantHelpKey(d->constants[i].declaration))});
  }
  for (const ModuleDefinition* m : h.registration().modules) {
    members.insert({m->name, ""});
    for (size_t i = 0; i < m->methodCount; ++i) members.insert({m->name, m->methods[i].declaration});
  }
  return members;
}

class Help : public kvrtest::PluginTest {};

TEST_F(Help, EveryRegisteredMemberIsDescribed) {
  std::set<Member> members = RegisteredMembers(h);
  ASSERT_GT(members.size(), 200u);
  for (const auto& [owner, key] : members) {
    const char* text = plugin::FindHelp(owner.c_str(), key.c_str());
    EXPECT_TRUE(text && *text) << owner << ": " << (key.empty() ? "(the class)" : key);
  }
}

TEST_F(Help, NoDescriptionOutlivesItsMember) {
  std::set<Member> members = RegisteredMembers(h);
  std::set<std::string> shared;  // keys of tables several classes share
  for (const plugin::HelpTable* const* t = plugin::HelpTables(); *t; ++t) {
    for (const plugin::HelpTable* table = *t; table; table = table->also) {
      for (size_t i = 0; i < table->count; ++i) {
        const char* key = table->rows[i].member;
        if (table == *t)
          EXPECT_TRUE(members.count({(*t)->className, key})) << (*t)->className << ": " << key;
        else if (members.count({(*t)->className, key}))
          shared.insert(key);
      }
    }
  }
  for (const plugin::HelpTable* const* t = plugin::HelpTables(); *t; ++t)
    for (const plugin::HelpTable* table = (*t)->also; table; table = table->also)
      for (size_t i = 0; i < table->count; ++i)
        EXPECT_TRUE(shared.count(table->rows[i].member)) << "shared row no class registers: " << table->rows[i].member;
}

}  // namespace
