// What the service brings with it: the network id, the backend API's base URL,
// the trust roots of the catalogue envelope and the tenant key. Build defaults,
// overridden by a root-owned settings file; the tenant key is only ever read
// from a root-only file, never built in.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/result.h"

namespace orv::kit {

struct Settings {
  std::string network_id;
  std::string api_base;
  std::vector<std::string> trust_roots;  // standard base64, 32-byte Ed25519 public keys
  std::string tenant_key_file;           // two lines, each a base64 32-byte piece
};

// Settings as JSON members: {"network_id", "api_base", "trust_roots": [...],
// "tenant_key_file"}; unknown members are ignored, absent ones keep the default.

// The build's defaults (from CMake cache variables).
Settings buildDefaults();

// The defaults with the members present in the JSON settings file replaced.
// A missing file (or an empty path) gives the defaults; a file not owned by
// root (or the running user) or writable by group or others is refused, and so
// is an API base that is not https or a trust root that is not a base64
// 32-byte key.
base::Result<Settings> load(const std::string& path);

// The two pieces from the tenant key file; refused unless the file is owned by
// root (or the running user) and gives group and others no access at all, and
// unless it holds exactly two lines that each decode to 32 bytes. Error texts
// never carry the file's contents.
struct TenantPieces {
  base::crypto::Secret a, b;
};
base::Result<TenantPieces> readTenantPieces(const std::string& path);

// XOR of two 32-byte pieces, expanded to the 64-byte Ed25519 private key;
// nothing when either piece is not exactly 32 bytes.
std::optional<base::crypto::Secret> tenantKey(const base::crypto::Secret& a, const base::crypto::Secret& b);

// True when the settings carry a network id, an API base URL and at least one trust root.
bool embedded(const Settings& s);

}  // namespace orv::kit
