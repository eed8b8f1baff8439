// Feeds arbitrary bytes to openCatalog() and checks that the result keeps its
// shape: a payload only on success or "expired", a known reason on every fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "contract/envelope.h"

namespace {

// Public half of a throwaway root that attested the working keys in the seed
// corpus; its private half was never stored.
const std::vector<std::string>& roots() {
  static const std::vector<std::string> kRoots = {
      std::string("\xfa\x38\x77\xa9\x82\xcc\xce\x6e\x72\x17\x36\x2e\xa0\x7b\x68\x4c"
                  "\xeb\x6c\x53\xd6\x99\x96\xd0\xb7\x16\xbc\x71\xc4\xc0\xf2\xb9\xdf",
                  32),
      std::string(31, '\x01'),  // a root of the wrong length is ignored, never used
  };
  return kRoots;
}

constexpr std::string_view kNetwork = "orvane";
constexpr int64_t kNow = 1700000000;
constexpr int64_t kLastVersion = 5;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  orv::contract::OpenResult r = orv::contract::openCatalog(bytes, roots(), kNetwork, kNow, kLastVersion);
  if (r.ok()) {
    check(r.opened.has_value());
    check(r.opened->head.network_id == kNetwork && r.opened->head.version >= kLastVersion);
    return 0;
  }
  const std::string reason = orv::contract::reasonOf(*r.err);
  check(r.err->text().rfind("catalog " + reason + ": ", 0) == 0);
  if (reason == orv::contract::kReasonExpired) {
    check(r.opened.has_value() && r.opened->head.expires_at < kNow);
  } else {
    check(!r.opened.has_value());
    check(reason == orv::contract::kReasonEnvelope || reason == orv::contract::kReasonSignature ||
          reason == orv::contract::kReasonPayload || reason == orv::contract::kReasonRollback);
  }
  return 0;
}
