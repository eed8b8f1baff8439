// The hub's behaviour: routes, checks and state. The HTTPS plumbing is in
// server.cpp. Request signatures are checked here with OpenSSL directly and a
// canonical text built here, never with the client's own helpers, so that a
// mistake shared by both sides cannot go unnoticed.
#include "fakehub/fakehub.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <deque>
#include <mutex>
#include <set>
#include <string_view>

#include "base/json.h"
#include "base/text.h"
#include "contract/envelope.h"
#include "fakehub/server.h"

namespace orv::testbed {

namespace {

using detail::Incoming;
using detail::Reply;
using Ordered = base::json::Ordered;
using Json = nlohmann::json;

// Seconds, the same unit as nowLocked() returns; grants and the catalog key's validity are both
// measured with it.
constexpr int64_t kDay = 86400;
// route() compares these with the target after its query has been cut off, and the match is exact:
// a trailing slash already leads to the 404 answer.
constexpr std::string_view kBootstrap = "/v1/bootstrap";
constexpr std::string_view kRegister = "/v1/register";
constexpr std::string_view kAccess = "/v1/access";
constexpr std::string_view kRelease = "/v1/access/release";
constexpr std::string_view kTelemetry = "/v1/telemetry";

// --- crypto on OpenSSL, independent of the service's own helpers ---

struct PkeyFree {
  // Two overloads let one deleter type serve both smart pointers below, so every early return
  // releases its OpenSSL object.
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, PkeyFree>;

// Two lower-case digits per byte, high half first. The loop variable is unsigned so that bytes
// above 0x7f still give an index from 0 to 15 after the shift.
std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  // Stops the process instead of returning the zero-filled buffer, which would give every id and
  // token the same value.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) std::abort();
  return out;
}

std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) std::abort();
  return hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string b64encode(std::string_view bytes) {
  // EVP_EncodeBlock writes a terminating NUL after the text, hence the extra byte. For a 32-byte
  // key the buffer is 4 * (34 / 3) + 1 = 45 bytes, the call returns 44, and the resize drops the
  // NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Standard alphabet with exact padding, nothing else.
std::optional<std::string> b64decode(std::string_view text) {
  // Empty text passes and decodes to an empty string, so callers that need a fixed length check
  // the decoded size themselves.
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool alpha =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    // Padding counts only in the last two places, and a '=' in the last place but one must be
    // followed by another. "ab==" gives pad 2, while "ab=c" falls through to the refusal. This
    // scan is needed because EVP_DecodeBlock by itself tolerates blanks around the text.
    if (c == '=' && i + 2 >= text.size() && (pad > 0 || i + 1 == text.size() || text[i + 1] == '=')) {
      ++pad;
    } else if (!alpha || pad > 0) {
      return std::nullopt;
    }
  }
  std::string out(text.size() / 4 * 3, '\0');
  if (!text.empty() &&
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size())) < 0) {
    return std::nullopt;
  }
  // EVP_DecodeBlock writes three bytes for every four characters and turns padding into zero
  // bytes, which have to be cut off. A 16-byte nonce arrives as 24 characters with two '=': 18
  // bytes are decoded and 16 remain.
  out.resize(out.size() - pad);
  return out;
}

bool ed25519Verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  // Wrong lengths count as a failed check, not an error. An empty tenant key, which start()
  // permits, therefore makes every registration signature fail here.
  if (public_key.size() != 32 || signature.size() != 64) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                       reinterpret_cast<const unsigned char*>(public_key.data()), public_key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  // The digest argument stays null because Ed25519 does its own hashing; OpenSSL takes the whole
  // message in the single verify call below.
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// Makes a fresh Ed25519 pair on construction, so each hub has its own trust root. The key is held
// by a unique_ptr, which makes the object movable but not copyable. OpenSSL failures abort, so
// callers never see a half-made key or signature.
class SigningKey {
 public:
  SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
    if (!key_) std::abort();
  }
  std::string publicRaw() const {
    std::string out(32, '\0');
    size_t len = out.size();
    if (EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1) std::abort();
    return out;
  }
  std::string sign(std::string_view message) const {
    // A new context for each signature keeps the method const and leaves nothing behind between
    // calls.
    MdCtx ctx(EVP_MD_CTX_new());
    std::string sig(64, '\0');
    size_t len = sig.size();
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
      std::abort();
    }
    return sig;
  }

 private:
  Pkey key_;
};

// --- small texts ---

