/*
 * Forwards the plugin's calls to routines that the host exports by name. Each wrapper has its own
 * static slot, which ResolveEntry fills through the resolver in gPlugin; the address is then cast
 * to the C type written in that wrapper and called. UseResolver has to run first, since without a
 * resolver every lookup gives null. Calling it again makes all filled slots stale at once through
 * the generation counter. Most wrappers also test the handle they are given, so a null one yields
 * a neutral result without a host call.
 */
#include "plugin/HostAPI.h"

namespace plugin {

PluginState gPlugin = {nullptr, 0.0, kDefinitionVersion, 0};

void UseResolver(HostResolver resolver) noexcept {
  gPlugin.resolver = resolver;
  // The slots are statics inside the wrappers and cannot be reached from here, so the counter
  // invalidates them: a slot filled at generation 1 is refused once this reads 2.
  ++gPlugin.resolverGeneration;
}

void* ResolveEntry(const char* name, EntrySlot* slot) noexcept {
  // Both tests are needed: an untouched slot has generation 0, which equals the counter's starting
  // value, so only its null entry shows that it is empty.
  if (slot->entry && slot->generation == gPlugin.resolverGeneration) return slot->entry;
  // Cleared before the lookup so that a miss cannot leave an address from the previous resolver
  // behind.
  slot->entry = nullptr;
  if (!gPlugin.resolver) return nullptr;
  void* entry = gPlugin.resolver(name);
  if (entry) *slot = EntrySlot{entry, gPlugin.resolverGeneration};
  return entry;
}

}  // namespace plugin

