/*
 * Keeps secrets in a plain map behind a shared pointer, so a test holding the same pointer can
 * preset values, see what was written or removed, or give the same contents to a second store.
 */
#pragma once

#include <QString>
#include <map>
#include <memory>
#include <optional>

#include "ui/shared/data/secret_store.h"

namespace orv::ui::testing {

// Protected storage in memory; the test keeps a view of the values.
class MemorySecretStore final : public SecretStore {
 public:
  explicit MemorySecretStore(std::shared_ptr<std::map<QString, QString>> values) : values_(std::move(values)) {}
  std::optional<QString> read(const QString& key) override {
    auto it = values_->find(key);
    return it == values_->end() ? std::nullopt : std::optional<QString>(it->second);
  }
  void write(const QString& key, const QString& value) override { (*values_)[key] = value; }
  void remove(const QString& key) override { values_->erase(key); }

 private:
  std::shared_ptr<std::map<QString, QString>> values_;
};

}  // namespace orv::ui::testing
