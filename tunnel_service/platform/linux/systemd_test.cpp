// The unit that install writes, and install and uninstall against a fake
// service manager.
#include "platform/linux/systemd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "support/testing.h"

namespace orv::platform {
namespace {

// A refused path is written as nullopt. The third case is the path `/opt/a%n$HOME\"x`, which must
// come out as `"/opt/a%%n$HOME\\\"x"`: the percent sign is doubled, the backslash and the quote
// each gain a backslash, and the dollar sign stays.
TEST(UnitTest, ExecPathQuoting) {
  struct Case {
    std::string path;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"/usr/sbin/orvanesvc", "\"/usr/sbin/orvanesvc\""},
      {"/opt/my app/orvanesvc", "\"/opt/my app/orvanesvc\""},
      {"/opt/a%n$HOME\\\"x", "\"/opt/a%%n$HOME\\\\\\\"x\""},
      {"/opt/a\nExecStartPre=/bin/sh", std::nullopt},
      {"/opt/tab\there", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = quoteExecPath(c.path);
    // An error is folded into nullopt, so one comparison covers both outcomes; the error's wording
    // is not checked here.
    EXPECT_EQ(got.ok() ? std::optional<std::string>(*got) : std::nullopt, c.want) << c.path;
  }
}

// systemd-analyze must accept the unit as written, with a path that needs
// every kind of quoting the unit syntax has.
TEST(UnitTest, GeneratedUnitPassesVerify) {
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  testkit::TempDir tmp;
  const auto dir = tmp.path() / "dir with space";
  std::filesystem::create_directory(dir);
  const auto program = dir / "orv%svc$x";
  // The verifier also checks that the ExecStart= program exists and can be executed, so a real
  // binary is copied to the awkward path.
  std::filesystem::copy_file("/usr/bin/true", program);
  auto unit = unitText(program);
  ASSERT_TRUE(unit.ok()) << unit.error().text();
  // The file must carry the real unit name, because systemd takes the unit's type from the suffix.
  const auto unit_path = tmp.path() / std::string(kUnitName);
  testkit::writeAll(unit_path, *unit);
  const std::string cmd =
      "/usr/bin/systemd-analyze verify '" + unit_path.string() + "' > '" + (tmp.path() / "out").string() + "' 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << testkit::readAll(tmp.path() / "out");
  // Exit code 0 is not enough: the verifier can warn about a line it ignores and still succeed, so
  // its output must be empty too.
  EXPECT_EQ(testkit::readAll(tmp.path() / "out"), "");
  // A path systemd would read differently is refused instead of written.
  EXPECT_FALSE(unitText("/opt/x\n[Service]").ok());
}

TEST(UnitTest, TheResolverFileGoesBackAfterEveryEnd) {
  auto unit = unitText("/usr/local/sbin/orvanesvc");
  ASSERT_TRUE(unit.ok()) << unit.error().text();
  // The newlines at both ends pin the whole line, and the "-" before the path tells systemd to
  // ignore a failure of this step.
  EXPECT_NE(unit->find("\nExecStopPost=-\"/usr/local/sbin/orvanesvc\" restore-dns\n"), std::string::npos) << *unit;
}

// After every end the hold goes up before anything else runs, and no other
// step touches the service's table.
TEST(UnitTest, TheHoldStepRunsFirstAfterEveryEnd) {
  auto unit = unitText("/usr/local/sbin/orvanesvc");
  ASSERT_TRUE(unit.ok()) << unit.error().text();
  // systemd runs several ExecStopPost= lines in the order they are written, so the first match in
  // the text is the first step to run. The 54 characters compared below are exactly the expected
  // line with its newline on either side.
  const size_t first = unit->find("\nExecStopPost=");
  EXPECT_EQ(unit->substr(first, 54), "\nExecStopPost=-\"/usr/local/sbin/orvanesvc\" after-stop\n") << *unit;
  EXPECT_EQ(unit->find("nft "), std::string::npos) << *unit;
}

TEST(UnitTest, ProgramThatOthersCouldReplaceIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root-owned files";
  testkit::TempDir tmp;
  const auto bin = tmp.path() / "bin";
  struct Case {
    const char* name;
    // Applied to a correct file and folder, this breaks one property of them; it does nothing in
    // the accepted baseline case.
    std::function<void()> spoil;
    std::string error;  // empty: accepted
  };
  const auto program = bin / "orvanesvc";
  // Each error names the path at fault, the file or its folder. The sticky folder is accepted
  // although all may write to it, because the sticky bit keeps users from renaming or deleting
  // entries they don't own.
  const Case cases[] = {
      {"root-owned, 0755 all the way", [] {}, ""},
      {"file writable by others", [&] { ::chmod(program.c_str(), 0757); },
       program.string() + " is writable by other users: they could replace the program"},
      {"folder writable by the group", [&] { ::chmod(bin.c_str(), 0775); },
       bin.string() + " is writable by other users: they could replace the program"},
      {"sticky folder writable by others", [&] { ::chmod(bin.c_str(), 01777); }, ""},
      {"file owned by someone else", [&] { ::chown(program.c_str(), 4242, 0); },
       program.string() + " is not owned by root: another user could replace the program"},
      {"folder owned by someone else", [&] { ::chown(bin.c_str(), 4242, 0); },
       bin.string() + " is not owned by root: another user could replace the program"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a new folder and file, so a mode or owner spoiled by the previous one
    // can't leak in. The explicit chmod calls make the modes independent of the umask.
    std::filesystem::remove_all(bin);
    std::filesystem::create_directory(bin);
    ::chmod(bin.c_str(), 0755);
    testkit::writeAll(program, "#!/bin/true\n");
    ::chmod(program.c_str(), 0755);
    c.spoil();
    base::Status s = checkProgramPath(program);
    EXPECT_EQ(s.ok() ? "" : s.error().text(), c.error);
  }
  std::filesystem::create_symlink(program, tmp.path() / "link");
  EXPECT_FALSE(checkProgramPath(tmp.path() / "link").ok());
}

// Records commands and state queries in one list, so a test can check their order relative to each
// other. Every command succeeds, and version queries are not recorded.
class FakeManager final : public ServiceManager {
 public:
  base::Status systemctl(const std::vector<std::string>& args) override {
    std::string line;
    for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
    calls.push_back(line);
    return {};
  }
  base::Result<std::string> activeState(std::string_view) override {
    calls.push_back("state?");
    // With states_left = 2 the answers are "deactivating", "deactivating", "inactive", so a caller
    // that waits for the stop asks three times. Later queries keep answering "inactive".
    return states_left-- > 0 ? std::string("deactivating") : std::string("inactive");
  }
  int version() override { return systemd_version; }
  std::vector<std::string> calls;
  int states_left = 0;
  int systemd_version = 252;
};

// Installs into a temporary unit folder, so the machine's own units stay untouched. The program is
// a system binary because install refuses one that others could replace.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "install needs root";
    program_ = "/usr/bin/true";
    paths_ = {program_, tmp_.path()};
  }
  std::filesystem::path unit() const { return tmp_.path() / std::string(kUnitName); }
  std::filesystem::path dropIn() const { return tmp_.path() / (std::string(kUnitName) + ".d") / "10-recovery.conf"; }

