// Reading an archive the user did not make, from a MemoryBlock: every entry,
// its information, name, local extra field and data, with and without a
// password and raw; the comment; looking names up; going back to a
// remembered entry. The work per input is bounded: 32 entries, names of
// the first 4 looked up, reads of 16 KiB, kMaxRead bytes in all.

#include "fuzz/FuzzHost.h"

namespace {
constexpr int64_t kMaxRead = int64_t{2} << 20;
}  // namespace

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
      xhost::Obj first = h.Get<xhost::Obj>(zip, "FilePosition");
      int64_t read = 0;
      for (uint64_t i = 0; i < count && i < 32 && h.Get<int64_t>(zip, "Lasterror") == 0; ++i) {
        xhost::Obj info = h.Call<xhost::Obj>(zip, "FileInfo as UnZipFileInfoKVR");
        xhost::Str name = h.Call<xhost::Str>(zip, "FileName as string");
        if (info) {
          h.Get<uint64_t>(info, "CompressedSize");
          h.Get<uint64_t>(info, "UncompressedSize");
        }
        for (int pass = 0; pass < 3; ++pass) {
          int64_t method = 0, level = 0;
          if (pass == 0)
            h.Call<void>(zip, "OpenCurrentFile");
          else if (pass == 1)
            h.Call<void>(zip, "OpenCurrentFile(password as string)", h.Str("secret"));
          else
            h.Call<void>(zip, "OpenCurrentFile(byref method as integer, byref level as integer, raw as boolean)",
                         &method, &level, true);
          if (h.Get<int64_t>(zip, "Lasterror") == 0) {
            h.Call<xhost::Str>(zip, "GetLocalExtrafield as string");
            while (read < kMaxRead) {
              xhost::Str piece = h.Call<xhost::Str>(zip, "ReadCurrentFile(size as integer) as string", int64_t{16384});
              read += static_cast<int64_t>(piece.bytes().size());
              h.Call<uint64_t>(zip, "Position as UInt64");
              if (piece.bytes().empty()) break;
            }
            h.Call<int64_t>(zip, "EOF as integer");
            h.Call<void>(zip, "CloseCurrentFile");
          }
        }
        if (name && i < 4) {  // each lookup walks the directory from its start
          h.Call<void>(zip, "LocateFile(filename as string, CaseSensitive as integer)", name, int64_t{0});
          h.Call<void>(zip, "LocateFile(filename as string, CaseSensitive as integer)", name, int64_t{1});
        }
        h.Call<void>(zip, "GoToNextFile");
      }
      if (first) {
        h.Set(zip, "FilePosition", first);
        h.Call<xhost::Str>(zip, "FileName as string");
        h.Call<uint64_t>(zip, "Offset as UInt64");
      }
      h.Call<void>(zip, "Close");
    }
  } catch (const xhost::HostException&) {
    // An exception the plugin raised on purpose, such as running out of memory.
  }
  kvrfuzz::CheckLedger(h);
  return 0;
}
