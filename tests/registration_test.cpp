// Loading the plugin: the definition version chosen for each host version,
// what is registered and how, and the library's exports. Each case loads a
// fresh copy of the library, since REALPluginMain runs once per load.

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "plugin/PluginMain.h"
#include "support/PluginTest.h"

namespace {

// The order counts as well as the names: the version test compares reg.classes with this array
// index by index, so registering the same classes in another order fails.
const char* const kClassOrder[] = {
    "ZipKVR",           "ZipFileInfoKVR",   "UnZipKVR",    "UnZipFileInfoKVR",
    "UnZipFilePositionKVR", "ZLibCompressKVR", "GZipFileKVR", "ZLibDecompressKVR",
};

// Both forms of registration are compared with this one list by index and as exact text, default
// values included. Its length is also the method count expected of a module in the partial-host
// cases.
const char* const kGlobalDeclarations[] = {
    "CompressZLibKVR(buf as string, level as integer, byref error as integer) as string",
    "CompressZLibKVR(buf as string, level as integer = 9) as string",
    "DecompressZLibKVR(buf as string, size as integer = 0) as string",
    "DecompressZLibKVR(buf as string, size as integer, byref error as integer) as string",
    "CRC32StringKVR(crc as UInt32, buf as string) as UInt32",
    "Adler32StringKVR(adler as UInt32, buf as string) as UInt32",
    "CRC32MemoryKVR(crc as UInt32, buf as memoryblock, offset as integer, length as integer) as UInt32",
    "Adler32MemoryKVR(adler as UInt32, buf as memoryblock, offset as integer, length as integer) as UInt32",
};

std::unique_ptr<xhost::Host> LoadFresh(xhost::Options options) {
  auto h = std::make_unique<xhost::Host>(std::move(options));
  h->Load(KVR_PLUGIN_PATH);
  return h;
}

// One row of the version table. definitionVersion is expected twice over: as the version announced
// to the host and as the version in force when each class was registered.
struct VersionCase {
  double hostVersion;
  bool hasVersionEntry;
  int definitionVersion;
  bool inModule;  // global methods gathered in ZipGlobalsKVR
};

// GoogleTest finds this overload by argument type and uses it to describe a failing row; without
// it the row would be shown as raw bytes.
void PrintTo(const VersionCase& c, std::ostream* os) {
  if (c.hasVersionEntry)
    *os << "host " << c.hostVersion;
  else
    *os << "host without REALGetRBVersion";
}

class HostVersionTest : public ::testing::TestWithParam<VersionCase> {};

// For a host of 2013.03, for example, the plugin must announce 12, register all its classes at 12
// and hand over one module whose own version is 12.
TEST_P(HostVersionTest, ChoosesDefinitionVersionAndGlobalMethodRegistration) {
  const VersionCase& c = GetParam();
  xhost::Options options;
  options.version = c.hostVersion;
  options.hasVersionEntry = c.hasVersionEntry;
  auto h = LoadFresh(options);
  const auto& reg = h->registration();

  EXPECT_EQ(reg.announcedVersion, c.definitionVersion);
  // The size is asserted, not just expected, because the loop runs to reg.classes.size() and a
  // longer list would read past the end of kClassOrder.
  ASSERT_EQ(reg.classes.size(), std::size(kClassOrder));
  for (size_t i = 0; i < reg.classes.size(); ++i) {
    EXPECT_STREQ(reg.classes[i].def->name, kClassOrder[i]);
    EXPECT_EQ(reg.classes[i].versionAtRegistration, static_cast<uint32_t>(c.definitionVersion));
    EXPECT_EQ(reg.classes[i].def->flags, 4u);
  }

  // The two forms exclude each other, so each branch also checks that the other list is empty;
  // registering the methods both ways would fail.
  if (c.inModule) {
    ASSERT_EQ(reg.modules.size(), 1u);
    EXPECT_TRUE(reg.globalMethods.empty());
    const ModuleDefinition* m = reg.modules[0];
    EXPECT_STREQ(m->name, "ZipGlobalsKVR");
    EXPECT_EQ(m->version, static_cast<uint32_t>(c.definitionVersion));
    ASSERT_EQ(m->methodCount, std::size(kGlobalDeclarations));
    for (size_t i = 0; i < m->methodCount; ++i) {
      EXPECT_STREQ(m->methods[i].declaration, kGlobalDeclarations[i]);
      // Module methods carry 0x14, which is the 4 expected of methods registered one by one with
      // the bit 0x10 added.
      EXPECT_EQ(m->methods[i].flags, 0x14u);
      EXPECT_EQ(m->methods[i].setterFunction, nullptr);
    }
    EXPECT_EQ(m->propertyCount, 0u);
    EXPECT_EQ(m->constantCount, 0u);
  } else {
    EXPECT_TRUE(reg.modules.empty());
    ASSERT_EQ(reg.globalMethods.size(), std::size(kGlobalDeclarations));
    for (size_t i = 0; i < reg.globalMethods.size(); ++i) {
      EXPECT_STREQ(reg.globalMethods[i]->declaration, kGlobalDeclarations[i]);
      EXPECT_EQ(reg.globalMethods[i]->flags, 4u);
    }
  }
  EXPECT_EQ(h->LedgerReport(), "");
}

// The rows sit on and around the version steps: 2013.02 still gives 11, 2013.03 gives 12 and
// 2013.04 gives 13. The row for 3000.0 shows that the module does not simply follow from a high
// version: it gets 13 but no module. NaN compares false with every number and ends at 9, the same
// result as a host without the version entry.
INSTANTIATE_TEST_SUITE_P(
    VersionTable, HostVersionTest,
    ::testing::Values(VersionCase{2013.04, true, 13, true}, VersionCase{2019.01, true, 13, true},
                      VersionCase{2013.03, true, 12, true}, VersionCase{2013.02, true, 11, true},
                      VersionCase{2013.0, true, 11, true}, VersionCase{2012.99, true, 10, false},
                      VersionCase{2012.5, true, 10, false}, VersionCase{2012.0, true, 10, false},
                      VersionCase{2011.04, true, 9, false}, VersionCase{3000.0, true, 13, false},
                      VersionCase{0.0, false, 9, false},
                      VersionCase{std::numeric_limits<double>::quiet_NaN(), true, 9, false}));

// nextafter gives the closest double below each step, so these checks pin the steps as inclusive
// and without tolerance: 2013.04 itself gives 13, its lower neighbour 12.
TEST(DefinitionVersion, BoundariesCompareAsDoubles) {
  EXPECT_EQ(plugin::DefinitionVersionFor(2013.04), 13u);
  EXPECT_EQ(plugin::DefinitionVersionFor(std::nextafter(2013.04, 0.0)), 12u);
  EXPECT_EQ(plugin::DefinitionVersionFor(std::nextafter(2013.0, 0.0)), 10u);
  EXPECT_EQ(plugin::DefinitionVersionFor(std::nextafter(2012.0, 0.0)), 9u);
  EXPECT_EQ(plugin::DefinitionVersionFor(-std::numeric_limits<double>::infinity()), 9u);
}

// Hosts that lack part of what loading needs: what gets announced and
// registered all the same.
struct PartialHostCase {
  // Also becomes the last part of the test's name, so it must be unique among the rows and hold
  // only letters, digits and underscores.
  const char* name;
  bool nullResolver;
  const char* missingEntry;  // or null
  int announcedVersion;      // -1: RegisterPluginVersion never called
  size_t classes;
  size_t modules;            // modules holding the 8 global methods
  size_t globalMethods;      // registered one by one
};

void PrintTo(const PartialHostCase& c, std::ostream* os) { *os << c.name; }

// The rows leave the host version at its default, which leads to version 13 and a module. The last
// row shows there is no falling back: without the module entry the methods are not registered one
// by one either.
const PartialHostCase kPartialHosts[] = {
    {"NullResolverRegistersNothing", true, nullptr, -1, 0, 0, 0},
    {"MissingRegisterClassStillRegistersGlobalMethods", false, "PluginRegisterClass", 13, 0, 1, 0},
    {"MissingRegisterPluginVersionIsSkipped", false, "RegisterPluginVersion", -1, 8, 1, 0},
    {"MissingModuleEntryLeavesGlobalMethodsUnregistered", false, "PluginRegisterModule", 13, 8, 0, 0},
};

class PartialHostTest : public ::testing::TestWithParam<PartialHostCase> {};

TEST_P(PartialHostTest, RegistersWhatTheHostCanTake) {
  const PartialHostCase& c = GetParam();
  xhost::Options options;
  options.nullResolver = c.nullResolver;
  // Rows with a null missingEntry leave the host's list of missing entries at its default.
  if (c.missingEntry) options.missingEntries = {c.missingEntry};
  auto h = LoadFresh(options);
  const auto& reg = h->registration();
  EXPECT_EQ(reg.announcedVersion, c.announcedVersion);
  EXPECT_EQ(reg.classes.size(), c.classes);
  ASSERT_EQ(reg.modules.size(), c.modules);
  for (const ModuleDefinition* m : reg.modules) EXPECT_EQ(m->methodCount, std::size(kGlobalDeclarations));
  EXPECT_EQ(reg.globalMethods.size(), c.globalMethods);
  EXPECT_EQ(h->LedgerReport(), "");
}

INSTANTIATE_TEST_SUITE_P(Registration, PartialHostTest, ::testing::ValuesIn(kPartialHosts),
                         [](const auto& info) { return std::string(info.param.name); });

// Checks the rounding on its own first, then its effect on the loaded classes. A size of 72 goes
// up to 80, while 128 and 0 are multiples of 16 already and stay as they are.
TEST(Registration, InstanceDataSizesAreRoundedToSixteen) {
  struct {
    size_t in, out;
  } const rows[] = {{72, 80}, {120, 128}, {128, 128}, {16, 16}, {1, 16}, {0, 0}, {17, 32}};
  for (const auto& r : rows) EXPECT_EQ(plugin::RoundedDataSize(r.in), r.out) << r.in;

  auto h = LoadFresh({});
  for (const auto& c : h->registration().classes) {
    EXPECT_EQ(c.def->dataSize % 16, 0u) << c.def->name;
    // The size must have been rounded before the class was handed to the host; a change made after
    // registration would show up as a difference here.
    EXPECT_EQ(c.def->dataSize, c.dataSizeAtRegistration) << c.def->name;
    EXPECT_NE(c.def->forSystemUse, 0) << c.def->name << ": the host writes the data offset";
    EXPECT_NE(c.def->initializer, nullptr) << c.def->name << ": the initializer clears the record";
  }
}

#if defined(_WIN32)
// The DLL's export and import tables as the cross toolchain's objdump shows them.
std::string DllTable(const char* heading, const char* prefix) {
  // Collects what follows the prefix on each matching line below the heading, one name per line,
  // so a caller can check names, order and number with a single comparison.
  std::string out;
  // EXPECT is needed here because the ASSERT macros return without a value, which a function
  // returning a string does not allow.
  EXPECT_EQ(kvrtest::Run(kvrtest::Quote(KVR_OBJDUMP) + " -p " + kvrtest::Quote(KVR_PLUGIN_PATH), &out), 0) << out;
  std::istringstream lines(out);
  std::string line, names;
  bool inTable = false;
  while (std::getline(lines, line)) {
    if (line.find(heading) != std::string::npos) {
      inTable = true;
      continue;
    }
    if (!inTable) continue;
    // The export table ends at the first blank line. The import listing has blank lines between
    // its DLLs, so it is read to the end of the output.
    if (heading[0] == '[' && line.empty()) break;
    size_t at = line.find(prefix);
    if (at != std::string::npos) names += line.substr(at + std::strlen(prefix)) + "\n";
  }
  return names;
}

TEST(Library, ExportsOnlyREALPluginMain) {
  EXPECT_EQ(DllTable("[Ordinal/Name Pointer] Table", "] "), "REALPluginMain\n");
}

TEST(Library, ImportsOnlySystemLibraries) {
  std::string imports = DllTable("The Import Tables", "DLL Name: ");
  EXPECT_EQ(imports, "KERNEL32.dll\nmsvcrt.dll\n") << "the DLL must need nothing beside the system's libraries";
}
#else
TEST(Library, ExportsOnlyREALPluginMain) {
  std::string out;
  // -D reads the dynamic symbol table and --defined-only leaves out the symbols the library merely
  // imports.
  ASSERT_EQ(kvrtest::Run(kvrtest::Nm() + " -D --defined-only " + kvrtest::Quote(KVR_PLUGIN_PATH), &out), 0) << out;
  std::istringstream lines(out);
  std::string line, symbols;
  while (std::getline(lines, line)) {
    // nm puts the name last, after address and type. If a line has no space, rfind gives npos, and
    // adding 1 wraps to 0, which keeps the whole line.
    std::string name = line.substr(line.rfind(' ') + 1);
    symbols += name + "\n";
  }
  EXPECT_EQ(symbols, "REALPluginMain\n");
}
#endif

TEST(Library, HasNoDynamicInitialisersOfItsOwn) {
  // Loading must run none of our code: the definition tables are data. (A
  // statically linked C++ runtime has initialisers of its own: the Windows
  // DLL's, and on Linux its emergency exception pool in eh_alloc.cc and the
  // error categories of system_error.cc, which std::thread brings in; in
  // the DLL those are named after __throw_system_error.)
  std::string out;
  // GCC names the function that runs a source file's dynamic initialisers with the prefix
  // _GLOBAL__sub_I, so those names are counted. When nothing is left, the last grep prints 0 but
  // exits with 1; "|| true" turns that into the expected status 0.
  ASSERT_EQ(kvrtest::Run(kvrtest::Nm() + " -C " + kvrtest::Quote(KVR_PLUGIN_PATH) +
                             " | grep '_GLOBAL__sub_I' | grep -v -e '__gnu_cxx9__freeres' -e 'eh_alloc.cc' -e 'system_error.cc' -e '__throw_system_error' | grep -c . || true",
                         &out),
            0);
  EXPECT_EQ(std::stoi(out), 0) << "a static initialiser would run code when the library loads";
}

}  // namespace
