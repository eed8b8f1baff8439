/*
 * Decodes the JSON payload into a Catalog and answers the service's questions about it. parse()
 * runs the read() overloads, which call one another by argument type, then moves nodes with an
 * unfit address out of `nodes` and records their ids in `dropped`. order() and chainOrder() filter
 * copies of nodes, set aside those without a positive weight while others remain, and pass the
 * rest to weightedShuffle(), which draws from the caller's Rand. countries() and chains() reduce
 * the same data to sorted summaries, which to_json() turns into JSON. The queries are const, so
 * the state that moves during an ordering is the generator's.
 */
#include "catalog/catalog.h"

#include <algorithm>
#include <limits>
#include <map>
#include <tuple>
#include <utility>

namespace orv::catalog {

namespace json = base::json;

namespace {

// Changes ASCII letters only and so does not depend on the locale; other bytes, blanks included,
// pass through: "De" gives "DE", "fr " gives "FR ".
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Independent of the locale and defined for negative char values, unlike std::isspace.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Requested countries are trimmed and upper-cased; node codes only upper-cased.
std::string normaliseRequest(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  // " \tdE\n" ends up as "DE". A request of blanks alone ends up empty, which the orderings take
  // as every country.
  return upper(s);
}

// Reads an optional member: absent or null leaves `out` empty.
template <class T>
base::Status readOptional(const json::Value& obj, std::string_view name, std::optional<T>& out) {
  const json::Value* m = json::member(obj, name);
  if (m == nullptr || m->is_null()) return {};
  using json::read;
  // Filled locally, so that a failed read leaves `out` as it was.
  T value{};
  // The unqualified call lets json::read serve library types while argument-dependent lookup finds
  // this namespace's overloads, such as the one for TLSEntry.
  if (base::Status s = read(*m, value); !s.ok()) return base::wrap(s.error(), fmt::format("field {}", name));
  out = std::move(value);
  return {};
}

// Chained reads that stop at the first error.
class Fields {
 public:
  // Keeps a reference to `v`, which must outlive the object; the read() functions below use it
  // within a single expression.
  explicit Fields(const json::Value& v) : v_(v), r_(v) {}
  template <class T>
  Fields& field(std::string_view name, T& out) {
    r_.field(name, out);
    return *this;
  }
  template <class T>
  Fields& optional(std::string_view name, std::optional<T>& out) {
    // Skipped once a read of either kind has failed, so a later optional member cannot replace the
    // error held in err_.
    if (r_.status().ok() && !err_) {
      if (base::Status s = readOptional(v_, name, out); !s.ok()) err_ = s.error();
    }
    return *this;
  }
  base::Status status() const {
    if (base::Status s = r_.status(); !s.ok()) return s;
    return err_ ? base::Status(*err_) : base::Status();
  }

