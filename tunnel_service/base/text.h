// Renders values the way the service's log and error texts print them:
// quoted texts with escapes, lists as "[a b]", durations as "2.5s" or "10m0s".
// Booleans already print as true/false with fmt's "{}"; Error has a formatter.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orv::base {

// Double-quoted, with \" \\ \a \b \f \n \r \t \v escapes, \xNN for other control
// and invalid UTF-8 bytes, \u/\U for non-printable code points; printable
// UTF-8 is kept as it is.
std::string quote(std::string_view s);

// "0s", "1.5µs", "500ms", "2.5s", "10m0s", "1h2m3.5s"; negative with a leading "-".
std::string durationText(std::chrono::nanoseconds d);

// Each item printed with "{}" between square brackets, separated by one blank.
template <class Range>
std::string listText(const Range& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

// True when a and b are equal after folding ASCII letters to lower case.
bool equalFoldAscii(std::string_view a, std::string_view b);

// Lower-case hexadecimal, two digits per byte.
std::string hex(std::string_view bytes);

}  // namespace orv::base
