// The string entry points: reference-counted strings with an encoding, their
// conversions, and the text records of PluginGetStringData.

#include <new>

#include "host/Encodings.h"
#include "host/HostInternal.h"

namespace xhost {

// The new string starts with a count of 1, which belongs to the caller. Null means the allocation
// failed, by simulation or in fact.
HostString Host::Impl::NewString(std::string bytes, uint32_t enc) {
  if (AllocationFails()) return nullptr;
  auto* r = new (std::nothrow) StringRecord{kStringMagic, 1, enc, std::move(bytes)};
  if (!r) return nullptr;
  S().liveStrings.insert(r);
  H().ledger_.liveStrings++;
  return reinterpret_cast<HostString>(r);
}

bool Host::Impl::LiveString(HostString s, const char* who) {
  if (!s) return false;
  // The set is searched by address without touching the record, so a pointer to a deleted string
  // can be tested. Null is turned down above without recording an error.
  if (!S().liveStrings.count(s)) {
    Error(std::string(who) + " on a string that is not alive");
    return false;
  }
  return true;
}

void Host::Impl::LockString(HostString s) {
  if (LiveString(s, "REALLockString")) Record(s)->refs++;
}

void Host::Impl::UnlockString(HostString s) {
  if (!LiveString(s, "REALUnlockString")) return;
  if (--Record(s)->refs == 0) {
    // Leaves the live set before the delete, so a later call with this pointer is reported instead
    // of reading freed memory.
    S().liveStrings.erase(s);
    H().ledger_.liveStrings--;
    delete Record(s);
  }
}

HostString Host::Impl::BuildString(const char* data, int length) {
  // A negative length would turn into a huge size in std::string. Null data, in contrast, gives a
  // string of that many zero bytes.
  if (length < 0) return nullptr;
  return NewString(data ? std::string(data, length) : std::string(length, '\0'), kEncodingUnknown);
}

HostString Host::Impl::BuildStringWithEncoding(const char* data, int length, uint32_t enc) {
  if (length < 0) return nullptr;
  return NewString(data ? std::string(data, length) : std::string(length, '\0'), enc);
}

// Changes only the label, for every holder of the string; the bytes stay as they are.
// ConvertString is the one that recodes them, into a new string.
void Host::Impl::SetStringEncoding(HostString s, uint32_t enc) {
  if (LiveString(s, "REALSetStringEncoding")) Record(s)->encoding = enc;
}

uint32_t Host::Impl::GetStringEncoding(HostString s) {
  return LiveString(s, "REALGetStringEncoding") ? Record(s)->encoding : kEncodingUnknown;
}

HostString Host::Impl::ConvertString(HostString s, uint32_t enc) {
  if (!LiveString(s, "REALConvertString")) return nullptr;
  auto converted = ConvertText(Record(s)->bytes, Record(s)->encoding, enc);
  if (!converted) return nullptr;
  return NewString(std::move(*converted), enc);
}

void* Host::Impl::StringGetCString(HostString s) {
  if (!LiveString(s, "StringGetCString")) return nullptr;
  // Points into the record itself, so it is good only while the string is alive.
  return Record(s)->bytes.data();
}

RBInteger Host::Impl::LenB(HostString s) {
  if (!LiveString(s, "LenB")) return 0;
  return static_cast<RBInteger>(Record(s)->bytes.size());
}

// A null string counts as empty text and still opens a record, which DisposeStringData must close.
RBBoolean Host::Impl::GetStringData(HostString s, uint32_t enc, StringData* out) {
  if (!out) return 0;
  std::string text;
  if (s) {
    if (!LiveString(s, "PluginGetStringData")) return 0;
    auto converted = ConvertText(Record(s)->bytes, Record(s)->encoding, enc);
    if (!converted) return 0;
    text = std::move(*converted);
  }
  if (enc == kEncodingUTF16 && H().options_.utf16Form != Options::UTF16Form::Plain) {
    // The mark goes in before the length is taken, so it counts as text; the byte-swapped form
    // swaps it along with the rest.
    text.insert(0, "\xFF\xFE", 2);  // 0xFEFF in machine (little-endian) order
    if (H().options_.utf16Form == Options::UTF16Form::ByteSwapped)
      for (size_t i = 0; i + 1 < text.size(); i += 2) std::swap(text[i], text[i + 1]);
  }
  if (AllocationFails()) return 0;
  auto* rec = new (std::nothrow) TextRecord{};
  if (!rec) return 0;
  // Taken before the four extra bytes are appended, so they are not counted.
  size_t length = text.size();
  rec->bytes = std::move(text);
  // Depending on the option, the text is followed by zeros or by bytes that are not zero at first,
  // where a reader that ignores the length runs on. The append may move the buffer, so the data
  // pointer is taken after it.
  rec->bytes.append(H().options_.stringDataTerminated ? std::string(4, '\0') : std::string("\x7F\x7F\0\0", 4));
  S().liveText.insert(rec);
  H().ledger_.openStringData++;
  *out = StringData{rec->bytes.data(), length, enc, rec, 0};
  return 1;
}

void Host::Impl::DisposeStringData(StringData* data) {
  if (!data) return;
  void* rec = const_cast<void*>(data->private1);
  // Looked up before it is used as a record, so a pointer that is not in the set is reported and
  // not deleted.
  if (!S().liveText.count(rec)) {
    Error("PluginDisposeStringData on a record that is not open");
    return;
  }
  S().liveText.erase(rec);
  H().ledger_.openStringData--;
  delete static_cast<TextRecord*>(rec);
}

}  // namespace xhost
