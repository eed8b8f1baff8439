/*
 * Tests the opening of sealed catalogues with real signatures from keys generated for the run. A
 * Scene starts as a valid envelope together with the roots, time and last version it is judged
 * against; a table case edits it and states the exact error text and reason expected. The table
 * runner opens each scene twice, from JSON bytes and as a record, and expects the same verdict. An
 * edit meant to reach the head checks must sign its new payload again through setPayload, or the
 * signature check refuses it first. The remaining tests cover undecodable input, lenient decoding
 * and reasons read through wrapped errors.
 */
#include "contract/envelope.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"

namespace orv::contract {
namespace {

namespace crypto = base::crypto;
namespace json = base::json;

// A fixed time handed to the calls, so results do not depend on the machine's clock and the
// one-second edges below are exact.
constexpr int64_t kNow = 1700000000;
constexpr int64_t kDay = 86400;
// The ends of the range, for the cases where adding the grace or subtracting two times would
// overflow 64 bits.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
const std::string kNet = "orvane";

// Keys made for this run only: two trust-root candidates and two working keys.
struct Keys {
  crypto::Ed25519Keys root = crypto::ed25519Generate();
  // Signs correctly but is never listed among a scene's roots, so its attestations fail on trust
  // and not on form.
  crypto::Ed25519Keys stranger = crypto::ed25519Generate();
  crypto::Ed25519Keys a = crypto::ed25519Generate();
  crypto::Ed25519Keys b = crypto::ed25519Generate();
};
// Generated on first use and then shared, so an envelope and the roots it is checked against come
// from the same set of keys.
const Keys& testKeys() {
  static const Keys kKeys;
  return kKeys;
}

std::string sign(const crypto::Ed25519Keys& k, std::string_view msg) {
  auto sig = crypto::ed25519Sign(k.private_key, msg);
  // EXPECT and not ASSERT, because an ASSERT can only return from a void function; a failed
  // signing is recorded here and yields an empty signature.
  EXPECT_TRUE(sig.ok());
  return sig.ok() ? *sig : std::string();
}

// A working key entry whose attestation `signer` signs as it stands.
WorkingKey attest(const crypto::Ed25519Keys& signer, std::string id, const std::string& public_key_text,
                  std::string artifact = "catalog", std::string network = kNet, int64_t from = kNow - 1000,
                  int64_t to = kNow + 1000) {
  // root_sig can start empty because the attested text does not include it; it is filled in from
  // the finished entry on the next line.
  WorkingKey k{std::move(id), public_key_text, {std::move(artifact), std::move(network)}, from, to, ""};
  k.root_sig = json::b64encode(sign(signer, attestationText(k)));
  return k;
}
std::string keyText(const crypto::Ed25519Keys& k) { return json::b64encode(k.public_key); }
// The usual good entry: signed by the trusted root and scoped to the catalogue, leaving only the
// network and the window to vary.
WorkingKey attestKey(std::string id, const crypto::Ed25519Keys& k, std::string network = kNet,
                     int64_t from = kNow - 1000, int64_t to = kNow + 1000) {
  return attest(testKeys().root, std::move(id), keyText(k), "catalog", std::move(network), from, to);
}

std::string head(std::string fmt, std::string network, int64_t version, int64_t expires_at) {
  json::Ordered h = json::Ordered::object();
  h["fmt"] = std::move(fmt);
  h["network_id"] = std::move(network);
  h["version"] = version;
  h["expires_at"] = expires_at;
  // A member the head decoder does not read, so scenes built with this helper also show that the
  // rest of the catalogue does not disturb it.
  h["nodes"] = json::Ordered::array();
  return json::dump(h);
}

// One opening: the envelope and the four values it is judged against.
struct Scene {
  Envelope env;
  std::string payload;
  // One trusted root by default; cases about root handling replace the list.
  std::vector<std::string> roots{testKeys().root.public_key};
  int64_t now = kNow;
  // The default payload is version 7, so it passes; the rollback cases try 5, which still passes,
  // and 4, which does not.
  int64_t last = 5;

