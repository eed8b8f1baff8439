/*
 * Turns an error into one line of text, a fixed label for its kind followed in most cases by the
 * detail: a timeout with "after 3 s" reads "TimeoutException after 3 s".
 */
#include "vantle/error.h"

namespace orv::vantle {

std::string Error::text() const {
  switch (kind) {
    case Kind::kUnreachable:
      return "ServiceUnreachable(" + detail + ")";
    case Kind::kRefusal:
      return "Bad state: " + detail;
    case Kind::kNotReady:
      return "Vpn2ExtensionNotReady(" + detail + ")";
    case Kind::kPermissionDenied:
      return "Vpn2PermissionDenied";
    case Kind::kProfileStuck:
      return "Vpn2ProfileStuck";
    case Kind::kFormat:
      return "FormatException: " + detail;
    case Kind::kType:
      return "TypeError: " + detail;
    case Kind::kTimeout:
      return "TimeoutException " + detail;
    case Kind::kUnimplemented:
      return "UnimplementedError: " + detail;
    case Kind::kFile:
      return "FileSystemException: " + detail;
    case Kind::kCancelled:
      return "Cancelled: " + detail;
  }
  // Reached only by a value outside the enum, since each named kind returns above.
  return detail;
}

}  // namespace orv::vantle
