// Per physical network, the way into the nodes that worked last: the UDP port
// whose knock answered, or that only the TLS bridge got through. Kept in one
// small JSON file so it survives restarts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace orv::ladder {

inline constexpr std::string_view kMemoryFile = "ladder-memory.json";
inline constexpr size_t kMemoryMembers = 32;

struct Remembered {
  int64_t port = 0;  // 0 for none
  bool tls = false;
};

// Every operation reads the file, and every change writes it back whole, under
// one lock; nothing is cached. Errors are never reported: an unreadable file
// remembers nothing, a member that does not read is left out, an unwritable
// file loses the change. A caller without a Memory (a two-hop chain's round)
// treats that as port 0 and no TLS flag.
class Memory {
 public:
  // `now` gives Unix seconds (the local wall clock).
  Memory(std::filesystem::path path, std::function<int64_t()> now);

  Remembered get(std::string_view network) const;
  // Sets the port and clears the TLS flag.
  void rememberUdp(std::string_view network, int64_t port);
  // Sets the TLS flag and keeps the port.
  void rememberTls(std::string_view network);
  // Clears both; the member stays with its time.
  void forget(std::string_view network);

 private:
  struct Entry {
    int64_t port = 0;
    bool tls = false;
    int64_t at = 0;
  };
  using Members = std::map<std::string, Entry, std::less<>>;

  Members read() const;  // under mu_
  void update(std::string_view network, const std::function<void(Entry&)>& change);

  const std::filesystem::path path_;
  const std::function<int64_t()> now_;
  mutable std::mutex mu_;
};

}  // namespace orv::ladder
