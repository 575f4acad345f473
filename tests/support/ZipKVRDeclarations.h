// ZipKVR's members as Xojo code declares them, for the tests and fuzz
// targets that drive the writer by declaration.
#pragma once

namespace zipdecl {

constexpr const char* kCtor = "Constructor(file as folderitem, append as integer = 0)";
// The only CreateFile form with default values, so a call that leaves arguments out can only mean
// this one.
constexpr const char* kCreate1 =
    "CreateFile(Filename as string, FileInfo as ZipFileInfoKVR, ExtraLocal as string = \"\", "
    "ExtraGlobal as string = \"\", Comment as String = \"\", CompressionMethod as integer = 8, "
    "Level as Integer = 9, Zip64 as boolean = false)";
// The same eight parameters without defaults, followed by Raw.
constexpr const char* kCreate2 =
    "CreateFile(Filename as string, FileInfo as ZipFileInfoKVR, ExtraLocal as string, "
    "ExtraGlobal as string, Comment as String, CompressionMethod as integer, Level as Integer, "
    "Zip64 as boolean, Raw as boolean)";
// Continues kCreate2's nine parameters with five more, 14 in all. The spelling crcForCtypting is
// part of the declaration text and has to stay as it is.
constexpr const char* kCreate3 =
    "CreateFile(Filename as string, FileInfo as ZipFileInfoKVR, ExtraLocal as string, "
    "ExtraGlobal as string, Comment as String, CompressionMethod as integer, Level as Integer, "
    "Zip64 as boolean, Raw as boolean, WindowBits as integer, MemLevel as integer, "
    "Strategy as integer, Password as string, crcForCtypting as UInt32)";
// Adds versionMadeBy and flagBase at the end, for 16 parameters.
constexpr const char* kCreate4 =
    "CreateFile(Filename as string, FileInfo as ZipFileInfoKVR, ExtraLocal as string, "
    "ExtraGlobal as string, Comment as String, CompressionMethod as integer, Level as Integer, "
    "Zip64 as boolean, Raw as boolean, WindowBits as integer, MemLevel as integer, "
    "Strategy as integer, Password as string, crcForCtypting as UInt32, versionMadeBy as UInt32, "
    "flagBase as UInt32)";
constexpr const char* kWrite = "Write(data as string)";
constexpr const char* kClose = "Close(GlobalComment as string=\"\")";
constexpr const char* kCloseFile = "CloseFile";
// Data written raw is already compressed, so the writer cannot work out the original size and CRC
// itself; the caller passes them when closing the entry.
constexpr const char* kCloseFileRaw = "CloseFileRaw(UncompressedSize as integer, CRC32 as integer)";

}  // namespace zipdecl
