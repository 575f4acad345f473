// Dates between the zip format's DOS date/time and host Date objects.
#pragma once

#include <cstdint>

#include "plugin/HostABI.h"

namespace plugin {

// Calendar fields of the zip library's date records (tm_zip, tm_unz):
// months count from 0, the year is the full year.
struct CalendarFields {
  uint32_t tm_sec, tm_min, tm_hour, tm_mday, tm_mon, tm_year;
};

// The MS-DOS date/time of zip entries: date in the high 16 bits (day, month,
// year - 1980), time in the low 16 (seconds / 2, minute, hour). Unsigned
// 32-bit arithmetic, no validation: out-of-range fields spill over.
uint32_t PackDosDateTime(const CalendarFields& fields) noexcept;

// An owned host Date for the given fields (month 1 to 12), or null when the
// host cannot make one. Values are passed on unchecked.
HostObject MakeHostDate(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                        int64_t second) noexcept;

}  // namespace plugin
