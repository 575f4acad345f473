// kvr: the plugin driven from the command line through our host, the way a
// Xojo application drives it.

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host/Host.h"

namespace {

std::string DefaultPluginPath(const char* argv0) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path self = fs::canonical("/proc/self/exe", ec);
  if (ec) self = fs::absolute(argv0);
  fs::path beside = self.parent_path() / "ZipKVR.so";
  if (fs::exists(beside)) return beside.string();
  for (const char* dir : {"/usr/local/lib/kvr", "/usr/lib/kvr"}) {
    fs::path p = fs::path(dir) / "ZipKVR.so";
    if (fs::exists(p)) return p.string();
  }
  return beside.string();
}

void Usage(FILE* out) {
  std::fputs(
      "usage: kvr [--plugin PATH] COMMAND [ARGS]\n"
      "\n"
      "commands:\n"
      "  describe    list every class, property, method, constant and global method the plugin registers\n",
      out);
}

int Describe(xhost::Host& h) {
  const auto& reg = h.registration();
  std::printf("definition version %d\n", reg.announcedVersion);
  for (const auto& c : reg.classes) {
    const ClassDefinition* def = c.def;
    std::printf("\nclass %s\n", def->name);
    for (size_t i = 0; i < def->propertyCount; ++i)
      std::printf("  property %s as %s\n", def->properties[i].name, def->properties[i].type);
    for (size_t i = 0; i < def->methodCount; ++i) std::printf("  method %s\n", def->methods[i].declaration);
    for (size_t i = 0; i < def->sharedMethodCount; ++i)
      std::printf("  shared method %s\n", def->sharedMethods[i].declaration);
    for (size_t i = 0; i < def->constantCount; ++i) std::printf("  constant %s\n", def->constants[i].declaration);
  }
  for (const ModuleDefinition* m : reg.modules) {
    std::printf("\nmodule %s\n", m->name);
    for (size_t i = 0; i < m->methodCount; ++i) std::printf("  method %s\n", m->methods[i].declaration);
  }
  if (!reg.globalMethods.empty()) std::printf("\nglobal methods\n");
  for (const MethodDefinition* m : reg.globalMethods) std::printf("  method %s\n", m->declaration);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string plugin;
  int i = 1;
  for (; i < argc; ++i) {
    if (std::strcmp(argv[i], "--plugin") == 0 && i + 1 < argc) {
      plugin = argv[++i];
    } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      Usage(stdout);
      return 0;
    } else {
      break;
    }
  }
  if (i >= argc) {
    Usage(stderr);
    return 2;
  }
  std::string command = argv[i];
  if (plugin.empty()) plugin = DefaultPluginPath(argv[0]);
  xhost::Host h;
  try {
    h.Load(plugin);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kvr: %s\n", e.what());
    return 1;
  }
  if (command == "describe") return Describe(h);
  std::fprintf(stderr, "kvr: unknown command '%s'\n", command.c_str());
  Usage(stderr);
  return 2;
}
