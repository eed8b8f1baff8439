// Feeds arbitrary bytes to Parse and, when they decode, runs every question
// and ordering over the result, checking the shapes they promise.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "catalog/catalog.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckCandidates(const orv::base::Result<std::vector<orv::catalog::Node>>& r, const orv::base::Error& none,
                     size_t limit) {
  if (!r.ok()) {
    Check(r.error().is(none));
    return;
  }
  Check(!r->empty() && r->size() <= limit);
  for (const orv::catalog::Node& n : *r) {
    Check(n.HasWGEntry() || n.tls.has_value());
    for (const auto& e : n.entry_points) Check(!e.HostPort().empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orv::catalog;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto cat = Parse(bytes);
  if (!cat.ok()) {
    Check(cat.error().text().rfind("catalog: payload does not decode: ", 0) == 0);
    return 0;
  }
  for (const Node& n : cat->nodes) {
    for (const auto& e : n.entry_points) Check(SafeAddress(e.address));
    if (n.tls) Check(SafeAddress(n.tls->address));
    (void)n.WGEntries();
  }

  auto countries = cat->Countries();
  Check(std::is_sorted(countries.begin(), countries.end(),
                       [](const Country& a, const Country& b) { return a.iso < b.iso; }));
  auto chains = cat->Chains();
  Check(chains.size() <= cat->multihop_pairs.size());

  SeededRand rnd(size);
  CheckCandidates(cat->Order("", {}, false, rnd), ErrNoNode(), cat->nodes.size());
  for (const Country& c : countries) {
    CheckCandidates(cat->Order(c.iso, {}, true, rnd), ErrNoNode(), cat->nodes.size());
  }
  CheckCandidates(cat->ChainOrder("", "", {}, false, rnd), ErrNoChain(), cat->multihop_pairs.size());
  for (const Chain& c : chains) {
    CheckCandidates(cat->ChainOrder(c.entry, c.exit, {}, false, rnd), ErrNoChain(), cat->multihop_pairs.size());
  }
  return 0;
}
