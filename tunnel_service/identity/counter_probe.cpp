// Takes signing counters from a plain file store forever and prints each one
// after nextCounter() has returned it, so every printed value was persisted.
#include <cinttypes>
#include <cstdio>
#include <memory>

#include "identity/identity.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s STORE_FILE\n", argv[0]);
    return 2;
  }
  orv::identity::Manager manager(std::make_shared<orv::identity::PlainFileStore>(argv[1]), orv::logx::Logger());
  for (;;) {
    orv::base::Status s = manager.withSigningLock([&]() -> orv::base::Status {
      auto n = manager.nextCounter();
      if (!n.ok()) return n.error();
      std::printf("%" PRIu64 "\n", *n);
      std::fflush(stdout);
      return {};
    });
    if (!s.ok()) {
      std::fprintf(stderr, "%s\n", s.error().text().c_str());
      return 1;
    }
  }
}
