/*
 * Opens a sealed catalogue: openCatalog turns JSON text into an Envelope and hands it to
 * openEnvelope, which does the judging. Trust is built in steps: the roots vouch for working keys,
 * an accepted working key vouches for the payload bytes, and only then are those bytes parsed for
 * the head's format, network, expiry and version. Failures travel as typed errors whose short
 * reason reasonOf can read back. Nothing is kept between calls; the caller passes in the time and
 * the last version seen.
 */
#include "contract/envelope.h"

#include <map>

#include "base/crypto.h"
#include "base/text.h"

namespace orv::contract {

namespace json = base::json;

namespace {

constexpr std::string_view kEnvelopeFmt = "sealed/1";
constexpr std::string_view kHeadFmt = "catalog/1";
constexpr std::string_view kArtifact = "catalog";
constexpr std::string_view kAnyNetwork = "*";
// A day of grace on each side of a working key's window absorbs clock drift.
constexpr int64_t kGrace = 86400;

// Hostile envelopes may carry extreme times; compare in a wider type so the
// grace never overflows.
bool withinWindow(int64_t valid_from, int64_t valid_to, int64_t now) {
  // Both ends are inclusive: a valid_to of now - 86400 still passes, now - 86401 does not.
  const __int128 n = now;
  return static_cast<__int128>(valid_from) - kGrace <= n && n <= static_cast<__int128>(valid_to) + kGrace;
}

// Leaves `opened` empty, so no payload goes out with these errors; the expired case builds its own
// result because it must carry both.
OpenResult fault(base::Error err) { return OpenResult{std::nullopt, std::move(err)}; }

}  // namespace

base::Status read(const json::Value& v, KeyScope& out) {
  return json::Reader(v).field("artifact", out.artifact).field("network_id", out.network_id).status();
}

// public_key and root_sig stay base64 text here; the attestation is made over the key's text, so
// decoding waits until openEnvelope has checked it.
base::Status read(const json::Value& v, WorkingKey& out) {
  return json::Reader(v)
      .field("key_id", out.key_id)
      .field("public_key", out.public_key)
      .field("scope", out.scope)
      .field("valid_from", out.valid_from)
      .field("valid_to", out.valid_to)
      .field("root_sig", out.root_sig)
      .status();
}

base::Status read(const json::Value& v, PayloadSig& out) {
  return json::Reader(v).field("key_id", out.key_id).field("sig", out.sig).status();
}

base::Status read(const json::Value& v, Envelope& out) {
  return json::Reader(v)
      .field("fmt", out.fmt)
      .field("payload", out.payload)
      .field("sigs", out.sigs)
      .field("keys", out.keys)
      .status();
}

// Picks out only the members the checks need; the rest of the catalogue reaches the caller as the
// payload bytes.
base::Status read(const json::Value& v, CatalogHead& out) {
  return json::Reader(v)
      .field("fmt", out.fmt)
      .field("network_id", out.network_id)
      .field("version", out.version)
      .field("expires_at", out.expires_at)
      .status();
}

json::Ordered to_json(const Envelope& e) {
  // Created as an array up front, so an envelope without signatures still writes a list here.
  json::Ordered sigs = json::Ordered::array();
  for (const PayloadSig& s : e.sigs) {
    json::Ordered o = json::Ordered::object();
    o["key_id"] = s.key_id;
    o["sig"] = s.sig;
    sigs.push_back(std::move(o));
  }
  json::Ordered keys = json::Ordered::array();
  for (const WorkingKey& k : e.keys) {
    json::Ordered scope = json::Ordered::object();
    scope["artifact"] = k.scope.artifact;
    scope["network_id"] = k.scope.network_id;
    json::Ordered o = json::Ordered::object();
    o["key_id"] = k.key_id;
    o["public_key"] = k.public_key;
    o["scope"] = std::move(scope);
    o["valid_from"] = k.valid_from;
    o["valid_to"] = k.valid_to;
    o["root_sig"] = k.root_sig;
    keys.push_back(std::move(o));
  }
  json::Ordered out = json::Ordered::object();
  out["fmt"] = e.fmt;
  out["payload"] = e.payload;
  out["sigs"] = std::move(sigs);
  out["keys"] = std::move(keys);
  return out;
}

// Covers each field of the entry except root_sig itself, so changing the id, scope or window after
// signing breaks the attestation. So does another base64 spelling of the same key bytes.
std::string attestationText(const WorkingKey& key) {
  return fmt::format("wkey/1\n{}\n{}\n{}\n{}\n{}\n{}", key.key_id, key.public_key, key.scope.artifact,
                     key.scope.network_id, key.valid_from, key.valid_to);
}

std::string CatalogError::error() const { return "catalog " + reason + ": " + detail; }

base::Error rejectText(RejectReason reason, std::string detail) {
  CatalogError ce{std::string(reason), std::move(detail)};
  // The text is made before `ce` is moved into the error, since it is built from the reason and
  // detail.
  std::string text = ce.error();
  return base::Error::typed(std::move(text), std::move(ce));
}

// Goes by the typed error, not the words: a plain error with the same text gives an empty reason.
std::string reasonOf(const base::Error& err) {
  const CatalogError* ce = err.as<CatalogError>();
  return ce ? ce->reason : std::string();
}

bool anyRootSigned(const std::vector<std::string>& roots, std::string_view message, std::string_view sig) {
  for (const std::string& root : roots) {
    // A root of the wrong length is passed over, so it cannot keep a later good root from being
    // tried.
    if (root.size() != base::crypto::kEd25519Public) continue;
    if (base::crypto::ed25519Verify(root, message, sig)) return true;
  }
  return false;
}

OpenResult openCatalog(std::string_view envelope, const std::vector<std::string>& roots, std::string_view network_id,
                       int64_t now, int64_t last_version) {
  auto parsed = json::parse(envelope);
  if (!parsed.ok()) return fault(reject(kReasonEnvelope, "not JSON: {}", parsed.error()));
  Envelope env;
  // Members of the wrong type fail the decoding just like broken syntax.
  if (base::Status s = read(*parsed, env); !s.ok()) {
    return fault(reject(kReasonEnvelope, "not JSON: {}", s.error()));
  }
  // A JSON null gets this far as an empty Envelope and is refused by the format check.
  return openEnvelope(env, roots, network_id, now, last_version);
}

// The order of the checks decides which reason the caller sees when several things are wrong, and
// the tests pin it.
OpenResult openEnvelope(const Envelope& envelope, const std::vector<std::string>& roots, std::string_view network_id,
                        int64_t now, int64_t last_version) {
  if (envelope.fmt != kEnvelopeFmt) return fault(reject(kReasonEnvelope, "fmt {}", base::quote(envelope.fmt)));

  // A malformed or unattested entry is skipped, never fatal by itself.
  std::map<std::string, std::string, std::less<>> accepted;
  for (const WorkingKey& key : envelope.keys) {
    auto root_sig = json::b64decode(key.root_sig);
    // The attestation comes first, so the window, scope and key bytes read below are ones a root
    // has signed.
    if (!root_sig || !anyRootSigned(roots, attestationText(key), *root_sig)) continue;
    if (!withinWindow(key.valid_from, key.valid_to, now)) continue;
    if (key.scope.artifact != kArtifact) continue;
    // The wildcard widens only where a key may be used; the head must still name this exact
    // network.
    if (key.scope.network_id != network_id && key.scope.network_id != kAnyNetwork) continue;
    auto public_key = json::b64decode(key.public_key);
    if (!public_key || public_key->size() != base::crypto::kEd25519Public) continue;
    // With a repeated id the last accepted entry wins; a refused entry never gets here and so
    // cannot displace a good one.
    accepted[key.key_id] = std::move(*public_key);
  }
  if (accepted.empty()) {
    return fault(reject(kReasonSignature, "no valid working-key attestation ({} offered)", envelope.keys.size()));
  }

  // Decoded only after the keys: with no accepted key the reason is "signature" even if the
  // payload is not base64.
  auto payload = json::b64decode(envelope.payload);
  if (!payload) return fault(reject(kReasonEnvelope, "payload is not base64"));

  bool authentic = false;
  for (const PayloadSig& s : envelope.sigs) {
    auto key = accepted.find(s.key_id);
    if (key == accepted.end()) continue;
    auto sig = json::b64decode(s.sig);
    if (!sig) continue;
    // The signature is over the decoded bytes, the same ones parsed and returned below. One good
    // signature is enough, and bad ones before it do no harm.
    if (base::crypto::ed25519Verify(key->second, *payload, *sig)) {
      authentic = true;
      break;
    }
  }
  if (!authentic) return fault(reject(kReasonSignature, "payload signature not verified"));

  CatalogHead head;
  auto parsed = json::parse(*payload);
  if (!parsed.ok() || !read(*parsed, head).ok()) return fault(reject(kReasonPayload, "not JSON"));
  if (head.fmt != kHeadFmt) return fault(reject(kReasonPayload, "fmt {}", base::quote(head.fmt)));
  if (head.network_id != network_id) {
    return fault(
        reject(kReasonPayload, "network_id {} is not {}", base::quote(head.network_id), base::quote(network_id)));
  }

  // A catalogue whose expires_at equals now is still good. Expiry is judged before the version, so
  // an expired result has not been compared with last_version.
  if (head.expires_at < now) {
    // Positive and below 2^64, so the unsigned difference is exact.
    const uint64_t ago = static_cast<uint64_t>(now) - static_cast<uint64_t>(head.expires_at);
    // Built before the head is moved out, because it quotes the version.
    base::Error err = reject(kReasonExpired, "v{} expired {}s ago", head.version, ago);
    return OpenResult{Opened{std::move(*payload), std::move(head)}, std::move(err)};
  }
  // An equal version passes, so the catalogue already in use can be opened again.
  if (head.version >= last_version) return OpenResult{Opened{std::move(*payload), std::move(head)}, std::nullopt};
  return fault(reject(kReasonRollback, "v{} is below last seen v{}", head.version, last_version));
}

}  // namespace orv::contract