  // Fills in only the payload and its signature; the format and the keys come from valid(), so a
  // bare Scene does not open.
  Scene() { setPayload(head("catalog/1", kNet, 7, kNow + 3600)); }
  // Replaces the payload and signs it with working key "wk-a".
  void setPayload(std::string p, const crypto::Ed25519Keys& signer = testKeys().a, std::string id = "wk-a") {
    // Must be stored before sigBy is called below, which signs whatever `payload` holds. The
    // argument is taken by value, so a case may pass the scene's own payload to have it signed by
    // another key.
    payload = std::move(p);
    env.payload = json::b64encode(payload);
    // Replaces the whole list, so no signature over the former payload stays behind.
    env.sigs = {sigBy(signer, std::move(id))};
  }
  // The signer and the id are independent, so a case can put a good signature under an unknown id,
  // or a wrong key's signature under a known one.
  PayloadSig sigBy(const crypto::Ed25519Keys& signer, std::string id) const {
    return {std::move(id), json::b64encode(sign(signer, payload))};
  }
  // The starting point of the tests: opened unchanged, it succeeds, so a failure comes from the
  // edit.
  static Scene valid() {
    Scene s;
    s.env.fmt = "sealed/1";
    s.env.keys = {attestKey("wk-a", testKeys().a)};
    return s;
  }
};

// One row of the table. The edit gets a scene of its own, so rows do not affect each other and
// their order does not matter.
struct Case {
  const char* name;
  std::function<void(Scene&)> edit;
  std::string want;  // the full error text; empty for success
  std::string reason;
};

// The count is part of the text, so this fits only the cases that offer exactly one key.
const std::string kNoKey1 = "catalog signature: no valid working-key attestation (1 offered)";
const std::string kUnverified = "catalog signature: payload signature not verified";

// The groups follow the order of the checks in openEnvelope. An edit aimed at a later check has to
// keep the earlier ones passing, or the case would stop at a different error.
const Case kCases[] = {
    {"valid", [](Scene&) {}, "", ""},
    {"envelope fmt", [](Scene& s) { s.env.fmt = "sealed/2"; }, R"(catalog envelope: fmt "sealed/2")", "envelope"},
    {"envelope fmt quoted with escapes", [](Scene& s) { s.env.fmt = "a\"\n"; }, R"(catalog envelope: fmt "a\"\n")",
     "envelope"},

    // Working keys.
    {"key attested by an unknown root",
     [](Scene& s) { s.env.keys = {attest(testKeys().stranger, "wk-a", keyText(testKeys().a))}; }, kNoKey1, "signature"},
    {"root of the wrong length is ignored, a later one used",
     [](Scene& s) {
       // One byte short and one byte long of the 32 a root must have, both placed ahead of the
       // good root to show that the search goes on.
       s.roots = {std::string(31, 'x'), std::string(33, 'x'), testKeys().root.public_key};
     },
     "", ""},
    {"artifact other than catalog",
     [](Scene& s) { s.env.keys = {attest(testKeys().root, "wk-a", keyText(testKeys().a), "config")}; }, kNoKey1,
     "signature"},
    {"key scoped to another network", [](Scene& s) { s.env.keys = {attestKey("wk-a", testKeys().a, "other")}; },
     kNoKey1, "signature"},
    {"key scoped to any network", [](Scene& s) { s.env.keys = {attestKey("wk-a", testKeys().a, "*")}; }, "", ""},
    {"key scoped to any network, head of another network",
     [](Scene& s) {
       // The wildcard key is accepted and the new payload is properly signed, so the head's
       // network is the one thing left to refuse.
       s.env.keys = {attestKey("wk-a", testKeys().a, "*")};
       s.setPayload(head("catalog/1", "other", 7, kNow + 3600));
     },
     R"(catalog payload: network_id "other" is not "orvane")", "payload"},
    {"valid_to exactly a day ago",
     [](Scene& s) { s.env.keys = {attestKey("wk-a", testKeys().a, kNet, kNow - 5 * kDay, kNow - kDay)}; }, "", ""},
    {"valid_to a day and a second ago",
     [](Scene& s) { s.env.keys = {attestKey("wk-a", testKeys().a, kNet, kNow - 5 * kDay, kNow - kDay - 1)}; }, kNoKey1,
     "signature"},
    {"valid_from exactly a day ahead",
     [](Scene& s) { s.env.keys = {attestKey("wk-a", testKeys().a, kNet, kNow + kDay, kNow + 5 * kDay)}; }, "", ""},
    {"valid_from a day and a second ahead",
     [](Scene& s) { s.env.keys = {attestKey("wk-a", testKeys().a, kNet, kNow + kDay + 1, kNow + 5 * kDay)}; }, kNoKey1,
     "signature"},
    {"widest window", [](Scene& s) { s.env.keys = {attestKey("wk-a", testKeys().a, kNet, kMin, kMax)}; }, "", ""},
    {"window at the far future", [](Scene& s) { s.env.keys = {attestKey("wk-a", testKeys().a, kNet, kMax, kMax)}; },
     kNoKey1, "signature"},
    {"window at the far past", [](Scene& s) { s.env.keys = {attestKey("wk-a", testKeys().a, kNet, kMin, kMin)}; },
     kNoKey1, "signature"},
    {"edited public_key text", [](Scene& s) { s.env.keys[0].public_key = keyText(testKeys().b); }, kNoKey1,
     "signature"},
    {"public_key respelled in its unused bits",
     [](Scene& s) {
       // The character before "=" carries two bits the key does not use.
       std::string& t = s.env.keys[0].public_key;
       // Used to turn a base64 character into its 6-bit value and back.
       const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
       // 32 bytes make 44 characters: 43 that carry data and one "=", so index 42 is the last data
       // character. Flipping its lowest bit, as from "A" (0) to "B" (1), leaves the key's 256 bits
       // alone but changes the attested text, so root_sig no longer fits.
       t[42] = alphabet[alphabet.find(t[42]) ^ 1];
     },
     kNoKey1, "signature"},
    {"root_sig not base64", [](Scene& s) { s.env.keys[0].root_sig = "%%%"; }, kNoKey1, "signature"},
    {"attested public_key not base64", [](Scene& s) { s.env.keys = {attest(testKeys().root, "wk-a", "not*base64")}; },
     kNoKey1, "signature"},
    {"attested public_key of 3 bytes", [](Scene& s) { s.env.keys = {attest(testKeys().root, "wk-a", "AAAA")}; },
     kNoKey1, "signature"},
    {"no keys, payload not base64",
     [](Scene& s) {
       // Two faults at once: the missing keys are reported, because the payload is not decoded
       // until a key has been accepted.
       s.env.keys.clear();
       s.env.payload = "***";
     },
     "catalog signature: no valid working-key attestation (0 offered)", "signature"},
    {"every key offered is counted",
     [](Scene& s) {
       // Both entries are properly attested but scoped elsewhere; the number in the error is of
       // keys offered, not of keys that passed some of the checks.
       s.env.keys = {attestKey("wk-a", testKeys().a, "other"), attestKey("wk-b", testKeys().b, "other")};
     },
     "catalog signature: no valid working-key attestation (2 offered)", "signature"},

