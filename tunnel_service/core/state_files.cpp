/*
 * Keeps the engine's records as small JSON files in one folder, each replaced atomically with mode
 * 0600. The request, grant and marker are saved through write() and writeErr(), which create a
 * missing folder first and log a failure. The published state goes through writeState(), which
 * leaves a missing folder missing and hands the status back to the caller. Both ways hold
 * write_mu_ while the file is replaced. Reads take no lock, and a file that cannot be read or
 * decoded comes back as an empty optional.
 */
#include "core/state_files.h"

#include <unistd.h>

#include <utility>

#include "base/files.h"

namespace orv::core {

namespace fs = std::filesystem;

StateFiles::StateFiles(fs::path dir, logx::Logger log) : dir_(std::move(dir)), log_(std::move(log)) {}

base::Status StateFiles::writeErr(std::string_view name, const base::json::Ordered& value) {
  std::string bytes = base::json::dump(value);
  std::error_code ec;
  if (!fs::is_directory(dir_, ec)) {
    // Not reported by itself: the write below fails and says why.
    (void)base::ensureDir(dir_, 0700);
  }
  std::lock_guard lock(write_mu_);
  return base::writeFileAtomic(path(name), bytes, 0600);
}

void StateFiles::write(std::string_view name, const base::json::Ordered& value) {
  if (base::Status s = writeErr(name, value); !s.ok()) log_.warnf("state file {} not written: {}", name, s.error());
}

base::Status StateFiles::writeState(const State& s) {
  std::string bytes = encode(s);
  std::lock_guard lock(write_mu_);
  base::Status st = base::writeFileAtomic(path(kStateFile), bytes, 0600);
  // Every publication writes: a lasting failure is told once, not each time.
  std::string failure = st.ok() ? std::string() : st.error().text();
  // failure is empty after a success, and storing it below makes the next error news again. The
  // errors A, A, success, A give two warnings; A, B, A give three.
  if (!failure.empty() && failure != state_failure_) log_.warnf("state file {} not written: {}", kStateFile, failure);
  state_failure_ = std::move(failure);
  return st;
}

std::optional<std::string> StateFiles::readRaw(std::string_view name) const {
  auto bytes = base::readFile(path(name), kMaxStateFileBytes);
  if (!bytes.ok()) return std::nullopt;
  return std::move(*bytes);
}

void StateFiles::remove(std::string_view name) const { (void)::unlink(path(name).c_str()); }

// The definition can stay in this file because the private template is called just by the readers
// below, which name the record type that decode() has to produce.
template <class T>
std::optional<T> StateFiles::load(std::string_view name) const {
  std::optional<std::string> bytes = readRaw(name);
  if (!bytes) return std::nullopt;
  auto record = decode<T>(*bytes);
  if (!record.ok()) return std::nullopt;
  return std::move(*record);
}

std::optional<State> StateFiles::holderState() const { return load<State>(kStateFile); }

std::optional<Request> StateFiles::lastRequest() const { return load<Request>(kRequestFile); }

void StateFiles::saveRequest(const Request& r) { write(kRequestFile, to_json(r)); }

std::optional<hub::Access> StateFiles::storedGrant() const { return load<hub::Access>(kGrantFile); }

void StateFiles::saveGrant(const hub::Access& a) { write(kGrantFile, hub::to_json(a)); }

std::optional<Marker> StateFiles::readMarker() const { return load<Marker>(kMarkerFile); }

void StateFiles::saveMarker(const Marker& m) { write(kMarkerFile, to_json(m)); }

std::optional<hub::Access> usableCachedGrant(const std::optional<hub::Access>& stored, int64_t now) {
  if (!stored || stored->tunnel_ip.empty()) return std::nullopt;
  // Compared as a difference so that a hostile expires_at near the int64
  // limits cannot overflow.
  if (stored->expires_at < now || static_cast<uint64_t>(stored->expires_at) - static_cast<uint64_t>(now) <
                                      static_cast<uint64_t>(kCachedGrantMinLifeSec)) {
    // With now at 1700000000, an expires_at of 1700000600 leaves 600 seconds and is kept, while
    // 1700000599 leaves 599 and is refused. The signed comparison has to come first: for a grant
    // already expired the unsigned difference would wrap to a huge number and pass.
    return std::nullopt;
  }
  return stored;
}

}  // namespace orv::core