std::string imfFixdate(int64_t unix_seconds) {
  // Fixed English names keep the header independent of the process locale. Both tables follow
  // struct tm, where weekday 0 is Sunday and month 0 is January: time 0 gives "Thu, 01 Jan 1970
  // 00:00:00 GMT".
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Decimal the way the client writes it: no sign for the counter, a minus only
// for negative times, no leading zeros.
std::optional<uint64_t> parseCounter(std::string_view s) {
  // The largest 64-bit value has 20 digits. "0" alone is accepted, but "007" is not, so each
  // number has exactly one accepted spelling.
  if (s.empty() || s.size() > 20 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. With v = 1844674407370955161, a next digit of 5 still
    // fits and gives UINT64_MAX; a 6 lowers the bound to ...160 and is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<int64_t> parseTime(std::string_view s) {
  const bool negative = !s.empty() && s[0] == '-';
  const auto magnitude = parseCounter(negative ? s.substr(1) : s);
  if (!magnitude || (negative && *magnitude == 0)) return std::nullopt;  // no "-0"
  // Negative numbers reach one further than positive ones, so a magnitude of 2^63 is valid only
  // with a minus.
  const uint64_t limit = static_cast<uint64_t>(INT64_MAX) + (negative ? 1 : 0);
  if (*magnitude > limit) return std::nullopt;
  // The negation is done on the unsigned value, because negating 2^63 as a signed number would
  // overflow; the cast then yields INT64_MIN.
  return negative ? static_cast<int64_t>(0 - *magnitude) : static_cast<int64_t>(*magnitude);
}

std::string header(const Incoming& in, const std::string& name) {
  auto it = in.headers.find(name);
  // A missing header and an empty one look the same to callers. They ask with lower-case names.
  return it == in.headers.end() ? std::string() : it->second;
}

// --- raw JSON scanning, to keep telemetry lines byte for byte ---

// Moves `i` past one JSON value of an already validated text.
void skipValue(std::string_view t, size_t& i) {
  // Containers are crossed by counting brackets, not by recursion. A string or scalar at depth 0
  // ends the loop after one pass. Apart from the scalar branch there are no bounds checks, so the
  // text must already have been accepted by the JSON parser.
  int depth = 0;
  do {
    const char c = t[i];
    if (c == '"') {
      // Strings are crossed whole so that brackets inside them leave the depth alone: in {"a":"]"}
      // the ']' is never counted.
      for (++i; t[i] != '"'; ++i) {
        if (t[i] == '\\') ++i;
      }
      ++i;
    } else if (c == '{' || c == '[') {
      ++depth;
      ++i;
    } else if (c == '}' || c == ']') {
      --depth;
      ++i;
    } else if (depth > 0) {
      ++i;  // blanks, commas, colons and scalars inside a container
    } else {
      // A bare number, true, false or null has no closing mark, so it ends at a separator, a
      // closing bracket, a blank or the end of the text.
      while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && t[i] != ' ' && t[i] != '\t' && t[i] != '\n' &&
             t[i] != '\r') {
        ++i;
      }
    }
  } while (depth > 0);
}

// Covers exactly the four characters JSON allows as white space.
void skipBlanks(std::string_view t, size_t& i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
}

// The raw texts of the items of the top-level array member `name` (the last
// one when repeated, as the parser does) of a validated JSON object text.
std::vector<std::string> rawItems(std::string_view t, std::string_view name) {
  std::vector<std::string> items;
  size_t i = 0;
  if (t.substr(0, 3) == "\xEF\xBB\xBF") i = 3;  // the parser accepts a byte-order mark
  skipBlanks(t, i);
  ++i;  // '{'
  for (;;) {
    skipBlanks(t, i);
    if (t[i] == '}') break;
    const size_t key_start = i;
    skipValue(t, i);
    // The key still has its quotes, hence the + 2 in the length test and the start at 1 in the
    // comparison below.
    const std::string_view key = t.substr(key_start, i - key_start);
    skipBlanks(t, i);
    ++i;  // ':'
    skipBlanks(t, i);
    if (key.size() == name.size() + 2 && key.substr(1, name.size()) == name && t[i] == '[') {
      // Drops what an earlier member of the same name collected, so the result agrees with the
      // parsed value that serveTelemetry() has checked.
      items.clear();
      ++i;
      skipBlanks(t, i);
      while (t[i] != ']') {
        const size_t start = i;
        skipValue(t, i);
        // Copies from the first to the last character of the value, so spacing, key order and
        // number spelling inside an item survive, while blanks between items are left out.
        items.emplace_back(t.substr(start, i - start));
        skipBlanks(t, i);
        if (t[i] == ',') ++i;
        skipBlanks(t, i);
      }
      ++i;
    } else {
      skipValue(t, i);
    }
    skipBlanks(t, i);
    if (t[i] == ',') ++i;
  }
  return items;
}

// --- answers ---

struct Answer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Tells handle() what to put in the request record. It is not sent to the client.
  bool signature_ok = false;
};

// Sets no headers; handle() adds the JSON Content-Type to any body that lacks one.
Answer jsonAnswer(int status, const Ordered& body) { return Answer{status, base::json::dump(body), {}}; }

