#pragma once

#include <QString>
#include <chrono>
#include <optional>

#include "ui/shared/data/log_sink.h"

namespace orv::ui {

// Values the maker could switch remotely. This build fetches none: accounts
// are on, there is no minimum or latest version, no custom rating sheet.
class RemoteConfigRepository {
 public:
  explicit RemoteConfigRepository(LogSink log = defaultLogSink()) : log_(std::move(log)) {}

  // Fixes the accounts switch for this launch; the limit is for a fetch this
  // build does not make. Only the first call counts.
  void settle(std::chrono::milliseconds limit);

  bool authEnabled() const { return auth_override_.value_or(true); }
  std::optional<QString> minimumVersion() const { return std::nullopt; }
  std::optional<QString> latestVersion() const { return std::nullopt; }
  bool customRateEnabled() const { return false; }

 private:
  LogSink log_;
  std::optional<bool> auth_override_;
};

// The one question the screens ask of the remote settings.
class AccessPolicy {
 public:
  explicit AccessPolicy(const RemoteConfigRepository& remote) : remote_(remote) {}
  bool accountsEnabled() const { return remote_.authEnabled(); }

 private:
  const RemoteConfigRepository& remote_;
};

}  // namespace orv::ui
