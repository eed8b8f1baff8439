/*
 * Supplies the default answers for the platform operations a subclass may leave alone, and moves
 * the registry from its placeholder to a real platform. Before that move, the placeholder fails
 * its requests as unreachable, while state listeners queue in a list it shares with their handles.
 * setInstance puts the new platform in place first and then subscribes the queued listeners to it,
 * in the order they came.
 */
#include "ui/shared/data/vpn2/vantle_platform.h"

#include <utility>
#include <vector>

namespace orv::ui {

Task<Outcome<std::string>> VantlePlatform::vpn2ActivateExtension() { co_return std::string("notNeeded"); }

Task<Outcome<Done>> VantlePlatform::vpn2OpenExtensionSettings() { co_return Done{}; }

Task<Outcome<std::string>> VantlePlatform::vpn2DisarmProfile() { co_return std::string("unchanged"); }

Task<Outcome<std::string>> VantlePlatform::vpn2Pause(int) {
  co_return Error{Error::Kind::kUnimplemented, "vpn2Pause() is Android only"};
}

Task<Outcome<bool>> VantlePlatform::killSwitchAvailable() { co_return false; }

// The refusal travels as a successful outcome that holds a text, so a caller has to look at the
// text as well as at ok().
Task<Outcome<std::optional<std::string>>> VantlePlatform::killSwitchArmCurrent() {
  co_return std::optional<std::string>("not supported on this platform");
}

Task<Outcome<std::optional<std::string>>> VantlePlatform::killSwitchDisarm() {
  co_return std::optional<std::string>("not supported on this platform");
}

Task<Outcome<KillSwitchStatus>> VantlePlatform::killSwitchStatus() {
  co_return Error{Error::Kind::kUnimplemented, "not supported on this platform"};
}

// A state listener taken before the platform was set: it listens to the
// platform once it is, until dropped.
class EarlyListening final : public VantlePlatform::Listening {
 public:
  // In the order they came, which the platform keeps.
  using Pending = std::vector<EarlyListening*>;
  EarlyListening(std::shared_ptr<Pending> pending, VantlePlatform::StateListener listener)
      : pending_(pending), listener_(std::move(listener)) {
    // The list holds bare pointers, so the destructor has to take this one out again.
    pending->push_back(this);
  }
  ~EarlyListening() override {
    // A handle may outlive the placeholder that owns the list; lock() then gives null and there is
    // nothing to leave.
    if (auto pending = pending_.lock()) std::erase(*pending, this);
  }
  // Keeping the platform's own handle as a member means that dropping this one ends the real
  // subscription too.
  void follow(VantlePlatform& platform) { real_ = platform.vpn2States(listener_); }

 private:
  std::weak_ptr<Pending> pending_;
  VantlePlatform::StateListener listener_;
  std::unique_ptr<VantlePlatform::Listening> real_;
};

class VantleRegistry::Placeholder final : public VantlePlatform {
 public:
  static Error error() { return Error::unreachable("platform not registered"); }
  Task<Outcome<Done>> vpn2Connect(std::string, bool, ConnectWatch) override { co_return error(); }
  Task<Outcome<Done>> vpn2Disconnect(bool, std::string) override { co_return error(); }
  Task<Outcome<vantle::Vpn2State>> vpn2State() override { co_return error(); }
  std::unique_ptr<Listening> vpn2States(StateListener listener) override {
    return std::make_unique<EarlyListening>(early_, std::move(listener));
  }
  Task<Outcome<vantle::Vpn2Catalog>> vpn2Catalog(int) override { co_return error(); }
  Task<Outcome<std::optional<vantle::Vpn2Traffic>>> vpn2Traffic() override { co_return error(); }
  Task<Outcome<int64_t>> vpn2Flush() override { co_return error(); }
  Task<Outcome<std::string>> vpn2LogPath() override { co_return error(); }
  Task<Outcome<std::string>> vpn2ExtensionStatus() override { co_return error(); }
  Task<Outcome<Done>> vpn2Release() override { co_return error(); }

  // Hands every listener still waiting to `platform`.
  void handOver(VantlePlatform& platform) {
    // The swap leaves the shared list empty, so the loop walks a vector that no constructor or
    // destructor of a listening changes.
    const EarlyListening::Pending waiting = std::exchange(*early_, {});
    for (EarlyListening* l : waiting) l->follow(platform);
  }

 private:
  std::shared_ptr<EarlyListening::Pending> early_ = std::make_shared<EarlyListening::Pending>();
};

VantleRegistry::VantleRegistry() {
  auto placeholder = std::make_unique<Placeholder>();
  // Taken before the move, because platform_ knows only the base type and handOver is not part of
  // it.
  placeholder_ = placeholder.get();
  platform_ = std::move(placeholder);
}
VantleRegistry::~VantleRegistry() = default;

VantlePlatform& VantleRegistry::instance() { return *platform_; }

void VantleRegistry::setInstance(std::unique_ptr<VantlePlatform> platform) {
  // A null platform is ignored, which keeps instance() from ever dereferencing null.
  if (!platform) return;
  // Keeps the old platform alive until the end of this function: placeholder_ points into it and
  // is still used below. A later replacement finds placeholder_ null and moves no listeners, and
  // references taken earlier from instance() end with the old object.
  std::unique_ptr<VantlePlatform> before = std::exchange(platform_, std::move(platform));
  if (placeholder_) {
    placeholder_->handOver(*platform_);
    placeholder_ = nullptr;
  }
}

}  // namespace orv::ui