    // Same key id twice: only an accepted entry replaces an earlier one.
    {"duplicate id: attested then unattested",
     [](Scene& s) {
       // The second entry is dropped for its unknown root before it can take over the id, so key a
       // still verifies the payload.
       s.env.keys = {attestKey("wk-a", testKeys().a), attest(testKeys().stranger, "wk-a", keyText(testKeys().b))};
     },
     "", ""},
    {"duplicate id: unattested then attested",
     [](Scene& s) {
       s.env.keys = {attest(testKeys().stranger, "wk-a", keyText(testKeys().b)), attestKey("wk-a", testKeys().a)};
     },
     "", ""},
    {"duplicate id: both attested, the second replaces the first",
     [](Scene& s) {
       // Both entries pass, so "wk-a" ends up meaning key b, while the payload is still signed by
       // key a.
       s.env.keys = {attestKey("wk-a", testKeys().a), attestKey("wk-a", testKeys().b)};
     },
     kUnverified, "signature"},
    {"duplicate id: both attested, payload by the second",
     [](Scene& s) {
       s.env.keys = {attestKey("wk-a", testKeys().a), attestKey("wk-a", testKeys().b)};
       // The same payload signed by key b; the id stays "wk-a" by the default argument, which now
       // stands for b.
       s.setPayload(s.payload, testKeys().b);
     },
     "", ""},

    // Payload and its signatures.
    {"payload not base64", [](Scene& s) { s.env.payload = "eyJ9!"; }, "catalog envelope: payload is not base64",
     "envelope"},
    {"payload signed by a key not offered", [](Scene& s) { s.setPayload(s.payload, testKeys().b); }, kUnverified,
     "signature"},
    {"no sigs", [](Scene& s) { s.env.sigs.clear(); }, kUnverified, "signature"},
    {"sig not base64", [](Scene& s) { s.env.sigs[0].sig = "%%%"; }, kUnverified, "signature"},
    {"good signature under an unknown key id", [](Scene& s) { s.env.sigs[0].key_id = "wk-z"; }, kUnverified,
     "signature"},
    {"unknown key id, then a good signature",
     [](Scene& s) { s.env.sigs.insert(s.env.sigs.begin(), s.sigBy(testKeys().a, "wk-z")); }, "", ""},
    {"bad signature, then a good one",
     [](Scene& s) { s.env.sigs.insert(s.env.sigs.begin(), s.sigBy(testKeys().b, "wk-a")); }, "", ""},

