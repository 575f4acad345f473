// The values tests hand to the plugin (strings, MemoryBlocks, FolderItems,
// Dates, string arrays, instances) and the handles that own them; the ledger
// report.

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "host/HostInternal.h"

namespace xhost {

// While this is null, Resolve hands out no entry point.
Host* gCurrent = nullptr;

// ---------------------------------------------------------------------------
// Handles.

Str& Str::operator=(Str&& o) noexcept {
  // Without this test, a move to itself would release the string and leave the handle empty.
  if (this != &o) {
    // The old string moves into a local whose destructor releases it at the end of the block,
    // under the host it came from, which may differ from the new one.
    Str dying(std::move(*this));
    h_ = o.h_;
    s_ = std::exchange(o.s_, nullptr);
  }
  return *this;
}
Str::~Str() {
  if (s_ && h_) {
    // Another host may be current when a handle dies; the release must be counted in the ledger of
    // the host that made the string.
    CurrentHost current(h_);
    Host::Impl::UnlockString(s_);
  }
}
std::string Str::bytes() const { return s_ ? Record(s_)->bytes : std::string(); }
// Borrows the record's bytes, so the view must not outlive the string; bytes() makes a copy.
std::string_view Str::view() const { return s_ ? std::string_view(Record(s_)->bytes) : std::string_view(); }
uint32_t Str::encoding() const { return s_ ? Record(s_)->encoding : kEncodingUnknown; }

Obj& Obj::operator=(Obj&& o) noexcept {
  if (this != &o) {
    Obj dying(std::move(*this));
    h_ = o.h_;
    o_ = std::exchange(o.o_, nullptr);
  }
  return *this;
}
Obj::~Obj() {
  if (o_ && h_) {
    CurrentHost current(h_);
    Host::Impl::UnlockObject(o_);
  }
}
Obj Obj::Share() const {
  if (!o_) return Obj();
  CurrentHost current(h_);
  // The second handle needs its own reference, since each handle gives one back when it is
  // destroyed.
  Host::Impl::LockObject(o_);
  return Obj(h_, o_);
}

const ClassDefinition* Host::FindClass(std::string_view name) const {
  // The name must match exactly, case included, and the first class registered under it wins.
  for (const auto& c : reg_.classes)
    if (c.def->name == name) return c.def;
  return nullptr;
}

std::string Host::Constant(std::string_view className, std::string_view constantName) const {
  const ClassDefinition* def = FindClass(className);
  if (!def) throw UsageError("no class " + std::string(className));
  for (size_t i = 0; i < def->constantCount; ++i) {
    // A declaration such as "kMax As Integer = 5" is cut at the first equals sign, then at " as "
    // in any case, leaving "kMax" and "5". One without an equals sign is skipped.
    std::string d = def->constants[i].declaration;
    size_t eq = d.find('=');
    if (eq == std::string::npos) continue;
    std::string name = Trim(d.substr(0, eq));
    size_t as = Lower(name).find(" as ");
    if (as != std::string::npos) name = Trim(name.substr(0, as));
    if (name == constantName) return Trim(d.substr(eq + 1));
  }
  throw UsageError("no constant " + std::string(className) + "." + std::string(constantName));
}

Str Host::Str(std::string_view bytes, TextEncodingId enc) {
  CurrentHost current(this);
  HostString s = Impl::NewString(std::string(bytes), enc);
  // NewString reports failure as null, which becomes an exception here; otherwise the handle takes
  // over the string's single reference.
  if (!s) throw std::bad_alloc();
  return xhost::Str(this, s);
}

Str Host::StrFrom(std::string&& bytes, TextEncodingId enc) {
  CurrentHost current(this);
  HostString s = Impl::NewString(std::move(bytes), enc);
  if (!s) throw std::bad_alloc();
  return xhost::Str(this, s);
}

Obj Host::MemoryBlock(std::string_view bytes) {
  Obj o = MemoryBlockOfSize(static_cast<int64_t>(bytes.size()));
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(Header(o.get())->word56, bytes.data(), bytes.size());
  return o;
}

Obj Host::MemoryBlockOfSize(int64_t size) {
  CurrentHost current(this);
  HostObject o = Impl::NewInstance("MemoryBlock");
  if (!o || !Impl::ResizeBlock(o, size)) {
    // If only the sizing failed, the instance already exists and no handle owns it yet, so its
    // reference is given back before throwing.
    if (o) Impl::UnlockObject(o);
    throw std::bad_alloc();
  }
  return Obj(this, o);
}

std::string Host::BlockBytes(const Obj& block) const {
  if (!block) return {};
  const ObjectHeader* hdr = Header(block.get());
  if (hdr->cls->kind != Kind::MemoryBlock) throw UsageError("not a MemoryBlock");
  // word56 points at the block's data and word48 holds its size; the result is a copy, unlike the
  // pointer BlockData returns.
  return std::string(static_cast<const char*>(hdr->word56), hdr->word48);
}

void* Host::BlockData(const Obj& block) const {
  if (!block) return nullptr;
  const ObjectHeader* hdr = Header(block.get());
  if (hdr->cls->kind != Kind::MemoryBlock) throw UsageError("not a MemoryBlock");
  return hdr->word56;
}

void Host::ResizeBlock(const Obj& block, int64_t size) {
  CurrentHost current(this);
  if (!block || Header(block.get())->cls->kind != Kind::MemoryBlock) throw UsageError("not a MemoryBlock");
  if (!Impl::ResizeBlock(block.get(), size)) throw std::bad_alloc();
}

int64_t Host::BlockSize(const Obj& block) const {
  return block ? static_cast<int64_t>(Header(block.get())->word48) : 0;
}

Obj Host::Folder(const std::string& nativePath) {
  CurrentHost current(this);
  HostObject o = Impl::NewInstance("FolderItem");
  if (!o) throw std::bad_alloc();
  static_cast<FolderFields*>(Header(o)->hostData)->path = nativePath;
  return Obj(this, o);
}

Obj Host::Date(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second) {
  CurrentHost current(this);
  HostObject o = Impl::NewInstance("Date");
  if (!o) throw std::bad_alloc();
  // Fields out of range roll over here too: month 13 of 2023 gives January 2024.
  Impl::DateConstructor(o, year, month, day, hour, minute, second);
  return Obj(this, o);
}

Obj Host::StringArray(const std::vector<std::string>& items, TextEncodingId enc) {
  CurrentHost current(this);
  HostObject o = Impl::NewInstance("String()");
  if (!o) throw std::bad_alloc();
  auto* a = static_cast<ArrayFields*>(Header(o)->hostData);
  // Each string's first reference goes to the array; no handle is made for it.
  for (const auto& item : items) a->items.push_back(Impl::NewString(item, enc));
  // The same pointers in reverse order, with no references of their own: items "a", "b" give "b",
  // "a".
  a->foreign.assign(a->items.rbegin(), a->items.rend());
  // The word points into a vector's buffer, so it is set only after both vectors are filled;
  // adding items later could move the buffer.
  if (options_.stringArrayStorageWord)
    Header(o)->word56 = options_.stringArrayForeignWord ? a->foreign.data() : a->items.data();
  return Obj(this, o);
}

std::string Host::ClassName(const Obj& o) const { return o ? Header(o.get())->cls->name : std::string(); }

int64_t Host::IntProperty(const Obj& o, const char* name) const {
  // The lookup changes nothing in this host, but CurrentHost is given a pointer that is not const.
  CurrentHost current(const_cast<Host*>(this));
  RBInteger v = 0;
  if (!Impl::GetPropValueInteger(o.get(), name, &v)) throw UsageError(std::string("no integer property ") + name);
  return v;
}

std::string Host::StringProperty(const Obj& o, const char* name) const {
  // An exception's message is the one string property readable here; any other name or kind of
  // object throws.
  if (o && Header(o.get())->cls->kind == Kind::Exception && Lower(name) == "message")
    return static_cast<ExceptionFields*>(Header(o.get())->hostData)->message;
  throw UsageError(std::string("no string property ") + name);
}

Obj Host::New(std::string_view className) {
  CurrentHost current(this);
  const ClassInfo* cls = Impl::ClassNamed(className);
  // An unknown class is the test's mistake and throws UsageError, kept apart from a failed
  // allocation below.
  if (!cls) throw UsageError("no class " + std::string(className));
  HostObject o = Impl::NewInstanceOf(cls);
  if (!o) throw std::bad_alloc();
  return Obj(this, o);
}

bool StrictByDefault(const char* name) {
  const char* v = std::getenv("KVR_STRICT_HOST");
  if (!v) return false;
  // Commas at both ends make whole names match: "ab,cd" turns on "ab" but not "a". A value of
  // exactly "1" turns on every name.
  const std::string list = "," + std::string(v) + ",";
  return list == ",1," || list.find("," + std::string(name) + ",") != std::string::npos;
}

// Empty when nothing is left over and no error was recorded, so a test can compare the report with
// an empty string.
std::string Host::LedgerReport() const {
  std::string r;
  if (ledger_.liveStrings) r += std::to_string(ledger_.liveStrings) + " string(s) still alive\n";
  if (ledger_.liveObjects) r += std::to_string(ledger_.liveObjects) + " object(s) still alive\n";
  if (ledger_.openStringData) r += std::to_string(ledger_.openStringData) + " text record(s) not disposed\n";
  for (const auto& e : ledger_.errors) r += e + "\n";
  return r;
}

}  // namespace xhost
