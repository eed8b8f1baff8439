// Error values and the records read from (and written for) backend answers.
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <charconv>

#include "base/text.h"
#include "hub/hub.h"

namespace orv::hub {

namespace json = base::json;

namespace {

// The word before the last accepted counter in a counter refusal.
constexpr std::string_view kLastCounterWord = "последнего";

// The blanks of the backend's texts; digits are ASCII only.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Names compare without regard to ASCII case and the first match wins. An absent header and one
// with an empty value both give an empty string.
std::string Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (base::equalFoldAscii(n, name)) return v;
  }
  return {};
}

std::string APIError::text() const { return fmt::format("hub: HTTP {} {}: {}", status, code, detail); }

base::Error APIError::error() const { return base::Error::typed(text(), *this); }

// The cause goes in twice, inside the payload and as the error's own cause, so it is copied into
// the payload before the last argument moves it away. The payload's type is what isUnreachable
// looks for.
base::Error newTransportError(base::Error cause) {
  std::string text = fmt::format("hub: unreachable: {}", cause);
  TransportError payload{cause};
  return base::Error::typed(std::move(text), std::move(payload), std::move(cause));
}

// The text shows whole seconds, cut toward zero (90.9 s reads as 90s), while the payload keeps the
// full skew.
base::Error newClockSkewError(std::chrono::nanoseconds skew) {
  return base::Error::typed(fmt::format("hub: device clock is {}s off the server",
                                        std::chrono::duration_cast<std::chrono::seconds>(skew).count()),
                            ClockSkewError{skew});
}

bool isUnreachable(const base::Error& err) { return err.as<TransportError>() != nullptr; }

const base::Error& errNotRegistered() {
  static const base::Error kE = base::Error::sentinel("hub: device is not registered");
  return kE;
}

const base::Error& errNoTenantKey() {
  static const base::Error kE = base::Error::sentinel("hub: no tenant key in this build");
  return kE;
}

base::Status read(const json::Value& v, TLSGrant& out) {
  return json::Reader(v).field("token", out.token).field("expires_at", out.expires_at).status();
}

// Null counts as success and leaves `out` as it was. The grant is read into a local first, so a
// failed read does not leave `out` half filled.
base::Status read(const json::Value& v, std::optional<TLSGrant>& out) {
  if (v.is_null()) return {};
  TLSGrant g;
  if (auto s = read(v, g); !s.ok()) return s;
  out = std::move(g);
  return {};
}

base::Status read(const json::Value& v, Access& out) {
  return json::Reader(v)
      .field("tunnel_public_key", out.tunnel_public_key)
      .field("tunnel_ip", out.tunnel_ip)
      .field("dns", out.dns)
      .field("tariff_class", out.tariff_class)
      .field("expires_at", out.expires_at)
      .field("ready_deadline", out.ready_deadline)
      .field("stealth", out.stealth)
      .field("tls", out.tls)
      .field("fetched_at", out.fetched_at)
      .status();
}

json::Ordered to_json(const TLSGrant& g) {
  json::Ordered o = json::Ordered::object();
  o["token"] = g.token;
  o["expires_at"] = g.expires_at;
  return o;
}

// The keys must stay the same as those in the Access reader above, since a stored record is read
// back through it.
json::Ordered to_json(const Access& a) {
  json::Ordered o = json::Ordered::object();
  o["tunnel_public_key"] = a.tunnel_public_key;
  o["tunnel_ip"] = a.tunnel_ip;
  // Set before the loop so that an empty list is still written, as an empty array.
  o["dns"] = json::Ordered::array();
  for (const auto& d : a.dns) o["dns"].push_back(d);
  o["tariff_class"] = a.tariff_class;
  o["expires_at"] = a.expires_at;
  o["ready_deadline"] = a.ready_deadline;
  o["stealth"] = a.stealth;
  if (a.tls) o["tls"] = to_json(*a.tls);
  json::putOmitempty(o, "fetched_at", a.fetched_at);
  return o;
}

base::Result<Access> decodeAccess(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return doc.error();
  Access a;
  if (auto s = read(*doc, a); !s.ok()) return s.error();
  return a;
}

base::Result<Registration> decodeRegistration(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return doc.error();
  Registration r;
  auto s = json::Reader(*doc).field("device_id", r.device_id).field("account_code", r.account_code).status();
  if (!s.ok()) return s.error();
  return r;
}

// Gives a usable error for whatever body arrives: a 502 with an HTML page becomes code HTTP_502
// with an empty detail.
APIError apiError(int status, std::string_view body, const Headers& headers) {
  APIError e;
  e.status = status;
  if (auto doc = json::parse(body)) {
    // Read into locals and taken over together: if either field fails to read, neither is used.
    std::string code, detail;
    if (json::Reader(*doc).field("error", code).field("detail", detail).status().ok()) {
      e.code = std::move(code);
      e.detail = std::move(detail);
    }
  }
  if (e.code.empty()) e.code = fmt::format("HTTP_{}", status);
  std::string ra = headers.get("Retry-After");
  uint64_t secs = 0;
  // The whole value has to be digits. "120" gives 120 seconds; "120s", "-5" or a date leaves
  // `retry_after` at its default.
  auto [end, ec] = std::from_chars(ra.data(), ra.data() + ra.size(), secs);
  // Beyond this many seconds the value would not fit a duration.
  if (!ra.empty() && ec == std::errc() && end == ra.data() + ra.size() && secs <= 9'000'000'000ull) {
    // At the bound, 9'000'000'000 s is 9.0e18 ns, just under the signed 64-bit limit of about
    // 9.22e18.
    e.retry_after = std::chrono::seconds(secs);
  }
  return e;
}

// The word, one or more blanks, then the digits: the first place where all
// three follow each other. Scanned by hand, in one pass: the detail is outside
// input, and a backtracking matcher recurses once per repeated character.
std::optional<uint64_t> serverLastCounter(std::string_view detail) {
  // For "последнего последнего 7" the first hit has a blank but no digits after it, so the search
  // goes on to the second and gives 7.
  for (size_t at = detail.find(kLastCounterWord); at != std::string_view::npos;
       at = detail.find(kLastCounterWord, at + 1)) {
    size_t i = at + kLastCounterWord.size();
    const size_t blanks = i;
    while (i < detail.size() && isBlank(detail[i])) ++i;
    // At least one blank is required: digits directly after the word do not match.
    if (i == blanks) continue;
    const size_t digits = i;
    while (i < detail.size() && isDigit(detail[i])) ++i;
    if (i == digits) continue;
    // An overflowing first match counts as no match, not as a reason to look further.
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(detail.data() + digits, detail.data() + i, v);
    // 18446744073709551615 is the largest value that passes; one more gives nothing.
    if (ec != std::errc() || end != detail.data() + i) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

bool isTimestampRejection(std::string_view detail) {
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(detail.data(), static_cast<int32_t>(detail.size())));
  // Full Unicode lowering, because an ASCII fold would leave Cyrillic capitals alone. The root
  // locale keeps the result independent of the machine's language settings.
  u.toLower(icu::Locale::getRoot());
  std::string lowered;
  u.toUTF8String(lowered);
  // Only the stem is searched for, so "Метка" and "МЕТКИ" both match whatever their ending.
  return lowered.find("метк") != std::string::npos;
}

}  // namespace orv::hub
