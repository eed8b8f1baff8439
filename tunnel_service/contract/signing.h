// The byte-exact request signature the backend checks, and certificate pins.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/crypto.h"

namespace orv::contract {

// Seven lines joined by "\n", no line feed after the last: "req/1", the method
// upper-cased, the path, the body's SHA-256 in lower-case hex, the time, the
// nonce and the counter.
std::string canonicalRequest(std::string_view method, std::string_view path, std::string_view body, int64_t ts,
                             uint64_t counter, std::string_view nonce);

// Ed25519 over the canonical text, standard base64 (88 characters). The key
// must be the 64-byte private form; callers check that before signing.
std::string signRequest(const base::crypto::Secret& private_key, std::string_view method, std::string_view path,
                        int64_t ts, uint64_t counter, std::string_view body, std::string_view nonce);

// 64 lower-case hex digits of the SHA-256 of `bytes`.
std::string pinShA256(std::string_view bytes);

}  // namespace orv::contract
