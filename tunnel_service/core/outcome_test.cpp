/*
 * Pins the exact Failure record that comes out of an error chain or a failed walk. classify()
 * finds outcome, code and text, and at() adds the stage, because the same error can arise at
 * different steps; walkFailure() and helpers such as stoppedEarly() give a finished record.
 * rewriteOffline() then edits a record in place, so its cases build one first. The expected texts
 * are literals, so rewording a message in the code fails a row here.
 */
#include "core/outcome.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "contract/envelope.h"
#include "hub/hub.h"
#include "identity/identity.h"

namespace orv::core {
namespace {

using namespace std::chrono_literals;

// Builds an error from a hub reply of this status, with the last member of APIError left empty. It
// may be wrapped again, as in the 403 row, and classify() still has to find the status in the
// chain.
base::Error api(int status, std::string code, std::string detail) {
  return hub::APIError{status, std::move(code), std::move(detail), {}}.error();
}

// Every failure row of the outcome table, from the error chain or the
// situation that makes it to the record it gives. (The rows that exist only
// as attempt lines, OK, C_APP_KILLED and the killed holder, are closed by
// Attempts and tested there.)
TEST(Outcome, EveryRowOfTheTable) {
  // Captured by reference in some rows, so it has to live until the loop has run them. Its dial
  // text appears in no expected record: the rows want one fixed sentence instead of the cause.
  const base::Error transport = hub::newTransportError(base::Error("dial tcp 192.0.2.1:443: connection refused"));
  struct Case {
    const char* name;
    std::function<Failure()> make;
    // Positional: outcome, stage, code, text, attempt id. The attempt id is empty except in the
    // last row, where the incoming Failure already has one.
    Failure want;
  } cases[] = {
      {"identity unreadable",
       [] { return identityFailed(base::Error("identity: sealed file is damaged")).at("access"); },
       {"C_CONFIG_INVALID", "access", "IDENTITY", "identity: sealed file is damaged", ""}},
      {"no tenant key",
       [] { return classify(base::wrap(hub::errNoTenantKey(), "hub: register")).at("access"); },
       {"C_CONFIG_INVALID", "access", "NO_TENANT_KEY", "this build carries no tenant key", ""}},
      {"no node",
       [] { return classify(catalog::errNoNode()).at("node"); },
       {"C_CONFIG_INVALID", "node", "NO_NODE", "the catalog has no node for this country", ""}},
      {"no chain",
       [] { return classify(base::wrap(catalog::errNoChain(), "core: candidates")).at("node"); },
       {"C_CONFIG_INVALID", "node", "NO_CHAIN", "the catalog allows no chain between these countries", ""}},
      {"recovery found no node",
       [] { return noNodeLeft(); },
       {"C_CONFIG_INVALID", "node", "NO_NODE", "no node of this country is left in the catalog", ""}},
      {"pipe request not JSON",
       [] { return requestNotJson(); },
       {"C_CONFIG_INVALID", "start", "", "request is not JSON", ""}},
      {"clock skew",
       [] { return classify(hub::newClockSkewError(312600ms)).at("access"); },
       {"C_CLOCK_SKEW", "access", "C_CLOCK_SKEW", "device clock is off by 312s", ""}},
      {"clock skew negative",
       [] { return classify(base::wrap(hub::newClockSkewError(-312600ms), "hub: access")).at("access"); },
       {"C_CLOCK_SKEW", "access", "C_CLOCK_SKEW", "device clock is off by -312s", ""}},
      {"tunnel device failed",
       [] { return walkFailure(base::Error("wg: TUN open failed: no such device"), "handshake", "x"); },
       {"C_EXTENSION_START_FAILED", "start", "TUN", "wg: TUN open failed: no such device", ""}},
      {"offline, API unreachable",
       [&] {
         // The empty trace is enough here because the outcome is A_API_UNREACHABLE. The rewrite
         // changes the outcome to C_DEVICE_OFFLINE, keeps the stage and puts the earlier text
         // behind its own prefix, so the first reason is not lost.
         Failure f = classify(transport).at("catalog");
         EXPECT_TRUE(rewriteOffline(f, {}));
         return f;
       },
       {"C_DEVICE_OFFLINE", "catalog", "",
        "the platform reports no network and nothing answered: API unreachable by every base URL and address", ""}},
      {"offline, every knock silent",
       [] {
         Failure f = walkFailure(std::nullopt, "timeout", "");
         // Both steps count as silence: the knock that timed out and the one that ended in an
         // error. A single step ending in ok is enough to refuse the rewrite, as a later test
         // shows.
         EXPECT_TRUE(rewriteOffline(f, {{"n1", 51820, "wg", "", "timeout"}, {"n1", 443, "tls", "tcp", "error"}}));
         return f;
       },
       {"C_DEVICE_OFFLINE", "handshake", "",
        "the platform reports no network and nothing answered: no entry point answered by ready_deadline", ""}},
      {"stopped before 60 s", [] { return stoppedEarly("user"); }, {"C_CANCELLED", "handshake", "", "user", ""}},
      {"API unreachable",
       [&] { return classify(base::wrap(transport, "hub: access")).at("access"); },
       {"A_API_UNREACHABLE", "access", "", "API unreachable by every base URL and address", ""}},
      {"401",
       [] { return classify(api(401, "A_AUTH_COUNTER_REGRESSION", "counter 5 <= 9")).at("access"); },
       {"A_AUTH_FAILED", "access", "A_AUTH_COUNTER_REGRESSION", "counter 5 <= 9", ""}},
      {"402",
       [] { return classify(api(402, "PAYMENT", "no plan")).at("access"); },
       {"A_ACCESS_DENIED", "access", "PAYMENT", "no plan", ""}},
      {"403",
       [] { return classify(base::wrap(api(403, "BLOCKED", "device blocked"), "hub: access")).at("access"); },
       {"A_ACCESS_DENIED", "access", "BLOCKED", "device blocked", ""}},
      {"500",
       [] { return classify(api(500, "HTTP_500", "upstream down")).at("access"); },
       {"A_HTTP_ERROR", "access", "HTTP_500", "HTTP 500 upstream down", ""}},
      {"429 on the catalogue",
       [] { return classify(api(429, "RATE", "slow down")).at("catalog"); },
       {"A_HTTP_ERROR", "catalog", "RATE", "HTTP 429 slow down", ""}},
      {"catalogue signature",
       [] {
         // The code is CATALOG_ followed by the reject reason, and the text is the detail alone:
         // the words added by the wrap do not get into it.
         return classify(base::wrap(contract::rejectText(contract::kReasonSignature, "no trust root signed a key"),
                                    "catalog: apply"))
             .at("catalog");
       },
       {"A_CATALOG_INVALID", "catalog", "CATALOG_signature", "no trust root signed a key", ""}},
      {"nothing newer than expired",
       [] {
         return classify(contract::rejectText(contract::kReasonExpired,
                                              "the hub serves nothing newer than an expired catalog"))
             .at("catalog");
       },
       {"A_CATALOG_INVALID", "catalog", "CATALOG_expired", "the hub serves nothing newer than an expired catalog", ""}},
      {"all UDP exhausted",
       [] { return walkFailure(std::nullopt, "timeout", "wg: knock timed out"); },
       {"N_ALL_UDP_EXHAUSTED", "handshake", "", "wg: knock timed out", ""}},
      {"all UDP exhausted, no detail",
       [] { return walkFailure(std::nullopt, "", ""); },
       {"N_ALL_UDP_EXHAUSTED", "handshake", "", "no entry point answered by ready_deadline", ""}},
      {"handshake timeout",
       [] { return walkFailure(std::nullopt, "handshake", "ignored"); },
       {"N_HANDSHAKE_TIMEOUT", "handshake", "", "the point answered a knock, the tunnel got no handshake on it", ""}},
      {"no data",
       [] { return walkFailure(std::nullopt, "no_data", "ignored"); },
       {"K_NO_DATA_AFTER_HANDSHAKE", "handshake", "", "handshake done, no answer through the tunnel", ""}},
      {"no DNS",
       [] { return walkFailure(std::nullopt, "dns_failed", "ignored"); },
       {"K_DNS_INSIDE_TUNNEL_FAILED", "dns", "", "the tunnel is up, its resolver does not answer", ""}},
      {"died within 60 s",
       [] { return diedWithin60s("dead"); },
       {"S_DIED_WITHIN_60S", "handshake", "", "tunnel stopped before 60 s: dead", ""}},
      {"watchdog",
       [] { return rekeyFailed("no handshake for 3m0s"); },
       {"S_REKEY_FAILED", "handshake", "", "no handshake for 3m0s", ""}},
      {"interface lost",
       [] { return interfaceLost("device closed"); },
       {"S_EXTENSION_KILLED", "start", "", "tunnel interface lost: device closed", ""}},
      {"unclassified",
       [] { return classify(base::Error("core: candidates: bad key")).at("node"); },
       {"X_UNKNOWN", "node", "", "core: candidates: bad key", ""}},
      {"identity error on the way",
       [] { return classify(identity::errCounterExhausted()).at("access"); },
       {"X_UNKNOWN", "access", "", "identity: counter exhausted", ""}},
      {"not registered",
       [] { return classify(hub::errNotRegistered()).at("access"); },
       {"X_UNKNOWN", "access", "", "hub: device is not registered", ""}},
      // The fixed values are matched as values, not by their text.
      {"same text, other value",
       [] { return classify(base::Error("catalog: no node in this country")).at("node"); },
       {"X_UNKNOWN", "node", "", "catalog: no node in this country", ""}},
      {"pipe, no Failure",
       [] { return pipeFailure(base::Error("core: a session is already running")); },
       {"X_UNKNOWN", "start", "", "core: a session is already running", ""}},
      {"pipe, a Failure",
       [] {
         // A Failure carried inside an error comes back whole, attempt id included, and the wrap
         // text x is dropped. An error without one, as in the row above, becomes X_UNKNOWN at
         // start.
         return pipeFailure(base::wrap(Failure{"A_ACCESS_DENIED", "access", "B", "blocked", "id1"}.error(), "x"));
       },
       {"A_ACCESS_DENIED", "access", "B", "blocked", "id1"}},
  };
  // EXPECT and not ASSERT, so one wrong row does not hide the ones after it.
  for (const auto& c : cases) {
    EXPECT_EQ(c.make(), c.want) << c.name;
  }
}

// The rules are tried in order, each over the whole chain.
TEST(Outcome, TheFirstMatchingRuleWins) {
  // An API error with a clock skew as its cause. Status 401 alone would give A_AUTH_FAILED, so
  // this holds only while the skew rule comes before the status rule.
  base::Error skew_under_api = base::Error::typed("hub: HTTP 401 SKEW: clock", hub::APIError{401, "SKEW", "clock", {}},
                                                  hub::newClockSkewError(-2s));
  EXPECT_EQ(classify(skew_under_api).outcome, "C_CLOCK_SKEW");
  // Status 500 alone would give A_HTTP_ERROR; the transport error wins although it lies deeper in
  // the chain.
  base::Error api_over_transport = base::Error::typed("hub: HTTP 500 X: y", hub::APIError{500, "X", "y", {}},
                                                      hub::newTransportError(base::Error("tls: handshake failure")));
  EXPECT_EQ(classify(api_over_transport).outcome, "A_API_UNREACHABLE");
  // Here the outer value wins over the no-node value beneath it, which alone gives
  // C_CONFIG_INVALID. With the two cases above this shows that rule order decides, not depth.
  base::Error catalog_over_no_node =
      base::Error::typed("catalog expired: stale", contract::CatalogError{"expired", "stale"}, catalog::errNoNode());
  EXPECT_EQ(classify(catalog_over_no_node).outcome, "A_CATALOG_INVALID");
}

TEST(Outcome, OfflineRewriteNeedsAnUnreachableAPIOrAnAllSilentWalk) {
  // The second entry point answered, so the network was not silent. The first step alone would
  // have allowed the rewrite.
  std::vector<telemetry::TraceStep> answered = {{"n1", 51820, "wg", "", "timeout"}, {"n2", 51820, "wg", "", "ok"}};
  Failure exhausted = walkFailure(std::nullopt, "timeout", "");
  EXPECT_FALSE(rewriteOffline(exhausted, answered));
  EXPECT_EQ(exhausted.outcome, "N_ALL_UDP_EXHAUSTED");

  // These get the same empty trace that lets A_API_UNREACHABLE be rewritten, so only the outcome
  // can hold them back: an answered knock, a handshake without data, an unclassified error and a
  // refusal by the hub.
  for (Failure f : {walkFailure(std::nullopt, "handshake", ""), walkFailure(std::nullopt, "no_data", ""),
                    classify(base::Error("x")).at("catalog"), classify(api(403, "B", "b")).at("access")}) {
    // Kept to show that a refused rewrite leaves the record untouched, not only that it returns
    // false.
    Failure before = f;
    EXPECT_FALSE(rewriteOffline(f, {}));
    EXPECT_EQ(f, before);
  }
}

TEST(Outcome, TraceSummary) {
  EXPECT_EQ(traceSummary({}), "[]");
  // A step shows as path:port=result, joined by spaces. The node id and the tcp field are left
  // out, so steps on different nodes can look the same.
  EXPECT_EQ(traceSummary({{"n1", 51820, "wg", "", "timeout"}, {"n1", 443, "tls", "tcp", "ok"}}),
            "[wg:51820=timeout tls:443=ok]");
}

}  // namespace
}  // namespace orv::core
