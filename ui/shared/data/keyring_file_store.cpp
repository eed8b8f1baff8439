#include "ui/shared/data/keyring_file_store.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <cerrno>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orv::ui {

namespace {

using Json = nlohmann::ordered_json;

constexpr char kSealMagic[] = "ORVSEAL1";  // 8 bytes, then the nonce, the sealed text and its tag
constexpr char kMaskMagic[] = "ORVMASK1";  // older files: 8 bytes, then the nonce and the masked text
constexpr qsizetype kMagicSize = 8;
constexpr int kNonceSize = 12;
constexpr int kTagSize = 16;

[[noreturn]] void fail(const char* what) { throw std::runtime_error(what); }

[[noreturn]] void failErrno(const char* what) {
  throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

const unsigned char* bytesOf(const QByteArray& b) { return reinterpret_cast<const unsigned char*>(b.constData()); }
unsigned char* bytesOf(QByteArray& b) { return reinterpret_cast<unsigned char*>(b.data()); }

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The older form: the bytes XORed with ChaCha20's keystream.
QByteArray unmask(const QByteArray& key, const QByteArray& nonce, const QByteArray& in) {
  // OpenSSL's ChaCha20 takes a 4-byte block counter and then the nonce.
  unsigned char iv[16] = {};
  std::memcpy(iv + 4, nonce.constData(), kNonceSize);
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  QByteArray out(in.size(), '\0');
  int n = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_chacha20(), nullptr, bytesOf(key), iv) != 1 ||
      EVP_DecryptUpdate(ctx.get(), bytesOf(out), &n, bytesOf(in), static_cast<int>(in.size())) != 1) {
    fail("the credential file cannot be unmasked");
  }
  return out;
}

// The magic is bound to the sealed text, so a file cannot be passed off as
// another form.
QByteArray seal(const QByteArray& key, const QByteArray& nonce, const QByteArray& plain) {
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  QByteArray out(plain.size() + kTagSize, '\0');
  int n = 0;
  int last = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytesOf(key), bytesOf(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(kSealMagic),
                        static_cast<int>(kMagicSize)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), bytesOf(out), &n, bytesOf(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), bytesOf(out) + n, &last) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, bytesOf(out) + plain.size()) != 1) {
    fail("the credential file cannot be sealed");
  }
  return out;
}

// None when the text or its tag was changed.
std::optional<QByteArray> unseal(const QByteArray& key, const QByteArray& nonce, const QByteArray& sealed) {
  if (sealed.size() < kTagSize) return std::nullopt;
  const qsizetype size = sealed.size() - kTagSize;
  QByteArray tag = sealed.right(kTagSize);
  QByteArray out(size, '\0');
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int n = 0;
  int last = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytesOf(key), bytesOf(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(kSealMagic),
                        static_cast<int>(kMagicSize)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), bytesOf(out), &n, bytesOf(sealed), static_cast<int>(size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, tag.data()) != 1) {
    fail("the credential file cannot be opened");
  }
  if (EVP_DecryptFinal_ex(ctx.get(), bytesOf(out) + n, &last) != 1) return std::nullopt;
  return out;
}

// The values a file's bytes hold, none when they do not open with `key`.
std::optional<std::map<QString, QString>> openBytes(const QByteArray& key, const QByteArray& bytes, bool* unsealed) {
  std::optional<QByteArray> plain;
  if (bytes.size() >= kMagicSize + kNonceSize + kTagSize && bytes.startsWith(kSealMagic)) {
    plain = unseal(key, bytes.mid(kMagicSize, kNonceSize), bytes.mid(kMagicSize + kNonceSize));
  } else if (bytes.size() >= kMagicSize + kNonceSize && bytes.startsWith(kMaskMagic)) {
    plain = unmask(key, bytes.mid(kMagicSize, kNonceSize), bytes.mid(kMagicSize + kNonceSize));
    *unsealed = true;
  }
  if (!plain) return std::nullopt;
  const Json j = Json::parse(plain->constData(), plain->constData() + plain->size(), nullptr, false);
  if (!j.is_object()) return std::nullopt;
  std::map<QString, QString> values;
  for (const auto& [key_text, value] : j.items()) {
    if (value.is_string()) values[QString::fromStdString(key_text)] = QString::fromStdString(value.get<std::string>());
  }
  return values;
}

// Opens `path` for reading without following a link or blocking on a FIFO;
// -1 when it does not exist. Refuses anything but a regular file of ours.
int openOwnFile(const QString& path) {
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return -1;
    if (errno == ELOOP) fail("the credential file is a link; it is not used");
    failErrno("the credential file cannot be opened");
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    fail("the credential file is not a regular file of this user; it is not used");
  }
  return fd;
}

