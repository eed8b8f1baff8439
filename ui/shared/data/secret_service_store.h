#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "ui/shared/data/secret_store.h"

namespace orv::ui {

// The desktop's Secret Service (gnome-keyring, KWallet) through libsecret;
// items carry the attributes app="orvane-vpn" and key=<key>. Calls block, so
// SecureStorageService makes them on a worker thread. Before each call the
// service is pinged: a bus that does not answer that within `silent_limit`
// fails at once; a service that answers gets `prompt_limit` for the call,
// time for a person to answer an unlock prompt.
//
// Only a real read answers: a lookup that finds nothing while the item or
// the default collection is still locked (an unlock prompt cancelled,
// dismissed, or with no prompter to show it) fails, so it reads as
// unavailable and never as absent. A lookup that finds nothing only because
// the default collection is locked asks the keyring to unlock it, once per
// store: a locked keyring that holds nothing of ours shows no prompt by
// itself.
class SecretServiceStore final : public SecretStore {
 public:
  static constexpr std::chrono::milliseconds kSilentLimit{5000};
  static constexpr std::chrono::milliseconds kPromptLimit{120000};

  // What the desktop session has.
  enum class Presence {
    kNone,     // no bus, or no Secret Service on it
    kAnswers,  // a Secret Service answers
    kSilent,   // one is there (owned or being activated) but does not answer in time
  };

  explicit SecretServiceStore(std::chrono::milliseconds silent_limit = kSilentLimit,
                              std::chrono::milliseconds prompt_limit = kPromptLimit);
  static Presence probe(std::chrono::milliseconds silent_limit = kSilentLimit);
  // Whether a Secret Service answers now.
  static bool available(std::chrono::milliseconds silent_limit = kSilentLimit) {
    return probe(silent_limit) == Presence::kAnswers;
  }
  std::optional<QString> read(const QString& key) override;
  void write(const QString& key, const QString& value) override;
  void remove(const QString& key) override;
  void put(const std::optional<QString>& value, const Landing& landing) override;
  void interrupt() override;

  struct Interrupt;

 private:
  void ping() const;
  std::optional<QString> lookup(const QByteArray& key) const;
  // Throws when `key` may be stored but cannot be read now.
  void requireUnlocked(const QString& key) const;
  // The Secret Service's own unlock of the default collection, with its
  // prompt; whether it was unlocked.
  bool unlockDefault() const;

  std::chrono::milliseconds silent_limit_;
  std::chrono::milliseconds prompt_limit_;
  std::shared_ptr<Interrupt> interrupt_;
  std::atomic<bool> unlock_asked_{false};
};

// The keyring of the desktop session: none only when it has no Secret
// Service at all; one that is there but silent is unavailable, not absent.
std::unique_ptr<SecretStore> desktopKeyring(std::chrono::milliseconds silent_limit = SecretServiceStore::kSilentLimit,
                                            std::chrono::milliseconds prompt_limit = SecretServiceStore::kPromptLimit);

}  // namespace orv::ui
