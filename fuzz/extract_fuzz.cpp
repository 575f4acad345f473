// Extracting an archive the user did not make: whatever its names say, every
// file and folder it makes lies inside the destination.

#include <unistd.h>

#include <filesystem>

#include "fuzz/FuzzHost.h"

namespace fs = std::filesystem;

namespace {

// The tree is wiped and built on the first call only, so each run has to leave dest empty for the
// next. With dest two levels down, an entry that climbs by "../x" or "../../x" still lands inside
// the box, where the check can see it.
const fs::path& Box() {
  static fs::path box = [] {
    fs::path b = kvrfuzz::ScratchPath("extract-fuzz");
    fs::remove_all(b);
    fs::create_directories(b / "outer" / "dest");
    return b;
  }();
  return box;
}

// Everything in the box other than outer/ and outer/dest/... was written
// outside the destination.
void CheckOnlyDestination() {
  for (const auto& e : fs::recursive_directory_iterator(Box())) {
    fs::path rel = fs::relative(e.path(), Box());
    auto it = rel.begin();
    // "outer" alone passes, "outer/dest/a" passes, "outer/x" fails. The end test comes first, so
    // the iterator is not dereferenced past the last part.
    bool inside = it != rel.end() && *it == "outer" && (++it == rel.end() || *it == "dest");
    if (!inside) {
      std::fprintf(stderr, "extraction wrote outside its destination: %s\n", e.path().c_str());
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  xhost::Host& h = kvrfuzz::SharedHost();
  kvrfuzz::Input in(data, size);
  bool withoutPath = in.Take(2) == 1;
  fs::path dest = Box() / "outer" / "dest";
  fs::path cwd = fs::current_path();
  try {
    xhost::Obj block = h.MemoryBlock(in.Rest());
    xhost::Obj zip = h.New("UnZipKVR", "Constructor(data as memoryblock)", block);
    if (h.Get<int64_t>(zip, "Handle") != 0) {
      xhost::Obj folder = h.Folder(dest.string());
      xhost::Str message;
      h.Call<bool>(zip,
                   "ExtractFiles(DestFolder as FolderItem, ExtractWithoutPath as boolean = false, "
                   "Overwrite as Boolean = false, Password as String = \"\", byref ErrorMessage as String) as boolean",
                   folder, withoutPath, true, h.Str("secret"), &message);
      h.Call<void>(zip, "Close");
    }
  } catch (const xhost::HostException&) {
  }
  kvrfuzz::CheckLedger(h);
  // Reached after an exception too, so a working directory changed during extraction does not
  // carry over to the next input.
  fs::current_path(cwd);
  CheckOnlyDestination();
  // Only the children go, because Box() will not create dest again.
  for (const auto& e : fs::directory_iterator(dest)) fs::remove_all(e.path());
  return 0;
}
