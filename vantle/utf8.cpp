/*
 * Copies text while replacing malformed UTF-8 with U+FFFD. The lead byte sets the length and the
 * range of the second byte, and the following bytes are then checked one by one.
 */
#include "vantle/utf8.h"

namespace orv::vantle {

namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
}

std::string sanitizeUtf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    // Lead bytes outside these ranges, such as C0 or a stray 80, leave `len` at 0 and are replaced
    // singly.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    }
    // A maximal valid prefix counts as one malformed sequence.
    size_t n = 1;
    bool good = len > 0;
    if (good) {
      for (; n < len; ++n) {
        if (i + n >= in.size()) {
          good = false;
          break;
        }
        const auto b = static_cast<unsigned char>(in[i + n]);
        const unsigned char l = n == 1 ? lo : 0x80, h = n == 1 ? hi : 0xBF;
        if (b < l || b > h) {
          good = false;
          break;
        }
      }
    }
    if (good) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      // The byte that broke the sequence is looked at again: E2 82 28 has n = 2, giving one U+FFFD
      // and then "(".
      out.append(kReplacement);
      i += n;
    }
  }
  return out;
}

}  // namespace orv::vantle
