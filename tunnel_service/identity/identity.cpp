/*
 * Keeps the device's keys, registration and signing counter as one record and rewrites it whole on
 * each change. Manager loads the record anew for each read or change, except in reset(), so a
 * change works on a fresh copy that is encoded and saved before success is reported. mu_ covers
 * the whole load, change and save sequence, and owner_ names the thread inside withSigningLock()
 * so the asserts can tell which calls are allowed there.
 */
#include "identity/identity.h"

#include <cassert>
#include <limits>

#include "base/files.h"
#include "base/json.h"

namespace orv::identity {

namespace crypto = base::crypto;
namespace json = base::json;

namespace {

// Texts that held key material are wiped before they are freed.
struct WipeOnExit {
  // Held by reference, so the guard has to be declared after its string: locals are destroyed in
  // reverse order, and the wipe must come first.
  std::string& s;
  ~WipeOnExit() {
    // Capacity rather than size, so bytes left behind by an earlier, longer value are wiped too.
    if (s.capacity() > 0) crypto::wipe(s.data(), s.capacity());
  }
};

// Goes down through arrays and objects and wipes the string values in place, by reference; a copy
// would leave the tree's own text intact. Member names and numbers are not touched.
void wipeStrings(json::Value& v) {
  if (v.is_string()) {
    auto& s = v.get_ref<std::string&>();
    if (s.capacity() > 0) crypto::wipe(s.data(), s.capacity());
  } else if (v.is_structured()) {
    for (auto& item : v) wipeStrings(item);
  }
}

}  // namespace

// Callers recognise this error with is(), which also finds it inside a wrapped error.
const base::Error& errNothingStored() {
  static const base::Error kE = base::Error::sentinel("identity: nothing stored");
  return kE;
}

const base::Error& errCounterExhausted() {
  static const base::Error kE = base::Error::sentinel("identity: counter exhausted");
  return kE;
}

// --- Identity ---

crypto::Secret Identity::apiKey() const {
  auto keys = crypto::ed25519FromSeed(api_seed.view());
  // A seed that cannot be expanded gives an empty Secret rather than an error; valid() tells
  // beforehand whether the keys are usable.
  if (!keys.ok()) return {};
  return std::move(keys->private_key);
}

std::string Identity::apiPublicKeyBase64() const {
  auto keys = crypto::ed25519FromSeed(api_seed.view());
  if (!keys.ok()) return {};
  return json::b64encode(keys->public_key);
}

std::string Identity::tunnelPublicKeyBase64() const {
  auto pub = crypto::x25519Public(tunnel_key);
  if (!pub.ok()) return {};
  return json::b64encode(*pub);
}

bool Identity::valid() const {
  // Any 32 bytes are an Ed25519 seed, so its length is enough. The tunnel key must also yield a
  // public key.
  return api_seed.size() == crypto::kEd25519Seed && tunnel_key.size() == crypto::kX25519Key &&
         crypto::x25519Public(tunnel_key).ok();
}

// Written by hand rather than through a JSON tree so the base64 of the keys
// lives only in buffers that are wiped.
std::string encode(const Identity& id) {
  std::string seed = json::b64encode(id.api_seed.view());
  std::string key = json::b64encode(id.tunnel_key.view());
  WipeOnExit w1{seed}, w2{key};
  std::string out;
  out.reserve(64 + seed.size() + key.size() + id.device_id.size() + id.account_code.size());
  out += "{\"api_seed\":\"";
  out += seed;
  out += "\",\"tunnel_key\":\"";
  out += key;
  out += '"';
  if (!id.device_id.empty()) {
    out += ",\"device_id\":";
    out += json::dump(json::Ordered(id.device_id));
  }
  if (!id.account_code.empty()) {
    out += ",\"account_code\":";
    out += json::dump(json::Ordered(id.account_code));
  }
  out += ",\"counter\":";
  out += std::to_string(id.counter);
  out += '}';
  // The text holds both keys, so the caller has to wipe it, as save() does.
  return out;
}

base::Result<Identity> decode(std::string_view bytes) {
  auto parsed = json::parse(bytes);
  // The parser's message may quote the input, which holds the keys.
  if (!parsed.ok()) return base::Error("identity: record is not JSON");
  json::Value& v = parsed.value();
  Identity id;
  std::string seed, key;
  WipeOnExit w1{seed}, w2{key};
  json::Reader r(v);
  r.bytes("api_seed", seed)
      .bytes("tunnel_key", key)
      .field("device_id", id.device_id)
      .field("account_code", id.account_code)
      .field("counter", id.counter);
  // Wiped before the status is checked, so a record that is refused leaves no key text in the tree
  // either. The fields wanted have been copied out by now.
  wipeStrings(v);
  if (auto s = r.status(); !s.ok()) return base::wrap(s.error(), "identity: record");
  // Key lengths are not checked here; loadOrCreate() relies on valid() for that.
  id.api_seed = crypto::Secret(seed);
  id.tunnel_key = crypto::Secret(key);
  return id;
}

Identity generate() {
  Identity id;
  id.api_seed = crypto::randomSecret(crypto::kEd25519Seed);
  id.tunnel_key = crypto::x25519Generate();
  return id;
}

// --- Manager ---

Manager::Manager(std::shared_ptr<SecretStore> store, logx::Logger log)
    : store_(std::move(store)), log_(log.with("identity")) {}

void Manager::assertHeld() const {
  assert(owner_.load() == std::this_thread::get_id() && "only inside WithSigningLock");
}

// Another thread's id in owner_ is fine, as the caller then just waits for mu_. Only the caller's
// own id means it would wait for itself. owner_ is atomic because it is read here without the
// lock.
void Manager::assertNotHeld() const {
  assert(owner_.load() != std::this_thread::get_id() && "would deadlock inside WithSigningLock");
}

// Needs mu_ held. Only a store that reports nothing stored, or a record that does not decode or is
// not valid(), leads to new keys. Any other load error is returned and the store is left as it is,
// since the old keys may still be there.
base::Result<Identity> Manager::loadOrCreate() {
  auto loaded = store_->load();
  if (!loaded.ok()) {
    if (!loaded.error().is(errNothingStored())) return base::wrap(loaded.error(), "identity: store unreadable");
    log_.infof("no stored identity \u2192 generating keys (first launch or wiped storage)");
  } else {
    std::string& bytes = loaded.value();
    WipeOnExit w{bytes};
    auto id = decode(bytes);
    if (id.ok() && id->valid()) return id;
    log_.errorf("Q4V-174: stored identity is unusable ({} bytes) \u2192 replacing it whole", bytes.size());
  }
  Identity fresh = generate();
  // New keys are returned only after they are saved; otherwise the device could register with keys
  // it would not have after a restart.
  if (auto s = save(fresh); !s.ok()) return s.error();
  return fresh;
}

base::Status Manager::save(const Identity& id) {
  std::string bytes = encode(id);
  WipeOnExit w{bytes};
  if (auto s = store_->save(bytes); !s.ok()) return base::wrap(s.error(), "identity: store not writable");
  return {};
}

base::Result<Identity> Manager::get() {
  assertNotHeld();
  std::lock_guard lock(mu_);
  return loadOrCreate();
}

base::Status Manager::withSigningLock(const std::function<base::Status()>& op) {
  assertNotHeld();
  std::lock_guard lock(mu_);
  // Declared after the lock, so it clears owner_ before mu_ is released, also when op throws. The
  // other way round it could erase the id the next thread has just stored.
  struct Owner {
    std::atomic<std::thread::id>& owner;
    explicit Owner(std::atomic<std::thread::id>& o) : owner(o) { owner.store(std::this_thread::get_id()); }
    ~Owner() { owner.store(std::thread::id()); }
  } owner(owner_);
  return op();
}

// Not a pure read: with nothing usable in the store it creates and saves a record, as get() does.
base::Result<Identity> Manager::peek() {
  assertHeld();
  return loadOrCreate();
}

base::Result<uint64_t> Manager::nextCounter() {
  assertHeld();
  auto id = loadOrCreate();
  if (!id.ok()) return id.error();
  if (id->counter == std::numeric_limits<uint64_t>::max()) {
    log_.errorf("Q4V-174: signing counter exhausted at {} \u2192 refusing to sign", id->counter);
    return errCounterExhausted();
  }
  // With 7 stored, 8 is saved and then returned. A fresh record holds 0, so the first number
  // handed out is 1. If the save fails the number is not returned, and the next call starts again
  // from what the store holds.
  id->counter++;
  if (auto s = save(*id); !s.ok()) {
    log_.errorf("Q4V-174: signing counter {} could not be persisted ({}) \u2192 refusing to sign", id->counter,
                s.error());
    return base::wrap(s.error(), "identity: counter not persisted");
  }
  return id->counter;
}

base::Result<Manager::Resync> Manager::resyncCounter(uint64_t server_last) {
  assertHeld();
  auto id = loadOrCreate();
  if (!id.ok()) return id.error();
  const uint64_t was = id->counter;
  // Raises only: 17 against 41 becomes 41 and the next number is 42, while 50 against 41 stays 50
  // and nothing is written. Lowering it would hand out used numbers again.
  if (was < server_last) {
    id->counter = server_last;
    if (auto s = save(*id); !s.ok()) return s.error();
  }
  log_.warnf("Q4V-174: signing counter resync: was={} server_last={} now={}", was, server_last, id->counter);
  return Resync{was, id->counter};
}

base::Status Manager::setRegistration(const std::string& device_id, const std::string& account_code) {
  assertNotHeld();
  std::lock_guard lock(mu_);
  auto id = loadOrCreate();
  if (!id.ok()) return id.error();
  id->device_id = device_id;
  // An empty code means none was given, so the stored one stays.
  if (!account_code.empty()) id->account_code = account_code;
  log_.infof("registered: device_id={} account_code={}", logx::shortName(id->device_id),
             id->account_code.empty() ? "none" : "present");
  return save(*id);
}

base::Status Manager::forgetRegistration() {
  assertNotHeld();
  std::lock_guard lock(mu_);
  auto id = loadOrCreate();
  if (!id.ok()) return id.error();
  log_.warnf("Q4V-174: forgetting device_id={} (server does not know it) \u2014 keys and account code kept",
             logx::shortName(id->device_id));
  id->device_id.clear();
  return save(*id);
}

// Does not load the old record, so it works even when that one cannot be read. Device id, account
// code and counter go with the old keys.
base::Status Manager::reset(const std::string& reason) {
  assertNotHeld();
  std::lock_guard lock(mu_);
  log_.errorf("Q4V-174: identity reset ({}) \u2192 new keys, new registration", reason);
  return save(generate());
}

// --- stores ---

base::Result<std::string> MemoryStore::load() {
  std::lock_guard lock(mu_);
  // Checked first, so an injected error hides both stored bytes and an empty store.
  if (load_err_) return *load_err_;
  if (!bytes_) return errNothingStored();
  return *bytes_;
}

base::Status MemoryStore::save(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (save_err_) return *save_err_;
  bytes_ = std::string(bytes);
  return {};
}

void MemoryStore::failLoad(std::optional<base::Error> err) {
  std::lock_guard lock(mu_);
  load_err_ = std::move(err);
}

void MemoryStore::failSave(std::optional<base::Error> err) {
  std::lock_guard lock(mu_);
  save_err_ = std::move(err);
}

// Ignores the injected errors, so a test can look at the record while load() is failing.
std::optional<std::string> MemoryStore::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

base::Result<std::string> PlainFileStore::load() {
  auto bytes = base::readFile(path_, 1u << 20);
  // Only a missing file counts as nothing stored. Other errors pass through unchanged, which keeps
  // loadOrCreate() from overwriting a file it could not read.
  if (!bytes.ok() && base::isNotExist(bytes.error())) return errNothingStored();
  return bytes;
}

base::Status PlainFileStore::save(std::string_view bytes) { return base::writeFileAtomic(path_, bytes, 0600); }

}  // namespace orv::identity
