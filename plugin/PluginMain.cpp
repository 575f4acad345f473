// The library's one export. The host calls it once, after loading us, with
// its resolver; it picks the definition version for the host, announces it,
// and hands over the eight classes and the eight global methods.

#include <cstdio>
#include <cstring>

#include "plugin/HostAPI.h"
#include "plugin/PluginMain.h"
#include "plugin/Registry.h"
#include "platform/Platform.h"

#if defined(_WIN32)
#define KVR_EXPORT extern "C" __declspec(dllexport)
#else
#define KVR_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace plugin {
namespace {

const char kPartName[] = "Zip";

// The classes in the order the host must see them.
#define KVR_CLASS_ADDRESS(name) &name##Class,
ClassDefinition* const kClasses[] = {KVR_CLASSES(KVR_CLASS_ADDRESS)};
#undef KVR_CLASS_ADDRESS

void RegisterClassDefinition(ClassDefinition* def) noexcept {
  def->dataSize = RoundedDataSize(def->dataSize);
  def->version = gPlugin.definitionVersion;
  hostapi::RegisterClass(def);
}

// Members without a scope bit become protected, which a module reads as public.
void NormaliseScopes(MethodDefinition* members, size_t count) noexcept {
  for (size_t i = 0; i < count; ++i)
    if ((members[i].flags & kScopeMask) == 0) members[i].flags |= kScopeProtected;
}
void NormaliseScopes(PropertyDefinition* members, size_t count) noexcept {
  for (size_t i = 0; i < count; ++i)
    if ((members[i].flags & kScopeMask) == 0) members[i].flags |= kScopeProtected;
}

void RegisterGlobalMethods(MethodDefinition* methods, size_t count) noexcept {
  if (gPlugin.hostVersion >= 3000.0 || !(gPlugin.hostVersion >= 2013.0)) {
    for (size_t i = 0; i < count; ++i) hostapi::RegisterMethod(&methods[i]);
    return;
  }

  // Hosts from 2013.0 take global methods as members of a module. The module
  // and its copies live as long as the process: the host keeps using them.
  char moduleName[100] = {};
  std::snprintf(moduleName, sizeof moduleName, "%s%s", kPartName, "GlobalsKVR");
  auto* module = static_cast<ModuleDefinition*>(platform::HeapAllocZeroed(sizeof(ModuleDefinition)));
  auto* copies = static_cast<MethodDefinition*>(
      platform::HeapAllocZeroed(static_cast<int64_t>(count * sizeof(MethodDefinition))));
  char* name = static_cast<char*>(platform::HeapAllocZeroed(static_cast<int64_t>(std::strlen(moduleName) + 1)));
  if (!module || !copies || !name) {
    platform::HeapFree(module);
    platform::HeapFree(copies);
    platform::HeapFree(name);
    return;
  }
  for (size_t i = 0; i < count; ++i) {
    copies[i] = methods[i];
    copies[i].flags = methods[i].flags | kScopeGlobal;
  }
  std::memcpy(name, moduleName, std::strlen(moduleName));
  module->version = kDefinitionVersion;
  module->name = name;
  module->methods = copies;
  module->methodCount = count;
  NormaliseScopes(module->methods, module->methodCount);
  NormaliseScopes(module->properties, module->propertyCount);
  module->version = gPlugin.definitionVersion;
  if (!hostapi::RegisterModule(module)) {
    // Nobody keeps the module: give its memory back.
    platform::HeapFree(copies);
    platform::HeapFree(name);
    platform::HeapFree(module);
  }
}

}  // namespace

size_t RoundedDataSize(size_t size) noexcept {
  while (size % 16 != 0) ++size;
  return size;
}

uint32_t DefinitionVersionFor(double hostVersion) noexcept {
  if (hostVersion >= 2013.04) return 13;
  if (hostVersion >= 2013.03) return 12;
  if (hostVersion >= 2013.0) return 11;
  if (hostVersion >= 2012.0) return 10;
  return 9;  // older, unknown, or NaN
}

}  // namespace plugin

KVR_EXPORT void REALPluginMain(HostResolver resolver) {
  using plugin::gPlugin;
  plugin::UseResolver(resolver);
  if (resolver) {
    if (auto version = reinterpret_cast<double (*)()>(resolver("REALGetRBVersion"))) gPlugin.hostVersion = version();
  }
  gPlugin.definitionVersion = plugin::DefinitionVersionFor(gPlugin.hostVersion);
  if (!resolver) return;

  if (auto announce = reinterpret_cast<void (*)(int)>(resolver("RegisterPluginVersion")))
    announce(static_cast<int>(gPlugin.definitionVersion));

  for (ClassDefinition* def : plugin::kClasses) plugin::RegisterClassDefinition(def);
  plugin::RegisterGlobalMethods(kGlobalMethods, kGlobalMethodCount);
}
