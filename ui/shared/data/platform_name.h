#pragma once

namespace orv::ui {

// The one name this program goes by: towards the backend (device gate,
// install registration), in analytics and in the support mail.
inline constexpr char kPlatformName[] = "linux";

}  // namespace orv::ui
