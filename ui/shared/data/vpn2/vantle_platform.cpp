#include "ui/shared/data/vpn2/vantle_platform.h"

namespace orv::ui {

Task<Outcome<std::string>> VantlePlatform::vpn2ActivateExtension() { co_return std::string("notNeeded"); }

Task<Outcome<Done>> VantlePlatform::vpn2OpenExtensionSettings() { co_return Done{}; }

Task<Outcome<std::string>> VantlePlatform::vpn2DisarmProfile() { co_return std::string("unchanged"); }

Task<Outcome<std::string>> VantlePlatform::vpn2Pause(int) {
  co_return Error{Error::Kind::kUnimplemented, "vpn2Pause() is Android only"};
}

Task<Outcome<bool>> VantlePlatform::killSwitchAvailable() { co_return false; }

Task<Outcome<std::optional<std::string>>> VantlePlatform::killSwitchArmCurrent() {
  co_return std::optional<std::string>("not supported on this platform");
}

Task<Outcome<std::optional<std::string>>> VantlePlatform::killSwitchDisarm() {
  co_return std::optional<std::string>("not supported on this platform");
}

namespace {

class Unregistered final : public VantlePlatform {
 public:
  static Error error() { return Error::unreachable("platform not registered"); }
  Task<Outcome<Done>> vpn2Connect(std::string, bool, ConnectWatch) override { co_return error(); }
  Task<Outcome<Done>> vpn2Disconnect(bool, std::string) override { co_return error(); }
  Task<Outcome<vantle::Vpn2State>> vpn2State() override { co_return error(); }
  std::unique_ptr<Listening> vpn2States(StateListener) override { return std::make_unique<Listening>(); }
  Task<Outcome<vantle::Vpn2Catalog>> vpn2Catalog(int) override { co_return error(); }
  Task<Outcome<std::optional<vantle::Vpn2Traffic>>> vpn2Traffic() override { co_return error(); }
  Task<Outcome<int64_t>> vpn2Flush() override { co_return error(); }
  Task<Outcome<std::string>> vpn2LogPath() override { co_return error(); }
  Task<Outcome<std::string>> vpn2ExtensionStatus() override { co_return error(); }
  Task<Outcome<Done>> vpn2Release() override { co_return error(); }
};

}  // namespace

VantleRegistry::VantleRegistry() : platform_(std::make_unique<Unregistered>()) {}
VantleRegistry::~VantleRegistry() = default;

VantlePlatform& VantleRegistry::instance() { return *platform_; }

void VantleRegistry::setInstance(std::unique_ptr<VantlePlatform> platform) {
  if (platform) platform_ = std::move(platform);
}

}  // namespace orv::ui
