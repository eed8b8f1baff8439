// The engine's state folder: small JSON files replaced atomically (written
// to "<name>.tmp<pid>" with mode 0600, then renamed), read leniently, and
// read as absent when missing or not a valid record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "core/records.h"
#include "hub/hub.h"
#include "logx/logx.h"

namespace orv::core {

inline constexpr std::string_view kStateFile = "state.json";
inline constexpr std::string_view kRequestFile = "connect-request.json";
inline constexpr std::string_view kGrantFile = "grant.json";
inline constexpr std::string_view kMarkerFile = "session.json";
inline constexpr std::string_view kOpenAttemptFile = "open-attempt.json";

// Larger state files are not ours: they read as absent.
inline constexpr size_t kMaxStateFileBytes = 1u << 20;

// A cached grant is used only while it has at least this long to run.
inline constexpr int64_t kCachedGrantMinLifeSec = 600;

class StateFiles {
 public:
  // `log` is the engine's logger (its lines carry no tag).
  StateFiles(std::filesystem::path dir, logx::Logger log);

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path path(std::string_view name) const { return dir_ / std::string(name); }

  // Creates the folder (0700) when missing, then replaces the file.
  base::Status writeErr(std::string_view name, const base::json::Ordered& value);
  // writeErr(), and on failure the warning "state file <name> not written: <err>".
  void write(std::string_view name, const base::json::Ordered& value);
  // The published state's write: the folder is not created, and a failure is
  // returned and logged once for as long as the same failure repeats.
  base::Status writeState(const State& s);

  // The file's bytes; none when it cannot be read or is too large.
  std::optional<std::string> readRaw(std::string_view name) const;
  // Removes the file; a missing file is no error, other failures are ignored.
  void remove(std::string_view name) const;

  // The state last written to "state.json", by this run or an earlier one.
  std::optional<State> holderState() const;
  // The request in "connect-request.json".
  std::optional<Request> lastRequest() const;
  void saveRequest(const Request& r);
  // The grant in "grant.json", whatever its content.
  std::optional<hub::Access> storedGrant() const;
  void saveGrant(const hub::Access& a);
  // The marker in "session.json".
  std::optional<Marker> readMarker() const;
  void saveMarker(const Marker& m);

 private:
  template <class T>
  std::optional<T> load(std::string_view name) const;

  std::filesystem::path dir_;
  logx::Logger log_;
  // Writes of one file from one process share the temporary name, so no two
  // writes may overlap. One lock for the folder: the files are small.
  std::mutex write_mu_;
  std::string state_failure_;  // the last state write's error; under write_mu_
};

// The stored grant when it may stand in for a fresh one: a tunnel address and
// at least kCachedGrantMinLifeSec left before expires_at at `now` (corrected
// unix seconds).
std::optional<hub::Access> usableCachedGrant(const std::optional<hub::Access>& stored, int64_t now);

}  // namespace orv::core
