/*
 * Numbers writes from one counter shared by all keys, remembering each key's latest.
 */
#include "ui/shared/data/secret_store.h"

namespace orv::ui {

uint64_t WriteOrder::next(const QString& key) {
  std::lock_guard lock(mu_);
  return latest_[key] = ++counter_;
}

bool WriteOrder::newest(const QString& key, uint64_t generation) {
  std::lock_guard lock(mu_);
  auto it = latest_.find(key);
  // A key never numbered has no newer write, so it passes.
  return it == latest_.end() || it->second == generation;
}

}  // namespace orv::ui
