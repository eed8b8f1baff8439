#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

namespace orv::base {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::path(::testing::TempDir()) / "orv-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  static void put(const fs::path& p, const std::string& data, mode_t mode) {
    std::ofstream(p, std::ios::binary) << data;
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  }
  static std::string get(const fs::path& p) {
    auto r = read_file(p);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? *r : "";
  }
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
  static std::string tmp_suffix() { return ".tmp" + std::to_string(::getpid()); }

  fs::path dir_;
  mode_t old_umask_ = 0;
};

TEST(OsError, TextAndPayload) {
  Error e = os_error("open", "/var/x.json", ENOENT);
  EXPECT_EQ(e.text(), "open /var/x.json: no such file or directory");
  ASSERT_NE(e.as<OsError>(), nullptr);
  EXPECT_EQ(e.as<OsError>()->code, ENOENT);
  EXPECT_TRUE(is_not_exist(e));
  EXPECT_TRUE(is_not_exist(wrap(e, "state")));

  Error denied = os_error("rename /a.tmp1", "/a", EACCES);
  EXPECT_EQ(denied.text(), "rename /a.tmp1 /a: permission denied");
  EXPECT_FALSE(is_not_exist(denied));
  EXPECT_FALSE(is_not_exist(Error("open x: no such file or directory")));
}

TEST_F(FilesTest, WriteHasTheRequestedModeWhateverTheUmask) {
  struct Case {
    mode_t umask, mode;
  } cases[] = {{0, 0600}, {022, 0600}, {077, 0600}, {0777, 0600}, {077, 0644}, {0, 0640}};
  const fs::path p = dir_ / "state.json";
  for (const auto& c : cases) {
    ::umask(c.umask);
    std::string data = "mode " + std::to_string(c.mode) + " umask " + std::to_string(c.umask);
    Status s = write_file_atomic(p, data, c.mode);
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_EQ(mode_of(p), c.mode) << "umask " << std::oct << c.umask;
    EXPECT_EQ(get(p), data);
  }
  EXPECT_EQ(names(), std::set<std::string>{"state.json"});
}

TEST_F(FilesTest, ReplacingLeavesNoTemporaryFile) {
  const fs::path p = dir_ / "grant.json";
  put(p, "old and longer than the new one", 0644);
  ASSERT_TRUE(write_file_atomic(p, "new").ok());
  EXPECT_EQ(get(p), "new");
  EXPECT_EQ(mode_of(p), 0600u);
  ASSERT_TRUE(write_file_atomic(p, "").ok());
  EXPECT_EQ(get(p), "");
  EXPECT_EQ(names(), std::set<std::string>{"grant.json"});
}

TEST_F(FilesTest, InterruptedWriteKeepsTheTargetAndTheNextWriteSucceeds) {
  // What a crash between creating and renaming the temporary file leaves.
  const fs::path p = dir_ / "session.json";
  put(p, R"({"marker":"old"})", 0600);
  put(dir_ / ("session.json" + tmp_suffix()), R"({"mar)", 0644);
  EXPECT_EQ(get(p), R"({"marker":"old"})");

  ASSERT_TRUE(write_file_atomic(p, R"({"marker":"new"})").ok());
  EXPECT_EQ(get(p), R"({"marker":"new"})");
  EXPECT_EQ(mode_of(p), 0600u);  // not the stale file's mode
  EXPECT_EQ(names(), std::set<std::string>{"session.json"});
}

TEST_F(FilesTest, MissingFolderIsAnOsErrorAndLeavesNothing) {
  const fs::path p = dir_ / "missing" / "x.json";
  Status s = write_file_atomic(p, "data");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "open " + p.string() + tmp_suffix() + ": no such file or directory");
  EXPECT_TRUE(is_not_exist(s.error()));
  EXPECT_TRUE(names().empty());
}

TEST_F(FilesTest, FailedRenameRemovesTheTemporaryFile) {
  // A folder in the way: the temporary file is written, the rename fails.
  const fs::path p = dir_ / "blocked";
  ASSERT_TRUE(fs::create_directory(p));
  ASSERT_TRUE(fs::create_directory(p / "inside"));
  Status s = write_file_atomic(p, "data");
  ASSERT_FALSE(s.ok());
  const std::string tmp = p.string() + tmp_suffix();
  EXPECT_EQ(s.error().text().rfind("rename " + tmp + " " + p.string() + ": ", 0), 0u) << s.error().text();
  ASSERT_NE(s.error().as<OsError>(), nullptr);
  EXPECT_EQ(names(), std::set<std::string>{"blocked"});
}

TEST_F(FilesTest, ReadFileBound) {
  const fs::path p = dir_ / "telemetry.jsonl";
  put(p, std::string(100, 'x'), 0600);
  struct Case {
    size_t max;
    bool ok;
  } cases[] = {{100, true}, {1000, true}, {99, false}, {0, false}};
  for (const auto& c : cases) {
    auto r = read_file(p, c.max);
    ASSERT_EQ(r.ok(), c.ok) << c.max;
    if (r.ok()) {
      EXPECT_EQ(r->size(), 100u);
    } else {
      EXPECT_EQ(r.error().text(), "read " + p.string() + ": file is larger than " + std::to_string(c.max) + " bytes");
    }
  }
  // A source without a size is bounded while reading.
  auto endless = read_file("/dev/zero", 10);
  ASSERT_FALSE(endless.ok());
  EXPECT_EQ(endless.error().text(), "read /dev/zero: file is larger than 10 bytes");

  put(dir_ / "empty", "", 0600);
  EXPECT_EQ(get(dir_ / "empty"), "");
}

TEST_F(FilesTest, ReadFileErrors) {
  auto missing = read_file(dir_ / "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "open " + (dir_ / "nope").string() + ": no such file or directory");
  EXPECT_TRUE(is_not_exist(missing.error()));

  auto folder = read_file(dir_);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().text(), "read " + dir_.string() + ": is a directory");
  EXPECT_FALSE(is_not_exist(folder.error()));
}

TEST_F(FilesTest, EnsureDirCreatesParentsAndSetsTheMode) {
  ::umask(077);
  const fs::path deep = dir_ / "a" / "b" / "state";
  ASSERT_TRUE(ensure_dir(deep, 0755).ok());
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_EQ(mode_of(deep), 0755u);

  // An existing folder is brought to the mode, both ways.
  ASSERT_TRUE(ensure_dir(deep, 0700).ok());
  EXPECT_EQ(mode_of(deep), 0700u);
  ::umask(0);
  ASSERT_EQ(::chmod(deep.c_str(), 0777), 0);
  ASSERT_TRUE(ensure_dir(deep, 0700).ok());
  EXPECT_EQ(mode_of(deep), 0700u);

  ASSERT_TRUE(ensure_dir(dir_ / "trailing" / "", 0700).ok());
  EXPECT_EQ(mode_of(dir_ / "trailing"), 0700u);
}

TEST_F(FilesTest, EnsureDirOverAFileFails) {
  put(dir_ / "file", "x", 0600);
  Status s = ensure_dir(dir_ / "file", 0700);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "mkdir " + (dir_ / "file").string() + ": not a directory");

  Status below = ensure_dir(dir_ / "file" / "sub", 0700);
  ASSERT_FALSE(below.ok());
  EXPECT_EQ(below.error().text(), "mkdir " + (dir_ / "file").string() + ": not a directory");
  EXPECT_NE(below.error().as<OsError>(), nullptr);
  EXPECT_EQ(mode_of(dir_ / "file"), 0600u);
}

}  // namespace
}  // namespace orv::base
