// Durations as operators read them in log lines: the compact unit form
// "1m0s", "1.5s", "500ms", "2µs", "0s".
#pragma once

#include <chrono>
#include <string>

namespace corvane::common {

// Hours, minutes and seconds for one second and more ("2h0m0s", "54m12s",
// "1h2m3.5s"); below a second a single unit (ms, µs, ns) with the fraction's
// trailing zeros dropped. Negative values carry a leading "-".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace corvane::common
