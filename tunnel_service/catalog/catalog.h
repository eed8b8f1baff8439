// The server catalogue as the service reads it: nodes with their entry points,
// the two-hop pairs, the API's addresses and the ladder's numbers; the
// summaries shown to the UI and the two orderings that turn a request into
// candidate nodes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

namespace orv::catalog {

// "host:port", with an IPv6 literal put in brackets ("[2001:db8::1]:51820") so
// that the text can be dialled or used as a WireGuard endpoint. An address
// that already starts with '[' is taken as it stands.
std::string joinHostPort(std::string_view host, int64_t port);

struct EntryPoint {
  std::string address;
  int64_t port = 0;
  std::string path;  // empty counts as "wg"
  std::string transport;

  // `path`, or "wg" when empty.
  std::string pathKind() const;
  std::string hostPort() const { return joinHostPort(address, port); }
};

struct TLSEntry {
  std::string address;
  int64_t port = 0;
  std::string sha256;  // lower-case hex pin of the node's certificate

  std::string hostPort() const { return joinHostPort(address, port); }
};

struct Node {
  std::string id;
  std::string public_key;   // base64 of the WireGuard key
  std::string country_iso;  // compared without regard to case
  std::string city;
  std::optional<int64_t> weight;  // absent means 100
  std::string tier;
  std::vector<std::string> tags;
  std::vector<EntryPoint> entry_points;
  std::optional<TLSEntry> tls;
  // Not in JSON: set on chain nodes only.
  std::string via;       // id of the entry node that relays to this one
  int64_t via_port = 0;  // relay port on that entry node

  // id, or "id@Via" on a chain node.
  std::string key() const;
  // `weight`, 100 when absent; 0 and negative values as they are.
  int64_t effectiveWeight() const { return weight.value_or(100); }
  bool isPaid() const { return tier == "paid"; }
  bool leaving() const;
  bool isChain() const { return !via.empty(); }
  // The "wg" entry points in catalogue order.
  std::vector<EntryPoint> wgEntries() const;
  bool hasWgEntry() const;
};

struct API {
  std::vector<std::string> base_urls;
  std::vector<std::string> addresses;  // host:port
};

struct LadderPolicy {
  int64_t failures_per_entry = 0;       // carried, not acted on
  int64_t entries_before_fallback = 0;  // carried, not acted on
  std::optional<bool> refresh_catalog_before_terminal;
};

struct ProbePolicy {
  double window_sec = 0;
};

struct PathPolicy {
  LadderPolicy ladder;
  ProbePolicy probe;
  // True unless the catalogue says false.
  bool refreshBeforeTerminal() const { return ladder.refresh_catalog_before_terminal.value_or(true); }
};

struct MultihopPair {
  std::string entry_node;
  std::string exit_node;
  int64_t entry_port = 0;
};

// UI summaries.
struct Country {
  std::string iso;  // upper case
  bool has_free = false;
  bool has_paid = false;
  std::vector<std::string> cities;
  int64_t nodes = 0;
  bool operator==(const Country&) const = default;
};
struct Chain {
  std::string entry;
  std::string exit;
  bool operator==(const Chain&) const = default;
};
base::json::Ordered to_json(const Country& c);
base::json::Ordered to_json(const Chain& c);

// Source of randomness for the orderings.
class Rand {
 public:
  virtual ~Rand() = default;
  // Uniform in [0, n) for n >= 1.
  virtual int64_t intn(int64_t n) = 0;
};

// A seeded generator whose draws are serialised by its own lock.
class SeededRand final : public Rand {
 public:
  explicit SeededRand(uint64_t seed) : gen_(seed) {}
  int64_t intn(int64_t n) override;

 private:
  std::mutex mu_;
  std::mt19937_64 gen_;
};

using KeySet = std::set<std::string, std::less<>>;

// Errors of the orderings; compare with Error::is.
const base::Error& errNoNode();   // "catalog: no node in this country"
const base::Error& errNoChain();  // "catalog: no chain between these countries"

struct Catalog {
  std::string fmt;
  std::string network_id;
  int64_t version = 0;
  int64_t issued_at = 0;
  int64_t expires_at = 0;
  catalog::API api;
  int64_t persistent_keepalive_sec = 0;
  PathPolicy path_policy;
  std::vector<catalog::Node> nodes;
  base::json::Value awg_params;  // as received; null when absent
  std::vector<MultihopPair> multihop_pairs;
  // Not in JSON: ids of nodes left out by parse() because an entry point or TLS
  // address could not be put safely into configuration text.
  std::vector<std::string> dropped;

  // The first node with that id, or nullptr.
  const catalog::Node* node(std::string_view id) const;
  std::vector<Country> countries() const;
  std::vector<Chain> chains() const;
  // Candidate nodes of a country (every country when empty), weighted-shuffled.
  base::Result<std::vector<catalog::Node>> order(std::string_view country, const KeySet& excluded, bool skip_leaving,
                                                 Rand& rnd) const;
  // Chain nodes between two countries (either may be empty), weighted-shuffled.
  base::Result<std::vector<catalog::Node>> chainOrder(std::string_view entry_country, std::string_view exit_country,
                                                      const KeySet& excluded, bool skip_leaving, Rand& rnd) const;
};

// Decodes a catalogue payload; "catalog: payload does not decode: <cause>".
base::Result<Catalog> parse(std::string_view payload);

// A draw without replacement, weight by weight: one rnd.intn() per node.
std::vector<Node> weightedShuffle(std::vector<Node> nodes, Rand& rnd);

// False for an address that must not reach configuration text or a request
// line: control bytes, blanks or '='.
bool safeAddress(std::string_view address);

}  // namespace orv::catalog
