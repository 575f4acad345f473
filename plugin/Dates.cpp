/*
 * Converts calendar fields in two independent directions: into a packed DOS number by plain
 * arithmetic, and into a host Date object through the host's own constructor or, failing that, its
 * properties.
 */
#include "plugin/Dates.h"

#include "plugin/HostAPI.h"
#include "plugin/HostValues.h"

namespace plugin {

uint32_t PackDosDateTime(const CalendarFields& f) noexcept {
  uint32_t year = f.tm_year;
  // 2024 becomes 44 and a two-digit 99 becomes 19; a year below 80 is used as it is.
  if (year >= 1980)
    year -= 1980;
  else if (year >= 80)
    year -= 80;
  // 15 March 2024 (tm_mon 2) gives 15 + 96 + 22528 = 22639.
  const uint32_t date = f.tm_mday + 32 * (f.tm_mon + 1) + 512 * year;
  // Halving drops odd seconds: 13:45:31 gives 15 + 1440 + 26624 = 28079.
  const uint32_t time = f.tm_sec / 2 + 32 * f.tm_min + 2048 * f.tm_hour;
  return (date << 16) | time;
}

HostObject MakeHostDate(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                        int64_t second) noexcept {
  ObjectRef date = ObjectRef::Adopt(hostapi::NewInstance("Date"));
  if (!date) return nullptr;
  using Constructor = void (*)(HostObject, RBInteger, RBInteger, RBInteger, RBInteger, RBInteger, RBInteger);
  // The parameter list in this text must stay in step with the Constructor type, because the cast
  // hides any mismatch.
  auto constructor = reinterpret_cast<Constructor>(hostapi::LoadObjectMethod(
      date.get(),
      "Constructor(Year as Integer, Month as Integer, Day as Integer, hour as Integer, minute as Integer, second "
      "as Integer)"));
  if (constructor) {
    constructor(date.get(), year, month, day, hour, minute, second);
  } else {
    // Day 3 first, so that no month the date passes through on the way is
    // too short for the day it starts with.
    hostapi::SetPropValueInteger(date.get(), "Day", 3);
    hostapi::SetPropValueInteger(date.get(), "Year", year);
    hostapi::SetPropValueInteger(date.get(), "Month", month);
    // The real day goes in only once year and month are set, so 31 is judged against its own
    // month.
    hostapi::SetPropValueInteger(date.get(), "Day", day);
    hostapi::SetPropValueInteger(date.get(), "Hour", hour);
    hostapi::SetPropValueInteger(date.get(), "Minute", minute);
    hostapi::SetPropValueInteger(date.get(), "Second", second);
  }
  return date.release();
}

}  // namespace plugin
