// Identifiers carried by telemetry lines and upload batches, and the random
// ids of attempts and sessions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orv::telemetry {

// n bytes from the cryptographic random source as 2n lower-case hex digits.
std::string randomHex(size_t n);

// A random (version 4) UUID: 8-4-4-4-12 lower-case hex digits.
std::string newUuid();
// The UUID text of 16 given bytes, with the version and variant bits set.
std::string formatUuid(std::string_view bytes16);

std::string newLineId();     // "l-" + UUID
std::string newBatchId();    // "b-" + UUID
std::string newAttemptId();  // 32 hex digits
std::string newSessionId();  // "s-" + 8 hex digits

}  // namespace orv::telemetry
