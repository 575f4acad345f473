// The host's record layouts, checked at compile time against its published
// tables rather than against HostABI.h itself: a field declared in the wrong
// place, of the wrong width, or missing makes the build fail, for the plugin
// and our host alike, since both compile that one header. Each row gives the
// field's offset on 64-bit targets and on 32-bit targets (where every field is
// four bytes and nothing is padded). The build also compiles this file for a
// 32-bit target on its own. Nothing here generates code.

#include <cstddef>
#include <cstdint>

#include "plugin/HostABI.h"

namespace {

constexpr bool k64 = UINTPTR_MAX == UINT64_MAX;
constexpr size_t Pick(size_t bits64, size_t bits32) { return k64 ? bits64 : bits32; }

#define KVR_SIZE(record, bits64, bits32) \
  static_assert(sizeof(record) == Pick(bits64, bits32), #record " has the wrong size")
#define KVR_FIELD(record, field, bits64, bits32) \
  static_assert(offsetof(record, field) == Pick(bits64, bits32), #record "::" #field " is in the wrong place")
#define KVR_WIDTH(record, field, bytes) \
  static_assert(sizeof(record::field) == (bytes), #record "::" #field " has the wrong width")

// Basic types.
static_assert(sizeof(RBInteger) == Pick(8, 4));
static_assert(sizeof(RBBoolean) == 1);
static_assert(sizeof(HostProc) == Pick(8, 4));
static_assert(sizeof(HostString) == Pick(8, 4) && sizeof(HostObject) == Pick(8, 4));
static_assert(sizeof(TextEncodingId) == 4);

// Attributes {name, value}: 16 bytes (32-bit: 8).
KVR_SIZE(AttributeDefinition, 16, 8);
KVR_FIELD(AttributeDefinition, name, 0, 0);
KVR_FIELD(AttributeDefinition, value, 8, 4);

// Method record: 48 bytes (32-bit: 24).
KVR_SIZE(MethodDefinition, 48, 24);
KVR_FIELD(MethodDefinition, function, 0, 0);
KVR_FIELD(MethodDefinition, setterFunction, 8, 4);
KVR_FIELD(MethodDefinition, declaration, 16, 8);
KVR_FIELD(MethodDefinition, flags, 24, 12);
KVR_WIDTH(MethodDefinition, flags, 4);
KVR_FIELD(MethodDefinition, attributeCount, 32, 16);
KVR_FIELD(MethodDefinition, attributes, 40, 20);

// Property record: 96 bytes (32-bit: 48).
KVR_SIZE(PropertyDefinition, 96, 48);
KVR_FIELD(PropertyDefinition, group, 0, 0);
KVR_FIELD(PropertyDefinition, name, 8, 4);
KVR_FIELD(PropertyDefinition, type, 16, 8);
KVR_FIELD(PropertyDefinition, flags, 24, 12);
KVR_WIDTH(PropertyDefinition, flags, 4);
KVR_FIELD(PropertyDefinition, getter, 32, 16);
KVR_FIELD(PropertyDefinition, setter, 40, 20);
KVR_FIELD(PropertyDefinition, param, 48, 24);
KVR_WIDTH(PropertyDefinition, param, 4);
KVR_FIELD(PropertyDefinition, editor, 56, 28);
KVR_FIELD(PropertyDefinition, enumCount, 64, 32);
KVR_FIELD(PropertyDefinition, enumEntries, 72, 36);
KVR_FIELD(PropertyDefinition, attributeCount, 80, 40);
KVR_FIELD(PropertyDefinition, attributes, 88, 44);

// Constant record: 40 bytes (32-bit: 20).
KVR_SIZE(ConstantDefinition, 40, 20);
KVR_FIELD(ConstantDefinition, declaration, 0, 0);
KVR_FIELD(ConstantDefinition, reserved, 8, 4);
KVR_FIELD(ConstantDefinition, flags, 16, 8);
KVR_WIDTH(ConstantDefinition, flags, 4);
KVR_FIELD(ConstantDefinition, attributeCount, 24, 12);
KVR_FIELD(ConstantDefinition, attributes, 32, 16);

// Event record {declaration, forSystemUse, attributeCount, attributes}: 32
// bytes (32-bit: 16). Event instance {name, implementation}: 16 (8).
KVR_SIZE(EventDefinition, 32, 16);
KVR_FIELD(EventDefinition, declaration, 0, 0);
KVR_FIELD(EventDefinition, forSystemUse, 8, 4);
KVR_FIELD(EventDefinition, attributeCount, 16, 8);
KVR_FIELD(EventDefinition, attributes, 24, 12);
KVR_SIZE(EventInstanceDefinition, 16, 8);
KVR_FIELD(EventInstanceDefinition, name, 0, 0);
KVR_FIELD(EventInstanceDefinition, implementation, 8, 4);

// Class record: 232 bytes (32-bit: 116).
KVR_SIZE(ClassDefinition, 232, 116);
KVR_FIELD(ClassDefinition, version, 0, 0);
KVR_WIDTH(ClassDefinition, version, 4);
KVR_FIELD(ClassDefinition, name, 8, 4);
KVR_FIELD(ClassDefinition, superName, 16, 8);
KVR_FIELD(ClassDefinition, dataSize, 24, 12);
KVR_FIELD(ClassDefinition, forSystemUse, 32, 16);
KVR_WIDTH(ClassDefinition, forSystemUse, Pick(8, 4));
KVR_FIELD(ClassDefinition, initializer, 40, 20);
KVR_FIELD(ClassDefinition, finalizer, 48, 24);
KVR_FIELD(ClassDefinition, properties, 56, 28);
KVR_FIELD(ClassDefinition, propertyCount, 64, 32);
KVR_FIELD(ClassDefinition, methods, 72, 36);
KVR_FIELD(ClassDefinition, methodCount, 80, 40);
KVR_FIELD(ClassDefinition, events, 88, 44);
KVR_FIELD(ClassDefinition, eventCount, 96, 48);
KVR_FIELD(ClassDefinition, eventInstances, 104, 52);
KVR_FIELD(ClassDefinition, eventInstanceCount, 112, 56);
KVR_FIELD(ClassDefinition, interfaces, 120, 60);
KVR_FIELD(ClassDefinition, attributes, 128, 64);
KVR_FIELD(ClassDefinition, attributeCount, 136, 68);
KVR_FIELD(ClassDefinition, constants, 144, 72);
KVR_FIELD(ClassDefinition, constantCount, 152, 76);
KVR_FIELD(ClassDefinition, flags, 160, 80);
KVR_WIDTH(ClassDefinition, flags, 4);
KVR_FIELD(ClassDefinition, sharedProperties, 168, 84);
KVR_FIELD(ClassDefinition, sharedPropertyCount, 176, 88);
KVR_FIELD(ClassDefinition, sharedMethods, 184, 92);
KVR_FIELD(ClassDefinition, sharedMethodCount, 192, 96);
KVR_FIELD(ClassDefinition, delegates, 200, 100);
KVR_FIELD(ClassDefinition, delegateCount, 208, 104);
KVR_FIELD(ClassDefinition, enums, 216, 108);
KVR_FIELD(ClassDefinition, enumCount, 224, 112);

// Module record as definition version 13 has it: 192 bytes (32-bit: 96).
KVR_SIZE(ModuleDefinition, 192, 96);
KVR_FIELD(ModuleDefinition, version, 0, 0);
KVR_WIDTH(ModuleDefinition, version, 4);
KVR_FIELD(ModuleDefinition, name, 8, 4);
KVR_FIELD(ModuleDefinition, methods, 16, 8);
KVR_FIELD(ModuleDefinition, methodCount, 24, 12);
KVR_FIELD(ModuleDefinition, constants, 32, 16);
KVR_FIELD(ModuleDefinition, constantCount, 40, 20);
KVR_FIELD(ModuleDefinition, properties, 48, 24);
KVR_FIELD(ModuleDefinition, propertyCount, 56, 28);
KVR_FIELD(ModuleDefinition, structures, 64, 32);
KVR_FIELD(ModuleDefinition, structureCount, 72, 36);
KVR_FIELD(ModuleDefinition, enums, 80, 40);
KVR_FIELD(ModuleDefinition, enumCount, 88, 44);
KVR_FIELD(ModuleDefinition, attributes, 96, 48);
KVR_FIELD(ModuleDefinition, attributeCount, 104, 52);
KVR_FIELD(ModuleDefinition, delegates, 112, 56);
KVR_FIELD(ModuleDefinition, delegateCount, 120, 60);
KVR_FIELD(ModuleDefinition, classes, 128, 64);
KVR_FIELD(ModuleDefinition, classCount, 136, 68);
KVR_FIELD(ModuleDefinition, interfaces, 144, 72);
KVR_FIELD(ModuleDefinition, interfaceCount, 152, 76);
KVR_FIELD(ModuleDefinition, modules, 160, 80);
KVR_FIELD(ModuleDefinition, moduleCount, 168, 84);
KVR_FIELD(ModuleDefinition, controls, 176, 88);
KVR_FIELD(ModuleDefinition, controlCount, 184, 92);

// Text record filled by PluginGetStringData: 40 bytes (32-bit: 20).
KVR_SIZE(StringData, 40, 20);
KVR_FIELD(StringData, data, 0, 0);
KVR_FIELD(StringData, length, 8, 4);
KVR_FIELD(StringData, encoding, 16, 8);
KVR_WIDTH(StringData, encoding, 4);
KVR_FIELD(StringData, private1, 24, 12);
KVR_FIELD(StringData, private2, 32, 16);

// Flag values and encoding numbers.
static_assert(kFlagRuntimeOnly == 2 && kFlagConsoleSafe == 4);
static_assert(kScopeGlobal == 0x10 && kScopePublic == 0x20 && kScopeProtected == 0x40 && kScopePrivate == 0x80);
static_assert(kPropertyFlags == 6 && kMethodFlags == 4 && kClassFlags == 4);
static_assert(kDefinitionVersion == 13);
static_assert(kEncodingUTF8 == 0x08000100 && kEncodingASCII == 0x0600 && kEncodingUTF16 == 0x0100);
static_assert(kEncodingUTF32 == 0x0C000100 && kEncodingUnknown == 0xFFFF);
static_assert(kEncodingWindowsLatin1 == 0x0500 && kEncodingISOLatin1 == 0x0201 && kEncodingMacRoman == 0);

#undef KVR_SIZE
#undef KVR_FIELD
#undef KVR_WIDTH

}  // namespace
