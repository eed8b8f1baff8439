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
std::string NewUUID();
// The UUID text of 16 given bytes, with the version and variant bits set.
std::string FormatUUID(std::string_view bytes16);

std::string NewLineID();     // "l-" + UUID
std::string NewBatchID();    // "b-" + UUID
std::string NewAttemptID();  // 32 hex digits
std::string NewSessionID();  // "s-" + 8 hex digits

}  // namespace orv::telemetry
