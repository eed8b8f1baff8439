/*
 * Moves signed catalogues between the backend's answer, two files on disk and the parsed form.
 * Both load() and apply() run under one mutex, open the envelope against the trusted roots and
 * only then parse its payload. apply() also holds the envelope to the last seen version from the
 * metadata file, and writes only after verifying and parsing have succeeded. load() tolerates
 * expiry and flags it, while other failures yield nothing. Log lines gather in a local buffer that
 * is flushed after the mutex is released.
 */
#include "catalog/store.h"

#include <chrono>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "contract/envelope.h"

namespace orv::catalog {

namespace json = base::json;

namespace {

// Log lines collected under the store's lock and written once it is released,
// so the sink never runs under it. Declare before the lock guard.
class DeferredLog {
 public:
  explicit DeferredLog(const logx::Logger& log) : log_(log) {}
  DeferredLog(const DeferredLog&) = delete;
  DeferredLog& operator=(const DeferredLog&) = delete;
  // Locals are destroyed in reverse order, so a log declared before the guard gets here after the
  // unlock, on early returns too.
  ~DeferredLog() {
    for (auto& [level, text] : lines_) log_(level, text);
  }
  template <class... Args>
  void add(logx::Level level, fmt::format_string<Args...> f, Args&&... args) {
    // With no sink the text is not even formatted.
    if (log_.empty()) return;
    lines_.emplace_back(level, fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  // Held by reference: the logger, here the store's own member, has to outlive this object.
  const logx::Logger& log_;
  std::vector<std::pair<logx::Level, std::string>> lines_;
};

// Envelopes and metadata are small; a bigger file is not one of ours.
constexpr size_t kMaxEnvelope = 16u << 20;
constexpr size_t kMaxMeta = 64u << 10;

void warnDropped(DeferredLog& log, const Catalog& cat) {
  for (const std::string& id : cat.dropped) {
    log.add(logx::Level::kWarn, "catalog v{} node {} has an unsafe address → left out", cat.version, base::quote(id));
  }
}

// b - a for a <= b, without overflow at the ends of the range.
uint64_t distance(int64_t a, int64_t b) { return static_cast<uint64_t>(b) - static_cast<uint64_t>(a); }

}  // namespace

// A single static instance serves every caller, which lets them recognise the case with Error::is
// instead of comparing text.
const base::Error& errNotNewer() {
  static const base::Error kE = base::Error::sentinel("catalog: not newer than the cached one");
  return kE;
}

int64_t unixSeconds(base::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

NowFn correctedNow(const base::Clock& local, std::function<base::WallTime(base::WallTime)> correct) {
  return [&local, correct = std::move(correct)] {
    base::WallTime t = local.now();
    return unixSeconds(correct ? correct(t) : t);
  };
}

Store::Store(std::filesystem::path dir, std::string network_id, std::vector<std::string> roots, logx::Logger log,
             NowFn now)
    : dir_(std::move(dir)),
      network_id_(std::move(network_id)),
      roots_(std::move(roots)),
      log_(log.with("catalog")),
      now_(now ? std::move(now) : NowFn([] { return unixSeconds(std::chrono::system_clock::now()); })) {}

std::unique_ptr<Store> newStore(std::filesystem::path dir, std::string network_id, std::vector<std::string> roots,
                                logx::Logger log, NowFn now) {
  return std::make_unique<Store>(std::move(dir), std::move(network_id), std::move(roots), std::move(log),
                                 std::move(now));
}

// Both values stand or fall together. A missing field keeps its default, so {"etag":"x"} gives
// ("x", 0), but a field of the wrong type discards the other one too: {"etag":"x","last_seen":"9"}
// gives ("", 0).
std::pair<std::string, int64_t> Store::readMeta() const {
  base::Result<std::string> bytes = base::readFile(metaPath(), kMaxMeta);
  if (!bytes.ok()) return {"", 0};
  base::Result<json::Value> doc = json::parse(*bytes);
  if (!doc.ok()) return {"", 0};
  std::string etag;
  int64_t last_seen = 0;
  if (!json::Reader(*doc).field("etag", etag).field("last_seen", last_seen).status().ok()) return {"", 0};
  return {etag, last_seen};
}

std::optional<Loaded> Store::load() {
  DeferredLog log(log_);
  std::lock_guard lock(mu_);

  base::Result<std::string> envelope = base::readFile(sealedPath(), kMaxEnvelope);
  if (!envelope.ok()) return std::nullopt;
  std::string etag = readMeta().first;

  const int64_t now = now_();
  // The last argument is the last seen version. Passing 0 keeps the metadata's version out of
  // loading, so damaged metadata costs the ETag but not the catalogue.
  contract::OpenResult opened = contract::openCatalog(*envelope, roots_, network_id_, now, 0);
  const bool expired = opened.err && contract::reasonOf(*opened.err) == contract::kReasonExpired;
  if (opened.err && !expired) {
    log.add(logx::Level::kWarn, "cached catalog does not verify ({}) → ignoring it", *opened.err);
    return std::nullopt;
  }
  // An expired result has passed the test above with its error still set, so the payload's
  // presence is checked before it is dereferenced.
  if (!opened.opened) return std::nullopt;
  base::Result<Catalog> cat = parse(opened.opened->payload);
  if (!cat.ok()) {
    log.add(logx::Level::kWarn, "cached catalog does not parse ({}) → ignoring it", cat.error());
    return std::nullopt;
  }
  warnDropped(log, *cat);
  if (expired) {
    const contract::CatalogHead& head = opened.opened->head;
    log.add(logx::Level::kWarn, "cached catalog v{} expired {}s ago → usable for API addresses only", head.version,
            distance(head.expires_at, now));
  }
  return Loaded{std::move(cat).value(), std::move(etag), expired};
}

base::Result<Catalog> Store::apply(std::string_view envelope, std::string_view etag) {
  DeferredLog log(log_);
  std::lock_guard lock(mu_);

  // Read under the lock, so no other apply() on this store can move the version between this check
  // and the writes below.
  const int64_t last_seen = readMeta().second;
  const int64_t now = now_();
  contract::OpenResult opened = contract::openCatalog(envelope, roots_, network_id_, now, last_seen);
  if (opened.err) {
    // An older version is an ordinary outcome, logged as info and mapped to the sentinel; other
    // refusals are logged as errors and returned unchanged.
    if (contract::reasonOf(*opened.err) == contract::kReasonRollback) {
      log.add(logx::Level::kInfo, "response not applied: {}", *opened.err);
      return errNotNewer();
    }
    log.add(logx::Level::kError, "Q4V-174: catalog rejected: {}", *opened.err);
    return *opened.err;
  }
  base::Result<Catalog> cat = parse(opened.opened->payload);
  // Parsing comes before the first write, so a payload that verifies but does not decode leaves
  // the stored files as they were.
  if (!cat.ok()) return cat.error();

  if (base::Status s = base::ensureDir(dir_, 0700); !s.ok()) return s.error();
  // Goes before the metadata: if this write fails, the stored ETag and last_seen still describe
  // the envelope already on disk.
  if (base::Status s = writeAtomic(sealedPath(), envelope); !s.ok()) return s.error();
  json::Ordered meta = json::Ordered::object();
  meta["etag"] = std::string(etag);
  // Taken from the verified head; the next apply() refuses anything below it, while an equal
  // version passes.
  meta["last_seen"] = opened.opened->head.version;
  if (base::Status s = writeAtomic(metaPath(), json::dump(meta)); !s.ok()) return s.error();

  warnDropped(log, *cat);
  const contract::CatalogHead& head = opened.opened->head;
  // Whole hours, rounded down: 5 hours and 59 seconds left is logged as 5h.
  log.add(logx::Level::kInfo, "catalog v{} applied: {} nodes, expires in {}h, etag={}", head.version, cat->nodes.size(),
          distance(now, head.expires_at) / 3600, etag);
  return cat;
}

base::Status writeAtomic(const std::filesystem::path& path, std::string_view data) {
  return base::writeFileAtomic(path, data, 0600);
}

}  // namespace orv::catalog
