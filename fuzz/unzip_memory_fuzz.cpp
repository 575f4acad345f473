// Reading an archive the user did not make, from a MemoryBlock: every entry,
// its information, name, local extra field and data, with and without a
// password; the comment; looking names up.

#include "fuzz/FuzzHost.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  xhost::Host& h = kvrfuzz::SharedHost();
  try {
    xhost::Obj block = h.MemoryBlock(std::string_view(reinterpret_cast<const char*>(data), size));
    xhost::Obj zip = h.New("UnZipKVR", "Constructor(data as memoryblock)", block);
    if (h.Get<int64_t>(zip, "Handle") != 0) {
      h.Call<xhost::Str>(zip, "Comment as string");
      h.Call<uint32_t>(zip, "CommentSize as UInt32");
      uint64_t count = h.Call<uint64_t>(zip, "Count as UInt64");
      h.Call<void>(zip, "GoToFirstFile");
      for (uint64_t i = 0; i < count && i < 64 && h.Get<int64_t>(zip, "Lasterror") == 0; ++i) {
        xhost::Obj info = h.Call<xhost::Obj>(zip, "FileInfo as UnZipFileInfoKVR");
        xhost::Str name = h.Call<xhost::Str>(zip, "FileName as string");
        for (int pass = 0; pass < 2; ++pass) {
          if (pass == 0)
            h.Call<void>(zip, "OpenCurrentFile");
          else
            h.Call<void>(zip, "OpenCurrentFile(password as string)", h.Str("secret"));
          if (h.Get<int64_t>(zip, "Lasterror") == 0) {
            h.Call<xhost::Str>(zip, "GetLocalExtrafield as string");
            for (int reads = 0; reads < 64; ++reads) {
              xhost::Str piece = h.Call<xhost::Str>(zip, "ReadCurrentFile(size as integer) as string", int64_t{65536});
              h.Call<uint64_t>(zip, "Position as UInt64");
              if (piece.bytes().empty()) break;
            }
            h.Call<int64_t>(zip, "EOF as integer");
            h.Call<void>(zip, "CloseCurrentFile");
          }
        }
        if (name) {
          h.Call<void>(zip, "LocateFile(filename as string, CaseSensitive as integer)", name, int64_t{0});
          h.Call<void>(zip, "LocateFile(filename as string, CaseSensitive as integer)", name, int64_t{1});
        }
        h.Call<void>(zip, "GoToNextFile");
      }
      h.Call<void>(zip, "Close");
    }
  } catch (const xhost::HostException&) {
    // An exception the plugin raised on purpose, such as running out of memory.
  }
  kvrfuzz::CheckLedger(h);
  return 0;
}
