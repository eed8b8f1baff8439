#include "contract/signing.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"

namespace orv::contract {

namespace {

// HTTP methods are ASCII tokens, so ASCII upper-casing is all that is needed.
std::string upperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

std::string canonicalRequest(std::string_view method, std::string_view path, std::string_view body, int64_t ts,
                             uint64_t counter, std::string_view nonce) {
  return fmt::format("req/1\n{}\n{}\n{}\n{}\n{}\n{}", upperAscii(method), path, pinShA256(body), ts, nonce, counter);
}

std::string signRequest(const base::crypto::Secret& private_key, std::string_view method, std::string_view path,
                        int64_t ts, uint64_t counter, std::string_view body, std::string_view nonce) {
  auto sig = base::crypto::ed25519Sign(private_key, canonicalRequest(method, path, body, ts, counter, nonce));
  // Only a key of the wrong length fails; the caller checks that, and an empty
  // signature is refused by the backend rather than sent as something forged.
  if (!sig.ok()) return {};
  return base::json::b64encode(*sig);
}

std::string pinShA256(std::string_view bytes) { return base::hex(base::crypto::sha256(bytes)); }

}  // namespace orv::contract
