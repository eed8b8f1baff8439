// The socket's access rule end to end: children that become other users
// connect to a real server and are answered or cut off.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "host/server.h"
#include "platform/linux/local_socket.h"
#include "support/testing.h"

namespace orv::platform {
namespace {

using host::SessionKind;

class FakeSessions final : public host::SessionCheck {
 public:
  explicit FakeSessions(std::map<uid_t, SessionKind> by_uid) : by_uid_(std::move(by_uid)) {}
  SessionKind sessionOf(pid_t, uid_t uid) override {
    auto it = by_uid_.find(uid);
    return it == by_uid_.end() ? SessionKind::kNone : it->second;
  }

 private:
  std::map<uid_t, SessionKind> by_uid_;
};

constexpr gid_t kAdmin = 27;

// Forks a child that takes on uid/gid/groups, sends one request and exits 0
// when it got an answer line, 1 when the server closed on it, 2 when it could
// not even connect, 3 when it could not change its identity.
int childAnswered(const std::filesystem::path& sock, uid_t uid, gid_t gid, std::vector<gid_t> groups) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  const char req[] = "{\"cmd\":\"ping\"}\n";
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
      ::_exit(3);
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
    // A refused peer may find the connection closed before it writes.
    if (::send(fd, req, sizeof req - 1, MSG_NOSIGNAL) < 0) ::_exit(1);
    char buf[256];
    size_t got = 0;
    for (;;) {
      const ssize_t n = ::read(fd, buf + got, sizeof buf - got);
      if (n <= 0) ::_exit(1);
      got += static_cast<size_t>(n);
      if (buf[got - 1] == '\n') ::_exit(0);
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(AccessTest, OnlyRootAdminsAndLocalSessionsAreAnswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming other users needs root";
  testkit::TempDir tmp;
  std::filesystem::permissions(tmp.path(), std::filesystem::perms(0755));
  const auto sock = tmp.path() / "run" / "orvane-vpn2.sock";
  auto sessions = std::make_shared<FakeSessions>(std::map<uid_t, SessionKind>{
      {4002, SessionKind::kLocal}, {4004, SessionKind::kRemote}, {4005, SessionKind::kRemote}});
  host::Server server([](const std::string&, const base::json::Value&) { return host::Answer(std::nullopt); },
                      [] { return base::json::Ordered::object(); }, peerFilter(sessions, kAdmin), logx::Logger());
  auto fd = listenUnix(sock);
  ASSERT_TRUE(fd.ok()) << fd.error().text();
  ASSERT_TRUE(server.listen(std::move(fd).value()).ok());

  struct Case {
    const char* name;
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    int want;  // 0 answered, 1 cut off
  };
  const Case cases[] = {
      {"root", 0, 0, {}, 0},
      {"admin group member", 4001, 4001, {kAdmin}, 0},
      {"admin group as primary", 4006, kAdmin, {}, 0},
      {"plain user, local session", 4002, 4002, {}, 0},
      {"plain user, no session", 4003, 4003, {}, 1},
      {"plain user, remote session", 4004, 4004, {}, 1},
      {"remote, in an unrelated group", 4005, 4005, {100}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(childAnswered(sock, c.uid, c.gid, c.groups), c.want);
  }
}

TEST(AccessTest, ListenerReplacesOnlyAStaleSocket) {
  testkit::TempDir tmp;
  const auto sock = tmp.path() / "run" / "s.sock";
  {
    auto first = listenUnix(sock);
    ASSERT_TRUE(first.ok()) << first.error().text();
  }
  // The first listener is gone; its name is stale and taken over.
  auto second = listenUnix(sock);
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(testkit::modeOf(sock.parent_path()), 0755u);
  EXPECT_EQ(testkit::modeOf(sock) & 0777, 0666u);

  const auto file = tmp.path() / "run" / "file.sock";
  testkit::writeAll(file, "mine");
  auto refused = listenUnix(file);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(testkit::readAll(file), "mine");
}

// The socket's folder may be named by the environment: made when missing,
// used as it is when it is root's own, refused when it may be shared, and
// never changed.
TEST(AccessTest, TheSocketsFolderIsNeverTakenOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    bool listens;
  };
  const Case cases[] = {
      {"root's own, closed to others", 0750, 0, true},
      {"the shared temporary folder", 01777, 0, false},
      {"writable by everyone", 0777, 0, false},
      {"another user's", 0755, 4242, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir tmp;
    const auto dir = tmp.path() / "shared";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(dir.c_str(), c.owner, c.owner), 0);
    auto fd = listenUnix(dir / "s.sock");
    EXPECT_EQ(fd.ok(), c.listens);
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_uid, c.owner);
  }
}

TEST(AccessTest, PeerCredentialsOfAPair) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  base::UniqueFd a(pair[0]), b(pair[1]);
  auto cred = peerCredentials(a.get());
  ASSERT_TRUE(cred.ok());
  EXPECT_EQ(cred->pid, ::getpid());
  EXPECT_EQ(cred->uid, ::geteuid());
  ASSERT_FALSE(cred->groups.empty());
  EXPECT_EQ(cred->groups.front(), ::getegid());
}

}  // namespace
}  // namespace orv::platform
