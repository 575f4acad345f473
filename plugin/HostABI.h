// The binary interface between a Xojo host and a plugin: the definition
// records the plugin hands over, the text record the host fills, and the
// handle types. Both the plugin and our own host (host/) compile against this
// file, so the plugin loads in a real host as well as in ours.
//
// The record layouts are the host's and are append-only: never reorder,
// resize or remove a field. HostABILayout.cpp checks every size and offset
// against the host's published tables, for 64-bit and 32-bit targets.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Handles. Strings and objects are reference counted by the host; arrays are
// objects too but keep their own tag so the two are not mixed up.
typedef struct HostStringOpaque* HostString;
typedef struct HostObjectOpaque* HostObject;
typedef struct HostArrayOpaque* HostArray;

#if UINTPTR_MAX == UINT64_MAX
typedef int64_t RBInteger;   // Xojo "Integer": pointer-sized
#else
typedef int32_t RBInteger;
#endif
typedef int8_t RBBoolean;    // Xojo "Boolean": one byte, 0 or 1

// The generic routine type of every record field that holds a routine.
typedef void (*HostProc)(void);

// The resolver handed to REALPluginMain: entry point name to address, or null.
typedef void* (*HostResolver)(const char* entryName);

struct AttributeDefinition {
  const char* name;
  const char* value;
};

struct MethodDefinition {
  HostProc function;           // the routine: (instance, args...) or (args...) for shared and global methods
  HostProc setterFunction;     // setter of a method declared as assignable, else null
  const char* declaration;     // Xojo prototype, no scope word
  uint32_t flags;              // target and scope bits
  size_t attributeCount;
  AttributeDefinition* attributes;
};

struct PropertyDefinition {
  const char* group;           // Inspector group; null
  const char* name;
  const char* type;            // Xojo type name as registered
  uint32_t flags;
  HostProc getter;             // routine, kStandardAccessor, or null
  HostProc setter;             // routine, kStandardAccessor, or null (read-only)
  int32_t param;               // standard accessor: byte offset of the field in the instance record
  HostProc editor;             // unused, null
  size_t enumCount;
  const char** enumEntries;
  size_t attributeCount;
  AttributeDefinition* attributes;
};

struct ConstantDefinition {
  const char* declaration;     // "name = value"
  void* reserved;              // 0
  uint32_t flags;
  size_t attributeCount;
  AttributeDefinition* attributes;
};

struct EventDefinition {
  const char* declaration;
  RBInteger forSystemUse;
  size_t attributeCount;
  AttributeDefinition* attributes;
};

struct EventInstanceDefinition {
  const char* name;
  HostProc implementation;
};

struct ClassDefinition {
  uint32_t version;            // definition version, written just before registration
  const char* name;
  const char* superName;       // null: Object
  size_t dataSize;             // bytes of instance record, rounded up to 16 before registration
  RBInteger forSystemUse;      // written by the host: offset of the instance record in every instance
  HostProc initializer;        // void (HostObject), or null
  HostProc finalizer;          // void (HostObject), or null
  PropertyDefinition* properties;
  size_t propertyCount;
  MethodDefinition* methods;
  size_t methodCount;
  EventDefinition* events;
  size_t eventCount;
  EventInstanceDefinition* eventInstances;
  size_t eventInstanceCount;
  const char* interfaces;
  AttributeDefinition* attributes;
  size_t attributeCount;       // note: pointer first, then count
  ConstantDefinition* constants;
  size_t constantCount;
  uint32_t flags;
  PropertyDefinition* sharedProperties;
  size_t sharedPropertyCount;
  MethodDefinition* sharedMethods;
  size_t sharedMethodCount;
  void* delegates;
  size_t delegateCount;
  void* enums;
  size_t enumCount;
};

struct ModuleDefinition {
  uint32_t version;
  const char* name;
  MethodDefinition* methods;
  size_t methodCount;
  ConstantDefinition* constants;
  size_t constantCount;
  PropertyDefinition* properties;
  size_t propertyCount;
  void* structures;
  size_t structureCount;
  void* enums;
  size_t enumCount;
  AttributeDefinition* attributes;
  size_t attributeCount;
  void* delegates;
  size_t delegateCount;
  ClassDefinition** classes;
  size_t classCount;
  void* interfaces;
  size_t interfaceCount;
  ModuleDefinition** modules;
  size_t moduleCount;
  void** controls;
  size_t controlCount;
};

// Filled by PluginGetStringData; valid until PluginDisposeStringData. Not
// reference counted: dispose of it exactly once, and only after success.
struct StringData {
  const void* data;
  size_t length;
  uint32_t encoding;
  const void* private1;
  uint32_t private2;
};

}  // extern "C"

// Getter or setter value that tells the host to read or write the field at
// `param` itself.
#define KVR_STANDARD_ACCESSOR (reinterpret_cast<HostProc>(~uintptr_t{0}))

enum : uint32_t {
  kFlagRuntimeOnly = 1u << 1,
  kFlagConsoleSafe = 1u << 2,
  kScopeGlobal = 1u << 4,
  kScopePublic = 1u << 5,
  kScopeProtected = 1u << 6,
  kScopePrivate = 1u << 7,
  kScopeMask = 0xF0,
  kMethodFlags = kFlagConsoleSafe,                       // 4
  kClassFlags = kFlagConsoleSafe,                        // 4
  kPropertyFlags = kFlagRuntimeOnly | kFlagConsoleSafe,  // 6
};

// The newest definition version we fill records for.
constexpr uint32_t kDefinitionVersion = 13;

// Text encodings, in the host's numbering.
enum : uint32_t {
  kEncodingMacRoman = 0x0000,
  kEncodingUTF16 = 0x0100,
  kEncodingISOLatin1 = 0x0201,
  kEncodingWindowsLatin1 = 0x0500,
  kEncodingASCII = 0x0600,
  kEncodingUTF8 = 0x08000100,
  kEncodingUTF32 = 0x0C000100,
  kEncodingUnknown = 0xFFFF,
};
typedef uint32_t TextEncodingId;
