/*
 * Turns configuration text into a DeviceConfig, and a DeviceStatus into text of the same key=value
 * shape. parseConfig takes one line at a time, splits it at the first "=" and hands the value to a
 * strict parser. The first refusal ends the parse with an error, so a caller gets a complete
 * config or none. The state carried between lines is the line counter, the config so far and the
 * peer opened by the latest public_key.
 */
#include "wg/uapi.h"

#include <fmt/format.h>

#include <charconv>

namespace orv::wg {

namespace {

// A key that is safe to repeat in an error: a short word of the protocol's
// alphabet. Anything else might be a value written without its key.
bool printableKey(std::string_view key) {
  // The limit of 40 refuses a full 64-digit key pasted where a name belongs.
  if (key.empty() || key.size() > 40) return false;
  for (char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  // None of the accepted key names holds a digit, so a single digit marks the text as a possible
  // value: "ab12" is refused without being quoted.
  return key.find_first_of("0123456789") == std::string_view::npos;
}

template <class T>
bool parseUint(std::string_view text, T& out) {
  // 20 digits is the length of the largest 64-bit number, 18446744073709551615.
  if (text.empty() || text.size() > 20) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  // from_chars checks the range of T: 70000 read into a uint16_t gives an error and leaves out
  // unchanged.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool parseBool(std::string_view text, bool& out) {
  if (text == "true") {
    out = true;
    return true;
  }
  if (text == "false") {
    out = false;
    return true;
  }
  return false;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // Upper-case digits fall through to -1, so a key has just one accepted spelling.
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string keyHex(ByteView key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(key.size() * 2);
  for (uint8_t b : key) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

bool parseKeyHex(std::string_view text, MutableBytes out) {
  // The caller's buffer sets the length: 32 bytes need exactly 64 digits. A wrong length returns
  // before out is touched.
  if (text.size() != out.size() * 2) return false;
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hexDigit(text[2 * i]);
    int lo = hexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      // A bad digit late in the text would otherwise leave the earlier key bytes in the caller's
      // buffer.
      wipe(out.data(), out.size());
      return false;
    }
    // "a8" gives 10 << 4 | 8, which is 168.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

base::Result<DeviceConfig> parseConfig(std::string_view text, const EndpointParser& parse_endpoint) {
  DeviceConfig cfg;
  // Null until the first public_key and never null again, which is how device keys are refused
  // after a peer section starts.
  PeerConfig* peer = nullptr;
  size_t line_no = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The last line may lack its newline. Blank lines are skipped below but still counted, so
    // error numbers match the text.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++line_no;
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return base::errorf("line {}: no \"=\" between key and value", line_no);
    std::string_view key = line.substr(0, eq);
    std::string_view value = line.substr(eq + 1);
    if (!printableKey(key)) return base::errorf("line {}: unknown key", line_no);
    // These lambdas capture key and line_no by reference and are used within the same pass of the
    // loop.
    auto invalid = [&] { return base::errorf("line {}: invalid value for {}", line_no, key); };
    auto device_only = [&] { return base::errorf("line {}: {} belongs before the first public_key", line_no, key); };
    auto peer_only = [&] { return base::errorf("line {}: {} needs a public_key line before it", line_no, key); };

    if (key == "private_key") {
      if (peer) return device_only();
      PrivateKey k;
      if (!parseKeyHex(value, k.span())) return invalid();
      cfg.private_key = k;
    } else if (key == "listen_port") {
      if (peer) return device_only();
      uint16_t port = 0;
      if (!parseUint(value, port)) return invalid();
      cfg.listen_port = port;
    } else if (key == "fwmark") {
      if (peer) return device_only();
      uint32_t mark = 0;
      // An empty value means 0 here, though parseUint refuses empty text.
      if (!value.empty() && !parseUint(value, mark)) return invalid();
      cfg.fwmark = mark;
    } else if (key == "replace_peers") {
      if (peer) return device_only();
      if (!parseBool(value, cfg.replace_peers)) return invalid();
    } else if (key == "public_key") {
      PeerConfig p;
      if (!parseKeyHex(value, MutableBytes(p.public_key))) return invalid();
      cfg.peers.push_back(std::move(p));
      // Taken again after every push_back, because growth may move the stored peers. A repeated
      // public_key opens another entry; nothing is merged.
      peer = &cfg.peers.back();
    } else if (key == "remove") {
      if (!peer) return peer_only();
      if (!parseBool(value, peer->remove)) return invalid();
    } else if (key == "update_only") {
      if (!peer) return peer_only();
      if (!parseBool(value, peer->update_only)) return invalid();
    } else if (key == "endpoint") {
      if (!peer) return peer_only();
      auto ep = parse_endpoint(value);
      // The endpoint parser's own error is dropped, since it might quote the value.
      if (!ep) return invalid();
      peer->endpoint = *ep;
    } else if (key == "persistent_keepalive_interval") {
      if (!peer) return peer_only();
      uint16_t secs = 0;
      if (!parseUint(value, secs)) return invalid();
      peer->persistent_keepalive = secs;
    } else if (key == "replace_allowed_ips") {
      if (!peer) return peer_only();
      if (!parseBool(value, peer->replace_allowed_ips)) return invalid();
    } else if (key == "allowed_ip") {
      if (!peer) return peer_only();
      auto prefix = Prefix::parse(value);
      if (!prefix) return invalid();
      peer->allowed_ips.push_back(*prefix);
    } else if (key == "protocol_version") {
      if (!peer) return peer_only();
      // Checked but not stored.
      if (value != "1") return invalid();
    } else {
      return base::errorf("line {}: unknown key {}", line_no, key);
    }
  }
  return cfg;
}

std::string formatStatus(const DeviceStatus& status) {
  std::string out;
  auto put = [&out](std::string_view key, const auto& value) {
    fmt::format_to(std::back_inserter(out), "{}={}\n", key, value);
  };
  if (status.listen_port != 0) put("listen_port", status.listen_port);
  if (status.fwmark != 0) put("fwmark", status.fwmark);
  for (const PeerStatus& p : status.peers) {
    put("public_key", keyHex(p.public_key));
    put("protocol_version", 1);
    if (p.endpoint) put("endpoint", p.endpoint->text());
    auto since = p.last_handshake.time_since_epoch();
    // The whole seconds are taken off first, so the second field holds just the remainder:
    // 1700000000 s plus 5 ns is written as 1700000000 and 5.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    auto nsecs = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    put("last_handshake_time_sec", secs.count());
    put("last_handshake_time_nsec", nsecs.count());
    put("tx_bytes", p.tx_bytes);
    put("rx_bytes", p.rx_bytes);
    put("persistent_keepalive_interval", p.persistent_keepalive);
    for (const Prefix& a : p.allowed_ips) put("allowed_ip", a.text());
  }
  // Written even when there are no peers, so the output is never empty.
  put("errno", 0);
  return out;
}

}  // namespace orv::wg