QByteArray readAllFd(int fd) {
  QByteArray bytes;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      failErrno("the credential file cannot be read");
    }
    if (n == 0) break;
    bytes.append(buffer, n);
  }
  ::close(fd);
  return bytes;
}

// The bytes of the file at `path`, none when it is missing; a file that is
// not a regular one of ours throws.
std::optional<QByteArray> readOwnFile(const QString& path) {
  const int fd = openOwnFile(path);
  if (fd < 0) return std::nullopt;
  return readAllFd(fd);
}

QByteArray readMachineId(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll().trimmed();
}

bool exists(const QString& path) {
  struct stat st {};
  return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// A folder that is not ours could have anything planted in it.
void checkFolder(const QString& folder) {
  struct stat st {};
  if (::stat(QFile::encodeName(folder).constData(), &st) != 0) {
    if (errno == ENOENT) return;
    failErrno("the credential folder cannot be read");
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    fail("the credential folder is not a folder of this user; it is not used");
  }
}

}  // namespace

struct KeyringFileStore::Loaded {
  std::map<QString, QString> values;
  bool damaged = false;   // this machine's file does not open
  bool unsealed = false;  // this machine's file has the older masked form
  bool shared = false;    // the older shared file opened with this machine's key
};

// One writer at a time across processes (two instances, one per display):
// each write reads, changes and rewrites the whole file.
class KeyringFileStore::Lock {
 public:
  explicit Lock(const KeyringFileStore& store) {
    store.makeFolder();
    const QByteArray path = QFile::encodeName(store.path_ + QStringLiteral(".lock"));
    fd_ = ::open(path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd_ < 0) failErrno("the credential file cannot be locked");
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      ::close(fd_);
      fail("the credential lock is not a regular file of this user; it is not used");
    }
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      ::close(fd_);
      failErrno("the credential file cannot be locked");
    }
  }
  ~Lock() { ::close(fd_); }  // closing releases the lock
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  int fd_ = -1;
};

KeyringFileStore::KeyringFileStore(QString folder, QString machine_id)
    : folder_(std::move(folder)), machine_id_path_(std::move(machine_id)) {
  if (folder_.isEmpty()) folder_ = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  if (machine_id_path_.isEmpty()) {
    machine_id_path_ = QFile::exists(QStringLiteral("/etc/machine-id")) ? QStringLiteral("/etc/machine-id")
                                                                        : QStringLiteral("/var/lib/dbus/machine-id");
  }
  // Named by a digest of the machine id, which is meant to stay on the machine.
  const QByteArray id = readMachineId(machine_id_path_);
  QByteArray digest(SHA256_DIGEST_LENGTH, '\0');
  const QByteArray input = QByteArray(kLabel) + " file name" + '\0' + id;
  SHA256(bytesOf(input), static_cast<size_t>(input.size()), bytesOf(digest));
  const QString name = id.isEmpty()
                           ? QStringLiteral("credentials-unknown.masked")
                           : QStringLiteral("credentials-%1.masked").arg(QString::fromLatin1(digest.left(8).toHex()));
  path_ = folder_ + u'/' + name;
  shared_path_ = folder_ + u'/' + QString::fromLatin1(kSharedFileName);
}

QByteArray KeyringFileStore::fileKey() const {
  const QByteArray id = readMachineId(machine_id_path_);
  if (id.isEmpty()) fail("the machine id cannot be read");
  QByteArray input = QByteArray(kLabel) + '\0' + id;
  QByteArray key(SHA256_DIGEST_LENGTH, '\0');
  SHA256(bytesOf(input), static_cast<size_t>(input.size()), bytesOf(key));
  return key;
}

void KeyringFileStore::makeFolder() const {
  // Every folder made here is the person's alone, whatever the umask.
  std::vector<QByteArray> missing;
  for (QString p = QDir::cleanPath(folder_); !p.isEmpty() && !exists(p); p = QFileInfo(p).path()) {
    missing.push_back(QFile::encodeName(p));
    if (p == QFileInfo(p).path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->constData(), 0700) != 0 && errno != EEXIST) failErrno("the data folder cannot be made");
    if (::chmod(it->constData(), 0700) != 0) failErrno("the data folder cannot be made private");
  }
  checkFolder(folder_);
  struct stat st {};
  if (::stat(QFile::encodeName(folder_).constData(), &st) != 0) failErrno("the data folder cannot be made");
  if ((st.st_mode & 07777) != 0700 && ::chmod(QFile::encodeName(folder_).constData(), 0700) != 0) {
    failErrno("the data folder cannot be made private");
  }
}