// Ordered keeps insertion order, so "error" is written before "detail".
Answer errorAnswer(int status, std::string_view code, std::string detail) {
  Ordered o = Ordered::object();
  o["error"] = code;
  o["detail"] = std::move(detail);
  return jsonAnswer(status, o);
}

Answer badRequest(std::string detail) { return errorAnswer(400, "A_BAD_REQUEST", std::move(detail)); }

bool isStringOrNull(const Json& obj, const char* name) {
  auto it = obj.find(name);
  // A member that is absent does not count as null: the client has to send it.
  return it != obj.end() && (it->is_string() || it->is_null());
}

}  // namespace

// All state of one hub. The mutex guards what changes while the server runs: the scripted
// behaviour, the catalog, the devices and the records. Options, pki, the two signing keys and
// working_id are set before the server starts and only read afterwards, so they are used without
// the lock. FakeHub's setters change this state, and handle() reads it for each request.
struct FakeHub::Impl {
  struct Device {
    // The raw 32 bytes, already decoded from base64, as ed25519Verify() needs them.
    std::string api_public_key;
    std::string account_code;
    // Starts at 0 and an accepted counter must be greater, so the first signed request has to
    // carry at least 1.
    uint64_t last_counter = 0;
    // Nonces in their base64 form, as received. They are kept for as long as the device is.
    std::set<std::string> nonces;
  };

  // What the signature checks found; `refusal` is set when the request is refused.
  struct Auth {
    std::optional<Answer> refusal;
    bool signature_ok = false;
    // Counter and nonce are filled in only when every check has passed. Storing them is left to
    // the caller.
    uint64_t counter = 0;
    std::string nonce;
  };

  Options options;
  TestPki pki;
  SigningKey root;
  SigningKey working;
  // The working key's id; setCatalog() writes it both beside the key and beside the payload
  // signature, which ties the two together.
  std::string working_id = "wk-" + hex(randomBytes(4));

  mutable std::mutex mu;
  // Shifts the hub's whole idea of time: the timestamp check, the Date header, grant times and the
  // catalog key's validity.
  std::chrono::seconds skew{0};
  bool no_date = false;
  std::string envelope;
  std::string etag;
  // Scripted answers per path without its query, served from the front; each stays there until its
  // own count runs out.
  std::map<std::string, std::deque<Fault>> faults;
  ConnectionFault connection_fault = ConnectionFault::kNone;
  std::map<std::string, int> lose;  // path → answers still to lose
  // Devices to be dropped during their next access request, not at once.
  std::set<std::string> forget;
  bool conflict_next = false;
  std::optional<Json> grant_patch;
  std::string grant_raw;  // served as it is when the grant text is not an object
  std::map<std::string, Device> devices;
  std::set<std::string> tenant_nonces;
  std::vector<Seen> seen;
  std::vector<std::string> telemetry;

  // Last: stopped before the state it calls into goes away.
  std::unique_ptr<detail::TlsServer> server;

  // Reads skew, so the caller must hold the mutex.
  int64_t nowLocked() const {
    return std::chrono::duration_cast<std::chrono::seconds>(
               (std::chrono::system_clock::now() + skew).time_since_epoch())
        .count();
  }

  Reply handle(const Incoming& in);
  // With commit false the path, method and signature checks still run, but no counter, nonce,
  // device or telemetry line is stored.
  Answer route(const Incoming& in, std::string_view path, int64_t now, bool commit);
  Answer bootstrap(const Incoming& in) const;
  Answer registerDevice(const Incoming& in, int64_t now, bool commit);
  Auth checkSigned(const Incoming& in, int64_t now, const std::string& public_key, const std::set<std::string>& nonces,
                   std::optional<uint64_t> last_counter) const;
  Answer access(const std::string& device_id, const Json& body, int64_t now);
  Answer serveTelemetry(const Incoming& in, const Json& body);
};

