// UnZipFilePositionKVR: a saved place in an archive's central directory,
// made by UnZipKVR.FilePosition and handed back to it to return to an entry
// without searching.

#include <cstddef>
#include <iterator>

#include "plugin/HostAPI.h"
#include "plugin/Registry.h"
#include "zipread/EntryValues.h"

namespace {

// Laid out as minizip's unz64_file_pos.
struct UnZipFilePositionKVRRecord {
  uint64_t PositionInZipDirectory;  // byte offset of the entry's central header, from the archive's start
  uint64_t NumberOfFile;            // index of the entry in the central directory, from 0
};

// Used by the accessors and by both conversion functions below. None of them tests the result, so
// self must be an instance of this class; ReadEntryPosition rules out nil before it calls.
UnZipFilePositionKVRRecord* RecordOf(HostObject self) noexcept {
  return plugin::InstanceRecord<UnZipFilePositionKVRRecord>(self, UnZipFilePositionKVRClass);
}

// The numbers are kept and returned as they are, with no check against an archive. Xojo code may
// write any value; whether an entry lies there shows when the position is assigned to a reader.
uint64_t GetPositionInZipDirectory(HostObject self, RBInteger) noexcept { return RecordOf(self)->PositionInZipDirectory; }
void SetPositionInZipDirectory(HostObject self, RBInteger, uint64_t value) noexcept {
  RecordOf(self)->PositionInZipDirectory = value;
}
uint64_t GetNumberOfFile(HostObject self, RBInteger) noexcept { return RecordOf(self)->NumberOfFile; }
void SetNumberOfFile(HostObject self, RBInteger, uint64_t value) noexcept { RecordOf(self)->NumberOfFile = value; }

// Both values matter when a place is restored: the first finds the entry's header, the second
// tells minizip how far along the list it is.
PropertyDefinition kProperties[] = {
    {.name = KVR_DESCRIBED("PositionInZipDirectory", "Where the entry's record lies in the archive's directory, in "
                                                     "bytes from the start of the archive."),
     .type = "UInt64",
     .flags = kPropertyFlags,
     .getter = KVR_PROC(GetPositionInZipDirectory),
     .setter = KVR_PROC(SetPositionInZipDirectory)},
    {.name = KVR_DESCRIBED("NumberOfFile", "The entry's index in the directory, counted from 0."),
     .type = "UInt64",
     .flags = kPropertyFlags,
     .getter = KVR_PROC(GetNumberOfFile),
     .setter = KVR_PROC(SetNumberOfFile)},
};

}  // namespace

// There is no finalizer because the record holds two numbers and no references. Clearing it at
// creation makes an object made with New point to offset 0, index 0.
ClassDefinition UnZipFilePositionKVRClass = {
    .version = kDefinitionVersion,
    .name = KVR_DESCRIBED("UnZipFilePositionKVR",
                          "A remembered place in an archive's directory, from `UnZipKVR.FilePosition`. Assign it "
                          "back to `UnZipKVR.FilePosition` to make that entry current again without searching for "
                          "it. It is only meaningful for the archive it came from.\n"
                          "@example\n"
                          "Dim unzip As New UnZipKVR(SpecialFolder.Documents.Child(\"example.zip\"))\n"
                          "If unzip.Handle <> 0 Then\n"
                          "  unzip.LocateFile(\"docs/readme.txt\", 0)\n"
                          "  Dim readme As UnZipFilePositionKVR = unzip.FilePosition\n"
                          "  unzip.GoToFirstFile\n"
                          "  // ... walk the archive ...\n"
                          "  unzip.FilePosition = readme   // back to docs/readme.txt\n"
                          "  MsgBox unzip.FileName\n"
                          "  unzip.Close\n"
                          "End If\n"
                          "@see UnZipKVR"),
    .dataSize = sizeof(UnZipFilePositionKVRRecord),
    .initializer = KVR_PROC(plugin::ClearRecord<UnZipFilePositionKVRClass>),
    .properties = kProperties,
    .propertyCount = std::size(kProperties),
    .flags = kClassFlags,
};

namespace zipread {

// Returns nil when the host cannot create the instance. The class name must match the one in the
// definition above. No link to the archive is kept, so the object outlives the reader it came
// from.
HostObject MakeEntryPosition(const unz64_file_pos& place) noexcept {
  HostObject position = hostapi::NewInstance("UnZipFilePositionKVR");
  if (!position) return nullptr;
  UnZipFilePositionKVRRecord* r = RecordOf(position);
  r->PositionInZipDirectory = place.pos_in_zip_directory;
  r->NumberOfFile = place.num_of_file;
  return position;
}

// The inverse of MakeEntryPosition. Nil becomes offset 0, index 0, and is not reported here. An
// ordinary archive has a local header at its start rather than a central one, so moving to that
// place fails in minizip with -103.
unz64_file_pos ReadEntryPosition(HostObject position) noexcept {
  unz64_file_pos place{};
  if (!position) return place;
  const UnZipFilePositionKVRRecord* r = RecordOf(position);
  place.pos_in_zip_directory = r->PositionInZipDirectory;
  place.num_of_file = r->NumberOfFile;
  return place;
}

}  // namespace zipread

