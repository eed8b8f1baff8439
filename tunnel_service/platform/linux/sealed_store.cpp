/*
 * Keeps one secret blob on disk, encrypted under a key held in a second file. save() gets or
 * creates the key, seals the bytes and swaps the result into place through a temporary file;
 * load() reads the blob and the key and reverses the sealing. Both files are read through
 * readSmall() and created through writeNew(), which hold the rules on links, file types and
 * flushing. Only save() ever makes a key, and load() reports a missing blob differently from one
 * that it cannot open.
 */
#include "platform/linux/sealed_store.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/files.h"

namespace orv::platform {

namespace {

constexpr std::string_view kMagic = "OVS1";
// Authenticated along with the data but not stored in the file. Sealing and unsealing must use the
// same text, so changing it makes existing files unopenable.
constexpr std::string_view kAad = "orvane-identity-v1";
constexpr size_t kKeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;

// Reads a small regular file without following a link and without blocking
// on a FIFO.
base::Result<std::string> readSmall(const std::filesystem::path& path, struct stat* st_out = nullptr) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return base::osError("open", path, errno);
  struct stat st {};
  // Checks the open descriptor, not the path, so the type, size and owner belong to the very file
  // that is read below.
  if (::fstat(fd.get(), &st) != 0) return base::osError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return base::errorf("{} is not a regular file", path.string());
  // A file of exactly 1 MiB still passes.
  if (st.st_size > (1 << 20)) return base::errorf("{} is larger than 1 MiB", path.string());
  if (st_out) *st_out = st;
  std::string out(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::osError("read", path, errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // The file may have shrunk since fstat(); the result then holds only the bytes that were really
  // read.
  out.resize(got);
  return out;
}

// fsync() on a file does not cover its name in the folder, so a new or renamed entry needs this
// second flush.
base::Status syncDir(const std::filesystem::path& dir) {
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return base::osError("open", dir, errno);
  if (::fsync(fd.get()) != 0) return base::osError("fsync", dir, errno);
  return {};
}

// Writes `data` to a new file `path` (refusing an existing name), durably.
base::Status writeNew(const std::filesystem::path& path, std::string_view data) {
  // The mode applies from creation, so the contents are at no moment readable by other users.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return base::osError("create", path, errno);
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as a failure too, as retrying it could loop without end.
    if (n <= 0) return base::osError("write", path, errno);
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return base::osError("fsync", path, errno);
  return {};
}

base::Result<base::crypto::Secret> readKey(const std::filesystem::path& key_path) {
  struct stat st {};
  auto key = readSmall(key_path, &st);
  if (!key.ok()) return key.error();
  if (st.st_uid != ::geteuid())
    return base::errorf("machine key {} is not owned by the service's user", key_path.string());
  // Any group or other bit refuses the key: 0640 & 077 leaves 040 and fails, while 0600 leaves 0
  // and passes.
  if ((st.st_mode & 077) != 0) return base::errorf("machine key {} is open to other users", key_path.string());
  if (key->size() != kKeyBytes) return base::errorf("machine key {} is not {} bytes", key_path.string(), kKeyBytes);
  base::crypto::Secret out(*key);
  // Clears the raw key bytes from the string before its memory is released.
  sodium_memzero(key->data(), key->size());
  return out;
}

// The machine key, made when there is none yet.
base::Result<base::crypto::Secret> readOrMakeKey(const std::filesystem::path& key_path) {
  auto key = readKey(key_path);
  // Only a missing file leads to a new key. A key with the wrong owner, mode or size is returned
  // as an error, because replacing it would make whatever was sealed under it unreadable.
  if (key.ok() || !base::isNotExist(key.error())) return key;
  const std::filesystem::path dir = key_path.parent_path();
  // Creates just the last folder of the path; its parent has to exist already.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::osError("mkdir", dir, errno);
  base::crypto::Secret fresh = base::crypto::randomSecret(kKeyBytes);
  if (base::Status s = writeNew(key_path, fresh.view()); !s.ok()) {
    // Another save() may have made it meanwhile.
    if (const auto* os = s.error().as<base::OsError>(); os && os->code == EEXIST) return readKey(key_path);
    return s.error();
  }
  // The key's folder entry is flushed before save() seals anything with the new key.
  if (base::Status s = syncDir(dir); !s.ok()) return s.error();
  return fresh;
}

}  // namespace

// The key must hold kKeyBytes bytes, since the cipher reads that many without knowing the real
// size; readOrMakeKey() provides such a key. A plain text of 100 bytes gives 4 + 24 + 100 + 16 =
// 144.
std::string seal(const base::crypto::Secret& key, std::string_view plain) {
  std::string out(kMagic);
  std::string nonce(kNonceBytes, '\0');
  // A nonce must not repeat under one key. At 24 bytes it can be drawn at random for each call,
  // with no counter to store.
  randombytes_buf(nonce.data(), nonce.size());
  out += nonce;
  const size_t head = out.size();
  out.resize(head + plain.size() + kTagBytes);
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(out.data() + head), &written,
                                             reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                                             reinterpret_cast<const unsigned char*>(kAad.data()), kAad.size(), nullptr,
                                             reinterpret_cast<const unsigned char*>(nonce.data()),
                                             reinterpret_cast<const unsigned char*>(key.view().data()));
  out.resize(head + written);
  return out;
}

base::Result<std::string> unseal(const base::crypto::Secret& key, std::string_view sealed) {
  if (key.size() != kKeyBytes) return base::Error("no usable machine key");
  // The shortest valid input is 4 + 24 + 16 = 44 bytes, which holds an empty plain text. This
  // check also keeps the subtraction of kTagBytes below from wrapping around.
  if (sealed.size() < kMagic.size() + kNonceBytes + kTagBytes || !sealed.starts_with(kMagic)) {
    return base::Error("not a sealed file");
  }
  const std::string_view nonce = sealed.substr(kMagic.size(), kNonceBytes);
  const std::string_view box = sealed.substr(kMagic.size() + kNonceBytes);
  std::string plain(box.size() - kTagBytes, '\0');
  unsigned long long got = 0;
  // Fails when the key differs or when the nonce, the data or the tag was changed; no plain text
  // is returned then.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &got, nullptr,
                                                 reinterpret_cast<const unsigned char*>(box.data()), box.size(),
                                                 reinterpret_cast<const unsigned char*>(kAad.data()), kAad.size(),
                                                 reinterpret_cast<const unsigned char*>(nonce.data()),
                                                 reinterpret_cast<const unsigned char*>(key.view().data())) != 0) {
    return base::Error("the seal does not match this machine's key");
  }
  plain.resize(got);
  return plain;
}

