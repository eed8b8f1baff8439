// Feeds arbitrary bytes to parse() and, when they decode, runs every question
// and ordering over the result, checking the shapes they promise.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "catalog/catalog.h"

namespace {

// Aborts rather than using assert(), so a broken promise still stops the fuzzer in builds that
// define NDEBUG.
void check(bool ok) {
  if (!ok) std::abort();
}

void checkCandidates(const orv::base::Result<std::vector<orv::catalog::Node>>& r, const orv::base::Error& none,
                     size_t limit) {
  // A refusal is acceptable only as the caller's sentinel `none`. A success must hold at least one
  // node and no more than `limit`, so an empty list never counts as an answer.
  if (!r.ok()) {
    check(r.error().is(none));
    return;
  }
  check(!r->empty() && r->size() <= limit);
  for (const orv::catalog::Node& n : *r) {
    check(n.hasWgEntry() || n.tls.has_value());
    for (const auto& e : n.entry_points) check(!e.hostPort().empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orv::catalog;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto cat = parse(bytes);
  if (!cat.ok()) {
    // rfind with position 0 matches only at the start, so this is a prefix test that leaves the
    // rest of the message free.
    check(cat.error().text().rfind("catalog: payload does not decode: ", 0) == 0);
    return 0;
  }
  for (const Node& n : cat->nodes) {
    for (const auto& e : n.entry_points) check(safeAddress(e.address));
    if (n.tls) check(safeAddress(n.tls->address));
    (void)n.wgEntries();
  }

  auto countries = cat->countries();
  // Uses a strict `<`, so equal neighbouring codes would pass; only a descending step aborts.
  check(std::is_sorted(countries.begin(), countries.end(),
                       [](const Country& a, const Country& b) { return a.iso < b.iso; }));
  auto chains = cat->chains();
  check(chains.size() <= cat->multihop_pairs.size());

  // Seeded from the input length, so replaying the same bytes repeats the same orderings.
  SeededRand rnd(size);
  checkCandidates(cat->order("", {}, false, rnd), errNoNode(), cat->nodes.size());
  for (const Country& c : countries) {
    checkCandidates(cat->order(c.iso, {}, true, rnd), errNoNode(), cat->nodes.size());
  }
  checkCandidates(cat->chainOrder("", "", {}, false, rnd), errNoChain(), cat->multihop_pairs.size());
  for (const Chain& c : chains) {
    checkCandidates(cat->chainOrder(c.entry, c.exit, {}, false, rnd), errNoChain(), cat->multihop_pairs.size());
  }
  return 0;
}
