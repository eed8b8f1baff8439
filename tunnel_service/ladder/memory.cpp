#include "ladder/memory.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/json.h"

namespace orv::ladder {

namespace json = base::json;

namespace {

// 32 small members; anything much larger is not a file of ours.
constexpr size_t kMaxFile = 256u << 10;

}  // namespace

Memory::Memory(std::filesystem::path path, std::function<int64_t()> now)
    : path_(std::move(path)), now_(std::move(now)) {}

Memory::Members Memory::read() const {
  base::Result<std::string> bytes = base::readFile(path_, kMaxFile);
  if (!bytes.ok()) return {};
  base::Result<json::Value> doc = json::parse(*bytes);
  if (!doc.ok() || !doc->is_object()) return {};
  Members out;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    Entry r;
    base::Status s = json::Reader(it.value()).field("port", r.port).field("tls", r.tls).field("at", r.at).status();
    // One bad member must not cost what was learnt about the other networks.
    if (s.ok()) out[it.key()] = r;
  }
  return out;
}

Remembered Memory::get(std::string_view network) const {
  std::lock_guard lock(mu_);
  Members m = read();
  auto it = m.find(network);
  if (it == m.end()) return {};
  return {it->second.port, it->second.tls};
}

void Memory::rememberUdp(std::string_view network, int64_t port) {
  update(network, [port](Entry& r) {
    r.port = port;
    r.tls = false;
  });
}

void Memory::rememberTls(std::string_view network) {
  update(network, [](Entry& r) { r.tls = true; });
}

void Memory::forget(std::string_view network) {
  update(network, [](Entry& r) {
    r.port = 0;
    r.tls = false;
  });
}

void Memory::update(std::string_view network, const std::function<void(Entry&)>& change) {
  std::lock_guard lock(mu_);
  Members m = read();
  auto [it, inserted] = m.try_emplace(std::string(network));
  change(it->second);
  it->second.at = now_();

  if (m.size() > kMemoryMembers) {
    // Oldest first; the member just written is never a victim, even when the
    // wall clock stepped back and made it look old.
    std::vector<Members::iterator> others;
    for (auto o = m.begin(); o != m.end(); ++o) {
      if (o != it) others.push_back(o);
    }
    const size_t excess = m.size() - kMemoryMembers;
    std::partial_sort(others.begin(), others.begin() + static_cast<std::ptrdiff_t>(excess), others.end(),
                      [](const Members::iterator& a, const Members::iterator& b) {
                        return a->second.at != b->second.at ? a->second.at < b->second.at : a->first < b->first;
                      });
    for (size_t i = 0; i < excess; ++i) m.erase(others[i]);
  }

  json::Ordered doc = json::Ordered::object();
  for (const auto& [key, r] : m) {
    json::Ordered member = json::Ordered::object();
    json::putOmitempty(member, "port", r.port);
    json::putOmitempty(member, "tls", r.tls);
    member["at"] = r.at;
    doc[key] = std::move(member);
  }
  // Errors are dropped on purpose: the old file stays and the change is lost.
  (void)base::writeFileAtomic(path_, json::dump(doc), 0600);
}

}  // namespace orv::ladder
