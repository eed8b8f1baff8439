// Feeds arbitrary backend answers to the decoders the client runs on them.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hub/hub.h"
#include "hub/server_clock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace orv::hub;

  if (auto a = decodeAccess(text); a.ok()) {
    // What the engine stores must read back as the same record.
    std::string stored = orv::base::json::dump(to_json(*a));
    auto again = decodeAccess(stored);
    if (!again.ok() || orv::base::json::dump(to_json(*again)) != stored) std::abort();
  }
  (void)decodeRegistration(text);

  Headers h;
  h.add("Retry-After", std::string(text.substr(0, 24)));
  APIError e = apiError(401, text, h);
  if (e.code.empty() || e.retry_after.count() < 0) std::abort();
  (void)e.error();

  (void)serverLastCounter(text);
  (void)isTimestampRejection(text);
  (void)parseHttpDate(text);

  // A Date header as the client meets it after a refusal.
  auto clock = newClock("", orv::logx::Logger());
  const orv::base::WallTime local{std::chrono::seconds(1'700'000'000)};
  clock->measure(text, local);
  (void)clock->adopt(text, local);
  (void)clock->now(local);
  return 0;
}
