// The device's secrets and registration state, kept as one JSON record in a
// secret store the host provides. Manager is the only way to read or change it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/crypto.h"
#include "base/result.h"
#include "logx/logx.h"

namespace orv::identity {

// What load() returns when nothing was ever saved: "identity: nothing stored".
const base::Error& errNothingStored();
// What nextCounter() returns once the counter has reached its largest value:
// "identity: counter exhausted". Wrapping to 0 would make the backend refuse
// every later request, so signing stops instead.
const base::Error& errCounterExhausted();

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual base::Result<std::string> load() = 0;
  virtual base::Status save(std::string_view bytes) = 0;
};

struct Identity {
  base::crypto::Secret api_seed;    // 32-byte Ed25519 seed
  base::crypto::Secret tunnel_key;  // 32-byte X25519 private key
  std::string device_id;            // empty = not registered
  std::string account_code;
  uint64_t counter = 0;

  // The 64-byte Ed25519 private key expanded from api_seed.
  base::crypto::Secret apiKey() const;
  std::string apiPublicKeyBase64() const;
  // Empty when tunnel_key is not a usable X25519 private key.
  std::string tunnelPublicKeyBase64() const;
  bool registered() const { return !device_id.empty(); }
  bool valid() const;
};

// The stored JSON form, members in order: api_seed, tunnel_key, device_id and
// account_code (omitted when empty), counter.
std::string encode(const Identity& id);
base::Result<Identity> decode(std::string_view bytes);

// A fresh record: random API seed and tunnel key, not registered, counter 0.
Identity generate();

// One lock serialises every operation. get(), setRegistration(),
// forgetRegistration() and reset() take it themselves. peek(), nextCounter() and
// resyncCounter() do not: they are called only from the operation given to
// withSigningLock(), which holds the lock for its whole run (network round trips
// included). Calling a locking operation from inside that operation would
// deadlock; debug builds assert both rules.
class Manager {
 public:
  // Logs through log.with("identity").
  Manager(std::shared_ptr<SecretStore> store, logx::Logger log);

  base::Result<Identity> get();
  base::Status withSigningLock(const std::function<base::Status()>& op);
  base::Result<Identity> peek();
  // The next counter value, already saved; errCounterExhausted() at the top.
  base::Result<uint64_t> nextCounter();
  // (counter before, counter after); on a save error the error and the value before.
  struct Resync {
    uint64_t before = 0;
    uint64_t after = 0;
  };
  base::Result<Resync> resyncCounter(uint64_t server_last);

  base::Status setRegistration(const std::string& device_id, const std::string& account_code);
  base::Status forgetRegistration();
  base::Status reset(const std::string& reason);

 private:
  base::Result<Identity> loadOrCreate();
  base::Status save(const Identity& id);
  void assertHeld() const;
  void assertNotHeld() const;

  std::shared_ptr<SecretStore> store_;
  logx::Logger log_;
  std::mutex mu_;
  // The thread inside withSigningLock(), for the debug checks above.
  std::atomic<std::thread::id> owner_{};
};

// Test and tool stores.
class MemoryStore final : public SecretStore {
 public:
  base::Result<std::string> load() override;
  base::Status save(std::string_view bytes) override;
  // Injected failures for every later call until cleared by passing nothing.
  void failLoad(std::optional<base::Error> err);
  void failSave(std::optional<base::Error> err);
  std::optional<std::string> bytes() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> bytes_;
  std::optional<base::Error> load_err_, save_err_;
};

// The record in a plain file (mode 0600), replaced atomically and durably
// (temporary file, fsync, rename, fsync of the folder). A missing file loads as
// errNothingStored(); an empty one as empty bytes.
class PlainFileStore final : public SecretStore {
 public:
  explicit PlainFileStore(std::string path) : path_(std::move(path)) {}
  base::Result<std::string> load() override;
  base::Status save(std::string_view bytes) override;

 private:
  std::string path_;
};

}  // namespace orv::identity
