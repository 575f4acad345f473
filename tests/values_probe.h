// A test-only class, "ValuesProbe", loaded in-process into the test host. Its
// methods hand their arguments to the values layer (errors, strings, text
// renditions, memory blocks, string arrays, native paths, dates, batch
// messages) and return what it made, so those routines run inside a real
// host call with the host's ledger watching every lock.
//
// Each test makes its own host (so its options and version apply) and loads
// the probe into it with LoadProbe.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>

#include "host/Host.h"
#include "plugin/BatchMessages.h"
#include "plugin/Errors.h"
#include "plugin/Dates.h"
#include "plugin/FolderItems.h"
#include "plugin/HostAPI.h"
#include "plugin/HostText.h"
#include "plugin/HostValues.h"
#include "plugin/MemoryBlocks.h"
#include "platform/Platform.h"

namespace valuesprobe {

using plugin::HostBytes;
using plugin::HostText;

// Raw bytes as a string with no known encoding, so nothing retags them.
inline HostString Raw(const void* data, int64_t length) {
  return hostapi::BuildString(data, static_cast<int32_t>(length));
}
inline HostString Raw(const std::string& s) { return Raw(s.data(), static_cast<int64_t>(s.size())); }

inline std::string BytesOf(HostString s) {
  HostBytes b(s);
  return b.data() ? std::string(reinterpret_cast<const char*>(b.data()), static_cast<size_t>(b.length()))
                  : std::string();
}

// The marker a probe returns for a null pointer where the values layer
// promised text.
inline const char kNull[] = "<null>";

// --- Errors -----------------------------------------------------------------

inline void Raise(HostObject, HostString className, HostString message, RBBoolean nullMessage) {
  std::string name = BytesOf(className), text = BytesOf(message);
  plugin::RaiseHostException(name.c_str(), nullMessage ? nullptr : text.c_str());
}

// nullNames: bit 0 passes a null parameter name, bit 1 a null method name.
inline void CheckRange(HostObject, RBInteger value, RBInteger lowest, RBInteger count, HostString parameterName,
                       HostString methodName, RBInteger nullNames) {
  std::string p = BytesOf(parameterName), m = BytesOf(methodName);
  plugin::CheckRange(value, lowest, count, (nullNames & 1) ? nullptr : p.c_str(),
                     (nullNames & 2) ? nullptr : m.c_str());
}

struct Unrelated {};  // not a standard exception
struct OwnException : std::exception {
  const char* what() const noexcept override { return "own exception"; }
};

// Runs a body under the full barrier that fails with the exception named by
// `kind`; returns 1 when the body completes, -1 after a caught failure.
inline RBInteger Barrier(HostObject, RBInteger kind) {
  return plugin::Guarded<RBInteger>(-1, [&]() -> RBInteger {
    // Released by unwinding before the host exception is raised.
    auto owned = plugin::StringRef::Adopt(Raw("held while the body runs"));
    HostBytes held(owned.get());
    switch (kind) {
      case 0: return 1;
      case 1: throw std::bad_alloc();
      case 2: throw std::range_error("range");
      case 3: throw std::out_of_range("out of range");
      case 4: throw std::overflow_error("overflow");
      case 5: throw std::underflow_error("underflow");
      case 6: throw std::invalid_argument("invalid argument");
      case 7: throw std::runtime_error("runtime");
      case 8: throw std::bad_cast();
      case 9: throw OwnException();
      case 10: throw Unrelated();
      case 11: throw std::length_error("length");
      case 12: throw std::bad_array_new_length();
      case 13: throw 42;
    }
    return 0;
  });
}

// --- Strings and views ------------------------------------------------------

inline HostString MakeString(HostObject, HostString data, RBInteger enc) {
  HostBytes b(data);
  return plugin::MakeHostString(b.data(), b.length(), static_cast<TextEncodingId>(enc));
}

// 0: null data; 1: length 0; 2: length 0x80000000; 3: length -1.
inline HostString MakeStringOdd(HostObject, RBInteger mode) {
  static const char bytes[] = "abcde";
  switch (mode) {
    case 0: return plugin::MakeHostString(nullptr, 5, kEncodingUTF8);
    case 1: return plugin::MakeHostString(bytes, 0, kEncodingUTF8);
    case 2: return plugin::MakeHostString(bytes, 0x80000000LL, kEncodingUTF8);
    default: return plugin::MakeHostString(bytes, -1, kEncodingUTF8);
  }
}

// The view's bytes, or "<null>" when its data pointer is null.
inline HostString ViewString(HostObject, HostString s) {
  HostBytes b(s);
  if (!b.data()) return Raw(kNull, sizeof kNull - 1);
  return Raw(b.data(), b.length());
}
inline HostString ViewBlock(HostObject, HostObject block) {
  HostBytes b(block);
  if (!b.data()) return Raw(kNull, sizeof kNull - 1);
  return Raw(b.data(), b.length());
}
// True when the views point into the host's own storage, a moved-from view
// is empty and a second release does nothing.
inline RBBoolean ViewsInPlace(HostObject, HostString s, HostObject block) {
  HostBytes text(s), bytes(block);
  bool ok = text.data() == hostapi::StringGetCString(s) && bytes.data() == plugin::MemoryBlockPtr(block);
  HostBytes moved(std::move(text));
  ok = ok && !text.data() && text.length() == 0 && moved.data() == hostapi::StringGetCString(s);
  moved.Release();
  moved.Release();
  bytes = std::move(moved);  // releases the block's view
  return ok && !bytes.data();
}

// Writes through MemoryBlockPtr and reports MemoryBlockSize.
inline RBInteger FillBlock(HostObject, HostObject block, RBInteger value) {
  auto* p = static_cast<unsigned char*>(plugin::MemoryBlockPtr(block));
  const int64_t size = plugin::MemoryBlockSize(block);
  if (p) std::memset(p, static_cast<int>(value), static_cast<size_t>(size));
  return size;
}

// --- Text renditions ----------------------------------------------------------

// which: 0 Windows Latin-1, 1 UTF-8, 2 UTF-16 (raw units), 3 narrow. Raises
// RuntimeException when a rendition is null or not terminated.
inline HostString RenditionOf(HostText& t, RBInteger which) {
  const void* data;
  int64_t bytes;
  bool terminated;
  switch (which) {
    case 0: data = t.Latin1(); bytes = t.Latin1Length(); break;
    case 1: data = t.UTF8(); bytes = t.UTF8Length(); break;
    case 3: data = t.Narrow(); bytes = t.UTF8Length(); break;
    default: data = t.UTF16(); bytes = 2 * t.UTF16Length(); break;
  }
  if (!data) {
    plugin::RaiseHostException("RuntimeException", "null rendition");
    return nullptr;
  }
  if (which == 2)
    terminated = static_cast<const char16_t*>(data)[bytes / 2] == 0;
  else
    terminated = static_cast<const char*>(data)[bytes] == 0;
  if (!terminated) {
    plugin::RaiseHostException("RuntimeException", "unterminated rendition");
    return nullptr;
  }
  return Raw(data, bytes);
}

inline HostString Rendition(HostObject, HostString s, RBInteger which) {
  HostText t(s);
  return RenditionOf(t, which);
}

// The three renditions of one holder, asked twice each, joined by "|".
inline HostString AllRenditions(HostObject, HostString s) {
  HostText t(s);
  std::string out;
  for (int round = 0; round < 2; ++round) {
    for (RBInteger which : {0, 1, 2}) {
      HostString r = RenditionOf(t, which);
      out += BytesOf(r) + "|";
      hostapi::UnlockString(r);
    }
  }
  return Raw(out);
}

// True when both narrow renditions are the source's own bytes.
inline RBBoolean SharesSource(HostObject, HostString s) {
  HostText t(s);
  const char* own = plugin::HostStringBytes(s, nullptr);
  return own && t.Latin1() == own && t.UTF8() == own;
}

// A holder used for `a`, released, then used again for `b`.
inline HostString Reused(HostObject, HostString a, HostString b) {
  HostText t(a);
  std::string first = t.UTF8();
  t.Release();
  t.Reset(b);
  std::string second = t.UTF8();
  t.Reset(b);  // the same source again
  return Raw(first + "|" + second + "|" + t.UTF8());
}

// One heap holder per element, each read and linked into one list, then the
// list released in one go; the UTF-8 texts joined by ",".
inline HostString LinkedTexts(HostObject, HostArray items) {
  HostText* head = nullptr;
  std::string out;
  for (int64_t i = 0; i <= plugin::StringArrayUBound(items); ++i) {
    HostString item = nullptr;
    plugin::StringArrayItem(items, i, &item);
    auto* holder = new (std::nothrow) HostText(item);
    hostapi::UnlockString(item);  // the holder keeps its own lock
    out += holder->UTF8();
    out += ",";
    holder->UTF16();  // leaves an owned copy or a host text record to free
    HostText::Link(&head, holder);
  }
  HostText::ReleaseList(&head);
  return Raw(out + (head ? "not emptied" : ""));
}

// --- Memory blocks and string arrays -----------------------------------------------

inline HostObject NewBlock(HostObject, RBInteger size) { return plugin::NewMemoryBlock(size); }
inline HostObject BlockFromBytes(HostObject, HostString data, RBInteger size) {
  HostBytes b(data);
  return plugin::MemoryBlockFromBytes(b.data(), size);
}
inline RBInteger UBound(HostObject, HostArray items) { return plugin::StringArrayUBound(items); }
// The element, or "untouched" when the out string was left alone.
inline HostString Item(HostObject, HostArray items, RBInteger index) {
  HostString out = Raw("untouched");
  HostString before = out;
  plugin::StringArrayItem(items, index, &out);
  if (out == before) return out;
  hostapi::UnlockString(before);
  return out;
}

// --- Folder items and dates ------------------------------------------------------

inline HostString Narrow(HostObject, HostObject item) {
  plugin::NativePath path(item);
  const char* p = path.Narrow();
  std::string first = p ? p : kNull;
  const char* again = path.Narrow();
  if (again != p) return Raw("narrow path computed twice");
  return Raw(first);
}
inline HostString Wide(HostObject, HostObject item) {
  plugin::NativePath path(item);
  const char16_t* w = path.Wide();
  if (!w) return Raw(kNull, sizeof kNull - 1);
  if (path.Wide() != w) return Raw("wide path computed twice");
  int64_t n = 0;
  while (w[n]) ++n;
  return Raw(w, 2 * n);
}
// The whole file through OpenFolderItemForReading, or "<null>".
inline HostString ReadFolderItem(HostObject, HostObject item, RBInteger bufferSize) {
  FILE* f = plugin::OpenFolderItemForReading(item, bufferSize);
  if (!f) return Raw(kNull, sizeof kNull - 1);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return Raw(out);
}
inline HostObject MakeDate(HostObject, RBInteger y, RBInteger m, RBInteger d, RBInteger hh, RBInteger mm,
                           RBInteger ss) {
  return plugin::MakeHostDate(y, m, d, hh, mm, ss);
}

// --- Batch messages -------------------------------------------------------------

// Each line replaces the last; the last one is stored into `message`.
inline void BatchLines(HostObject, HostArray lines, HostString* message) {
  plugin::ClearBatchMessage();
  for (int64_t i = 0; i <= plugin::StringArrayUBound(lines); ++i) {
    HostString line = nullptr;
    plugin::StringArrayItem(lines, i, &line);
    plugin::WriteBatchMessage("%s", BytesOf(line).c_str());
    hostapi::UnlockString(line);
  }
  plugin::StoreBatchMessage(message);
}
// The buffer's own text as an argument of the next line.
inline void BatchAppend(HostObject, HostString first, HostString second, HostString* message) {
  plugin::ClearBatchMessage();
  plugin::WriteBatchMessage("%s", BytesOf(first).c_str());
  plugin::WriteBatchMessage("%s%s", plugin::BatchMessage(), BytesOf(second).c_str());
  plugin::StoreBatchMessage(message);
}

#define VALUES_PROBE_METHOD(fn, decl) {reinterpret_cast<HostProc>(&fn), nullptr, decl, 4}

inline MethodDefinition gMethods[] = {
    VALUES_PROBE_METHOD(Raise, "Raise(className as string, message as string, nullMessage as boolean)"),
    VALUES_PROBE_METHOD(CheckRange,
                        "CheckRange(value as integer, lowest as integer, count as integer, parameterName as "
                        "string, methodName as string, nullNames as integer)"),
    VALUES_PROBE_METHOD(Barrier, "Barrier(kind as integer) as integer"),
    VALUES_PROBE_METHOD(MakeString, "MakeString(data as string, enc as integer) as string"),
    VALUES_PROBE_METHOD(MakeStringOdd, "MakeStringOdd(mode as integer) as string"),
    VALUES_PROBE_METHOD(ViewString, "ViewString(s as string) as string"),
    VALUES_PROBE_METHOD(ViewBlock, "ViewBlock(m as MemoryBlock) as string"),
    VALUES_PROBE_METHOD(ViewsInPlace, "ViewsInPlace(s as string, m as MemoryBlock) as boolean"),
    VALUES_PROBE_METHOD(FillBlock, "FillBlock(m as MemoryBlock, value as integer) as integer"),
    VALUES_PROBE_METHOD(Rendition, "Rendition(s as string, which as integer) as string"),
    VALUES_PROBE_METHOD(AllRenditions, "AllRenditions(s as string) as string"),
    VALUES_PROBE_METHOD(SharesSource, "SharesSource(s as string) as boolean"),
    VALUES_PROBE_METHOD(Reused, "Reused(a as string, b as string) as string"),
    VALUES_PROBE_METHOD(LinkedTexts, "LinkedTexts(items() as string) as string"),
    VALUES_PROBE_METHOD(NewBlock, "NewBlock(size as integer) as MemoryBlock"),
    VALUES_PROBE_METHOD(BlockFromBytes, "BlockFromBytes(data as string, size as integer) as MemoryBlock"),
    VALUES_PROBE_METHOD(UBound, "UBound(items() as string) as integer"),
    VALUES_PROBE_METHOD(Item, "Item(items() as string, index as integer) as string"),
    VALUES_PROBE_METHOD(Narrow, "Narrow(f as FolderItem) as string"),
    VALUES_PROBE_METHOD(Wide, "Wide(f as FolderItem) as string"),
    VALUES_PROBE_METHOD(ReadFolderItem, "ReadFolderItem(f as FolderItem, bufferSize as integer) as string"),
    VALUES_PROBE_METHOD(MakeDate,
                        "MakeDate(y as integer, m as integer, d as integer, hh as integer, mm as integer, ss as "
                        "integer) as Date"),
    VALUES_PROBE_METHOD(BatchLines, "BatchLines(lines() as string, byref message as string)"),
    VALUES_PROBE_METHOD(BatchAppend, "BatchAppend(first as string, second as string, byref message as string)"),
};

inline ClassDefinition gClass;

// The probe's REALPluginMain: the values layer finds the host through the
// same process-wide state the plugin's own entry point fills.
extern "C" inline void ProbeMain(HostResolver resolve) {
  plugin::UseResolver(resolve);
  plugin::gPlugin.hostVersion = 0.0;
  if (auto version = reinterpret_cast<double (*)()>(resolve("REALGetRBVersion")))
    plugin::gPlugin.hostVersion = version();
  gClass = ClassDefinition{};
  gClass.version = 13;
  gClass.name = "ValuesProbe";
  gClass.dataSize = 8;
  gClass.methods = gMethods;
  gClass.methodCount = std::size(gMethods);
  reinterpret_cast<void (*)(ClassDefinition*)>(resolve("PluginRegisterClass"))(&gClass);
}

// A host with the given options and the probe loaded.
inline std::unique_ptr<xhost::Host> LoadProbe(xhost::Options options = {}) {
  auto h = std::make_unique<xhost::Host>(std::move(options));
  h->LoadInProcess(&ProbeMain);
  return h;
}

// The class and message of the host exception `call` raises; empty class
// when nothing was raised. Every exception the plugin raises has
// ErrorNumber 0.
inline std::pair<std::string, std::string> Raised(const std::function<void()>& call) {
  try {
    call();
  } catch (const xhost::HostException& e) {
    EXPECT_EQ(e.errorNumber, 0) << e.className;
    return {e.className, e.message};
  }
  return {};
}

// Turns off the heap-failure hook when a test ends, however it ends.
struct HeapFailureGuard {
  explicit HeapFailureGuard(int64_t n) { platform::FailHeapAllocationAt(n); }
  ~HeapFailureGuard() { platform::FailHeapAllocationAt(0); }
};

}  // namespace valuesprobe
