// The object entry points: instances of plugin and built-in classes, their
// references, MemoryBlocks, raised exceptions, methods the plugin loads,
// string arrays and FolderItems.

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "host/HostInternal.h"

namespace xhost {

// Makes, counts and destroys host objects by reference count, and answers the plugin's requests on
// them. An object is one zeroed block, header first and instance data after it, whose address is
// the handle; built-in classes hang their state off the header. NewInstance finds a class by name,
// NewInstanceOf builds the object with one reference, and UnlockObject tears it down when the last
// one goes. Handles from the plugin are looked up in the live set before their header is read.
// Raised exceptions wait in the host's single pending slot. Everything acts on the current host,
// so one must be set first.
HostObject Host::Impl::NewObject(const ClassInfo* cls, size_t dataSize) {
  // With the countdown at 3, two allocations succeed, then the third and those after it fail,
  // because AllocationFails puts the counter back to 1.
  if (AllocationFails()) return nullptr;
  void* mem = std::calloc(1, kDataOffset + dataSize);
  if (!mem) return nullptr;
  // Only the instance data is filled. The header keeps calloc's zeros, which the built-in classes
  // rely on for a block size of 0 and null pointers.
  if (H().options_.fillInstanceData) std::memset(static_cast<char*>(mem) + kDataOffset, kInstanceFill, dataSize);
  auto* hdr = static_cast<ObjectHeader*>(mem);
  hdr->magic = kObjectMagic;
  hdr->refs = 1;
  hdr->cls = cls;
  S().liveObjects.insert(mem);
  H().ledger_.liveObjects++;
  return reinterpret_cast<HostObject>(mem);
}

// Looks the address up without reading through it, so a handle already freed can be asked about.
// Null fails quietly; a dead handle also goes into the ledger's errors.
bool Host::Impl::LiveObject(HostObject o, const char* who) {
  if (!o) return false;
  if (!S().liveObjects.count(o)) {
    Error(std::string(who) + " on an object that is not alive");
    return false;
  }
  return true;
}

const ClassInfo* Host::Impl::ClassNamed(std::string_view name) {
  auto it = S().classes.find(name);
  if (it == S().classes.end()) return nullptr;
  // The option hides built-in classes only; a plugin class of a listed name is still found.
  if (it->second->kind != Kind::Plugin && H().options_.missingClasses.count(std::string(name))) return nullptr;
  return it->second.get();
}

HostObject Host::Impl::NewInstanceOf(const ClassInfo* cls) {
  switch (cls->kind) {
    case Kind::Plugin: {
      HostObject o = NewObject(cls, cls->def->dataSize);
      // The object is already in the live set with one reference, so the initializer can pass it
      // to the entry points.
      if (o && cls->def->initializer) reinterpret_cast<void (*)(HostObject)>(cls->def->initializer)(o);
      return o;
    }
    case Kind::MemoryBlock: {
      HostObject o = NewObject(cls, 0);
      // One byte of storage gives an empty block a data pointer of its own, while its size in
      // word48 stays 0.
      if (o) Header(o)->word56 = std::calloc(1, 1);
      return o;
    }
    case Kind::FolderItem: {
      HostObject o = NewObject(cls, 0);
      if (o) Header(o)->hostData = new FolderFields{};
      return o;
    }
    case Kind::Date: {
      HostObject o = NewObject(cls, 0);
      if (!o) return nullptr;
      if (H().options_.fixedStartDate) {
        Header(o)->hostData = new DateFields{2023, 1, 31, 23, 59, 59};
        return o;
      }
      std::time_t now = std::time(nullptr);
      std::tm tm{};
#if defined(_WIN32)
      localtime_s(&tm, &now);
#else
      localtime_r(&now, &tm);
#endif
      // tm counts years from 1900 and months from 0: March 2024 arrives as 124 and 2 and is stored
      // as 2024 and 3.
      Header(o)->hostData = new DateFields{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                           tm.tm_hour,        tm.tm_min,     tm.tm_sec};
      return o;
    }
    case Kind::Exception: {
      HostObject o = NewObject(cls, 0);
      if (o) Header(o)->hostData = new ExceptionFields{};
      return o;
    }
    case Kind::StringArray: {
      HostObject o = NewObject(cls, 0);
      if (o) Header(o)->hostData = new ArrayFields{};
      return o;
    }
  }
  return nullptr;
}

HostObject Host::Impl::NewInstance(const char* className) {
  const ClassInfo* cls = className ? ClassNamed(className) : nullptr;
  return cls ? NewInstanceOf(cls) : nullptr;
}

void Host::Impl::LockObject(HostObject o) {
  if (LiveObject(o, "REALLockObject")) Header(o)->refs++;
}

void Host::Impl::UnlockObject(HostObject o) {
  if (!LiveObject(o, "REALUnlockObject")) return;
  ObjectHeader* hdr = Header(o);
  if (--hdr->refs > 0) return;
  const ClassInfo* cls = hdr->cls;
  if (cls->kind == Kind::Plugin && cls->def->finalizer) {
    // With the count left at 0, a lock and unlock inside the finalizer would reach 0 again and
    // start a second teardown. From 1 they go to 2 and back.
    hdr->refs = 1;  // alive while the finalizer runs
    reinterpret_cast<void (*)(HostObject)>(cls->def->finalizer)(o);
    hdr->refs = 0;
  }
  switch (cls->kind) {
    case Kind::Plugin: break;
    case Kind::MemoryBlock: std::free(hdr->word56); break;
    case Kind::FolderItem: delete static_cast<FolderFields*>(hdr->hostData); break;
    case Kind::Date: delete static_cast<DateFields*>(hdr->hostData); break;
    case Kind::Exception: delete static_cast<ExceptionFields*>(hdr->hostData); break;
    case Kind::StringArray: {
      auto* a = static_cast<ArrayFields*>(hdr->hostData);
      // Gives back the one reference held for each item. The foreign list only borrows the same
      // strings, so it is not unlocked.
      for (HostString s : a->items) UnlockString(s);
      delete a;
      break;
    }
  }
  // Leaves the live set before the memory is freed, so that a later use of the handle is reported
  // instead of read.
  S().liveObjects.erase(o);
  H().ledger_.liveObjects--;
  hdr->magic = 0;
  std::free(hdr);
}

HostObject Host::Impl::NewMemoryBlock(int bytes) {
  if (bytes < 0) return nullptr;
  HostObject o = NewInstance("MemoryBlock");
  if (!o) return nullptr;
  // Creation and resizing each consult AllocationFails, so one block uses up two steps of the
  // countdown.
  if (!ResizeBlock(o, bytes)) {
    UnlockObject(o);
    return nullptr;
  }
  return o;
}

// Gets the new storage before freeing the old, so a failure leaves the block as it was. Contents
// are not carried over: the new bytes are zero, and data pointers fetched earlier no longer hold.
bool Host::Impl::ResizeBlock(HostObject o, int64_t bytes) {
  if (bytes < 0 || AllocationFails()) return false;
  void* data = std::calloc(1, static_cast<size_t>(bytes ? bytes : 1));
  if (!data) return false;
  std::free(Header(o)->word56);
  Header(o)->word56 = data;
  Header(o)->word48 = static_cast<uint64_t>(bytes);
  return true;
}

// Unlike LiveObject, records no error. The live check must come before the header is read.
bool Host::Impl::IsKind(HostObject o, Kind k) { return o && S().liveObjects.count(o) && Header(o)->cls->kind == k; }

void* Host::Impl::MemoryBlockGetPtr(HostObject o) {
  if (!LiveObject(o, "memoryBlockGetPtr")) return nullptr;
  return IsKind(o, Kind::MemoryBlock) ? Header(o)->word56 : nullptr;
}

RBInteger Host::Impl::MemoryBlockGetSize(HostObject o) {
  if (!LiveObject(o, "memoryBlockGetSize")) return 0;
  return IsKind(o, Kind::MemoryBlock) ? static_cast<RBInteger>(Header(o)->word48) : 0;
}

void Host::Impl::MemoryBlockConstructor(HostObject o, RBInteger bytes) {
  if (!IsKind(o, Kind::MemoryBlock)) return;
  if (bytes < 0) {
    Raise("OutOfBoundsException", "MemoryBlock size is negative");
    return;
  }
  if (!ResizeBlock(o, bytes)) Raise("OutOfMemoryException", "Not enough memory for the MemoryBlock");
}

// The class must be an exception class, as its state is cast unchecked. RuntimeRaiseException
// takes its own reference, so the last unlock drops the one from creation; if another exception
// was already pending, that destroys this one.
void Host::Impl::Raise(const char* className, const std::string& message) {
  HostObject e = NewInstance(className);
  if (!e) return;
  static_cast<ExceptionFields*>(Header(e)->hostData)->message = message;
  RuntimeRaiseException(e);
  UnlockObject(e);
}

void Host::Impl::RuntimeRaiseException(HostObject e) {
  if (!LiveObject(e, "RuntimeRaiseException")) return;
  if (!IsKind(e, Kind::Exception)) {
    Error("RuntimeRaiseException with an object that is not an exception");
    return;
  }
  if (S().pending) return;  // the first one raised is the one delivered
  LockObject(e);
  S().pending = e;
}

HostObject Host::Impl::CallFunctionWithExceptionHandler(void (*callback)(void*), void* context) {
  // Empties the slot so that an exception already pending does not shut out one raised by the
  // callback; it is put back afterwards. The result is null if nothing was raised.
  HostObject saved = std::exchange(S().pending, nullptr);
  callback(context);
  HostObject raised = std::exchange(S().pending, saved);
  return raised;  // the caller owns it
}

void* Host::Impl::LoadGlobalMethod(const char* module, const char* declaration) {
  (void)module;
  // Declarations are matched as exact text, so spacing and letter case count.
  if (declaration && std::strcmp(declaration, "LenB( s as string ) as integer") == 0)
    return reinterpret_cast<void*>(&LenB);
  return nullptr;
}

void* Host::Impl::LoadObjectMethod(HostObject o, const char* declaration) {
  if (!LiveObject(o, "REALLoadObjectMethod") || !declaration) return nullptr;
  const ClassInfo* cls = Header(o)->cls;
  if (cls->kind == Kind::MemoryBlock && std::strcmp(declaration, "Constructor(bytes as Integer)") == 0)
    return reinterpret_cast<void*>(&MemoryBlockConstructor);
  if (cls->kind == Kind::Date && H().options_.dateHasSixArgumentConstructor &&
      std::strcmp(declaration,
                  "Constructor(Year as Integer, Month as Integer, Day as Integer, hour as Integer, minute as "
                  "Integer, second as Integer)") == 0)
    return reinterpret_cast<void*>(&DateConstructor);
  if (cls->kind == Kind::Plugin) {
    for (size_t i = 0; i < cls->def->methodCount; ++i)
      if (std::strcmp(cls->def->methods[i].declaration, declaration) == 0)
        return reinterpret_cast<void*>(cls->def->methods[i].function);
  }
  return nullptr;
}

// Gives the last index, not the count: three strings give 2, and an empty array gives -1, as does
// anything that is not a live string array.
RBInteger Host::Impl::UBound(void* array) {
  auto o = static_cast<HostObject>(array);
  if (!LiveObject(o, "RuntimeUBound") || !IsKind(o, Kind::StringArray)) return -1;
  return static_cast<RBInteger>(static_cast<ArrayFields*>(Header(o)->hostData)->items.size()) - 1;
}

HostString Host::Impl::ArrayGet(HostArray array, RBInteger index) {
  auto o = reinterpret_cast<HostObject>(array);
  if (!IsKind(o, Kind::StringArray)) return nullptr;
  auto& items = static_cast<ArrayFields*>(Header(o)->hostData)->items;
  if (index < 0 || index >= static_cast<RBInteger>(items.size())) return nullptr;
  // The caller gets a reference of its own, beside the one the array keeps.
  LockString(items[index]);
  return items[index];
}

void* Host::Impl::StringArrayGetProc(HostArray array) {
  if (!IsKind(reinterpret_cast<HostObject>(array), Kind::StringArray)) return nullptr;
  return reinterpret_cast<void*>(&ArrayGet);
}

HostString Host::Impl::PathFromFolderItem(HostObject o) {
  if (!LiveObject(o, "REALpathFromFolderItem") || !IsKind(o, Kind::FolderItem)) return nullptr;
  return NewString(static_cast<FolderFields*>(Header(o)->hostData)->path, kEncodingUTF8);
}

}  // namespace xhost
