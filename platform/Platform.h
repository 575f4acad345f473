// What the plugin takes from the operating system. The plugin's code calls
// the system only through this interface, so the Linux and Windows builds
// differ only in platform/posix and platform/windows.
//
// Narrow paths are UTF-8 on every system: POSIX takes them as they are,
// Windows widens them and works through its wide interface, so a path in
// any script reaches the file it names. Wide paths are NUL-terminated
// UTF-16.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct zlib_filefunc64_def_s;
struct gzFile_s;

namespace platform {

// Zero-filled block from the process heap; null when size <= 0 or on failure.
void* HeapAllocZeroed(int64_t size) noexcept;
// Releases a block from HeapAllocZeroed; null is ignored.
void HeapFree(void* block) noexcept;

// A block of the C library's heap for a result whose size is not known in
// advance: grows or shrinks `block` (null: a new block) to `size` bytes, in
// place or remapped rather than copied where the library can. Not
// zero-filled. Null on failure, with `block` still valid. Released by
// GrowableFree; null is ignored.
void* GrowableResize(void* block, size_t size) noexcept;
void GrowableFree(void* block) noexcept;

// Has the system back the pages of `size` bytes at `block` now, as writes
// would, leaving their contents as they are: run on one thread ahead of
// another that fills a fresh block, it spares the filler the page faults.
// Only where kPrefaultsPages is true (Linux 5.14 and later; older kernels
// refuse the request, which changes nothing); a no-op elsewhere.
void PrefaultPages(void* block, size_t size) noexcept;
#if defined(__linux__)
inline constexpr bool kPrefaultsPages = true;
#else
inline constexpr bool kPrefaultsPages = false;
#endif

// A read buffer of at least `size` (> 0) bytes for the length of one call,
// not zero-filled: one block for the process, kept between calls up to
// kKeptScratchSize, so a loop of reads does not allocate and release a large
// block (and have the C library return it to the system) on every call.
// Larger requests, and a request while the kept block is in use (another
// thread, or another holder), get a block of their own, released with the
// holder. Get is null when the block cannot be had; one holder serves one
// Get.
class Scratch {
 public:
  static constexpr size_t kKeptScratchSize = size_t{4} << 20;
  Scratch() = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch();
  void* Get(int64_t size) noexcept;

