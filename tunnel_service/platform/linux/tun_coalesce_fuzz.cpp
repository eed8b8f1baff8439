// Feeds arbitrary packets to the joining of TCP flows and UDP trains, tried
// as the device tries them: it must never read or write out of bounds, and
// whatever it joins must cut back, as the system would cut it, into as many
// packets carrying the same payload bytes; a UDP train into the very same
// datagrams.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/linux/tun_offload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using orv::platform::VirtioHeader;
  // Packets as a two-byte length, then that many bytes.
  std::vector<std::vector<uint8_t>> packets;
  while (size >= 2 && packets.size() < 80) {
    size_t len = std::min<size_t>(size - 2, static_cast<size_t>(data[0] << 8 | data[1]));
    packets.emplace_back(data + 2, data + 2 + len);
    data += 2 + len;
    size -= 2 + len;
  }
  const auto originals = packets;
  std::vector<std::span<uint8_t>> spans(packets.begin(), packets.end());
  for (size_t at = 0; at < spans.size();) {
    VirtioHeader header;
    size_t n = orv::platform::coalesceTcp(std::span(spans).subspan(at), header);
    if (n == 1) n = orv::platform::coalesceUdp(std::span(spans).subspan(at), header);
    if (n == 0 || at + n > spans.size()) std::abort();
    if (n == 1 && spans[at].size() != originals[at].size()) std::abort();
    if (n > 1) {
      std::vector<uint8_t> joined(spans[at].begin(), spans[at].end());
      size_t payload = spans[at].size() - header.hdr_len;
      for (size_t i = 1; i < n; ++i) {
        joined.insert(joined.end(), spans[at + i].begin() + header.hdr_len, spans[at + i].end());
        payload += spans[at + i].size() - header.hdr_len;
      }
      std::vector<std::vector<uint8_t>> storage(n, std::vector<uint8_t>(65536));
      std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
      std::vector<size_t> sizes(n);
      auto r = orv::platform::splitSegments(header, joined, bufs, sizes, 0);
      if (r.err || r.count != n) std::abort();
      size_t back = 0;
      for (size_t i = 0; i < n; ++i) back += sizes[i] - header.hdr_len;
      if (back != payload) std::abort();
      if (header.gso_type == VirtioHeader::kGsoUdpL4) {
        for (size_t i = 0; i < n; ++i) {
          const auto& want = originals[at + i];
          if (sizes[i] != want.size() || std::memcmp(storage[i].data(), want.data(), want.size()) != 0) std::abort();
        }
      }
    }
    at += n;
  }
  return 0;
}
