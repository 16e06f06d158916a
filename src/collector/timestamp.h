// The "@timestamp" of a record: RFC 3339 in the process's local zone. The
// calendar conversion is remembered per thread for the second at hand, since
// localtime_r takes a process-wide lock and records come thousands a second.
#pragma once

#include <chrono>
#include <string>

namespace corvane::collector {

// RFC 3339 in the process's local zone, up to nine fraction digits, trailing
// zeros dropped; "Z" for a zero offset. Appended with its quotes.
void appendRFC3339Local(std::string& out, std::chrono::system_clock::time_point t);

// The same, with its quotes, written at w (at most 39 bytes); returns the end.
char* writeRFC3339Local(char* w, std::chrono::system_clock::time_point t);

}  // namespace corvane::collector
