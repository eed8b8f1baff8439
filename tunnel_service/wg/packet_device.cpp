/*
 * Defines the two sentinel errors of packet devices, each a function-local static built on first
 * call.
 */
#include "wg/packet_device.h"

namespace orv::wg {

const base::Error& errTooManySegments() {
  static const base::Error kE = base::Error::sentinel("too many segments");
  return kE;
}

const base::Error& errFileClosed() {
  static const base::Error kE = base::Error::sentinel("file already closed");
  return kE;
}

}  // namespace orv::wg
