// The socket mark every socket of the service carries. The firewall knows the
// service's own traffic by it, never by user id (other root daemons would pass).
#pragma once

#include <cstdint>

namespace orv::platform {

inline constexpr uint32_t kServiceMark = 0x04000000;
inline constexpr uint32_t kServiceMarkMask = 0x0f000000;

}  // namespace orv::platform
