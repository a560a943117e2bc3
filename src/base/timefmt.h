#pragma once
// Times as text in the machine's local time zone.
#include <chrono>
#include <string>

namespace hostdeck {

// RFC 3339 with the local UTC offset, to the second ("2026-12-17T03:04:05+08:00"; "Z" for UTC).
std::string rfc3339(std::chrono::system_clock::time_point t);
// RFC 3339 in UTC, to the second, with the suffix Z ("2026-12-17T03:04:05Z").
std::string rfc3339UTC(std::chrono::system_clock::time_point t);
// strftime of the local time with `format` (at most 63 characters of result).
std::string localTimeText(std::chrono::system_clock::time_point t, const char* format);

}  // namespace hostdeck
