#pragma once

#include <string>
#include <string_view>

namespace orv::vantle {

// `bytes` with every malformed UTF-8 sequence replaced by U+FFFD, so that
// the strict JSON reader never sees invalid text.
std::string sanitizeUtf8(std::string_view bytes);

}  // namespace orv::vantle
