// The device identity's secret store: one file sealed with XChaCha20-Poly1305
// under a random machine key. The key lives in a root-only file outside the
// state folder, so a copied identity file does not open on another machine.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/result.h"
#include "identity/identity.h"

namespace orv::platform {

class SealedStore final : public identity::SecretStore {
 public:
  // `path`: the sealed file; `key_path`: the machine key, made on first save()
  // (its folder is created with mode 0700 when missing).
  SealedStore(std::filesystem::path path, std::filesystem::path key_path)
      : path_(std::move(path)), key_path_(std::move(key_path)) {}

  base::Result<std::string> load() override;
  base::Status save(std::string_view bytes) override;

 private:
  std::filesystem::path path_;
  std::filesystem::path key_path_;
};

// The store of "identity.bin" in the state folder.
std::shared_ptr<identity::SecretStore> secretStore(const std::filesystem::path& state_dir,
                                                   const std::filesystem::path& key_path);

// Sealing itself, for the store and its tests: "OVS1" | 24-byte nonce | box.
std::string seal(const base::crypto::Secret& key, std::string_view plain);
base::Result<std::string> unseal(const base::crypto::Secret& key, std::string_view sealed);

}  // namespace orv::platform
