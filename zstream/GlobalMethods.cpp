// The eight global methods. Their routines arrive with the one-shot work.

#include <iterator>

#include "plugin/Registry.h"

MethodDefinition GlobalMethods[] = {
    {nullptr, nullptr, "CompressZLibKVR(buf as string, level as integer, byref error as integer) as string", kMethodFlags, 0, nullptr},
    {nullptr, nullptr, "CompressZLibKVR(buf as string, level as integer = 9) as string", kMethodFlags, 0, nullptr},
    {nullptr, nullptr, "DecompressZLibKVR(buf as string, size as integer = 0) as string", kMethodFlags, 0, nullptr},
    {nullptr, nullptr, "DecompressZLibKVR(buf as string, size as integer, byref error as integer) as string", kMethodFlags, 0, nullptr},
    {nullptr, nullptr, "CRC32StringKVR(crc as UInt32, buf as string) as UInt32", kMethodFlags, 0, nullptr},
    {nullptr, nullptr, "Adler32StringKVR(adler as UInt32, buf as string) as UInt32", kMethodFlags, 0, nullptr},
    {nullptr, nullptr, "CRC32MemoryKVR(crc as UInt32, buf as memoryblock, offset as integer, length as integer) as UInt32", kMethodFlags, 0, nullptr},
    {nullptr, nullptr, "Adler32MemoryKVR(adler as UInt32, buf as memoryblock, offset as integer, length as integer) as UInt32", kMethodFlags, 0, nullptr},
};
const size_t GlobalMethodCount = std::size(GlobalMethods);