 private:
  void* block_ = nullptr;
  bool own_ = false;   // a block of this call's own, released by the destructor
  bool kept_ = false;  // the kept block, given back by the destructor
};

// Test hook: the Nth later HeapAllocZeroed or GrowableResize call (1 = the
// next one) fails, and so does every one after it until the hook is set
// again; 0 turns it off.
void FailHeapAllocationAt(int64_t n) noexcept;

// Opens a file with the runtime's buffered stream, letting other openers read
// it (not write) at the same time. A folder is refused in every mode, on
// every system. The narrow form takes the system's narrow text and, where
// the system needs it, adds the long-path prefix to a path that is too long
// without. Null on failure.
FILE* OpenWide(const char16_t* path, const char* mode) noexcept;
FILE* OpenFile(const char* path, const char* mode) noexcept;
// zlib's gzopen of the file at the wide path `path` (in its long form where
// the system needs one), with gzopen's `mode`. Null on failure.
gzFile_s* OpenGzipFile(const char16_t* path, const char* mode) noexcept;

// 64-bit positions on a stream from OpenWide, OpenFile or OpenTemporaryFile:
// SeekFile takes an fseek origin (SEEK_SET, SEEK_CUR, SEEK_END) and answers
// true on success; TellFile answers the position, or -1.
bool SeekFile(FILE* stream, int64_t offset, int origin) noexcept;
int64_t TellFile(FILE* stream) noexcept;

// A second descriptor for the file under `stream`, sharing its offset, that
// child processes do not inherit; -1 on failure. The stream must hold no
// buffered data. Whoever takes it closes it (CloseDescriptor, or a library
// that closes the descriptors it is given).
int DuplicateDescriptor(FILE* stream) noexcept;
void CloseDescriptor(int descriptor) noexcept;

// The path `name` stands for when it is taken relative to `folder`: `name`
// itself when it is absolute (on Windows a name rooted without a drive takes
// the folder's drive), otherwise the two joined by the system's separator.
// Null `folder` leaves `name` as it is. A block from HeapAllocZeroed that
// the caller frees; null when memory runs out.
char* ResolveInFolder(const char* folder, const char* name) noexcept;

// The size of a file and what identifies it: two paths or streams have the
// same volume and file numbers exactly when they reach the same file
// (device and inode on POSIX; volume serial number and file index on
// Windows), whatever names lead there.
struct FileFacts {
  int64_t size;     // bytes
  uint64_t volume;  // device or volume serial number
  uint64_t file;    // inode or file index on that volume
};
// Facts of an open stream. False when the system cannot tell.
bool DescribeOpenFile(FILE* file, FileFacts* facts) noexcept;

// Opens a file for reading ("rb") only when it is a regular file, without
// waiting: a pipe, a device or a folder is refused (null), where opening it
// the usual way could wait for a writer that never comes. From the same look
// at the open file it tells the file's facts and, in `dosDateTime`, its
// last-write time as FileModifiedDosTime gives it (0 when that has none).
// The stream is unbuffered: it is read in large pieces, straight into the
// caller's memory.
FILE* OpenRegularFile(const char* path, FileFacts* facts, uint32_t* dosDateTime) noexcept;

// True where file names are text (UTF-16 on Windows), so that a name held
// as bytes in some code page has to be decoded to make one; false where
// names are bytes (POSIX) and are written as they come.
bool FileNamesAreText() noexcept;

// True where paths longer than 260 units need the "\\?\" prefix (Windows).
bool UsesLongPathPrefix() noexcept;

// The full path `path` in its long-path form, as a zero-filled heap block
// the caller frees with HeapFree: "\\?\" in front of a drive path
// (C:\dir\...), "\\?\UNC\" in place of the two backslashes of a network
// path (\\server\share\... becomes \\?\UNC\server\share\...), and every "/"
// turned into "\", which the prefix no longer takes as a separator. Null
// when the path is 260 units or shorter, already in that form ("\\?\" or
// "\\.\"), not a full path, or memory runs out. The same on every system;
// only Windows needs it (UsesLongPathPrefix).
char16_t* WithLongPathPrefix(const char16_t* path) noexcept;

// The last-write time of the file at `path`, in local time, as a DOS
// date/time value (date << 16 | time). False when the file is not found or a
// conversion fails.
bool FileModifiedDosTime(const char* path, uint32_t* dosDateTime) noexcept;

// Writes out what `file` (open for writing) holds buffered, then sets its
// last-write (and, where the system has one, creation) time to the DOS
// date/time `dosDateTime` taken as local time; the last-access time is kept.
// False when the buffered bytes cannot be written; a time that cannot be set
// (or names no real time) is passed over.
bool FlushAndSetFileDosTime(FILE* file, uint32_t dosDateTime) noexcept;

// --- Working below a folder without following links ----------------------
//
// Files and folders made below a folder the user chose must never be made,
// written, replaced or re-dated through a link (a symbolic link, junction or
// other reparse point) met below it, whether it was there before or appeared
// since, and a FIFO or device where a file goes must never be opened, so
// nothing waits on it. These operations work relative to an open folder;
// each `name` is one path component in the narrow text (no separators, not
// "." or ".."), and none of them follows a link at `name`. An open folder
// cannot be moved away or replaced while it is held, where the system can
// promise that (Windows); on POSIX the descriptor stays with the folder
// itself wherever it goes.
struct Folder;

// Opens the folder at `path` (wide; null for the current directory). The
// path itself may pass through links: its owner chose it. Null when it is
// not a folder, cannot be opened, or memory runs out.
Folder* OpenFolder(const char16_t* path) noexcept;
// True when the folder operation that failed last (OpenFolder,
// OpenSubfolder Failed, TypeOfEntry Other, CreateTemporaryFileIn,
// RenameInFolder Failed) failed for want of memory. Asked right after it.
bool FailedForLackOfMemory() noexcept;
// Releases a folder from OpenFolder or OpenSubfolder; null is ignored.
void CloseFolder(Folder* folder) noexcept;

enum class SubfolderResult {
  Opened,     // an existing folder, opened in *out
  Made,       // made now by this call (with the system's default permissions), opened in *out
              // (one another process made meanwhile is Opened)
  Missing,    // not there, and `create` was false
  NotFolder,  // something else is there: a link, a file, a FIFO, a device
  Failed,     // could not be made or opened (permissions, a name too long, a full disk, memory)
};
// Opens the folder `name` inside `parent`, making it first when it is
// missing and `create` is set. *out is set only for Opened and Made.
SubfolderResult OpenSubfolder(Folder* parent, const char* name, bool create, Folder** out) noexcept;

enum class EntryType {
  Missing,  // nothing has the name
  File,     // a regular file
  Folder,   // a folder (not a link to one)
  Other,    // a link, FIFO, device or socket, or the name cannot be examined
};
// What `name` inside `folder` is: the name itself, never what a link at it
// points to.
EntryType TypeOfEntry(Folder* folder, const char* name) noexcept;

// Size of the buffer that receives a temporary name, terminating zero
// included.
constexpr int kTemporaryNameSize = 40;
// Creates a new, empty regular file inside `folder` under a fresh name of
// its own (hidden where names starting with "." are) and opens it for
// writing in binary mode; its name goes to `name`. Never opens or replaces
// anything that was there. Null on failure.
FILE* CreateTemporaryFileIn(Folder* folder, char name[kTemporaryNameSize]) noexcept;

enum class RenameResult { Done, Exists, Failed };

// A file made by CreateFileIn: written from start to end straight to the
// system, with no buffer of its own. A plain value (the system's descriptor
// or handle), so making one allocates nothing; different files may be
// written from different threads at once.
struct NewFile {
  intptr_t handle = -1;
};
// As CreateTemporaryFileIn, without a runtime stream: the new file is open
// in *out. With `unnamed`, where the system can make a file without a name
// (and give it one later), it does: `name` is then empty, and the file
// vanishes when it is closed without one. False on failure
// (FailedForLackOfMemory tells why).
bool CreateFileIn(Folder* folder, char name[kTemporaryNameSize], NewFile* out, bool unnamed) noexcept;
// Gives the open file without a name `file` (from CreateFileIn inside
// `folder`) the name `to` there, in one step, never replacing or following
// anything at `to`: Exists when something is there.
RenameResult LinkNewFile(Folder* folder, NewFile file, const char* to) noexcept;
// Writes all `count` bytes at the file's end, in pieces of at most 1 MiB (one
// write of tens of megabytes takes several times as long on Linux as the
// same bytes in pieces: on ext4 50 MB in one call 0.14-1.0 s, in 1 MiB
// pieces 0.02 s); false when they could not all be written (a full disk, a
// size limit).
bool WriteToFile(NewFile file, const void* bytes, size_t count) noexcept;
// Sets the file's last-write (and, where the system has one, creation) time
// to the DOS date/time `dosDateTime` taken as local time; the last-access
// time is kept. A time that cannot be set (or names no real time) is passed
// over, as by FlushAndSetFileDosTime.
void SetFileDosTime(NewFile file, uint32_t dosDateTime) noexcept;
// Closes the file; false when the system reports that data was lost.
bool CloseNewFile(NewFile file) noexcept;

// Gives the file `from` inside `folder` the name `to` in the same folder, in
// one step. With `replace`, a file (or link) at `to` is replaced, never
// written through; without it, anything at `to` is left alone and the
// result is Exists.
RenameResult RenameInFolder(Folder* folder, const char* from, const char* to, bool replace) noexcept;

// Removes the file (or link) `name` from `folder`. False on failure.
bool RemoveFromFolder(Folder* folder, const char* name) noexcept;

// A temporary file open for reading and writing in binary mode, created
// atomically, private to the process and removed when closed. Null on failure.
FILE* OpenTemporaryFile() noexcept;

// Which path text an archive file-function table takes.
enum class PathKind { Narrow, Wide };
// Fills minizip's 64-bit file-function table for archive files: opened for
// reading and writing, created or truncated for create mode and required to
// exist otherwise, for reading opened shared-read; 64-bit positions.
// `writing` says when what is written reaches the file: kEntryByEntry once
// minizip has completed each entry (for callers that report each entry's
// failure at its own call), kWholeArchive in pieces of up to 1 MiB (for a
// call that writes a whole archive and reports once).
enum class ArchiveWriting { kEntryByEntry, kWholeArchive };
void FillArchiveFileFunctions(zlib_filefunc64_def_s* table, PathKind kind,
                              ArchiveWriting writing = ArchiveWriting::kEntryByEntry) noexcept;

// Facts of the file at `path` (narrow or wide as `kind` says; links are
// followed), also while another opener holds it. False when there is none.
bool DescribeFileAt(const void* path, PathKind kind, FileFacts* facts) noexcept;

// Cuts the existing file at `path` to `offset` bytes and writes `length`
// bytes of `bytes` after that, so the file ends with them. Truncating comes
// first, so the bytes fit wherever the cut freed that much space. True when
// every byte was written and the file closed without error.
bool RewriteFileTail(const void* path, PathKind kind, int64_t offset, const void* bytes, int64_t length) noexcept;

// The processors this process may run on: those of its affinity mask where
// the system has one (a process pinned to two cores answers 2), else every
// processor the system reports; at least 1.
unsigned UsableProcessors() noexcept;

}  // namespace platform