    // Head.
    {"payload not JSON", [](Scene& s) { s.setPayload("{\"fmt\":"); }, "catalog payload: not JSON", "payload"},
    {"head member of the wrong type",
     [](Scene& s) { s.setPayload(R"({"fmt":"catalog/1","network_id":"orvane","version":"7"})"); },
     "catalog payload: not JSON", "payload"},
    {"head null reads as empty", [](Scene& s) { s.setPayload("null"); }, R"(catalog payload: fmt "")", "payload"},
    {"head fmt", [](Scene& s) { s.setPayload(head("catalog/2", kNet, 7, kNow + 3600)); },
     R"(catalog payload: fmt "catalog/2")", "payload"},
    {"head network", [](Scene& s) { s.setPayload(head("catalog/1", "orvane-test", 7, kNow + 3600)); },
     R"(catalog payload: network_id "orvane-test" is not "orvane")", "payload"},
    {"head network is never a wildcard", [](Scene& s) { s.setPayload(head("catalog/1", "*", 7, kNow + 3600)); },
     R"(catalog payload: network_id "*" is not "orvane")", "payload"},
    {"head names members in another case",
     [](Scene& s) { s.setPayload(R"({"FMT":"catalog/1","Network_ID":"orvane","version":7,"expires_at":1800000000})"); },
     "", ""},

    // Expiry and rollback.
    {"expires now", [](Scene& s) { s.setPayload(head("catalog/1", kNet, 7, kNow)); }, "", ""},
    {"expired", [](Scene& s) { s.setPayload(head("catalog/1", kNet, 7, kNow - 10)); },
     "catalog expired: v7 expired 10s ago", "expired"},
    {"expired wins over rollback", [](Scene& s) { s.setPayload(head("catalog/1", kNet, 3, kNow - 1)); },
     "catalog expired: v3 expired 1s ago", "expired"},
    {"expired by the widest span",
     [](Scene& s) {
       s.now = kMax;
       // The default window lies around kNow and would be refused at this time, so the key gets
       // the widest one.
       s.env.keys = {attestKey("wk-a", testKeys().a, kNet, kMin, kMax)};
       // From the smallest time to the largest is 2^64 - 1 seconds, which fits only an unsigned
       // 64-bit number; the error text below shows it in full.
       s.setPayload(head("catalog/1", kNet, kMax, kMin));
     },
     "catalog expired: v9223372036854775807 expired 18446744073709551615s ago", "expired"},
    {"key window at the largest time",
     [](Scene& s) {
       s.now = kMax;
       // Here valid_to plus the day of grace lies beyond 64 bits, so the case passes only if the
       // comparison is made in a wider type. The payload expires at exactly this time, which still
       // counts as good.
       s.env.keys = {attestKey("wk-a", testKeys().a, kNet, kMax, kMax)};
       s.setPayload(head("catalog/1", kNet, 7, kMax));
     },
     "", ""},
    {"rollback", [](Scene& s) { s.setPayload(head("catalog/1", kNet, 4, kNow + 3600)); },
     "catalog rollback: v4 is below last seen v5", "rollback"},
    {"rollback below a negative last version",
     [](Scene& s) {
       // Versions are compared as signed numbers: the smallest one is below -1 and must be
       // refused, not wrap round to a large value.
       s.last = -1;
       s.setPayload(head("catalog/1", kNet, kMin, kNow + 3600));
     },
     "catalog rollback: v-9223372036854775808 is below last seen v-1", "rollback"},
    {"same version as last seen", [](Scene& s) { s.setPayload(head("catalog/1", kNet, 5, kNow + 3600)); }, "", ""},
};

TEST(OpenCatalog, Table) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Scene s = Scene::valid();
    c.edit(s);
    // Written out and read back, so to_json and the decoder are tested along with the checks.
    const std::string bytes = json::dump(to_json(s.env));
    const OpenResult r = openCatalog(bytes, s.roots, kNet, s.now, s.last);
    if (c.want.empty()) {
      ASSERT_TRUE(r.ok()) << r.err->text();
    } else {
      ASSERT_FALSE(r.ok());
      // The whole text is compared, so a change to an error's wording has to be made in the table
      // too.
      EXPECT_EQ(r.err->text(), c.want);
      EXPECT_EQ(reasonOf(*r.err), c.reason);
    }
    // Only success and "expired" hand out the payload, then with its head.
    const bool with_payload = c.reason.empty() || c.reason == "expired";
    // Stops the test on a mismatch, because the lines below look inside `opened`.
    ASSERT_EQ(r.opened.has_value(), with_payload);
    if (with_payload) {
      // The payload must come back byte for byte as it was signed, not rewritten from the parsed
      // JSON.
      EXPECT_EQ(r.opened->payload, s.payload);
      EXPECT_EQ(r.opened->head.fmt, "catalog/1");
      EXPECT_EQ(r.opened->head.network_id, kNet);
    }
    // Opening the decoded record directly gives the same verdict.
    const OpenResult direct = openEnvelope(s.env, s.roots, kNet, s.now, s.last);
    // Holds for the whole table because its envelopes all decode; input that does not is tested
    // separately below.
    EXPECT_EQ(direct.err ? direct.err->text() : "", c.want);
  }
}

