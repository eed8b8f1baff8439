/*
 * Table-driven checks of the hub's pure helpers and of the parts of the client that work without a
 * network. The first tests cover reading a refusal: the counter and the time complaint in its
 * detail text, then the APIError built from status, body and Retry-After. Later ones pin error
 * texts and cause chains, the choice between a signature and a clock error, the stored form of an
 * access grant, the order of base URLs and URL splitting. Each test builds its own inputs, so none
 * depends on the order in which they run.
 */
#include <gtest/gtest.h>

#include "hub/hub.h"
#include "hub/transport.h"

namespace orv::hub {
namespace {

using namespace std::chrono_literals;

// The number counts only when ASCII blanks and then ASCII digits follow the lower-case word. An
// occurrence that does not fit is passed over and the search goes on: in the third row "x" follows
// the first word, so the answer is 9 from the second, and the later 12 is not read.
TEST(ServerLastCounter, ReadsTheFirstMatch) {
  struct Case {
    std::string detail;
    std::optional<uint64_t> want;
  };
  const Case cases[] = {
      {"счётчик меньше последнего 41", 41},
      {"последнего\t\n 7 принятого", 7},
      {"последнего x, затем последнего 9 и последнего 12", 9},
      {"последнего 18446744073709551615", UINT64_MAX},
      {"последнего 18446744073709551616", std::nullopt},  // overflow is no match
      {"последнего41", std::nullopt},
      {"ПОСЛЕДНЕГО 41", std::nullopt},
      {"последнего \u0663", std::nullopt},  // only ASCII digits count
      {"last accepted 41", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(serverLastCounter(c.detail), c.want) << c.detail;
}

// Backend details are outside input: a long run after the word must neither
// exhaust the stack nor change the answer.
TEST(ServerLastCounter, LongRunsAfterTheWord) {
  // 102400 repeats, enough to expose a matcher that recurses once per character.
  const size_t n = 100 * 1024;
  const std::string word = "последнего";
  struct Case {
    const char* name;
    std::string detail;
    std::optional<uint64_t> want;
  };
  // Leading zeros must not count towards overflow: 102400 zeros and then 41 still give 41, while
  // as many sevens give nothing.
  const Case cases[] = {
      {"blanks then digits", word + std::string(n, ' ') + "41", 41},
      {"mixed blanks then digits", word + std::string(n, '\t') + std::string(n, '\n') + "41 и т. д.", 41},
      {"blanks only", word + std::string(n, ' '), std::nullopt},
      {"zeros then digits", word + " " + std::string(n, '0') + "41", 41},
      {"digits that overflow", word + " " + std::string(n, '7'), std::nullopt},
      {"the word over and over",
       [&] {
         // The word takes 20 bytes in UTF-8 and " x " three more, so about 4450 failed matches
         // come before the one that yields 9.
         std::string s;
         while (s.size() < n) s += word + " x ";
         return s + word + " 9";
       }(),
       9},
  };
  // Labelled by name, because a failure would otherwise print a detail of 100 KB or more.
  for (const auto& c : cases) EXPECT_EQ(serverLastCounter(c.detail), c.want) << c.name;
}

// Unlike the counter word, this one matches in any case, and Cyrillic capitals need more than
// ASCII lowering. The row with the byte 0xff shows that broken UTF-8 earlier in the text must not
// hide a later match.
TEST(IsTimestampRejection, LowersByUnicodeRules) {
  struct Case {
    std::string detail;
    bool want;
  };
  const Case cases[] = {
      {"метка времени вне окна", true},
      {"Метка времени вне окна", true},
      {"ПОДПИСЬ: МЕТКА ВРЕМЕНИ", true},
      {"неверная мЕТКа", true},
      {"bad \xff bytes, Метка", true},
      {"подпись неверна", false},
      {"мет ка", false},
      {"timestamp out of window", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isTimestampRejection(c.detail), c.want) << c.detail;
}

TEST(APIErrorOf, BodyCodeAndRetryAfter) {
  struct Case {
    int status;
    std::string body;
    std::string retry_after;
    std::string code, detail;
    std::chrono::nanoseconds retry;
  };
  // A member of the wrong type spoils the whole body: with "error":5 even the valid detail is
  // dropped and the code falls back to HTTP_400. Retry-After counts only as a plain whole number
  // that fits, so a date, a sign, a trailing letter or an overflow all give 0.
  const Case cases[] = {
      {401, R"({"error":"A_AUTH_COUNTER_REGRESSION","detail":"последнего 41"})", "", "A_AUTH_COUNTER_REGRESSION",
       "последнего 41", 0s},
      {502, "<html><body>Bad Gateway</body></html>", "", "HTTP_502", "", 0s},
      {401, R"({"detail":"no code"})", "", "HTTP_401", "no code", 0s},
      {400, R"({"error":5,"detail":"wrong type"})", "", "HTTP_400", "", 0s},
      {429, R"({"error":"A_RATE"})", "120", "A_RATE", "", 120s},
      {503, "", "0", "HTTP_503", "", 0s},
      {503, "", "Fri, 07 Nov 2025 10:00:00 GMT", "HTTP_503", "", 0s},
      {503, "", "-5", "HTTP_503", "", 0s},
      {503, "", "5x", "HTTP_503", "", 0s},
      {503, "", "99999999999999999999", "HTTP_503", "", 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body + " / " + c.retry_after);
    Headers h;
    // An empty column leaves the header out altogether, which tests the absent case. The
    // lower-case name checks that the lookup ignores case.
    if (!c.retry_after.empty()) h.add("retry-after", c.retry_after);
    APIError e = apiError(c.status, c.body, h);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.detail, c.detail);
    EXPECT_EQ(e.retry_after, c.retry);
  }
}

TEST(Errors, TextsAndChains) {
  APIError api{401, "A_AUTH_FAILED", "bad signature", 0s};
  base::Error e = api.error();
  EXPECT_EQ(e.text(), "hub: HTTP 401 A_AUTH_FAILED: bad signature");
  ASSERT_NE(e.as<APIError>(), nullptr);
  EXPECT_EQ(e.as<APIError>()->code, "A_AUTH_FAILED");
  // An HTTP refusal proves that the backend was reached, so it must not count as unreachable.
  EXPECT_FALSE(isUnreachable(e));

  base::Error cause("dial tcp 127.0.0.1:1: connect: Connection refused");
  // Wrapping only adds a prefix to the text. The TransportError and the original cause must both
  // stay findable in the chain.
  base::Error t = base::wrap(newTransportError(cause), "engine");
  EXPECT_EQ(t.text(), "engine: hub: unreachable: dial tcp 127.0.0.1:1: connect: Connection refused");
  EXPECT_TRUE(isUnreachable(t));
  EXPECT_TRUE(t.is(cause));

  // The text truncates towards zero, from -120.5 s to -120 s, while the payload keeps the half
  // second.
  EXPECT_EQ(newClockSkewError(-120500ms).text(), "hub: device clock is -120s off the server");
  EXPECT_EQ(newClockSkewError(-120500ms).as<ClockSkewError>()->skew, -120500ms);
  EXPECT_EQ(errNotRegistered().text(), "hub: device is not registered");
  EXPECT_EQ(errNoTenantKey().text(), "hub: no tenant key in this build");
}

// A correction adopted from one far date and a measure from another, far the
// other way: the error of the signed time is then beyond any duration.
TEST(Classify401, OffsetsCenturiesApartDoNotWrap) {
  // Declared before the client, which keeps only a pointer to it, so the clock is destroyed last.
  base::FakeClock local;
  auto clock = newClock("", logx::Logger());
  // This sets the correction used for signing. The measure that follows must leave it alone, or
  // the two offsets would not differ.
  ASSERT_TRUE(clock->adopt("Tue, 31 Dec 2261 23:59:59 GMT", local.now()).second);
  clock->measure("Thu, 01 Jan 1733 00:00:00 GMT", local.now());
  Config c;
  c.clock = clock;
  c.now = &local;
  Client client(std::move(c));
  // Neither code nor detail mentions time, so only the offsets can lead to a clock error. The
  // dates lie about 529 years apart, while 64-bit nanoseconds reach about 292 years either way, so
  // the difference must stop at the minimum instead of wrapping to a positive value.
  base::Error e = client.classify401(APIError{401, "A_AUTH_SIGNATURE", "подпись не сходится", 0s});
  const ClockSkewError* skew = e.as<ClockSkewError>();
  ASSERT_NE(skew, nullptr) << e.text();
  EXPECT_EQ(skew->skew, std::chrono::nanoseconds::min());
}

TEST(AccessRecord, WritesInTableOrderAndReadsLeniently) {
  Access a;
  a.tunnel_public_key = "pk";
  a.tunnel_ip = "10.8.0.2/32";
  a.dns = {"10.8.0.1", "1.1.1.1"};
  a.tariff_class = 2;
  a.expires_at = 1700086400;
  a.ready_deadline = 1700000060;
  a.stealth = "on";
  // With no TLS grant and fetched_at at 0, both members are left out rather than written as null
  // or 0.
  EXPECT_EQ(base::json::dump(to_json(a)),
            R"({"tunnel_public_key":"pk","tunnel_ip":"10.8.0.2/32","dns":["10.8.0.1","1.1.1.1"],)"
            R"("tariff_class":2,"expires_at":1700086400,"ready_deadline":1700000060,"stealth":"on"})");
  a.tls = TLSGrant{"tok", 1700003600};
  a.fetched_at = 1700000000;
  std::string text = base::json::dump(to_json(a));
  EXPECT_NE(text.find(R"("stealth":"on","tls":{"token":"tok","expires_at":1700003600},"fetched_at":1700000000})"),
            std::string::npos)
      << text;

  auto back = decodeAccess(text);
  ASSERT_TRUE(back.ok()) << back.error().text();
  // Comparing dumps checks every written member and the order in one step.
  EXPECT_EQ(base::json::dump(to_json(*back)), text);

  // Null reads like an absent member and unknown members are skipped, but below, a present member
  // of the wrong type fails the whole record.
  auto lenient = decodeAccess(R"({"tunnel_ip":"10.0.0.9","extra":[1,2],"dns":null,"tls":null})");
  ASSERT_TRUE(lenient.ok());
  EXPECT_EQ(lenient->tunnel_ip, "10.0.0.9");
  EXPECT_FALSE(lenient->tls.has_value());
  EXPECT_TRUE(lenient->dns.empty());

  EXPECT_FALSE(decodeAccess(R"({"tunnel_ip":7})").ok());
  EXPECT_FALSE(decodeAccess(R"({"dns":"1.1.1.1"})").ok());
  EXPECT_FALSE(decodeAccess("[]").ok());
  EXPECT_FALSE(decodeAccess("not json").ok());
}

TEST(Roots, CatalogueFirstThenBuiltIn) {
  struct Case {
    std::optional<std::vector<std::string>> catalogue;  // nothing = no endpoints hook
    std::string api_base;
    std::vector<std::string> want;
  };
  const std::string a = "https://a.test", b = "https://b.test", c = "https://c.test";
  const Case cases[] = {
      {std::vector{a, b}, c, {a, b, c}},
      {std::vector{a, c}, c, {a, c}},
      {std::vector{a, b}, "", {a, b}},
      {std::vector{a, b}, c + "/", {a, b, c + "/"}},  // only exact duplicates are dropped
      {std::vector<std::string>{}, c, {c}},
      {std::nullopt, c, {c}},
      {std::nullopt, "", {}},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.api_base = c.api_base;
    // Without a catalogue the hook itself stays empty, which differs from a hook that returns an
    // empty list; both must leave just the built-in URL. The list is captured by value, so the
    // hook owns its copy.
    if (c.catalogue) cfg.endpoints = [list = *c.catalogue] { return EndpointLists{list, {}}; };
    Client client(std::move(cfg));
    EXPECT_EQ(client.roots(), c.want);
  }
}

TEST(ParseUrl, PartsTheTransportUses) {
  struct Case {
    std::string text;
    bool ok;
    std::string host, authority, target;
    uint16_t port;
  };
  // The host loses user info, port and IPv6 brackets, while the authority keeps the brackets and
  // any port that was written, even a default one. A fragment is dropped, a missing path becomes
  // "/", and a port above 65535 fails the parse.
  const Case cases[] = {
      {"https://api.orvane.test/v1/access", true, "api.orvane.test", "api.orvane.test", "/v1/access", 443},
      {"https://api.orvane.test:8443/base/v1/access", true, "api.orvane.test", "api.orvane.test:8443",
       "/base/v1/access", 8443},
      {"HTTP://127.0.0.1:80", true, "127.0.0.1", "127.0.0.1:80", "/", 80},
      {"https://[::1]:9/v1/x?q=1#frag", true, "::1", "[::1]:9", "/v1/x?q=1", 9},
      {"https://user@h.test/x", true, "h.test", "h.test", "/x", 443},
      {"api.orvane.test/v1/access", false, "", "", "", 0},
      {"https:///v1/access", false, "", "", "", 0},
      {"https://h.test:99999/v1", false, "", "", "", 0},
      {"https://h.test:abc/v1", false, "", "", "", 0},
      {"https://h test/v1", false, "", "", "", 0},
  };
  for (const auto& c : cases) {
    auto u = detail::parseUrl(c.text);
    // Fatal on mismatch, since the lines below read the parsed value.
    ASSERT_EQ(u.ok(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->authority, c.authority) << c.text;
    EXPECT_EQ(u->target, c.target) << c.text;
    EXPECT_EQ(u->port, c.port) << c.text;
  }
}

}  // namespace
}  // namespace orv::hub
