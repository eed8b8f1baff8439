#pragma once

#include <string_view>

namespace orv::ui {

// What the program runs on. Every feature that only some platforms have
// (status menu, launch actions, display regions, haptics, link intake, host
// channels) reads this one descriptor.
struct AppPlatform {
  bool is_mobile = false;
  bool is_desktop = true;
  std::string_view os = "linux";
};

// This build's platform: a Linux desktop.
inline constexpr AppPlatform kAppPlatform{};

enum class HapticEvent {
  kSelection,
  kTap,
  kToggleOn,
  kToggleOff,
  kTick,
  kPopup,
  kImpact,
  kHeavy,
  kSoft,
  kSuccess,
  kWarning,
  kError,
};

// Feedback that screens ask for on taps, toggles and results. It plays only
// on a mobile platform; on the desktop every call returns at once.
class AppHaptics {
 public:
  explicit AppHaptics(const AppPlatform& platform = kAppPlatform) : platform_(platform) {}

  void selection() const { play(HapticEvent::kSelection); }
  void tap() const { play(HapticEvent::kTap); }
  void toggle(bool on) const { play(on ? HapticEvent::kToggleOn : HapticEvent::kToggleOff); }
  void tick() const { play(HapticEvent::kTick); }
  void popup() const { play(HapticEvent::kPopup); }
  void impact() const { play(HapticEvent::kImpact); }
  void heavy() const { play(HapticEvent::kHeavy); }
  void soft() const { play(HapticEvent::kSoft); }
  void success() const { play(HapticEvent::kSuccess); }
  void warning() const { play(HapticEvent::kWarning); }
  void error() const { play(HapticEvent::kError); }

 private:
  // No platform this program is built for has a haptic engine; a mobile one
  // would play the event here.
  void play(HapticEvent) const {
    if (!platform_.is_mobile) return;
  }

  AppPlatform platform_;
};

}  // namespace orv::ui