// The catalogue is both expired and below the last version, 5. Expiry is reported first, and the
// head must still come back with its own version and time for the caller to judge.
TEST(OpenCatalog, HeadOfAnExpiredCatalogue) {
  Scene s = Scene::valid();
  s.setPayload(head("catalog/1", kNet, 3, kNow - 60));
  const OpenResult r = openCatalog(json::dump(to_json(s.env)), s.roots, kNet, kNow, 5);
  ASSERT_TRUE(r.opened.has_value());
  EXPECT_EQ(r.opened->head.version, 3);
  EXPECT_EQ(r.opened->head.expires_at, kNow - 60);
}

TEST(OpenCatalog, UndecodableEnvelope) {
  // Empty, cut short, followed by stray text, not an object, or with a member of the wrong type.
  // The number 9223372036854775808 is one more than a signed 64-bit value can hold.
  const char* inputs[] = {
      "",
      "{\"fmt\":",
      "{\"fmt\":\"sealed/1\"} x",
      "[]",
      "\"sealed/1\"",
      R"({"fmt":1})",
      R"({"fmt":"sealed/1","keys":{}})",
      R"({"fmt":"sealed/1","sigs":[1]})",
      R"({"fmt":"sealed/1","keys":[{"valid_from":"1"}]})",
      R"({"fmt":"sealed/1","keys":[{"valid_from":1.5}]})",
      R"({"fmt":"sealed/1","keys":[{"valid_to":9223372036854775808}]})",
      R"({"fmt":"sealed/1","keys":[{"scope":"catalog"}]})",
  };
  const std::string prefix = "catalog envelope: not JSON: ";
  for (const char* in : inputs) {
    SCOPED_TRACE(in);
    // Decoding fails before any key or time is looked at, so the other arguments play no part in
    // the result.
    const OpenResult r = openCatalog(in, {testKeys().root.public_key}, kNet, kNow, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.opened.has_value());
    EXPECT_EQ(r.err->text().substr(0, prefix.size()), prefix);
    EXPECT_GT(r.err->text().size(), prefix.size());  // the decoder's own words follow
    EXPECT_EQ(reasonOf(*r.err), "envelope");
  }
}

TEST(OpenCatalog, LenientMembers) {
  Scene s = Scene::valid();
  // Parsed into a value that can be edited, since these members could not be added through the
  // Envelope struct.
  json::Value v = json::Value::parse(json::dump(to_json(s.env)));
  // The format is moved to another spelling of its name; the envelope opens only if member names
  // are matched without regard to case.
  v["FMT"] = v["fmt"];
  v.erase("fmt");
  v["comment"] = json::Value::object({{"nested", {1, 2, 3}}});
  // An unknown member is ignored, and as it is not part of the attested text, the root's signature
  // over this key still fits.
  v["keys"][0]["extra"] = true;
  EXPECT_TRUE(openCatalog(v.dump(), s.roots, kNet, kNow, 0).ok());

  // null is an empty envelope, judged by its missing fmt.
  const OpenResult r = openCatalog("null", s.roots, kNet, kNow, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err->text(), R"(catalog envelope: fmt "")");
}

TEST(CatalogError, ReasonOfSearchesTheChain) {
  const base::Error err = reject(kReasonRollback, "v{} is below last seen v{}", 3, 4);
  EXPECT_EQ(err.text(), "catalog rollback: v3 is below last seen v4");
  // Wrapped twice, as an error passed up through two layers would be; the reason must be found
  // beneath both.
  const base::Error wrapped = base::wrap(base::wrap(err, "store"), "engine");
  EXPECT_EQ(reasonOf(wrapped), "rollback");
  const CatalogError* ce = wrapped.as<CatalogError>();
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->detail, "v3 is below last seen v4");
  // The same words without the typed error behind them give no reason, which shows that the text
  // is not searched.
  EXPECT_EQ(reasonOf(base::Error("catalog rollback: v3 is below last seen v4")), "");
}

}  // namespace
}  // namespace orv::contract
