/*
 * Points name resolution at the tunnel's servers and takes that back afterwards, through one of
 * two interchangeable backends that chooseDns picks. The file backend saves the original, replaces
 * the resolver file, and keeps a thread on inotify that takes a foreign rewrite as the new
 * original and writes the servers again. Its revert has to end that thread before the original
 * goes back, or the restored file would itself pass for a foreign rewrite. mu_ is held while the
 * file is changed, watch_mu_ while the thread is started or handed over. The bus backend saves
 * nothing and leaves the settings to the resolver.
 */
#include "platform/linux/dns_backend.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "base/crypto.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/text.h"
#include "base/thread.h"

namespace orv::platform {

namespace {

using base::sysError;

// "/etc/resolv.conf" gives "/etc", "/resolv.conf" gives "/", and a bare "resolv.conf" gives ".".
std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// write() may take fewer bytes than offered: of 10 bytes with 4 taken, the next round offers the
// remaining 6.
base::Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Result<std::string> readNoFollow(const std::string& path) {
  // O_NOFOLLOW fails the open when the last part of the path is a link; links among its folders
  // are still followed.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return sysError(fmt::format("open {}", path), errno);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError(fmt::format("read {}", path), errno);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// A name next to `path` that no other writer uses: two writers in one
// process (the live watch, a restore) must never share one.
std::string tempName(const std::string& path, std::string_view kind) {
  // The name stays in the same folder because rename cannot cross file systems. Without a slash
  // rfind gives npos, and npos + 1 wraps to 0, so the whole path is the file name.
  return fmt::format("{}/.{}.{}.{}.{}", dirOf(path), path.substr(path.rfind('/') + 1), ::getpid(),
                     base::hex(base::crypto::randomBytes(8)), kind);
}

// A fresh file next to `path`, never following a link someone left there.
base::Result<std::string> writeTemp(const std::string& path, std::string_view data, mode_t mode) {
  const std::string tmp = tempName(path, "tmp");
  base::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return sysError(fmt::format("create {}", tmp), errno);
  auto st = writeAll(fd.get(), data);
  // The umask may have taken bits from the mode given to open: 0644 under a umask of 077 creates
  // 0600. fchmod sets the mode exactly.
  if (st && ::fchmod(fd.get(), mode) != 0) st = sysError("chmod", errno);
  // The bytes go to disk before the caller renames the file into place, so a crash does not leave
  // the final name on unwritten data.
  if (st && ::fsync(fd.get()) != 0) st = sysError("fsync", errno);
  if (!st) {
    (void)::unlink(tmp.c_str());
    return st.error();
  }
  return tmp;
}

// Replaces `path` by rename; where it is a mount point of its own (a
// bind-mounted resolv.conf) rename cannot, and the file is rewritten in place.
base::Status replaceFile(const std::string& path, std::string_view data, mode_t mode) {
  auto tmp = writeTemp(path, data, mode);
  if (!tmp) return tmp.error();
  // A reader sees the old file or the new one whole. A symbolic link at `path` is itself replaced,
  // and the file it points to stays untouched.
  if (::rename(tmp->c_str(), path.c_str()) == 0) return {};
  // Kept before the unlink, which may overwrite errno.
  int err = errno;
  (void)::unlink(tmp->c_str());
  if (err != EBUSY) return sysError(fmt::format("replace {}", path), err);
  // The file rewritten in place keeps its own owner and mode; `mode` has no part here.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return sysError(fmt::format("open {}", path), errno);
  return writeAll(fd.get(), data);
}

// Larger than any resolver file: what lies at a saved name is not ours.
constexpr size_t kMaxSavedBytes = 1u << 20;

// Anything at all stands at `path`, a dangling link included.
bool present(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

// ---- resolv.conf ----

ResolvConfDns::ResolvConfDns(std::string path, std::string state_dir, std::vector<std::string> link_dirs)
    : path_(std::move(path)), state_dir_(std::move(state_dir)), link_dirs_(std::move(link_dirs)) {}

std::string ResolvConfDns::resolved(const std::string& target) const {
  // A relative target counts from resolv.conf's own folder, as the link does;
  // links on the way (/var/run to /run) are followed as far as they exist.
  std::filesystem::path where(target);
  // With path_ "/etc/resolv.conf", "../run/x/resolv.conf" becomes "/etc/../run/x/resolv.conf" and
  // then resolves to "/run/x/resolv.conf", provided no links lie on the way.
  if (where.is_relative()) where = std::filesystem::path(dirOf(path_)) / where;
  std::error_code ec;
  std::filesystem::path real = std::filesystem::weakly_canonical(where, ec);
  // When the links cannot be followed, "." and ".." are still removed, by text alone.
  if (ec) real = where.lexically_normal();
  return real.string();
}

base::Result<std::string> ResolvConfDns::judgeTarget(std::string target) const {
  // Whatever manages the file may keep it anywhere; it only has to be a file
  // that nobody but root can change. A resolver manager's location counts
  // before its file is there (a restore early at boot).
  const std::string real = resolved(target);
  auto f = base::openForRead(real);
  // The target goes back as it was given, not as `real`, so a relative link is restored as a
  // relative link.
  if (f.ok()) return target;
  // Only a missing file gets the second chance by folder; any other failure to open refuses the
  // target.
  if (base::isNotExist(f.error())) {
    for (const std::string& dir : link_dirs_) {
      std::string base_dir = resolved(dir);
      // The closing slash keeps "/run/resolvconf-old/x" from passing as inside "/run/resolvconf".
      // The size test below asks for a name after that slash.
      if (!base_dir.ends_with('/')) base_dir += '/';
      if (real.size() > base_dir.size() && real.starts_with(base_dir)) return target;
    }
  }
  return base::errorf("{} links to {}, which is no file that only root may write: {}", path_, base::quote(target),
                      f.error());
}

// The caller holds mu_. apply passes false, so the first original wins; reapply passes true, so
// the newest does.
base::Status ResolvConfDns::save(bool replace) {
  // An original saved before (a crash, or a second tunnel) is the real one.
  if (!replace && (present(savedPath()) || present(linkPath()))) return {};
  // One kind of original at a time: a link, or the file's bytes.
  auto keep = [](const std::string& path, std::string_view data, const std::string& other) -> base::Status {
    // The new original is written before the other kind is removed, so a failed write leaves the
    // older one in place.
    if (auto st = replaceFile(path, data, 0600); !st) return st;
    (void)::unlink(other.c_str());
    return {};
  };
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0) {
    if (errno != ENOENT) return sysError(fmt::format("stat {}", path_), errno);
    // A missing file is kept as an empty original, so restoreSaved finds a saved name and replaces
    // the tunnel's text with an empty file.
    return keep(savedPath(), "", linkPath());
  }
  if (S_ISLNK(st.st_mode)) {
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlink(path_.c_str(), target.data(), target.size());
    if (n < 0) return sysError(fmt::format("readlink {}", path_), errno);
    // readlink adds no terminating zero and returns the length, so the buffer is cut to it.
    target.resize(static_cast<size_t>(n));
    auto live = judgeTarget(std::move(target));
    // A refused link fails the save, and with it apply, before path_ has been touched.
    if (!live) return live.error();
    return keep(linkPath(), *live, savedPath());
  }
  auto data = readNoFollow(path_);
  if (!data) return data.error();
  return keep(savedPath(), *data, linkPath());
}

// The thread uses this object's members, so it must be joined before they go. The original is not
// put back here; that takes revert or restoreSaved.
ResolvConfDns::~ResolvConfDns() { stopWatch(); }

base::Status ResolvConfDns::apply(uint32_t, const std::string&, const std::vector<wg::IpAddr>& servers) {
  {
    std::lock_guard lk(mu_);
    if (auto st = save(false); !st) return st;
    std::string text = "# Written by orvanesvc while the tunnel is up.\n";
    for (const auto& s : servers) text += fmt::format("nameserver {}\n", s.text());
    if (auto st = replaceFile(path_, text, 0644); !st) return st;
    // Set only once the file is in place, byte for byte the same text, since reapply compares the
    // two to recognise its own work.
    written_ = std::move(text);
  }
  // Should this fail, the servers are already in the file and written_ is set; revert undoes both.
  return startWatch();
}

base::Status ResolvConfDns::revert(uint32_t) {
  stopWatch();
  {
    std::lock_guard lk(mu_);
    written_.clear();
  }
  return restoreSaved();
}

base::Status ResolvConfDns::startWatch() {
  std::lock_guard lk(watch_mu_);
  // A second apply keeps the running thread, which picks up the new text through written_.
  if (watcher_.joinable()) return {};
  // Without a watch the servers are only written once, as before.
  base::UniqueFd in(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!in.valid() || !wake.valid()) return {};
  // A finished write or a file moved in place, never a creation: the writer
  // of a new file has not filled it yet.
  if (::inotify_add_watch(in.get(), dirOf(path_).c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) return {};
  // The thread gets only the number, as ownership moves to wake_ below and stopWatch needs it for
  // writing. The inotify descriptor belongs to the thread's closure.
  const int wake_fd = wake.get();
  auto t = base::startThread<std::thread>("resolver watch",
                                          [this, in = std::move(in), wake_fd] { watch(in.get(), wake_fd); });
  if (!t.ok()) return t.error();
  wake_ = std::move(wake);
  watcher_ = std::move(*t);
  return {};
}

void ResolvConfDns::stopWatch() {
  std::thread watcher;
  {
    std::lock_guard lk(watch_mu_);
    if (!watcher_.joinable()) return;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
    // Taken out under the lock and joined outside it; a second caller then finds nothing joinable
    // and returns.
    watcher = std::move(watcher_);
  }
  watcher.join();
  std::lock_guard lk(watch_mu_);
  // Closed only after the join, because the thread polls this descriptor until it ends.
  wake_.reset();
}

void ResolvConfDns::watch(int inotify_fd, int wake_fd) {
  const std::string name = path_.substr(path_.rfind('/') + 1);
  // The buffer is read as inotify_event structures, so it needs their alignment.
  alignas(inotify_event) char buf[4096];
  size_t seen = 0;
  for (;;) {
    pollfd p[2] = {{inotify_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    // The pollfd array is built anew each round, so after EINTR revents is still zero, the
    // non-blocking read takes what there is, and the loop polls again.
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
    // Looked at before the events, so a stop wins over rewrites still waiting.
    if (p[1].revents != 0) return;
    bool touched = false;
    ssize_t n = 0;
    // Reads until the queue is empty, so a burst of events leads to a single reapply.
    while ((n = ::read(inotify_fd, buf, sizeof buf)) > 0) {
      for (size_t at = 0; at + sizeof(inotify_event) <= static_cast<size_t>(n);) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        if (ev->len > 0 && name == ev->name) touched = true;
        // Events vary in length: "resolv.conf" with its zero padding takes 16 bytes after the
        // 16-byte header, so the next event starts 32 bytes on.
        at += sizeof(inotify_event) + ev->len;
        ++seen;
      }
    }
    if (touched) reapply();
    // Added after reapply, so whoever sees the new count knows that those events have been dealt
    // with.
    events_ += seen;
    seen = 0;
  }
}

void ResolvConfDns::reapply() {
  std::lock_guard lk(mu_);
  if (written_.empty()) return;
  // The rewrite below raises an event of its own; the next round ends here, where otherwise the
  // thread would answer itself forever. A failed read, as when the file has become a link, goes on
  // to the save.
  if (auto now = readNoFollow(path_); now && *now == written_) return;  // our own write
  // The newer file is what the machine wants back after the tunnel; should it
  // not be kept, the older original stays.
  (void)save(true);
  (void)replaceFile(path_, written_, 0644);
}

base::Status ResolvConfDns::checkOne(const std::string& path) const {
  auto data = base::readFile(path, kMaxSavedBytes);
  if (!data) return data.error();
  // A saved link holds a target, which must still pass the judge; for saved bytes being readable
  // within the limit is enough.
  if (path == linkPath()) {
    if (auto known = judgeTarget(std::move(*data)); !known) return known.error();
  }
  return {};
}

base::Status ResolvConfDns::checkSaved() const {
  for (const std::string& path : {savedPath(), linkPath()}) {
    if (!present(path)) continue;
    if (auto st = checkOne(path); !st) return st;
  }
  return {};
}

void ResolvConfDns::setAsideUntrusted(const logx::Logger& log) {
  for (const std::string& path : {savedPath(), linkPath()}) {
    if (!present(path)) continue;
    base::Status st = checkOne(path);
    if (st.ok()) continue;
    const std::string bad = path + ".bad";
    // The rename replaces an earlier ".bad" file. If it fails, the loop still goes on to the other
    // name.
    if (::rename(path.c_str(), bad.c_str()) != 0) {
      log.errorf("Q4V-188: {} is not put back ({}) and could not be set aside: {}", path, st.error(),
                 base::errnoText(errno));
      continue;
    }
    log.warnf("Q4V-188: {} is not put back ({}) → set aside as {}", path, st.error(), bad);
  }
}

base::Status ResolvConfDns::restoreSaved() {
  std::lock_guard lk(mu_);
  if (present(linkPath())) {
    auto saved = base::readFile(linkPath(), kMaxSavedBytes);
    if (!saved) return saved.error();
    // Judged again, since what the target reaches may have changed after it was saved.
    auto target = judgeTarget(std::move(*saved));
    if (!target) return target.error();
    const std::string tmp = tempName(path_, "link");
    // symlink() cannot replace an existing name, so the link is made beside the file and renamed
    // over it.
    if (::symlink(target->c_str(), tmp.c_str()) != 0) return sysError("symlink", errno);
    if (::rename(tmp.c_str(), path_.c_str()) != 0) {
      int err = errno;
      (void)::unlink(tmp.c_str());
      return sysError(fmt::format("restore {}", path_), err);
    }
    (void)::unlink(linkPath().c_str());
    return {};
  }
  // Nothing saved counts as success, which makes revert without an apply harmless.
  if (!present(savedPath())) return {};
  auto data = base::readFile(savedPath(), kMaxSavedBytes);
  if (!data) return data.error();
  // The saved copy goes only after this succeeds, so a failed restore can be repeated. It must go
  // then, or the next save(false) would keep it as the original.
  if (auto st = replaceFile(path_, *data, 0644); !st) return st;
  (void)::unlink(savedPath().c_str());
  return {};
}

// ---- systemd-resolved ----

namespace {

constexpr char kResolve[] = "org.freedesktop.resolve1";
constexpr char kResolvePath[] = "/org/freedesktop/resolve1";
constexpr char kManager[] = "org.freedesktop.resolve1.Manager";

base::Error busError(std::string_view what, int r, const sd_bus_error* e) {
  // A D-Bus error may come without a message, but a set one has a name. Without a set error, r is
  // a negative errno value, hence the -r below.
  if (e != nullptr && sd_bus_error_is_set(e)) return base::errorf("{}: {}", what, e->message ? e->message : e->name);
  return sysError(what, -r);
}

}  // namespace

base::Result<std::unique_ptr<ResolvedDns>> ResolvedDns::connect(const std::string& bus_address) {
  sd_bus* bus = nullptr;
  int r;
  if (bus_address.empty()) {
    r = sd_bus_open_system(&bus);
  } else {
    r = sd_bus_new(&bus);
    // Each step runs only while r is not negative, so the first failure is the one reported.
    if (r >= 0) r = sd_bus_set_address(bus, bus_address.c_str());
    // Makes sd-bus register with a bus daemon on start, which sd_bus_open_system does by itself.
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);
  }
  if (r < 0) {
    sd_bus_unref(bus);
    return busError("connect to the bus", r, nullptr);
  }
  // From here the object owns the connection, and each return below closes it.
  std::unique_ptr<ResolvedDns> d(new ResolvedDns(bus));
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                         &err, &reply, "s", kResolve);
  int has = 0;
  if (r >= 0) r = sd_bus_message_read(reply, "b", &has);
  sd_bus_message_unref(reply);
  // The error is built before sd_bus_error_free, which releases the text it is made from.
  auto e = r < 0 ? std::optional(busError("ask for the resolver", r, &err)) : std::nullopt;
  sd_bus_error_free(&err);
  if (e) return *e;
  if (!has) return base::Error("the resolver is not on the bus");
  return d;
}

ResolvedDns::~ResolvedDns() { sd_bus_flush_close_unref(bus_); }

base::Status ResolvedDns::apply(uint32_t ifindex, const std::string&, const std::vector<wg::IpAddr>& servers) {
  std::lock_guard lk(mu_);
  const int index = static_cast<int>(ifindex);
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus_, &m, kResolve, kResolvePath, kManager, "SetLinkDNS");
  if (r >= 0) r = sd_bus_message_append(m, "i", index);
  // The body is "ia(iay)": the link's index, then an array with one struct per server, holding the
  // address family and the raw address bytes. No servers give an empty array.
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(iay)");
  for (const auto& s : servers) {
    if (r >= 0) r = sd_bus_message_open_container(m, 'r', "iay");
    if (r >= 0) r = sd_bus_message_append(m, "i", s.family == 4 ? AF_INET : AF_INET6);
    if (r >= 0) r = sd_bus_message_append_array(m, 'y', s.bytes.data(), s.size());
    if (r >= 0) r = sd_bus_message_close_container(m);
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  sd_bus_error err = SD_BUS_ERROR_NULL;
  if (r >= 0) r = sd_bus_call(bus_, m, 0, &err, nullptr);
  sd_bus_message_unref(m);
  if (r < 0) {
    auto e = busError("SetLinkDNS", r, &err);
    sd_bus_error_free(&err);
    return e;
  }
  // The 1 after the index is the array's length; its one entry is "~." with the routing-only flag
  // set.
  r = sd_bus_call_method(bus_, kResolve, kResolvePath, kManager, "SetLinkDomains", &err, nullptr, "ia(sb)", index, 1,
                         "~.", 1);
  if (r >= 0) {
    r = sd_bus_call_method(bus_, kResolve, kResolvePath, kManager, "SetLinkDefaultRoute", &err, nullptr, "ib", index,
                           1);
  }
  std::optional<base::Error> e;
  if (r < 0) e = busError("set the link's DNS domains", r, &err);
  sd_bus_error_free(&err);
  if (e) return *e;
  return {};
}

// One RevertLink drops all the settings of the link, so it also clears an apply that stopped after
// SetLinkDNS.
base::Status ResolvedDns::revert(uint32_t ifindex) {
  std::lock_guard lk(mu_);
  sd_bus_error err = SD_BUS_ERROR_NULL;
  int r = sd_bus_call_method(bus_, kResolve, kResolvePath, kManager, "RevertLink", &err, nullptr, "i",
                             static_cast<int>(ifindex));
  std::optional<base::Error> e;
  // Usually the link is gone already, and its settings with it.
  if (r < 0 && !sd_bus_error_has_name(&err, "org.freedesktop.resolve1.NoSuchLink")) e = busError("RevertLink", r, &err);
  sd_bus_error_free(&err);
  if (e) return *e;
  return {};
}

std::unique_ptr<DnsBackend> chooseDns(const std::string& resolv_conf, const std::string& state_dir,
                                      const std::string& bus_address) {
  // Whatever the reason connect fails, its error is dropped and the file backend is used.
  if (auto r = ResolvedDns::connect(bus_address)) return std::move(*r);
  return std::make_unique<ResolvConfDns>(resolv_conf, state_dir);
}

}  // namespace orv::platform