KeyringFileStore::Loaded KeyringFileStore::load() const {
  Loaded loaded;
  checkFolder(folder_);
  const std::optional<QByteArray> own = readOwnFile(path_);
  const bool shared_there = exists(shared_path_);
  if (!own && !shared_there) return loaded;
  const QByteArray key = fileKey();
  if (own) {
    if (auto values = openBytes(key, *own, &loaded.unsealed)) {
      loaded.values = std::move(*values);
    } else {
      loaded.damaged = true;
    }
  }
  if (shared_there) {
    // Another machine's file, or anything else under that name, is left alone.
    try {
      bool unsealed = false;
      if (const std::optional<QByteArray> bytes = readOwnFile(shared_path_)) {
        if (auto values = openBytes(key, *bytes, &unsealed)) {
          loaded.shared = true;
          for (auto& [k, v] : *values) loaded.values.emplace(k, std::move(v));  // this machine's file wins
        }
      }
    } catch (const std::exception&) {
    }
  }
  return loaded;
}

bool KeyringFileStore::present() const {
  if (exists(path_)) return true;
  try {
    return load().shared;
  } catch (const std::exception&) {
    return false;
  }
}

void KeyringFileStore::save(const std::map<QString, QString>& values) {
  Json j = Json::object();
  for (const auto& [key, value] : values) j[key.toStdString()] = value.toStdString();
  const std::string text = j.dump();
  QByteArray nonce(kNonceSize, '\0');
  if (RAND_bytes(bytesOf(nonce), kNonceSize) != 1) fail("no random bytes");
  const QByteArray bytes = QByteArray(kSealMagic) + nonce +
                           seal(fileKey(), nonce, QByteArray(text.data(), static_cast<qsizetype>(text.size())));

  // A fresh temporary file of our own, never an existing one or a link; the
  // caller holds the lock, so no other writer uses the name meanwhile.
  const QByteArray tmp = QFile::encodeName(path_ + QStringLiteral(".tmp-") + QString::number(::getpid()));
  ::unlink(tmp.constData());
  const int fd = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) failErrno("the credential file cannot be written");
  qsizetype written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.constData() + written, static_cast<size_t>(bytes.size() - written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += n;
  }
  const bool ok = written == bytes.size() && ::fchmod(fd, 0600) == 0 && ::fsync(fd) == 0;
  ::close(fd);
  // rename() replaces a link at the target itself, never what it points to.
  if (!ok || ::rename(tmp.constData(), QFile::encodeName(path_).constData()) != 0) {
    ::unlink(tmp.constData());
    failErrno("the credential file cannot be written");
  }
  const int dir = ::open(QFile::encodeName(folder_).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

std::map<QString, QString> KeyringFileStore::readAll() {
  Loaded loaded = load();
  if (!loaded.damaged && !loaded.unsealed && !loaded.shared) return std::move(loaded.values);
  // Mended under the lock, from what the file holds then.
  Lock lock(*this);
  loaded = load();
  if (loaded.damaged) {
    // Kept aside, so that the person can sign in again instead of being
    // locked out for good.
    QFile::remove(path_ + QStringLiteral(".damaged"));
    QFile::rename(path_, path_ + QStringLiteral(".damaged"));
  }
  if (loaded.unsealed || loaded.shared || (loaded.damaged && !loaded.values.empty())) save(loaded.values);
  if (loaded.shared) ::unlink(QFile::encodeName(shared_path_).constData());
  return std::move(loaded.values);
}

std::optional<QString> KeyringFileStore::read(const QString& key) {
  const auto values = readAll();
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

void KeyringFileStore::write(const QString& key, const QString& value) {
  Lock lock(*this);
  Loaded loaded = load();
  if (loaded.damaged) {
    QFile::remove(path_ + QStringLiteral(".damaged"));
    QFile::rename(path_, path_ + QStringLiteral(".damaged"));
  }
  loaded.values[key] = value;
  save(loaded.values);
  if (loaded.shared) ::unlink(QFile::encodeName(shared_path_).constData());
}

void KeyringFileStore::remove(const QString& key) {
  if (!present()) return;
  Lock lock(*this);
  Loaded loaded = load();
  const bool changed = loaded.values.erase(key) > 0;
  if (!changed && !loaded.unsealed && !loaded.shared) return;
  if (loaded.damaged) {
    QFile::remove(path_ + QStringLiteral(".damaged"));
    QFile::rename(path_, path_ + QStringLiteral(".damaged"));
  }
  save(loaded.values);
  if (loaded.shared) ::unlink(QFile::encodeName(shared_path_).constData());
}

void KeyringFileStore::erase() {
  if (!present()) return;
  Lock lock(*this);
  bool shared = false;
  try {
    shared = load().shared;
  } catch (const std::exception&) {
    // This machine's file is refused (a link, say); it goes all the same.
  }
  // unlink() removes a link itself, never what it points to.
  if (::unlink(QFile::encodeName(path_).constData()) != 0 && errno != ENOENT) {
    failErrno("the credential file cannot be deleted");
  }
  if (shared) ::unlink(QFile::encodeName(shared_path_).constData());
}

}  // namespace orv::ui
