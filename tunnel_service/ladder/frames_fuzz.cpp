// Feeds arbitrary bytes to the node-side readers: as a stream of WebSocket
// frames, and as an upgrade answer. Either may refuse, never misbehave.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ladder/bridge.h"
#include "ladder/frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view rest = in;
  for (;;) {
    auto r = orv::ladder::ws::readFrame(rest);
    if (r.kind != orv::ladder::ws::ReadResult::Kind::kFrame) {
      if (r.kind == orv::ladder::ws::ReadResult::Kind::kFailed && !r.error) std::abort();
      break;
    }
    if (r.used == 0 || r.used > rest.size() || r.payload.size() >= orv::ladder::ws::kMaxMessage) std::abort();
    if ((r.opcode & 0x08) != 0 && r.payload.size() > orv::ladder::ws::kMaxControl) std::abort();
    rest.remove_prefix(r.used);
  }
  auto u = orv::ladder::detail::checkAnswer(in, "dGhlIHNhbXBsZSBub25jZQ==");
  if (u.status != 0 && (u.status < 100 || u.status > 999)) std::abort();
  if (u.status != 101 && !u.error) std::abort();
  // Whatever the node sent, the error text stays short (64 node bytes, none
  // longer than 4 once escaped) and has no control character.
  if (u.error) {
    const std::string& text = u.error->text();
    if (text.size() > 320) std::abort();
    for (char c : text) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) std::abort();
    }
  }
  return 0;
}
