// Every text the plugin registers carries its help text, as the records the
// host received hold it.

#include <string>

#include "plugin/Help.h"
#include "support/PluginTest.h"

namespace {

class Help : public kvrtest::PluginTest {};

TEST_F(Help, EveryRegisteredTextIsDescribed) {
  size_t described = 0;
  auto check = [&](const std::string& owner, const char* text) {
    const char* help = plugin::HelpOf(text);
    EXPECT_TRUE(help && *help) << owner << ": " << text;
    described += help && *help;
  };
  for (const auto& c : h.registration().classes) {
    const ClassDefinition* d = c.def;
    check("class", d->name);
    for (size_t i = 0; i < d->propertyCount; ++i) check(d->name, d->properties[i].name);
    for (size_t i = 0; i < d->methodCount; ++i) check(d->name, d->methods[i].declaration);
    for (size_t i = 0; i < d->sharedMethodCount; ++i) check(d->name, d->sharedMethods[i].declaration);
    for (size_t i = 0; i < d->constantCount; ++i) check(d->name, d->constants[i].declaration);
  }
  for (const ModuleDefinition* m : h.registration().modules)
    for (size_t i = 0; i < m->methodCount; ++i) check(m->name, m->methods[i].declaration);
  EXPECT_GT(described, 200u);
}

}  // namespace
