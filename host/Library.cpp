// The host's life and loading the plugin: a fresh copy of the library per
// Load, so REALPluginMain runs as on a first load, or a REALPluginMain linked
// into the program.

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "host/HostInternal.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace xhost {
namespace {
std::atomic<int> gLibraryCopies{0};
}  // namespace

Host::Host(Options options) : options_(std::move(options)), state_(std::make_unique<HostState>()) {
  auto add = [this](const char* name, Kind kind) {
    state_->classes[name] = std::make_unique<ClassInfo>(ClassInfo{name, Lower(name), kind, nullptr});
  };
  add("MemoryBlock", Kind::MemoryBlock);
  add("FolderItem", Kind::FolderItem);
  add("Date", Kind::Date);
  add("String()", Kind::StringArray);
  for (const char* e : kExceptionClasses) add(e, Kind::Exception);
}

Host::~Host() {
  // What is still alive was reported by the ledger; reclaim it quietly.
  for (void* s : state_->liveStrings) delete static_cast<StringRecord*>(s);
  for (void* t : state_->liveText) delete static_cast<TextRecord*>(t);
  for (void* o : state_->liveObjects) std::free(o);
  if (!tempDir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(tempDir_, ec);
  }
  // Libraries stay loaded: the process may still hold their records.
}

void Host::Load(const std::string& libraryPath) {
  // A fresh copy under a new name, so the loader gives us new globals and
  // REALPluginMain runs as on a first load.
  namespace fs = std::filesystem;
  if (tempDir_.empty()) {
    std::string pattern = (fs::temp_directory_path() / "xhost-XXXXXX").string();
#if defined(_WIN32)
    tempDir_ = (fs::temp_directory_path() / ("xhost-" + std::to_string(GetCurrentProcessId()) + "-" +
                                             std::to_string(reinterpret_cast<uintptr_t>(this))))
                   .string();
    fs::create_directories(tempDir_);
    // Copies a finished process left behind: Windows keeps a loaded library
    // from being deleted, so each run sweeps up those of processes that have
    // ended.
    std::string temp = fs::temp_directory_path().string();
    WIN32_FIND_DATAA dir;
    HANDLE dirs = FindFirstFileA((temp + "\\xhost-*").c_str(), &dir);
    if (dirs != INVALID_HANDLE_VALUE) {
      do {
        std::string folder = temp + "\\" + dir.cFileName;
        if (!(dir.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || folder == tempDir_) continue;
        DWORD owner = static_cast<DWORD>(std::strtoul(dir.cFileName + 6, nullptr, 10));
        if (HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, owner)) {
          bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
          CloseHandle(process);
          if (running) continue;
        }
        WIN32_FIND_DATAA file;
        HANDLE files = FindFirstFileA((folder + "\\plugin-*").c_str(), &file);
        if (files != INVALID_HANDLE_VALUE) {
          do DeleteFileA((folder + "\\" + file.cFileName).c_str());
          while (FindNextFileA(files, &file));
          FindClose(files);
        }
        RemoveDirectoryA(folder.c_str());
      } while (FindNextFileA(dirs, &dir));
      FindClose(dirs);
    }
#else
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("cannot make a temporary folder");
    tempDir_ = buf.data();
#endif
  }
  fs::path copy = fs::path(tempDir_) / ("plugin-" + std::to_string(gLibraryCopies++) + fs::path(libraryPath).extension().string());
  fs::copy_file(libraryPath, copy, fs::copy_options::overwrite_existing);
#if defined(_WIN32)
  HMODULE lib = LoadLibraryA(copy.string().c_str());
  if (!lib) throw std::runtime_error("cannot load " + libraryPath);
  auto main = reinterpret_cast<void (*)(HostResolver)>(GetProcAddress(lib, "REALPluginMain"));
#else
  void* lib = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  // The loaded library no longer needs its file: removed now, the copy is
  // gone however the process ends (a signal, a closed pipe, a crash).
  std::error_code ec;
  fs::remove_all(tempDir_, ec);
  tempDir_.clear();
  if (!lib) throw std::runtime_error("cannot load " + libraryPath + ": " + dlerror());
  auto main = reinterpret_cast<void (*)(HostResolver)>(dlsym(lib, "REALPluginMain"));
#endif
  if (!main) throw std::runtime_error(libraryPath + " has no REALPluginMain");
  libraries_.push_back(reinterpret_cast<void*>(lib));
  LoadInProcess(main);
}

void Host::LoadInProcess(void (*pluginMain)(HostResolver)) {
  CurrentHost current(this);
  pluginMain(options_.nullResolver ? nullptr : &Impl::Resolve);
}

}  // namespace xhost
