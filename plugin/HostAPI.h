// The host's entry points, as the rest of the plugin calls them.
//
// Each wrapper looks its entry point up by name through the resolver on first
// use and keeps it in a process-wide slot; a failed lookup is tried again on
// the next call. When the host does not offer an entry point the wrapper does
// nothing and returns 0, null or false. Strings and objects returned as
// "owned" carry one reference the caller must release.
#pragma once

#include "plugin/HostABI.h"

namespace plugin {

// Process-wide state set once by REALPluginMain.
struct PluginState {
  HostResolver resolver;        // the host's lookup routine, or null
  double hostVersion;           // REALGetRBVersion, for example 2019.01; 0.0 when unknown
  uint32_t definitionVersion;   // written into every definition and announced to the host
  uint32_t resolverGeneration;  // counts UseResolver calls; a cached entry point of an older one is stale
};
extern PluginState gPlugin;

// True when the host is older than `version` (an unknown version counts as
// older than any).
inline bool HostBefore(double version) noexcept { return !(gPlugin.hostVersion >= version); }

// Makes `resolver` the one entry points are looked up through. Entry points
// cached from an earlier resolver are looked up again on their next use.
void UseResolver(HostResolver resolver) noexcept;

// A cached entry point and the resolver generation it came from.
struct EntrySlot {
  void* entry;
  uint32_t generation;
};
// Looks `name` up through the resolver, caching a hit in *slot.
void* ResolveEntry(const char* name, EntrySlot* slot) noexcept;

}  // namespace plugin

namespace hostapi {

void RegisterClass(ClassDefinition* def) noexcept;
// False when the host has no PluginRegisterModule (the module was not taken).
bool RegisterModule(ModuleDefinition* def) noexcept;
void RegisterMethod(MethodDefinition* def) noexcept;

HostObject NewInstance(const char* className) noexcept;  // owned, or null
void LockObject(HostObject obj) noexcept;
void UnlockObject(HostObject obj) noexcept;
void LockString(HostString s) noexcept;
void UnlockString(HostString s) noexcept;

HostString BuildString(const void* data, int32_t length) noexcept;  // owned
HostString BuildStringWithEncoding(const void* data, int32_t length, TextEncodingId enc) noexcept;  // owned
void SetStringEncoding(HostString s, TextEncodingId enc) noexcept;
TextEncodingId GetStringEncoding(HostString s) noexcept;  // 0 when missing; kEncodingUnknown for nil
HostString ConvertString(HostString s, TextEncodingId enc) noexcept;  // owned
bool GetStringData(HostString s, TextEncodingId enc, StringData* out) noexcept;
void DisposeStringData(StringData* data) noexcept;
void* StringGetCString(HostString s) noexcept;

void* LoadGlobalMethod(const char* module, const char* declaration) noexcept;
void* LoadObjectMethod(HostObject obj, const char* declaration) noexcept;
bool GetPropValueInteger(HostObject obj, const char* name, RBInteger* out) noexcept;
bool SetPropValueInteger(HostObject obj, const char* name, RBInteger value) noexcept;
bool SetPropValueString(HostObject obj, const char* name, HostString value) noexcept;

void RaiseException(HostObject exception) noexcept;  // does not take the reference
RBInteger UBound(HostArray array) noexcept;          // -1 when missing

typedef HostString (*StringArrayGetter)(HostArray array, RBInteger index);
StringArrayGetter StringArrayGetProc(HostArray array) noexcept;

HostString PathFromFolderItem(HostObject folderItem) noexcept;  // owned
HostObject NewMemoryBlock(int32_t bytes) noexcept;              // owned
void* MemoryBlockGetPtr(HostObject block) noexcept;
RBInteger MemoryBlockGetSize(HostObject block) noexcept;

// Runs callback(context) inside the host's exception handler and returns the
// exception it raised (owned) or null. Without the entry point the callback
// runs directly and null is returned.
HostObject CallFunctionWithExceptionHandler(void (*callback)(void*), void* context) noexcept;

}  // namespace hostapi
