// What the resolver hands the plugin, and registration: every entry point by
// name, each behind a check that the host answering the call offers it.

#include <cstring>
#include <vector>

#include "host/HostInternal.h"

namespace xhost {

void Host::Impl::RegisterPluginVersion(int version) { H().reg_.announcedVersion = version; }

void Host::Impl::RegisterClass(ClassDefinition* def) {
  if (!def || !def->name) return;
  def->forSystemUse = static_cast<RBInteger>(kDataOffset);
  H().reg_.classes.push_back({def, def->version, def->dataSize});
  auto info = std::make_unique<ClassInfo>(ClassInfo{def->name, Lower(def->name), Kind::Plugin, def});
  S().classes[def->name] = std::move(info);
}

void Host::Impl::RegisterModule(ModuleDefinition* def) {
  if (!def) return;
  H().reg_.modules.push_back(def);
  // A host keeps registered modules for the life of the process.
  static auto* kept = new std::vector<ModuleDefinition*>();
  kept->push_back(def);
}

void Host::Impl::RegisterMethod(MethodDefinition* def) {
  if (def) H().reg_.globalMethods.push_back(def);
}

double Host::Impl::GetRBVersion() { return H().options_.version; }

bool Host::Impl::Offers(const Host& h, std::string_view name) {
  if (h.options_.missingEntries.count(std::string(name))) return false;
  return name != "REALGetRBVersion" || h.options_.hasVersionEntry;
}

namespace {

// An entry point as the resolver hands it out: the routine behind a check
// that the host answering the call offers it. A plugin that calls one this
// host does not offer kept it from an earlier host in the process, and the
// call is recorded as an error.
template <auto F>
struct Offered;
template <typename R, typename... A, R (*F)(A...)>
struct Offered<F> {
  static R Call(A... a) {
    Host::Impl::CheckOffered(reinterpret_cast<void*>(F));
    return F(a...);
  }
};

struct EntryPoint {
  const char* name;
  void* routine;  // the host's own
  void* handed;   // what the resolver returns
};
#define KVR_HOST_ENTRY(name, routine) \
  EntryPoint { name, reinterpret_cast<void*>(&routine), reinterpret_cast<void*>(&Offered<&routine>::Call) }

const std::vector<EntryPoint>& EntryPoints() {
  using I = Host::Impl;
  static const std::vector<EntryPoint> entries = {
      KVR_HOST_ENTRY("REALGetRBVersion", I::GetRBVersion),
      KVR_HOST_ENTRY("RegisterPluginVersion", I::RegisterPluginVersion),
      KVR_HOST_ENTRY("PluginRegisterClass", I::RegisterClass),
      KVR_HOST_ENTRY("PluginRegisterModule", I::RegisterModule),
      KVR_HOST_ENTRY("PluginRegisterMethod", I::RegisterMethod),
      KVR_HOST_ENTRY("PluginNewInstance", I::NewInstance),
      KVR_HOST_ENTRY("REALLockObject", I::LockObject),
      KVR_HOST_ENTRY("REALUnlockObject", I::UnlockObject),
      KVR_HOST_ENTRY("REALLockString", I::LockString),
      KVR_HOST_ENTRY("REALUnlockString", I::UnlockString),
      KVR_HOST_ENTRY("REALBuildString", I::BuildString),
      KVR_HOST_ENTRY("REALBuildStringWithEncoding", I::BuildStringWithEncoding),
      KVR_HOST_ENTRY("REALSetStringEncoding", I::SetStringEncoding),
      KVR_HOST_ENTRY("REALGetStringEncoding", I::GetStringEncoding),
      KVR_HOST_ENTRY("REALConvertString", I::ConvertString),
      KVR_HOST_ENTRY("PluginGetStringData", I::GetStringData),
      KVR_HOST_ENTRY("PluginDisposeStringData", I::DisposeStringData),
      KVR_HOST_ENTRY("StringGetCString", I::StringGetCString),
      KVR_HOST_ENTRY("REALLoadGlobalMethod", I::LoadGlobalMethod),
      KVR_HOST_ENTRY("REALLoadObjectMethod", I::LoadObjectMethod),
      KVR_HOST_ENTRY("REALGetPropValueInteger", I::GetPropValueInteger),
      KVR_HOST_ENTRY("REALSetPropValueInteger", I::SetPropValueInteger),
      KVR_HOST_ENTRY("REALSetPropValueString", I::SetPropValueString),
      KVR_HOST_ENTRY("RuntimeRaiseException", I::RuntimeRaiseException),
      KVR_HOST_ENTRY("RuntimeUBound", I::UBound),
      KVR_HOST_ENTRY("PluginStringArrayGetProc", I::StringArrayGetProc),
      KVR_HOST_ENTRY("REALpathFromFolderItem", I::PathFromFolderItem),
      KVR_HOST_ENTRY("newMemoryBlock", I::NewMemoryBlock),
      KVR_HOST_ENTRY("memoryBlockGetPtr", I::MemoryBlockGetPtr),
      KVR_HOST_ENTRY("memoryBlockGetSize", I::MemoryBlockGetSize),
      KVR_HOST_ENTRY("PluginCallFunctionWithExceptionHandler", I::CallFunctionWithExceptionHandler),
  };
  return entries;
}
#undef KVR_HOST_ENTRY

}  // namespace

void Host::Impl::CheckOffered(void* routine) {
  const Host& h = H();
  if (h.options_.missingEntries.empty() && h.options_.hasVersionEntry) return;
  for (const EntryPoint& e : EntryPoints())
    if (e.routine == routine && !Offers(h, e.name))
      Error(std::string(e.name) + " called, but this host does not offer it: an entry point kept from an earlier host");
}

void* Host::Impl::Resolve(const char* name) {
  if (!name || !gCurrent) return nullptr;
  if (!Offers(H(), name)) return nullptr;
  for (const EntryPoint& e : EntryPoints())
    if (std::strcmp(e.name, name) == 0) return e.handed;
  return nullptr;
}

}  // namespace xhost