 private:
  const json::Value& v_;
  json::Reader r_;
  std::optional<base::Error> err_;
};

// One unfit address condemns the whole node, even when its other entry points would do.
bool hasAddressFault(const Node& n) {
  for (const EntryPoint& e : n.entry_points) {
    if (!safeAddress(e.address)) return true;
  }
  return n.tls && !safeAddress(n.tls->address);
}

bool contains(const std::vector<std::string>& tags, std::string_view tag) {
  return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

// Step 5 of both orderings: the positive weights, or everyone when none is.
std::vector<Node> keepWeighted(std::vector<Node> candidates) {
  // Weights 100, 0 and -3 leave only the first; 0 and -3 alone both stay, so such nodes act as a
  // reserve for when nothing better is left.
  std::vector<Node> kept;
  for (Node& n : candidates) {
    if (n.effectiveWeight() > 0) kept.push_back(std::move(n));
  }
  if (kept.empty()) return candidates;  // nothing was moved out
  return kept;
}

// The floor of 1 gives reserve nodes a chance and keeps the total of a non-empty list at 1 or
// more, as Rand::intn() requires.
int64_t drawWeight(const Node& n) { return std::max<int64_t>(n.effectiveWeight(), 1); }

// A catalogue whose weights overflow int64 still orders every node: the sum
// stops at the top of the range instead of wrapping.
int64_t saturatingAdd(int64_t a, int64_t b) {
  // Comparing against max - b avoids computing the overflowing sum. This holds for b >= 0, which
  // drawWeight() guarantees.
  return a > std::numeric_limits<int64_t>::max() - b ? std::numeric_limits<int64_t>::max() : a + b;
}

}  // namespace

std::string joinHostPort(std::string_view host, int64_t port) {
  // A colon anywhere marks an IPv6 literal, so the host must not carry a port already: "a:1" with
  // port 2 would give "[a:1]:2".
  if (host.find(':') != std::string_view::npos && (host.empty() || host.front() != '[')) {
    return fmt::format("[{}]:{}", host, port);
  }
  return fmt::format("{}:{}", host, port);
}

bool safeAddress(std::string_view address) {
  for (char ch : address) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the comparison with
    // 0x20; after the cast they pass.
    auto c = static_cast<unsigned char>(ch);
    // The first comparison covers the blank, tab, CR and LF, which could end a word or a line. An
    // empty address has no byte to refuse and passes.
    if (c <= 0x20 || c == 0x7f || c == '=') return false;
  }
  return true;
}

std::string EntryPoint::pathKind() const { return path.empty() ? "wg" : path; }

// The two forms keep exclusions apart: excluding "us1@de1" leaves the plain node "us1" available,
// and the reverse.
std::string Node::key() const { return via.empty() ? id : id + "@" + via; }

bool Node::leaving() const { return contains(tags, "leave"); }

std::vector<EntryPoint> Node::wgEntries() const {
  std::vector<EntryPoint> out;
  for (const EntryPoint& e : entry_points) {
    if (e.pathKind() == "wg") out.push_back(e);
  }
  return out;
}

bool Node::hasWgEntry() const {
  return std::any_of(entry_points.begin(), entry_points.end(),
                     [](const EntryPoint& e) { return e.pathKind() == "wg"; });
}

// --- decoding ---

base::Status read(const json::Value& v, EntryPoint& out) {
  return json::Reader(v)
      .field("address", out.address)
      .field("port", out.port)
      .field("path", out.path)
      .field("transport", out.transport)
      .status();
}

base::Status read(const json::Value& v, TLSEntry& out) {
  return json::Reader(v).field("address", out.address).field("port", out.port).field("sha256", out.sha256).status();
}

// Weight and TLS are optional because absence has its own meaning: no weight counts as 100 while 0
// is a reserve node, and "tls": {} still counts as a TLS entry.
base::Status read(const json::Value& v, Node& out) {
  return Fields(v)
      .field("id", out.id)
      .field("public_key", out.public_key)
      .field("country_iso", out.country_iso)
      .field("city", out.city)
      .optional("weight", out.weight)
      .field("tier", out.tier)
      .field("tags", out.tags)
      .field("entry_points", out.entry_points)
      .optional("tls", out.tls)
      .status();
}

base::Status read(const json::Value& v, API& out) {
  return json::Reader(v).field("base_urls", out.base_urls).field("addresses", out.addresses).status();
}

base::Status read(const json::Value& v, LadderPolicy& out) {
  return Fields(v)
      .field("failures_per_entry", out.failures_per_entry)
      .field("entries_before_fallback", out.entries_before_fallback)
      .optional("refresh_catalog_before_terminal", out.refresh_catalog_before_terminal)
      .status();
}

base::Status read(const json::Value& v, ProbePolicy& out) {
  return json::Reader(v).field("window_sec", out.window_sec).status();
}

base::Status read(const json::Value& v, PathPolicy& out) {
  return json::Reader(v).field("ladder", out.ladder).field("probe", out.probe).status();
}

base::Status read(const json::Value& v, MultihopPair& out) {
  return json::Reader(v)
      .field("entry_node", out.entry_node)
      .field("exit_node", out.exit_node)
      .field("entry_port", out.entry_port)
      .status();
}

base::Status read(const json::Value& v, Catalog& out) {
  return json::Reader(v)
      .field("fmt", out.fmt)
      .field("network_id", out.network_id)
      .field("version", out.version)
      .field("issued_at", out.issued_at)
      .field("expires_at", out.expires_at)
      .field("api", out.api)
      .field("persistent_keepalive_sec", out.persistent_keepalive_sec)
      .field("path_policy", out.path_policy)
      .field("nodes", out.nodes)
      .field("awg_params", out.awg_params)
      .field("multihop_pairs", out.multihop_pairs)
      .status();
}

base::Result<Catalog> parse(std::string_view payload) {
  // Gives syntax errors and wrongly typed members the same prefix, with the cause kept behind it.
  auto fail = [](const base::Error& e) { return base::wrap(e, "catalog: payload does not decode"); };
  base::Result<json::Value> doc = json::parse(payload);
  if (!doc.ok()) return fail(doc.error());
  Catalog cat;
  if (base::Status s = read(*doc, cat); !s.ok()) return fail(s.error());
  // Addresses end up in WireGuard configuration lines and in the bridge's
  // request head; a node whose address could break out of either is left out
  // rather than the whole catalogue refused.
  auto bad = std::stable_partition(cat.nodes.begin(), cat.nodes.end(),
                                   [](const catalog::Node& n) { return !hasAddressFault(n); });
  // The partition is stable, so `dropped` follows payload order. The ids must be copied before the
  // erase destroys their nodes.
  for (auto it = bad; it != cat.nodes.end(); ++it) cat.dropped.push_back(it->id);
  // Pairs naming an erased node stay in multihop_pairs; chains() and chainOrder() skip a pair when
  // node() finds no match.
  cat.nodes.erase(bad, cat.nodes.end());
  return cat;
}

// --- questions and summaries ---

const catalog::Node* Catalog::node(std::string_view id) const {
  // Where ids repeat, the first node wins here, though order() can still return both. The pointer
  // refers into `nodes` and is void once that vector is changed or destroyed.
  for (const catalog::Node& n : nodes) {
    if (n.id == id) return &n;
  }
  return nullptr;
}

// Grouping by upper-cased code merges "de" and "DE", and the map yields the countries sorted by
// code.
std::vector<Country> Catalog::countries() const {
  std::map<std::string, Country> by_iso;
  for (const catalog::Node& n : nodes) {
    std::string iso = upper(n.country_iso);
    if (iso.empty()) continue;
    Country& c = by_iso[iso];
    c.iso = iso;
    // Counts nodes without a usable path too, so a listed country can still give errNoNode() in
    // order().
    ++c.nodes;
    (n.isPaid() ? c.has_paid : c.has_free) = true;
    if (!n.city.empty() && !contains(c.cities, n.city)) c.cities.push_back(n.city);
  }
  std::vector<Country> out;
  out.reserve(by_iso.size());
  for (auto& [iso, c] : by_iso) {
    std::sort(c.cities.begin(), c.cities.end());
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<Chain> Catalog::chains() const {
  std::vector<Chain> out;
  for (const MultihopPair& p : multihop_pairs) {
    const catalog::Node* entry = node(p.entry_node);
    const catalog::Node* exit = node(p.exit_node);
    // The entry needs a "wg" entry point because chainOrder() takes the relay's address from it;
    // the exit needs no path of its own.
    if (entry == nullptr || exit == nullptr || p.entry_port <= 0 || !entry->hasWgEntry()) continue;
    Chain c{upper(entry->country_iso), upper(exit->country_iso)};
    // Several pairs may join the same two countries, and each combination is listed once.
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(std::move(c));
  }
  std::sort(out.begin(), out.end(),
            [](const Chain& a, const Chain& b) { return std::tie(a.entry, a.exit) < std::tie(b.entry, b.exit); });
  return out;
}

json::Ordered to_json(const Country& c) {
  json::Ordered o = json::Ordered::object();
  o["iso"] = c.iso;
  o["has_free"] = c.has_free;
  o["has_paid"] = c.has_paid;
  o["cities"] = c.cities.empty() ? json::Ordered::array() : json::Ordered(c.cities);
  o["nodes"] = c.nodes;
  return o;
}

json::Ordered to_json(const Chain& c) {
  json::Ordered o = json::Ordered::object();
  o["entry"] = c.entry;
  o["exit"] = c.exit;
  return o;
}

// --- orderings ---

const base::Error& errNoNode() {
  static const base::Error kE = base::Error::sentinel("catalog: no node in this country");
  return kE;
}

const base::Error& errNoChain() {
  static const base::Error kE = base::Error::sentinel("catalog: no chain between these countries");
  return kE;
}

base::Result<std::vector<catalog::Node>> Catalog::order(std::string_view country, const KeySet& excluded,
                                                        bool skip_leaving, Rand& rnd) const {
  const std::string want = normaliseRequest(country);
  std::vector<catalog::Node> candidates;
  for (const catalog::Node& n : nodes) {
    // The node's code is not trimmed, so a node with "FR " is not found by a request for "FR".
    if (!want.empty() && want != upper(n.country_iso)) continue;
    if (excluded.count(n.key()) != 0) continue;
    if (skip_leaving && n.leaving()) continue;
    if (!n.hasWgEntry() && !n.tls) continue;
    candidates.push_back(n);
  }
  // Returns before the shuffle, so a failed request uses up no draw.
  if (candidates.empty()) return errNoNode();
  return weightedShuffle(keepWeighted(std::move(candidates)), rnd);
}

base::Result<std::vector<catalog::Node>> Catalog::chainOrder(std::string_view entry_country,
                                                             std::string_view exit_country, const KeySet& excluded,
                                                             bool skip_leaving, Rand& rnd) const {
  const std::string want_entry = normaliseRequest(entry_country);
  const std::string want_exit = normaliseRequest(exit_country);
  std::vector<catalog::Node> candidates;
  for (const MultihopPair& p : multihop_pairs) {
    const catalog::Node* entry = node(p.entry_node);
    const catalog::Node* exit = node(p.exit_node);
    if (entry == nullptr || exit == nullptr || p.entry_port <= 0) continue;
    if (!want_entry.empty() && want_entry != upper(entry->country_iso)) continue;
    if (!want_exit.empty() && want_exit != upper(exit->country_iso)) continue;
    // The relay is dialled at the entry node's first "wg" address, combined with the port from the
    // pair.
    const auto first_wg = std::find_if(entry->entry_points.begin(), entry->entry_points.end(),
                                       [](const EntryPoint& e) { return e.pathKind() == "wg"; });
    if (first_wg == entry->entry_points.end()) continue;

    // Copying the exit node gives the chain its id, public key, country and weight, and leaves the
    // catalogue's own node untouched.
    catalog::Node chain = *exit;
    chain.via = entry->id;
    chain.via_port = p.entry_port;
    // The exit's TLS address leads straight to the exit and would bypass the entry node.
    chain.tls.reset();
    chain.entry_points = {EntryPoint{first_wg->address, p.entry_port, "wg", "udp"}};
    // A chain leaves when either end does; the second test avoids adding the tag twice.
    if (entry->leaving() && !exit->leaving()) chain.tags.push_back("leave");

    // Must follow the setting of `via` and of the tags, since key() and leaving() read them.
    if (excluded.count(chain.key()) != 0) continue;
    if (skip_leaving && chain.leaving()) continue;
    candidates.push_back(std::move(chain));
  }
  if (candidates.empty()) return errNoChain();
  return weightedShuffle(keepWeighted(std::move(candidates)), rnd);
}

std::vector<Node> weightedShuffle(std::vector<Node> nodes, Rand& rnd) {
  std::vector<Node> out;
  out.reserve(nodes.size());
  while (!nodes.empty()) {
    int64_t total = 0;
    for (const Node& n : nodes) total = saturatingAdd(total, drawWeight(n));
    // Kept in range even if a generator misbehaves, so the walk cannot overflow.
    const int64_t r0 = std::clamp<int64_t>(rnd.intn(total), 0, total - 1);
    // The draw is below the total, which is at most the sum of the weights, so the walk below
    // finds a node and this start value is replaced.
    size_t pick = nodes.size() - 1;
    int64_t r = r0;
    for (size_t i = 0; i < nodes.size(); ++i) {
      // Each node owns a stretch as long as its weight. With 100 and 300, a draw of 99 falls to -1
      // at the first node; 100 falls to 0 there and to -300 at the second.
      r -= drawWeight(nodes[i]);
      if (r < 0) {
        pick = i;
        break;
      }
    }
    out.push_back(std::move(nodes[pick]));
    // Erasing rather than swapping keeps the remaining nodes in order, which the next walk depends
    // on.
    nodes.erase(nodes.begin() + static_cast<std::ptrdiff_t>(pick));
  }
  return out;
}

int64_t SeededRand::intn(int64_t n) {
  // Answers without touching the generator, and keeps n = 0 from giving the distribution an upper
  // bound below its lower one.
  if (n <= 1) return 0;
  std::lock_guard lock(mu_);
  // The distribution includes its upper bound, hence n - 1.
  return std::uniform_int_distribution<int64_t>(0, n - 1)(gen_);
}

}  // namespace orv::catalog
