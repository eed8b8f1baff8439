// The signed envelope around the server catalogue: working keys attested by
// trust roots, a payload signed by a working key, and the payload head's
// format, network, expiry and rollback rules.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace orv::contract {

struct KeyScope {
  std::string artifact;
  std::string network_id;
};

struct WorkingKey {
  std::string key_id;
  std::string public_key;  // base64 text exactly as it stands in the envelope
  KeyScope scope;
  int64_t valid_from = 0;
  int64_t valid_to = 0;
  std::string root_sig;  // base64 text
};

struct PayloadSig {
  std::string key_id;
  std::string sig;  // base64 text
};

struct Envelope {
  std::string fmt;
  std::string payload;  // base64 text of the catalogue's JSON bytes
  std::vector<PayloadSig> sigs;
  std::vector<WorkingKey> keys;
};

base::Status read(const base::json::Value& v, KeyScope& out);
base::Status read(const base::json::Value& v, WorkingKey& out);
base::Status read(const base::json::Value& v, PayloadSig& out);
base::Status read(const base::json::Value& v, Envelope& out);
// The envelope as JSON, members in the order above (for whoever seals one).
base::json::Ordered to_json(const Envelope& e);

// "wkey/1", key_id, public_key text, artifact, network_id, valid_from,
// valid_to, joined by "\n" with no line feed after the last.
std::string attestationText(const WorkingKey& key);

struct CatalogHead {
  std::string fmt;
  std::string network_id;
  int64_t version = 0;
  int64_t expires_at = 0;
};
base::Status read(const base::json::Value& v, CatalogHead& out);

// One of the five reasons below.
using RejectReason = std::string_view;
inline constexpr RejectReason kReasonEnvelope = "envelope";
inline constexpr RejectReason kReasonSignature = "signature";
inline constexpr RejectReason kReasonPayload = "payload";
inline constexpr RejectReason kReasonExpired = "expired";
inline constexpr RejectReason kReasonRollback = "rollback";

struct CatalogError {
  std::string reason;
  std::string detail;
  // "catalog <reason>: <detail>"
  std::string error() const;
};

// A new error carrying a CatalogError with the formatted detail.
base::Error rejectText(RejectReason reason, std::string detail);
template <class... Args>
base::Error reject(RejectReason reason, fmt::format_string<Args...> f, Args&&... args) {
  return rejectText(reason, fmt::format(f, std::forward<Args>(args)...));
}

// The Reason of the first CatalogError in the chain; empty when there is none.
std::string reasonOf(const base::Error& err);

// True when a trust root of exactly 32 bytes verifies `sig` over `message`.
bool anyRootSigned(const std::vector<std::string>& roots, std::string_view message, std::string_view sig);

struct Opened {
  std::string payload;  // the catalogue's JSON bytes
  CatalogHead head;
};

// What opening gives: on success `opened` and no `err`; on "expired" both (the
// payload stays usable for what the caller allows); on any other fault only `err`.
struct OpenResult {
  std::optional<Opened> opened;
  std::optional<base::Error> err;
  bool ok() const { return !err; }
};

OpenResult openCatalog(std::string_view envelope, const std::vector<std::string>& roots, std::string_view network_id,
                       int64_t now, int64_t last_version);
OpenResult openEnvelope(const Envelope& envelope, const std::vector<std::string>& roots, std::string_view network_id,
                        int64_t now, int64_t last_version);

}  // namespace orv::contract
