// Keeps the last accepted signed catalogue in the state folder, exactly as the
// backend sent it, and never lets it go back to an older version.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "catalog/catalog.h"
#include "logx/logx.h"

namespace orv::catalog {

inline constexpr std::string_view kSealedFile = "catalog.sealed.json";
inline constexpr std::string_view kMetaFile = "catalog.meta.json";

// "catalog: not newer than the cached one": apply() of a version below the
// stored one. Compare with Error::is.
const base::Error& errNotNewer();

// Unix seconds.
using NowFn = std::function<int64_t()>;
int64_t unixSeconds(base::WallTime t);
// The local clock moved by the server clock's correction: expiry is judged on
// the backend's time, so a device whose clock is off still takes a fresh
// catalogue. `correct` maps a local time to the corrected one; empty means none.
// `local` must outlive the returned function.
NowFn correctedNow(const base::Clock& local, std::function<base::WallTime(base::WallTime)> correct);

struct Loaded {
  catalog::Catalog catalog;
  std::string e_tag;
  bool expired = false;  // past its expires_at by the store's clock
};

class Store {
 public:
  // `roots` are 32-byte Ed25519 public keys; logs through log.with("catalog");
  // `now` is the corrected clock (the system clock when empty).
  Store(std::filesystem::path dir, std::string network_id, std::vector<std::string> roots, logx::Logger log, NowFn now);

  // The stored catalogue when it still verifies and parses; an expired one
  // too, flagged. The files are never changed here.
  std::optional<Loaded> load();
  // Verifies the envelope of a bootstrap answer against the stored version,
  // stores it with its ETag and returns its catalogue.
  base::Result<Catalog> apply(std::string_view envelope, std::string_view etag);

 private:
  // (etag, last_seen); anything unreadable reads as ("", 0).
  std::pair<std::string, int64_t> readMeta() const;
  std::filesystem::path sealedPath() const { return dir_ / kSealedFile; }
  std::filesystem::path metaPath() const { return dir_ / kMetaFile; }

  const std::filesystem::path dir_;
  const std::string network_id_;
  const std::vector<std::string> roots_;
  const logx::Logger log_;
  const NowFn now_;
  std::mutex mu_;  // serialises load() and apply()
};

std::unique_ptr<Store> newStore(std::filesystem::path dir, std::string network_id, std::vector<std::string> roots,
                                logx::Logger log, NowFn now);

// Writes `data` to "<path>.tmp<pid>" with mode 0600, then renames it over `path`.
base::Status writeAtomic(const std::filesystem::path& path, std::string_view data);

}  // namespace orv::catalog
