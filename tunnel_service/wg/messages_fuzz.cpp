// Feeds arbitrary datagrams to the parsers: each one must either refuse or
// round-trip byte for byte, and never read out of bounds.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "wg/messages.h"

namespace {

template <class M>
void roundTrip(orv::wg::ByteView d) {
  auto m = M::parse(d);
  if (!m) return;
  auto out = m->write();
  if (out.size() != d.size() || std::memcmp(out.data(), d.data(), d.size()) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orv::wg::ByteView d(data, size);
  auto type = orv::wg::classify(d);
  roundTrip<orv::wg::Initiation>(d);
  roundTrip<orv::wg::Response>(d);
  roundTrip<orv::wg::CookieReply>(d);
  auto header = orv::wg::TransportHeader::parse(d);
  if (header.has_value() != (type == orv::wg::MessageType::kTransport)) std::abort();
  (void)orv::wg::receiverIndex(d);
  return 0;
}
