#include "wg/packet_device.h"

namespace orv::wg {

const base::Error& ErrTooManySegments() {
  static const base::Error e = base::Error::sentinel("too many segments");
  return e;
}

const base::Error& ErrFileClosed() {
  static const base::Error e = base::Error::sentinel("file already closed");
  return e;
}

}  // namespace orv::wg
