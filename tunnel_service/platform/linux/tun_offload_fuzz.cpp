// Feeds arbitrary TUN reads (virtio header, then the packet) to the
// segmentation: it must never write past a buffer, and every packet it
// reports must fit the buffer it was put in.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/linux/tun_offload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using orv::platform::VirtioHeader;
  if (size < VirtioHeader::kSize + 2) return 0;
  // Two bytes pick the buffers: how many and how large, so short ones are tried.
  size_t count = 1 + data[0] % 64;
  size_t each = 64 + size_t{data[1]} * 8;
  data += 2;
  size -= 2;
  auto header = VirtioHeader::parse(std::span<const uint8_t, VirtioHeader::kSize>(data, VirtioHeader::kSize));
  // Exactly sized allocations, so the sanitizer sees any write past one.
  std::vector<std::vector<uint8_t>> storage(count, std::vector<uint8_t>(each));
  std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<size_t> sizes(count);
  const size_t offset = 16;
  auto r = orv::platform::splitSegments(header, std::span(data + VirtioHeader::kSize, size - VirtioHeader::kSize), bufs,
                                        sizes, offset);
  if (r.count > count) std::abort();
  if (r.count > 0 && r.err && !r.err->is(orv::wg::errTooManySegments())) std::abort();
  for (size_t i = 0; i < r.count; ++i) {
    if (sizes[i] > each - offset) std::abort();
  }
  return 0;
}
