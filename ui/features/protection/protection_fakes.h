#pragma once

#include <QStringList>
#include <map>
#include <memory>
#include <vector>

#include "ui/features/auth/pending.h"
#include "ui/features/protection/protection_ports.h"

namespace orv::ui::protection {

// The VPN link: publishes what the test hands it.
class FakeVpn final : public ProtectionVpnPort {
 public:
  VpnConnectionPtr current() const override { return current_; }
  Subscription watch(std::function<void(const VpnConnectionPtr&)> listener) override {
    const int id = next_++;
    listeners_->emplace(id, std::move(listener));
    // The subscription holds the map weakly, so releasing it after the fake is gone does nothing.
    std::weak_ptr<std::map<int, std::function<void(const VpnConnectionPtr&)>>> weak = listeners_;
    return Subscription([weak, id] {
      if (auto l = weak.lock()) l->erase(id);
    });
  }
  std::optional<SystemKillSwitch> systemKillSwitch() const override { return std::nullopt; }

  void publish(VpnConnection connection) {
    current_ = std::make_shared<const VpnConnection>(std::move(connection));
    // Iterates over a copy, because a listener may drop its subscription while being called, and
    // erasing from the live map would invalidate the loop. A listener removed during the round is
    // still called once from the copy.
    const auto listeners = *listeners_;
    for (const auto& [id, l] : listeners) l(current_);
  }
  size_t watchers() const { return listeners_->size(); }

 private:
  VpnConnectionPtr current_ = initialConnection();
  int next_ = 0;
  std::shared_ptr<std::map<int, std::function<void(const VpnConnectionPtr&)>>> listeners_ =
      std::make_shared<std::map<int, std::function<void(const VpnConnectionPtr&)>>>();
};

// Stored settings; loads answer at once unless held.
class FakeSettings final : public ProtectionSettingsPort {
 public:
  Task<VpnSettings> load() override {
    ++loads;
    // Without hold the answer is stored as it stands now; a held load returns whatever value the
    // test later passes to resolve.
    if (!hold) co_return stored;
    auto p = std::make_shared<testing::Pending<VpnSettings>>();
    held.push_back(p);
    VpnSettings value = co_await testing::pending(p);
    co_return value;
  }
  VpnSettings stored = initialVpnSettings();
  bool hold = false;
  int loads = 0;
  std::vector<std::shared_ptr<testing::Pending<VpnSettings>>> held;
};

class FakeStats final : public ProtectionStatsPort {
 public:
  ProtectionStats currentStats() const override { return current; }
  Subscription watch(std::function<void(const ProtectionStats&)> listener) override {
    // There is room for one listener, and a second watch replaces the first. The replaced
    // subscription's weak pointer has then expired, so releasing it late does not remove the newer
    // listener.
    listener_ = std::make_shared<std::function<void(const ProtectionStats&)>>(std::move(listener));
    std::weak_ptr<std::function<void(const ProtectionStats&)>> weak = listener_;
    return Subscription([this, weak] {
      if (weak.lock()) listener_.reset();
    });
  }
  void publish(ProtectionStats stats) {
    current = stats;
    if (listener_) (*listener_)(stats);
  }
  bool watched() const { return listener_ != nullptr; }
  ProtectionStats current;

 private:
  std::shared_ptr<std::function<void(const ProtectionStats&)>> listener_;
};

class FakeAnalytics final : public ProtectionAnalyticsPort {
 public:
  void track(const QString& event, const QVariantMap& params) override {
    QString line = event;
    // QVariantMap iterates in key order, so the line does not depend on how the parameters were
    // inserted.
    for (auto it = params.begin(); it != params.end(); ++it) line += " " + it.key() + "=" + it.value().toString();
    events << line;
  }
  QStringList events;
};

}  // namespace orv::ui::protection