  testkit::TempDir tmp_;
  std::filesystem::path program_;
  InstallPaths paths_;
  FakeManager sm_;
};

// With no unit file present there is nothing to stop, so no "stop" or "state?" is expected. The
// reload comes first so that systemd knows the new file when it is enabled and started.
TEST_F(InstallTest, FreshInstallWritesUnitAndRecoveryThenEnablesAndStarts) {
  ASSERT_TRUE(install(sm_, paths_).ok());
  EXPECT_EQ(sm_.calls,
            (std::vector<std::string>{"daemon-reload", "enable orvanetunnel.service", "start orvanetunnel.service"}));
  EXPECT_EQ(testkit::readAll(unit()), *unitText(program_));
  EXPECT_EQ(testkit::modeOf(unit()), 0644u);
  EXPECT_EQ(testkit::readAll(dropIn()), recoveryDropIn(252));
}

// Stepped restart delays (2 s, about 11 s, then 60 s) where systemd has
// them, from 254 on; before that a constant 2 s.
TEST_F(InstallTest, RestartStepsWhereSystemdHasThem) {
  const std::string constant = "[Unit]\nStartLimitIntervalSec=0\n\n[Service]\nRestartSec=2s\n";
  const std::string stepped = constant + "RestartSteps=2\nRestartMaxDelaySec=60s\n";
  // 253 and 254 sit on either side of the boundary, and 0 stands for a version that could not be
  // read. With steps, each delay is the last one times the square root of 60/2, about 5.48: 2 s,
  // 10.95 s, 60 s.
  const std::vector<std::pair<int, std::string>> cases = {
      {0, constant}, {252, constant}, {253, constant}, {254, stepped}, {256, stepped}};
  for (const auto& [version, want] : cases) {
    SCOPED_TRACE(version);
    // Install keeps a drop-in it finds, so without this cleanup the second version would be
    // compared with the first one's text.
    std::filesystem::remove_all(unit());
    std::filesystem::remove_all(dropIn().parent_path());
    sm_.systemd_version = version;
    ASSERT_TRUE(install(sm_, paths_).ok());
    EXPECT_EQ(testkit::readAll(dropIn()), want);
  }
}

TEST(SystemdText, VersionAndWaitStatus) {
  EXPECT_EQ(systemdVersion("systemd 252 (252.39-1~deb12u2)\n+PAM +AUDIT +SELINUX\n"), 252);
  EXPECT_EQ(systemdVersion("systemd 256 (256.7-2)"), 256);
  EXPECT_EQ(systemdVersion(""), 0);
  EXPECT_EQ(systemdVersion("upstart 1.2"), 0);
  EXPECT_EQ(systemdVersion("systemd x"), 0);
  // W_EXITCODE puts the exit code in the second byte, so code 1 is the status 256; a bare signal
  // number in the low bits means death by that signal.
  EXPECT_EQ(waitStatusText(W_EXITCODE(1, 0)), "exit code 1");
  EXPECT_EQ(waitStatusText(W_EXITCODE(5, 0)), "exit code 5");
  EXPECT_EQ(waitStatusText(SIGKILL), "signal 9");
}

TEST_F(InstallTest, ReinstallStopsRewritesAndKeepsTheRecoverySettings) {
  testkit::writeAll(unit(), "[Service]\nExecStart=/old\n");
  std::filesystem::create_directories(dropIn().parent_path());
  testkit::writeAll(dropIn(), "[Service]\nRestartSec=30s\n");
  // Two "deactivating" answers make install ask three times before it goes on to rewrite the unit.
  sm_.states_left = 2;
  ASSERT_TRUE(install(sm_, paths_).ok());
  // Enabled again: an admin may have disabled it.
  EXPECT_EQ(sm_.calls,
            (std::vector<std::string>{"stop orvanetunnel.service", "state?", "state?", "state?", "daemon-reload",
                                      "enable orvanetunnel.service", "start orvanetunnel.service"}));
  EXPECT_EQ(testkit::readAll(unit()), *unitText(program_));
  // The unit is replaced, but the 30 s that was already in the drop-in survives.
  EXPECT_EQ(testkit::readAll(dropIn()), "[Service]\nRestartSec=30s\n");
}

TEST_F(InstallTest, Uninstall) {
  ASSERT_TRUE(uninstall(sm_, paths_).ok());
  EXPECT_TRUE(sm_.calls.empty()) << "nothing registered, nothing asked";
  ASSERT_TRUE(install(sm_, paths_).ok());
  // Drops the calls made by install, so the list below holds those of uninstall alone.
  sm_.calls.clear();
  ASSERT_TRUE(uninstall(sm_, paths_).ok());
  EXPECT_EQ(sm_.calls, (std::vector<std::string>{"stop orvanetunnel.service", "state?", "disable orvanetunnel.service",
                                                 "daemon-reload"}));
  EXPECT_FALSE(std::filesystem::exists(unit()));
  EXPECT_FALSE(std::filesystem::exists(dropIn().parent_path()));
}

TEST_F(InstallTest, AProgramOthersCouldReplaceIsNotRegistered) {
  testkit::TempDir open_dir;
  // Unlike the sticky folder accepted above, plain 0777 lets any user swap the program.
  std::filesystem::permissions(open_dir.path(), std::filesystem::perms(0777));
  const auto program = open_dir.path() / "orvanesvc";
  std::filesystem::copy_file("/usr/bin/true", program);
  base::Status s = install(sm_, {program, tmp_.path()});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), open_dir.path().string() + " is writable by other users: they could replace the program");
  // The refusal comes before any command or file write, so a rejected program leaves no trace.
  EXPECT_TRUE(sm_.calls.empty());
  EXPECT_FALSE(std::filesystem::exists(unit()));
}

}  // namespace
}  // namespace orv::platform
