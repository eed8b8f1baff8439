// orvane_vpn: one instance per user and display. It keeps the instance lock and
// socket in the user's runtime folder and loads libapp.so from its own folder.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

using RunFn = int (*)(int, char**, int);

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The display the window will open on, as a file-name part: ":0" -> "_0".
std::string displayKey() {
  std::string key = env("WAYLAND_DISPLAY");
  if (key.empty()) key = env("DISPLAY");
  if (key.empty()) key = "none";
  for (char& c : key) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!plain) c = '_';
  }
  return key;
}

// The user's own folder for the lock and the socket, made 0700; none when the
// runtime folder is missing or the folder is not ours alone.
std::optional<std::string> instanceFolder() {
  const std::string runtime = env("XDG_RUNTIME_DIR");
  if (runtime.empty() || runtime[0] != '/') return std::nullopt;
  const std::string dir = runtime + "/orvane-vpn";
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0) {
    std::fprintf(stderr, "orvane_vpn: %s is not a private folder; running without the instance guard\n", dir.c_str());
    return std::nullopt;
  }
  return dir;
}

bool socketAddress(const std::string& path, sockaddr_un& addr) {
  if (path.size() >= sizeof(addr.sun_path)) return false;
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Asks the running instance to show its window; it answers within a second.
void askToRaise(const std::string& path) {
  sockaddr_un addr{};
  if (!socketAddress(path, addr)) return;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && write(fd, "raise\n", 6) == 6) {
    pollfd p{fd, POLLIN, 0};
    char answer[8];
    if (poll(&p, 1, 1000) > 0) (void)!read(fd, answer, sizeof(answer));
  }
  close(fd);
}

int listenOn(const std::string& path) {
  sockaddr_un addr{};
  if (!socketAddress(path, addr)) return -1;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Only the lock holder gets here, so a socket file left is stale.
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The folder this program lies in, never the working directory.
std::string ownFolder() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return {};
  std::string path(buf, std::size_t(n));
  return path.substr(0, path.rfind('/'));
}

}  // namespace

int main(int argc, char** argv) {
  int instance_fd = -1;
  if (const auto dir = instanceFolder()) {
    const std::string base = *dir + "/instance-" + displayKey();
    const int lock = open((base + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock >= 0 && flock(lock, LOCK_EX | LOCK_NB) == 0) {
      // The lock stays held (fd left open) until the process ends.
      instance_fd = listenOn(base + ".sock");
    } else if (lock >= 0 && errno == EWOULDBLOCK) {
      askToRaise(base + ".sock");
      return 0;
    } else {
      // Without the lock the socket may be a running instance's: leave it alone.
      std::fprintf(stderr, "orvane_vpn: cannot take the instance lock (%s); running without the instance guard\n",
                   std::strerror(errno));
    }
  }

  const std::string folder = ownFolder();
  if (folder.empty()) {
    std::fputs("orvane_vpn: cannot find the program's own folder\n", stderr);
    return 1;
  }
  const std::string library = folder + "/libapp.so";
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::fprintf(stderr, "orvane_vpn: cannot load %s: %s\n", library.c_str(), dlerror());
    return 1;
  }
  auto run = reinterpret_cast<RunFn>(dlsym(handle, "orvane_app_run"));
  if (!run) {
    std::fprintf(stderr, "orvane_vpn: %s has no orvane_app_run\n", library.c_str());
    return 1;
  }
  return run(argc, argv, instance_fd);
}