namespace {

std::optional<Answer> checkJsonBody(const Incoming& in, Json& body) {
  const std::string type = header(in, "content-type");
  // Parameters are cut off, so "application/json; charset=utf-8" passes. Without a ';' find()
  // returns npos and the whole text is compared.
  if (type.substr(0, type.find(';')) != "application/json") {
    return badRequest(fmt::format("Content-Type {} вместо application/json", base::quote(type)));
  }
  // With exceptions turned off, malformed text gives a discarded value, which is tested next. On
  // success the caller's body is filled in and no answer is returned.
  body = Json::parse(in.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return badRequest("тело запроса не JSON-объект");
  return std::nullopt;
}

bool etagMatches(std::string_view if_none_match, std::string_view etag) {
  size_t start = 0;
  // Using <= gives an empty header one pass with an empty item, which does not equal the quoted
  // ETag. After the last item start is size + 1, which ends the loop.
  while (start <= if_none_match.size()) {
    size_t end = if_none_match.find(',', start);
    if (end == std::string_view::npos) end = if_none_match.size();
    std::string_view item = if_none_match.substr(start, end - start);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    // Weak and strong tags compare alike, so W/"x" matches "x".
    if (item.substr(0, 2) == "W/") item.remove_prefix(2);
    if (item == etag || item == "*") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

// Checks in a fixed order: readable headers, signature, time window, nonce, counter. The first
// failure decides the error code. Being const, it records nothing; route() and registerDevice()
// store the counter and nonce, and only when committing.
FakeHub::Impl::Auth FakeHub::Impl::checkSigned(const Incoming& in, int64_t now, const std::string& public_key,
                                               const std::set<std::string>& nonces,
                                               std::optional<uint64_t> last_counter) const {
  Auth a;
  auto refuse = [&](std::string_view code, std::string detail) {
    a.refusal = errorAnswer(401, code, std::move(detail));
    // Copies the flag as it stands at that moment, so a request refused for its time, nonce or
    // counter is still recorded as correctly signed.
    a.refusal->signature_ok = a.signature_ok;
    return a;
  };
  const std::string ts_text = header(in, "x-auth-ts");
  const std::string nonce_text = header(in, "x-auth-nonce");
  const std::string counter_text = header(in, "x-auth-counter");
  const auto ts = parseTime(ts_text);
  const auto counter = parseCounter(counter_text);
  const auto nonce = b64decode(nonce_text);
  const auto sig = b64decode(header(in, "x-auth-sig"));
  if (!ts) return refuse("A_AUTH_SIGNATURE", fmt::format("X-Auth-Ts не читается: {}", base::quote(ts_text)));
  if (!counter) {
    return refuse("A_AUTH_SIGNATURE", fmt::format("X-Auth-Counter не читается: {}", base::quote(counter_text)));
  }
  if (!nonce || nonce->size() != 16) {
    return refuse("A_AUTH_SIGNATURE", fmt::format("X-Auth-Nonce не из 16 байт: {}", base::quote(nonce_text)));
  }
  if (!sig || sig->size() != 64) return refuse("A_AUTH_SIGNATURE", "X-Auth-Sig не подпись Ed25519 в base64");

  std::string method = in.method;
  for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Seven lines without a final newline. The target includes any query, the body enters as its
  // hash, and time, nonce and counter go in as received, not re-formatted, so the signature covers
  // the exact header texts.
  const std::string canonical = fmt::format("req/1\n{}\n{}\n{}\n{}\n{}\n{}", method, in.target, sha256Hex(in.body),
                                            ts_text, nonce_text, counter_text);
  if (!ed25519Verify(public_key, canonical, *sig)) return refuse("A_AUTH_SIGNATURE", "подпись не сходится");
  a.signature_ok = true;

  // The client's time may be anything in the int64 range, so the subtraction needs a wider type.
  // Both ends are inclusive: with a window of 60 seconds a distance of 60 passes and 61 does not.
  const __int128 distance = static_cast<__int128>(*ts) - now;
  if (distance > options.time_window.count() || -distance > options.time_window.count()) {
    return refuse("A_AUTH_TIMESTAMP", fmt::format("метка времени вне окна: {}, на сервере {} (±{} с)", *ts, now,
                                                  options.time_window.count()));
  }
  if (nonces.count(nonce_text) != 0) return refuse("A_AUTH_REPLAY", "одноразовый номер уже использован");
  // Gaps are fine but repeats are not: after 7, a counter of 9 passes and 7 is refused.
  // Registration passes no last counter and skips this test.
  if (last_counter && *counter <= *last_counter) {
    return refuse("A_AUTH_COUNTER_REGRESSION",
                  fmt::format("счётчик {} не больше последнего {}", *counter, *last_counter));
  }
  a.counter = *counter;
  a.nonce = nonce_text;
  return a;
}

Answer FakeHub::Impl::bootstrap(const Incoming& in) const {
  // Empty until setCatalog() has been called.
  if (envelope.empty()) return errorAnswer(503, "A_NO_CATALOG", "каталог ещё не готов");
  Answer a;
  a.headers.emplace_back("ETag", etag);
  if (etagMatches(header(in, "if-none-match"), etag)) {
    // The 304 keeps its ETag but has neither body nor Content-Type.
    a.status = 304;
    return a;
  }
  a.headers.emplace_back("Content-Type", "application/json");
  a.body = envelope;
  return a;
}

// There is no device key yet, so the request is signed with the tenant's key and its counter must
// be the literal text "0". Only the nonce set tells a repeated registration from a new one.
Answer FakeHub::Impl::registerDevice(const Incoming& in, int64_t now, bool commit) {
  if (header(in, "x-auth-device") != "tenant") {
    return errorAnswer(401, "A_AUTH_SIGNATURE", "регистрация подписывается ключом арендатора (X-Auth-Device tenant)");
  }
  if (header(in, "x-auth-counter") != "0") {
    return errorAnswer(401, "A_AUTH_SIGNATURE", "при регистрации X-Auth-Counter равен 0");
  }
  Auth auth = checkSigned(in, now, options.tenant_public_key, tenant_nonces, std::nullopt);
  if (auth.refusal) return *auth.refusal;
  Answer ok;
  ok.signature_ok = true;
  if (!commit) return ok;
  // The nonce is used up before the body is looked at, so a registration refused for its content
  // needs a new nonce when it is sent again.
  tenant_nonces.insert(auth.nonce);

  Json body;
  if (auto bad = checkJsonBody(in, body)) return *bad;
  if (!isStringOrNull(body, "account_code")) return badRequest("account_code: нужен текст или null");
  auto device = body.find("device");
  if (device == body.end() || !device->is_object()) return badRequest("device: нужен объект");
  // The member must be present and hold null; leaving it out is refused as well.
  if (auto check = device->find("device_check"); check == device->end() || !check->is_null()) {
    return badRequest("device.device_check: нужен null");
  }
  for (const char* name : {"platform", "app_version", "os_version", "api_public_key"}) {
    auto it = device->find(name);
    if (it == device->end() || !it->is_string()) return badRequest(fmt::format("device.{}: нужен текст", name));
  }
  auto api_key = b64decode(device->at("api_public_key").get<std::string>());
  if (!api_key || api_key->size() != 32) return badRequest("device.api_public_key: не ключ Ed25519 в base64");

  std::string account;
  // at() cannot throw here because isStringOrNull() has already required the member. Null and
  // empty text both lead to a newly made code.
  if (const Json& code = body.at("account_code"); code.is_string()) account = code.get<std::string>();
  if (account.empty()) account = "AC-" + hex(randomBytes(4));
  const std::string id = "dev-" + hex(randomBytes(8));
  // Each registration gets a new random id, even when the same public key was registered before.
  devices[id] = Device{*api_key, account, 0, {}};

  Ordered answer = Ordered::object();
  answer["device_id"] = id;
  answer["account_code"] = account;
  ok = jsonAnswer(200, answer);
  ok.signature_ok = true;
  return ok;
}

// The key is checked first, so a malformed request uses up none of the scripted outcomes. After
// that a pending forget goes before a conflict, and a conflict before the grant.
Answer FakeHub::Impl::access(const std::string& device_id, const Json& body, int64_t now) {
  auto key = body.find("tunnel_public_key");
  if (key == body.end() || !key->is_string()) return badRequest("tunnel_public_key: нужен текст");
  const std::string tunnel_key = key->get<std::string>();
  if (auto raw = b64decode(tunnel_key); !raw || raw->size() != 32) {
    return badRequest("tunnel_public_key: не ключ X25519 в base64");
  }
  if (forget.erase(device_id) != 0) {
    // This destroys the Device that route() holds a reference to, so route() must not touch that
    // reference after access() returns. Later requests from this id already fail at route()'s
    // lookup.
    devices.erase(device_id);
    return errorAnswer(404, "A_DEVICE_UNKNOWN", fmt::format("устройство {} не найдено", base::quote(device_id)));
  }
  if (conflict_next) {
    conflict_next = false;
    return errorAnswer(409, "A_DEVICE_CONFLICT", "ключ устройства уже занят другим устройством");
  }
  // Sent unchanged and without the requested key, yet labelled as JSON, whatever the text is.
  if (!grant_raw.empty()) return Answer{200, grant_raw, {{"Content-Type", "application/json"}}, true};

  Ordered grant = Ordered::object();
  grant["tunnel_public_key"] = tunnel_key;
  grant["tunnel_ip"] = "10.66.0.2/32";
  grant["dns"] = Ordered::array({"10.66.0.1"});
  grant["tariff_class"] = 1;
  grant["expires_at"] = now + kDay;
  grant["ready_deadline"] = now + 60;
  grant["stealth"] = "off";
  Ordered tls = Ordered::object();
  tls["token"] = "tok-" + hex(randomBytes(16));
  tls["expires_at"] = now + 3600;
  grant["tls"] = std::move(tls);
  // JSON merge patch: objects are merged member by member, null removes a member, and anything
  // else replaces it. {"tls":null} drops the tls part, {"tls":{"token":"x"}} keeps its expires_at,
  // and a dns list replaces the whole default list.
  if (grant_patch) grant.merge_patch(Ordered(*grant_patch));
  return jsonAnswer(200, grant);
}

Answer FakeHub::Impl::serveTelemetry(const Incoming& in, const Json& body) {
  auto batch = body.find("batch_id");
  if (batch == body.end() || !batch->is_string() || batch->get<std::string>().empty()) {
    return badRequest("batch_id: нужен непустой текст");
  }
  auto lines = body.find("lines");
  if (lines == body.end() || !lines->is_array()) return badRequest("lines: нужен список");
  // Every line is checked before any is stored, so a batch is kept whole or not at all.
  for (const Json& line : *lines) {
    if (!line.is_object()) return badRequest("lines: каждая строка — JSON-объект");
  }
  // Takes the lines from the request text, since dumping the parsed values could change their
  // spelling. The parse and the checks above are what make the unchecked scan in rawItems() valid.
  std::vector<std::string> raw = rawItems(in.body, "lines");
  const size_t n = raw.size();
  for (std::string& line : raw) telemetry.push_back(std::move(line));
  Ordered answer = Ordered::object();
  answer["accepted"] = n;
  return jsonAnswer(200, answer);
}

// Decides from the outside in: unknown path 404, wrong method 405, unknown device 404, then the
// signature checks, and the body last. Must run under the mutex, as it changes device state.
Answer FakeHub::Impl::route(const Incoming& in, std::string_view path, int64_t now, bool commit) {
  const bool is_signed = path == kAccess || path == kRelease || path == kTelemetry;
  if (path != kBootstrap && path != kRegister && !is_signed) {
    return errorAnswer(404, "A_NOT_FOUND", fmt::format("нет такого пути {}", base::quote(path)));
  }
  const std::string_view method = path == kBootstrap ? "GET" : "POST";
  if (in.method != method) {
    Answer a = errorAnswer(405, "A_METHOD", fmt::format("{} ожидает {}", path, method));
    a.headers.emplace_back("Allow", std::string(method));
    return a;
  }
  // Needs no commit flag because it changes nothing.
  if (path == kBootstrap) return bootstrap(in);
  if (path == kRegister) return registerDevice(in, now, commit);

  const std::string device_id = header(in, "x-auth-device");
  auto it = devices.find(device_id);
  if (it == devices.end()) {
    return errorAnswer(404, "A_DEVICE_UNKNOWN",
                       fmt::format("устройство {} не зарегистрировано", base::quote(device_id)));
  }
  Device& device = it->second;
  Auth auth = checkSigned(in, now, device.api_public_key, device.nonces, device.last_counter);
  if (auth.refusal) return *auth.refusal;
  Answer ok;
  ok.signature_ok = true;
  if (!commit) return ok;
  // Stored before the body is read: a signed request answered with 400 has still used its counter
  // and nonce, so the next one needs a higher counter.
  device.last_counter = auth.counter;
  device.nonces.insert(auth.nonce);

  Json body;
  if (auto bad = checkJsonBody(in, body)) {
    ok = *bad;
  } else if (path == kAccess) {
    ok = access(device_id, body, now);
  } else if (path == kTelemetry) {
    ok = serveTelemetry(in, body);
  } else {
    // Release takes any JSON object and changes nothing beyond the counter and nonce.
    ok = jsonAnswer(200, Ordered::object());
  }
  // Set again because the branches above replaced the whole answer.
  ok.signature_ok = true;
  return ok;
}

Reply FakeHub::Impl::handle(const Incoming& in) {
  // Runs for every request the server passes on. It picks the scripted behaviour, lets route()
  // check the request, shapes the reply and files a record, all but the last steps under one lock.
  Seen record;
  record.method = in.method;
  record.path = in.target;
  record.headers = in.headers;
  record.body = in.body;
  record.device = header(in, "x-auth-device");
  // A missing or unreadable counter is recorded as 0, the same as a real 0.
  record.counter = parseCounter(header(in, "x-auth-counter")).value_or(0);
  const std::string_view path = std::string_view(in.target).substr(0, in.target.find('?'));

  Reply reply;
  int64_t now = 0;
  bool dated = true;
  {
    // Held from reading the clock to filing the record, so requests are handled one at a time.
    // Otherwise two requests with the same counter could both pass the check before either was
    // stored.
    std::lock_guard lock(mu);
    now = nowLocked();
    dated = !no_date;
    // A connection that is dropped or hung answers nothing, so it leaves the
    // scripted answers for the requests after it.
    std::optional<Fault> fault;
    auto queued = faults.find(std::string(path));
    if (connection_fault == ConnectionFault::kNone && queued != faults.end() && !queued->second.empty()) {
      fault = queued->second.front();
      // A fault with times 2 answers two requests and is then removed. pushFault() lets in no
      // count below 1.
      if (--queued->second.front().times <= 0) queued->second.pop_front();
    }
    // A scripted answer or a broken connection stands for a backend that
    // failed before it committed: the checks run for the record, nothing
    // (counter, nonce, device, telemetry) is kept.
    const bool commit = connection_fault == ConnectionFault::kNone && !fault;
    bool lost = false;
    // A lost answer is the opposite of a fault: the request commits and then the connection is
    // dropped, so the client cannot tell that its counter or registration took effect. The count
    // is left alone while a fault or a broken connection is in force.
    if (auto l = lose.find(std::string(path)); commit && l != lose.end()) {
      lost = true;
      if (--l->second <= 0) lose.erase(l);
    }
    Answer answer = route(in, path, now, commit);
    record.signature_ok = answer.signature_ok;
    if (fault) {
      // Only signature_ok survives from the real answer; status, headers and body are all
      // replaced.
      answer.headers.clear();
      answer.status = fault->status;
      answer.body.clear();
      if (fault->status == 204 || fault->status == 304) {
        // These answers carry no body.
      } else if (!fault->raw_body.empty()) {
        answer.body = fault->raw_body;
        // Trying to parse the scripted body picks its label, so an HTML error page is sent as
        // HTML.
        const bool is_json = !Json::parse(answer.body, nullptr, false).is_discarded();
        answer.headers.emplace_back("Content-Type", is_json ? "application/json" : "text/html; charset=utf-8");
      } else {
        Ordered o = Ordered::object();
        if (!fault->code.empty()) o["error"] = fault->code;
        o["detail"] = fault->detail;
        answer.body = base::json::dump(o);
        answer.headers.emplace_back("Content-Type", "application/json");
      }
      if (fault->retry_after) answer.headers.emplace_back("Retry-After", std::to_string(*fault->retry_after));
    } else if (!answer.body.empty() && std::none_of(answer.headers.begin(), answer.headers.end(),
                                                    [](const auto& h) { return h.first == "Content-Type"; })) {
      answer.headers.emplace_back("Content-Type", "application/json");
    }
    if (connection_fault == ConnectionFault::kHang) reply.action = Reply::Action::kHang;
    if (connection_fault == ConnectionFault::kDrop || lost) reply.action = Reply::Action::kDrop;
    reply.status = answer.status;
    reply.headers = std::move(answer.headers);
    reply.body = std::move(answer.body);
    // Zero marks a request that got no answer, whether dropped, hung or lost.
    record.status = reply.action == Reply::Action::kAnswer ? reply.status : 0;
    seen.push_back(record);
  }
  // Uses the time read under the lock, so the header agrees with the clock the checks used.
  // Scripted answers get it too.
  if (dated) reply.headers.emplace_back("Date", imfFixdate(now));
  // Called after the lock is released, so the callback may use methods such as requests() or
  // pushFault() without deadlock. The record is already in the list by then.
  if (options.on_request) options.on_request(record);
  return reply;
}

// --- the public face ---

FakeHub::FakeHub() : impl_(std::make_unique<Impl>()) {}

// Takes the server down first, while the Impl its handler refers to is still complete.
FakeHub::~FakeHub() { impl_->server.reset(); }

base::Result<std::unique_ptr<FakeHub>> FakeHub::start(Options options) {
  if (!options.tenant_public_key.empty() && options.tenant_public_key.size() != 32) {
    return base::errorf("fakehub: tenant public key has {} bytes, not 32", options.tenant_public_key.size());
  }
  if (options.server_names.empty()) return base::Error("fakehub: no server names");
  std::unique_ptr<FakeHub> hub(new FakeHub());
  Impl& im = *hub->impl_;
  if (options.pki) {
    im.pki = *options.pki;
  } else {
    // Must come before the options are moved into the Impl, because it still reads the server
    // names from the argument.
    auto pki = makeTestPki(options.server_names);
    if (!pki.ok()) return base::wrap(pki.error(), "fakehub");
    im.pki = std::move(*pki);
  }
  im.options = std::move(options);
  // The options and pki are in place by now, as requests may arrive as soon as the server runs.
  // The handler's reference stays valid when the hub is returned, since the Impl lives on the heap
  // and does not move with the pointer.
  auto server = detail::TlsServer::start(im.options.listen_address, im.options.listen_port, im.pki,
                                         [&im](const Incoming& in) { return im.handle(in); });
  if (!server.ok()) return server.error();
  im.server = std::move(*server);
  return hub;
}

uint16_t FakeHub::port() const { return impl_->server->port(); }

std::string FakeHub::baseUrl() const {
  const std::string& name = impl_->options.server_names.front();
  const bool v6 = name.find(':') != std::string::npos;
  return fmt::format("https://{}{}{}:{}", v6 ? "[" : "", name, v6 ? "]" : "", port());
}

const TestPki& FakeHub::pki() const { return impl_->pki; }

// Builds a two-step chain: the root key signs the attestation of the working key, and the working
// key signs the catalog. A client that knows only trustRootBase64() can thus check the whole
// envelope.
void FakeHub::setCatalog(const std::string& catalog_json) {
  std::lock_guard lock(impl_->mu);
  Impl& im = *impl_;
  const int64_t now = im.nowLocked();
  contract::WorkingKey key;
  key.key_id = im.working_id;
  key.public_key = b64encode(im.working.publicRaw());
  key.scope = contract::KeyScope{"catalog", im.options.network_id};
  // Fixed when the catalog is set, from the shifted clock at that time. A later setSkew() moves
  // the hub's clock but not this window, which can place the key outside its validity.
  key.valid_from = now - kDay;
  key.valid_to = now + 30 * kDay;
  key.root_sig = b64encode(im.root.sign(contract::attestationText(key)));
  contract::Envelope env;
  env.fmt = "sealed/1";
  env.payload = b64encode(catalog_json);
  // The signature covers the catalog bytes themselves, not the base64 form that carries them.
  env.sigs.push_back(contract::PayloadSig{im.working_id, b64encode(im.working.sign(catalog_json))});
  env.keys.push_back(std::move(key));
  im.envelope = base::json::dump(contract::to_json(env));
  // The quotes are part of the stored tag, as HTTP requires. The hash covers the whole envelope,
  // not only the catalog.
  im.etag = "\"" + sha256Hex(im.envelope) + "\"";
}

std::string FakeHub::trustRootBase64() const { return b64encode(impl_->root.publicRaw()); }

std::string FakeHub::currentETag() const {
  std::lock_guard lock(impl_->mu);
  return impl_->etag;
}

void FakeHub::setSkew(std::chrono::seconds skew) {
  std::lock_guard lock(impl_->mu);
  // Replaces the earlier shift and does not add to it.
  impl_->skew = skew;
}

void FakeHub::leaveOutDate(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->no_date = on;
}

void FakeHub::pushFault(const std::string& path, Fault fault) {
  // A count of zero or less would still answer one request, because handle() serves an entry
  // before counting it down.
  if (fault.times <= 0) return;
  std::lock_guard lock(impl_->mu);
  impl_->faults[path].push_back(std::move(fault));
}

void FakeHub::setConnectionFault(ConnectionFault fault) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->connection_fault = fault;
  }
  // Runs after the lock is released, since the server's handler takes the same mutex. Every mode
  // except kHang lets go of the requests held so far.
  if (fault != ConnectionFault::kHang) impl_->server->releaseHung();
}

void FakeHub::loseAnswers(const std::string& path, int times) {
  if (times <= 0) return;
  std::lock_guard lock(impl_->mu);
  // Repeated calls add up: 2 and then 1 lose the next three committed answers on that path.
  impl_->lose[path] += times;
}

void FakeHub::forgetDevice(const std::string& device_id) {
  std::lock_guard lock(impl_->mu);
  impl_->forget.insert(device_id);
}

void FakeHub::conflictNextAccess() {
  std::lock_guard lock(impl_->mu);
  impl_->conflict_next = true;
}

void FakeHub::setGrant(const std::string& grant_json) {
  std::lock_guard lock(impl_->mu);
  // Both forms are cleared first, so at most one is ever set, and empty text brings back the
  // default grant.
  impl_->grant_patch.reset();
  impl_->grant_raw.clear();
  if (grant_json.empty()) return;
  Json parsed = Json::parse(grant_json, nullptr, false);
  if (!parsed.is_discarded() && parsed.is_object()) {
    impl_->grant_patch = std::move(parsed);
  } else {
    // Text that does not parse, and valid JSON such as a list, is kept to be served literally.
    impl_->grant_raw = grant_json;
  }
}

std::vector<FakeHub::Seen> FakeHub::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

void FakeHub::clearRequests() {
  std::lock_guard lock(impl_->mu);
  // Clears only the records; counters, nonces, devices and telemetry stay.
  impl_->seen.clear();
}

std::map<std::string, uint64_t> FakeHub::lastCounters() const {
  std::lock_guard lock(impl_->mu);
  std::map<std::string, uint64_t> out;
  for (const auto& [id, device] : impl_->devices) out[id] = device.last_counter;
  return out;
}

bool FakeHub::setLastCounter(const std::string& device_id, uint64_t counter) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->devices.find(device_id);
  if (it == impl_->devices.end()) return false;
  // Raising this above the client's own counter provokes a regression refusal: after setting 10, a
  // request with 5 is refused and 11 is accepted.
  it->second.last_counter = counter;
  return true;
}

std::vector<std::string> FakeHub::telemetryLines() const {
  std::lock_guard lock(impl_->mu);
  // Returns a copy of the lines in the order their batches were accepted. Batch ids are not
  // stored, so a batch sent twice appears twice.
  return impl_->telemetry;
}

}  // namespace orv::testbed
