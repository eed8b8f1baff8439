/*
 * Turns random bytes into the hex and UUID texts used as telemetry ids.
 */
#include "telemetry/ids.h"

#include <cassert>

#include "base/crypto.h"
#include "base/text.h"

namespace orv::telemetry {

std::string randomHex(size_t n) { return base::hex(base::crypto::randomBytes(n)); }

std::string formatUuid(std::string_view bytes16) {
  assert(bytes16.size() == 16);
  std::string b(bytes16.substr(0, 16));
  // Pads a short input when asserts are compiled out, so bytes 6 and 8 exist.
  b.resize(16, '\0');
  // Version 4 goes in the high half: 0xff becomes 0x4f.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);
  // The top bits become 10: 0xff becomes 0xbf.
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);
  const std::string h = base::hex(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string newUuid() { return formatUuid(base::crypto::randomBytes(16)); }

std::string newLineId() { return "l-" + newUuid(); }
std::string newBatchId() { return "b-" + newUuid(); }
std::string newAttemptId() { return randomHex(16); }
std::string newSessionId() { return "s-" + randomHex(4); }

}  // namespace orv::telemetry