base::Result<std::string> SealedStore::load() {
  auto blob = readSmall(path_);
  if (!blob.ok()) {
    if (base::isNotExist(blob.error())) return identity::errNothingStored();
    return base::wrap(blob.error(), "identity file unreadable");
  }
  // An empty file is an error and not "nothing stored", so a damaged store is not taken for a
  // first run.
  if (blob->empty()) return base::wrap(base::Error("the file is empty"), "identity file unreadable");
  // Uses readKey(), not readOrMakeKey(): a fresh key could not open an existing blob.
  auto key = readKey(key_path_);
  if (!key.ok()) return base::wrap(key.error(), "identity file could not be unsealed");
  auto plain = unseal(*key, *blob);
  if (!plain.ok()) return base::wrap(plain.error(), "identity file could not be unsealed");
  return plain;
}

base::Status SealedStore::save(std::string_view bytes) {
  if (bytes.empty()) return base::Error("empty identity blob");
  auto key = readOrMakeKey(key_path_);
  if (!key.ok()) return base::wrap(key.error(), "identity could not be sealed");
  const std::string sealed = seal(*key, bytes);
  // The temporary file sits beside the target, because rename() replaces a file in one step only
  // within a file system.
  std::filesystem::path tmp = path_;
  tmp += ".tmp";
  // A leftover from a failed save() is replaced; O_EXCL then also refuses a
  // link planted under the temporary name.
  ::unlink(tmp.c_str());
  // The contents are flushed before the rename, so the final name never points to data that is
  // still unwritten.
  if (base::Status s = writeNew(tmp, sealed); !s.ok()) return s;
  if (::rename(tmp.c_str(), path_.c_str()) != 0) return base::osError("rename", tmp, errno);
  // Without this the rename may not survive a power loss, and an empty file
  // would block every identity operation.
  return syncDir(path_.parent_path());
}

std::shared_ptr<identity::SecretStore> secretStore(const std::filesystem::path& state_dir,
                                                   const std::filesystem::path& key_path) {
  return std::make_shared<SealedStore>(state_dir / "identity.bin", key_path);
}

}  // namespace orv::platform
