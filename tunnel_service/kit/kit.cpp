/*
 * Reads the settings and the two tenant key pieces from disk and joins the pieces into a private
 * key. Both loaders take their text from readGuarded, which checks owner, mode and size before
 * anything is parsed; they differ in the mode bits and size limit they pass. load lays the file
 * over the build defaults and then validates the merged result. The pieces from readTenantPieces
 * go to tenantKey, which fails with an empty optional, not an error text.
 */
#include "kit/kit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "kit/kit_defaults.h"

namespace orv::kit {

namespace crypto = base::crypto;
namespace json = base::json;

namespace {

constexpr size_t kSeed = crypto::kEd25519Seed;

// Holds a reference, so it must be declared after the string it wipes, to be destroyed first. It
// wipes the capacity, not the size, which also covers bytes left past the end when readGuarded
// shrinks its buffer.
struct WipeOnExit {
  std::string& s;
  ~WipeOnExit() {
    if (s.capacity() > 0) crypto::wipe(s.data(), s.capacity());
  }
};

// Opens the file once and checks owner and mode on that descriptor, so the
// checked file is the one read. `what` names the file in errors.
base::Result<std::string> readGuarded(std::string_view what, const std::string& path, mode_t forbidden,
                                      std::string_view forbidden_text, size_t max_bytes) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return base::wrap(base::osError("open", path, errno), "kit");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::wrap(base::osError("stat", path, errno), "kit");
  if (!S_ISREG(st.st_mode)) return base::errorf("kit: {} {} is not a regular file", what, base::quote(path));
  const uid_t me = ::geteuid();
  if (st.st_uid != 0 && st.st_uid != me) {
    return base::errorf("kit: {} {} is owned by uid {}, not by root or uid {}", what, base::quote(path), st.st_uid, me);
  }
  // With the settings mask 022, mode 0644 gives 0 and passes while 0664 gives 020 and is refused;
  // the tenant mask 077 refuses even 0640.
  if ((st.st_mode & forbidden) != 0) {
    return base::errorf("kit: {} {} is {} group or others (mode {:04o})", what, base::quote(path), forbidden_text,
                        st.st_mode & 07777);
  }
  if (static_cast<size_t>(st.st_size) > max_bytes) {
    return base::errorf("kit: {} {} is larger than {} bytes", what, base::quote(path), max_bytes);
  }
  // One byte more than fstat reported: when the size equals a 4096-byte limit the buffer is 4097,
  // so a file that has grown since makes got exceed max_bytes below.
  std::string out(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because the wipe may change errno.
      int err = errno;
      crypto::wipe(out.data(), out.size());
      return base::wrap(base::osError("read", path, err), "kit");
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > max_bytes) {
    crypto::wipe(out.data(), out.size());
    return base::errorf("kit: {} {} is larger than {} bytes", what, base::quote(path), max_bytes);
  }
  out.resize(got);
  return out;
}

std::string_view trim(std::string_view s) {
  const char* blanks = " \t\r";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

}  // namespace

// Filled by position, so the order must follow the members of Settings; three of them are strings,
// and a swap could compile unnoticed.
Settings buildDefaults() {
  return Settings{defaults::kNetworkId, defaults::kApiBase, defaults::kTrustRoots, defaults::kTenantKeyFile};
}

base::Result<Settings> load(const std::string& path) {
  Settings s = buildDefaults();
  if (path.empty()) return s;
  auto text = readGuarded("settings file", path, S_IWGRP | S_IWOTH, "writable by", 1u << 20);
  if (!text.ok()) {
    // Only absence falls back to the defaults; a file that exists but cannot be opened or fails a
    // check is an error.
    if (base::isNotExist(text.error())) return s;
    return text.error();
  }
  const std::string where = fmt::format("kit: settings file {}", base::quote(path));
  auto v = json::parse(*text);
  if (!v.ok()) return base::wrap(v.error(), where);
  if (!v->is_object()) return base::errorf("{}: not a JSON object", where);
  json::Reader r(*v);
  r.field("network_id", s.network_id)
      .field("api_base", s.api_base)
      .field("trust_roots", s.trust_roots)
      .field("tenant_key_file", s.tenant_key_file);
  if (auto st = r.status(); !st.ok()) return base::wrap(st.error(), where);
  // An empty base passes here, as does an empty root list below; embedded() is what tells such
  // settings apart.
  if (!s.api_base.empty() && !s.api_base.starts_with("https://")) {
    return base::errorf("{}: api_base {} is not an https URL", where, base::quote(s.api_base));
  }
  for (const std::string& root : s.trust_roots) {
    auto key = json::b64decode(root);
    if (!key || key->size() != crypto::kEd25519Public) {
      return base::errorf("{}: trust root {} is not the base64 of a 32-byte key", where, base::quote(root));
    }
  }
  return s;
}

base::Result<TenantPieces> readTenantPieces(const std::string& path) {
  auto text = readGuarded("tenant key file", path, S_IRWXG | S_IRWXO, "accessible by", 4096);
  if (!text.ok()) return text.error();
  // Wipes the text on each return below. The collected lines are views into it, so they must not
  // outlive it.
  WipeOnExit w{text.value()};
  const std::string where = fmt::format("kit: tenant key file {}", base::quote(path));

  std::vector<std::string_view> lines;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty()) lines.push_back(line);
  }
  if (lines.size() != 2) return base::errorf("{}: holds {} pieces, not 2", where, lines.size());

  TenantPieces out;
  crypto::Secret* pieces[2] = {&out.a, &out.b};
  for (size_t i = 0; i < 2; ++i) {
    auto raw = json::b64decode(lines[i]);
    if (!raw) return base::errorf("{}: piece {} is not standard base64", where, i + 1);
    // Set before the length check, so a piece of the wrong length is wiped too.
    WipeOnExit wr{*raw};
    if (raw->size() != kSeed) return base::errorf("{}: piece {} is {} bytes, not {}", where, i + 1, raw->size(), kSeed);
    *pieces[i] = crypto::Secret(*raw);
  }
  return out;
}

std::optional<crypto::Secret> tenantKey(const crypto::Secret& a, const crypto::Secret& b) {
  if (a.size() != kSeed || b.size() != kSeed) return std::nullopt;
  crypto::Secret seed(kSeed);
  // Bytes 0x11 and 0x22 give 0x33. XOR is symmetric, so swapped pieces yield the same key.
  for (size_t i = 0; i < kSeed; ++i) seed.data()[i] = a.data()[i] ^ b.data()[i];
  auto keys = crypto::ed25519FromSeed(seed.view());
  if (!keys.ok()) return std::nullopt;
  return std::move(keys->private_key);
}

// tenant_key_file does not count: settings without one can still be embedded.
bool embedded(const Settings& s) { return !s.network_id.empty() && !s.api_base.empty() && !s.trust_roots.empty(); }

}  // namespace orv::kit