namespace hostapi {
namespace {

// One cached slot per entry point; `Fn` is the entry point's C type.
template <typename Fn>
Fn Entry(const char* name, plugin::EntrySlot* slot) noexcept {
  // Nothing checks this cast: `Fn` must match the host routine's real signature and calling
  // convention.
  return reinterpret_cast<Fn>(plugin::ResolveEntry(name, slot));
}

// Declares `slot_` and `fn` in the calling function, so use it once per function. The slot must
// not move into Entry: LockObject and UnlockObject share one `Fn`, hence one instantiation, and
// would then share one cached address.
#define KVR_ENTRY(type, name)      \
  static plugin::EntrySlot slot_;  \
  auto fn = Entry<type>(name, &slot_)

}  // namespace

// Hands over the caller's own record, not a copy, because the host writes forSystemUse back into
// it.
void RegisterClass(ClassDefinition* def) noexcept {
  KVR_ENTRY(void (*)(ClassDefinition*), "PluginRegisterClass");
  if (fn) fn(def);
}

bool RegisterModule(ModuleDefinition* def) noexcept {
  KVR_ENTRY(void (*)(ModuleDefinition*), "PluginRegisterModule");
  if (!fn) return false;
  fn(def);
  return true;
}

void RegisterMethod(MethodDefinition* def) noexcept {
  KVR_ENTRY(void (*)(MethodDefinition*), "PluginRegisterMethod");
  if (fn) fn(def);
}

HostObject NewInstance(const char* className) noexcept {
  KVR_ENTRY(HostObject (*)(const char*), "PluginNewInstance");
  return fn ? fn(className) : nullptr;
}

void LockObject(HostObject obj) noexcept {
  KVR_ENTRY(void (*)(HostObject), "REALLockObject");
  if (fn && obj) fn(obj);
}

void UnlockObject(HostObject obj) noexcept {
  KVR_ENTRY(void (*)(HostObject), "REALUnlockObject");
  if (fn && obj) fn(obj);
}

void LockString(HostString s) noexcept {
  KVR_ENTRY(void (*)(HostString), "REALLockString");
  if (fn && s) fn(s);
}

void UnlockString(HostString s) noexcept {
  KVR_ENTRY(void (*)(HostString), "REALUnlockString");
  if (fn && s) fn(s);
}

// The length is 32-bit, so a caller holding a 64-bit length must make sure it is at most
// 2147483647.
HostString BuildString(const void* data, int32_t length) noexcept {
  KVR_ENTRY(HostString (*)(const char*, int), "REALBuildString");
  return fn ? fn(static_cast<const char*>(data), length) : nullptr;
}

HostString BuildStringWithEncoding(const void* data, int32_t length, TextEncodingId enc) noexcept {
  KVR_ENTRY(HostString (*)(const char*, int, uint32_t), "REALBuildStringWithEncoding");
  return fn ? fn(static_cast<const char*>(data), length, enc) : nullptr;
}

void SetStringEncoding(HostString s, TextEncodingId enc) noexcept {
  KVR_ENTRY(void (*)(HostString, uint32_t), "REALSetStringEncoding");
  if (fn && s) fn(s, enc);
}

TextEncodingId GetStringEncoding(HostString s) noexcept {
  KVR_ENTRY(uint32_t (*)(HostString), "REALGetStringEncoding");
  // This 0 has the same value as kEncodingMacRoman, so HostText::Reset handles it like the other
  // single-byte encodings.
  if (!fn) return 0;
  return s ? fn(s) : kEncodingUnknown;
}

HostString ConvertString(HostString s, TextEncodingId enc) noexcept {
  KVR_ENTRY(HostString (*)(HostString, uint32_t), "REALConvertString");
  return fn && s ? fn(s, enc) : nullptr;
}

bool GetStringData(HostString s, TextEncodingId enc, StringData* out) noexcept {
  KVR_ENTRY(RBBoolean (*)(HostString, uint32_t, StringData*), "PluginGetStringData");
  // A null string is passed on to the host here; HostText tests its source before calling. After
  // true, the caller owes one DisposeStringData.
  return fn && out && fn(s, enc, out) != 0;
}

void DisposeStringData(StringData* data) noexcept {
  KVR_ENTRY(void (*)(StringData*), "PluginDisposeStringData");
  if (fn && data) fn(data);
}

void* StringGetCString(HostString s) noexcept {
  KVR_ENTRY(void* (*)(HostString), "StringGetCString");
  return fn && s ? fn(s) : nullptr;
}

void* LoadGlobalMethod(const char* module, const char* declaration) noexcept {
  KVR_ENTRY(void* (*)(const char*, const char*), "REALLoadGlobalMethod");
  return fn ? fn(module, declaration) : nullptr;
}

void* LoadObjectMethod(HostObject obj, const char* declaration) noexcept {
  KVR_ENTRY(void* (*)(HostObject, const char*), "REALLoadObjectMethod");
  return fn && obj ? fn(obj, declaration) : nullptr;
}

bool GetPropValueInteger(HostObject obj, const char* name, RBInteger* out) noexcept {
  KVR_ENTRY(RBBoolean (*)(HostObject, const char*, RBInteger*), "REALGetPropValueInteger");
  // Evaluation stops before the host call when the entry point or object is missing, leaving *out
  // as it was, so read it only after true.
  return fn && obj && fn(obj, name, out) != 0;
}

bool SetPropValueInteger(HostObject obj, const char* name, RBInteger value) noexcept {
  KVR_ENTRY(RBBoolean (*)(HostObject, const char*, RBInteger), "REALSetPropValueInteger");
  return fn && obj && fn(obj, name, value) != 0;
}

bool SetPropValueString(HostObject obj, const char* name, HostString value) noexcept {
  KVR_ENTRY(RBBoolean (*)(HostObject, const char*, HostString), "REALSetPropValueString");
  return fn && obj && fn(obj, name, value) != 0;
}

void RaiseException(HostObject exception) noexcept {
  KVR_ENTRY(void (*)(HostObject), "RuntimeRaiseException");
  if (fn && exception) fn(exception);
}

RBInteger UBound(HostArray array) noexcept {
  KVR_ENTRY(RBInteger (*)(void*), "RuntimeUBound");
  // -1 is also the bound of an empty array, so a loop from 0 to the bound runs zero times for a
  // null array.
  return fn && array ? fn(array) : -1;
}

StringArrayGetter StringArrayGetProc(HostArray array) noexcept {
  KVR_ENTRY(void* (*)(HostArray), "PluginStringArrayGetProc");
  // The host returns the address of a getter, not an item. Null sends StringArrayItem to its
  // fallback.
  return fn && array ? reinterpret_cast<StringArrayGetter>(fn(array)) : nullptr;
}

HostString PathFromFolderItem(HostObject folderItem) noexcept {
  KVR_ENTRY(HostString (*)(HostObject), "REALpathFromFolderItem");
  return fn && folderItem ? fn(folderItem) : nullptr;
}

HostObject NewMemoryBlock(int32_t bytes) noexcept {
  KVR_ENTRY(HostObject (*)(int), "newMemoryBlock");
  return fn ? fn(bytes) : nullptr;
}

void* MemoryBlockGetPtr(HostObject block) noexcept {
  KVR_ENTRY(void* (*)(HostObject), "memoryBlockGetPtr");
  return fn && block ? fn(block) : nullptr;
}

RBInteger MemoryBlockGetSize(HostObject block) noexcept {
  KVR_ENTRY(RBInteger (*)(HostObject), "memoryBlockGetSize");
  return fn && block ? fn(block) : 0;
}

HostObject CallFunctionWithExceptionHandler(void (*callback)(void*), void* context) noexcept {
  KVR_ENTRY(HostObject (*)(void (*)(void*), void*), "PluginCallFunctionWithExceptionHandler");
  if (fn) return fn(callback, context);
  // The callback carries the caller's work, so it must run even without the host's handler; null
  // then says only that it returned.
  callback(context);
  return nullptr;
}

}  // namespace hostapi
