/*
 * Runs the file helpers on real files in a fresh temporary folder per test and checks contents,
 * modes, error texts and leftovers. The larger tests are tables: a case plants something at a
 * path, the helper runs on it, and the outcome is compared with the texts and modes in the table.
 * Calls that might block on a FIFO run under a time limit. The umask belongs to the whole process,
 * so tests change it freely and the fixture puts it back. Cases that need a foreign owner run only
 * as root.
 */
#include "base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/testing.h"

namespace orv::base {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A user the tests make owner of things; only root can.
constexpr uid_t kOtherUid = 65534;

// `text` with every "@" replaced by `path`.
std::string at(std::string text, const fs::path& path) {
  // The search resumes behind the inserted path, so an "@" inside the path itself is not expanded
  // again and the loop ends.
  for (size_t i = text.find('@'); i != std::string::npos; i = text.find('@', i + path.string().size())) {
    text.replace(i, 1, path.string());
  }
  return text;
}

// What stands at a path, without following a link.
struct Entry {
  bool exists = false;
  mode_t mode = 0;
  ino_t ino = 0;
  off_t size = 0;
  uid_t uid = 0;
  bool operator==(const Entry&) const = default;
};
Entry entry(const fs::path& p) {
  struct stat st {};
  // A missing path gives the all-default Entry, so two looks at a path where nothing stands
  // compare equal.
  if (::lstat(p.c_str(), &st) != 0) return {};
  return {true, st.st_mode, st.st_ino, st.st_size, st.st_uid};
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so it needs a modifiable buffer; the string
    // holds the real path afterwards.
    std::string tmpl = (fs::path(::testing::TempDir()) / "orv-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // A fixed umask keeps results independent of the shell that started the tests; the call
    // returns the previous one for TearDown.
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    // The error_code form keeps a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  static mode_t modeOf(const fs::path& p) {
    // stat follows links, so for a link this is the mode of its target; the folder tests rely on
    // that. The mask keeps the permission, set-id and sticky bits and drops the file type.
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  static void put(const fs::path& p, const std::string& data, mode_t mode) {
    // The temporary stream closes at the end of this statement, so the data is in the file before
    // the mode changes. The chmod is needed because the umask filters the mode at creation.
    std::ofstream(p, std::ios::binary) << data;
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  }
  static std::string get(const fs::path& p) {
    // Reading goes through the helper under test, so the file must pass its owner and mode checks
    // as well; a 0666 file would fail here.
    auto r = readFile(p);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? *r : "";
  }
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
  // Matches the name writeFileAtomic builds, which holds as long as the write runs in this same
  // process.
  static std::string tmpSuffix() { return ".tmp" + std::to_string(::getpid()); }

  fs::path dir_;
  mode_t old_umask_ = 0;
};

TEST(OsError, TextAndPayload) {
  Error e = osError("open", "/var/x.json", ENOENT);
  EXPECT_EQ(e.text(), "open /var/x.json: no such file or directory");
  ASSERT_NE(e.as<OsError>(), nullptr);
  EXPECT_EQ(e.as<OsError>()->code, ENOENT);
  EXPECT_TRUE(isNotExist(e));
  EXPECT_TRUE(isNotExist(wrap(e, "state")));

  // osError takes a single path, so a rename puts its source into the operation text.
  Error denied = osError("rename /a.tmp1", "/a", EACCES);
  EXPECT_EQ(denied.text(), "rename /a.tmp1 /a: permission denied");
  EXPECT_FALSE(isNotExist(denied));
  // Only the payload counts: the same words without an OsError are not recognised.
  EXPECT_FALSE(isNotExist(Error("open x: no such file or directory")));
}

TEST_F(FilesTest, WriteHasTheRequestedModeWhateverTheUmask) {
  struct Case {
    // With umask 0777 the new file starts with no permissions at all, yet the descriptor from its
    // creation stays writable and fchmod then sets 0600. With umask 077 a requested 0644 would end
    // as 0600 without that fchmod.
    mode_t umask, mode;
  } cases[] = {{0, 0600}, {022, 0600}, {077, 0600}, {0777, 0600}, {077, 0644}, {0, 0640}};
  const fs::path p = dir_ / "state.json";
  for (const auto& c : cases) {
    ::umask(c.umask);
    // The text differs per case, so a file left over from the previous round cannot pass. Numbers
    // print in decimal: 0600 appears as 384.
    std::string data = "mode " + std::to_string(c.mode) + " umask " + std::to_string(c.umask);
    Status s = writeFileAtomic(p, data, c.mode);
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_EQ(modeOf(p), c.mode) << "umask " << std::oct << c.umask;
    EXPECT_EQ(get(p), data);
  }
  EXPECT_EQ(names(), std::set<std::string>{"state.json"});
}

TEST_F(FilesTest, ReplacingLeavesNoTemporaryFile) {
  const fs::path p = dir_ / "grant.json";
  // The old text is longer, so an overwrite without truncation would leave its tail visible.
  put(p, "old and longer than the new one", 0644);
  ASSERT_TRUE(writeFileAtomic(p, "new").ok());
  EXPECT_EQ(get(p), "new");
  EXPECT_EQ(modeOf(p), 0600u);
  // Empty data skips the write loop, but the file is still created and renamed over the old one.
  ASSERT_TRUE(writeFileAtomic(p, "").ok());
  EXPECT_EQ(get(p), "");
  EXPECT_EQ(names(), std::set<std::string>{"grant.json"});
}

TEST_F(FilesTest, InterruptedWriteKeepsTheTargetAndTheNextWriteSucceeds) {
  // What a crash between creating and renaming the temporary file leaves.
  const fs::path p = dir_ / "session.json";
  put(p, R"({"marker":"old"})", 0600);
  // The leftover carries this process's pid, so it sits exactly where the next write creates its
  // file. The exclusive create would fail with EEXIST if the name were not unlinked first.
  put(dir_ / ("session.json" + tmpSuffix()), R"({"mar)", 0644);
  EXPECT_EQ(get(p), R"({"marker":"old"})");

  ASSERT_TRUE(writeFileAtomic(p, R"({"marker":"new"})").ok());
  EXPECT_EQ(get(p), R"({"marker":"new"})");
  EXPECT_EQ(modeOf(p), 0600u);  // not the stale file's mode
  EXPECT_EQ(names(), std::set<std::string>{"session.json"});
}

TEST_F(FilesTest, MissingFolderIsAnOsErrorAndLeavesNothing) {
  // Removing a stale temporary file also hits ENOENT here, which is tolerated; the create that
  // follows reports the error. That is why the text names the temporary path, not the target.
  const fs::path p = dir_ / "missing" / "x.json";
  Status s = writeFileAtomic(p, "data");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "open " + p.string() + tmpSuffix() + ": no such file or directory");
  EXPECT_TRUE(isNotExist(s.error()));
  EXPECT_TRUE(names().empty());
}

TEST_F(FilesTest, FailedRenameRemovesTheTemporaryFile) {
  // A folder in the way: the temporary file is written, the rename fails.
  const fs::path p = dir_ / "blocked";
  ASSERT_TRUE(fs::create_directory(p));
  ASSERT_TRUE(fs::create_directory(p / "inside"));
  Status s = writeFileAtomic(p, "data");
  ASSERT_FALSE(s.ok());
  const std::string tmp = p.string() + tmpSuffix();
  // rfind from position 0 tests for a prefix. The system's reason for the failed rename is left
  // open.
  EXPECT_EQ(s.error().text().rfind("rename " + tmp + " " + p.string() + ": ", 0), 0u) << s.error().text();
  ASSERT_NE(s.error().as<OsError>(), nullptr);
  EXPECT_EQ(names(), std::set<std::string>{"blocked"});
}

TEST_F(FilesTest, ReadFileBound) {
  const fs::path p = dir_ / "telemetry.jsonl";
  put(p, std::string(100, 'x'), 0600);
  struct Case {
    size_t max;
    // The bound is inclusive. At 100 neither the size from fstat nor the bytes read exceed it; at
    // 99 and 0 the fstat size alone refuses the file before a read.
    bool ok;
  } cases[] = {{100, true}, {1000, true}, {99, false}, {0, false}};
  for (const auto& c : cases) {
    auto r = readFile(p, c.max);
    ASSERT_EQ(r.ok(), c.ok) << c.max;
    if (r.ok()) {
      EXPECT_EQ(r->size(), 100u);
    } else {
      EXPECT_EQ(r.error().text(), "read " + p.string() + ": file is larger than " + std::to_string(c.max) + " bytes");
    }
  }
  put(dir_ / "empty", "", 0600);
  EXPECT_EQ(get(dir_ / "empty"), "");
}

TEST_F(FilesTest, ReadFileErrors) {
  auto missing = readFile(dir_ / "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "open " + (dir_ / "nope").string() + ": no such file or directory");
  EXPECT_TRUE(isNotExist(missing.error()));

  // A folder can be opened read-only, so the refusal comes from the check after fstat and the text
  // starts with "read", not "open".
  auto folder = readFile(dir_);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().text(), "read " + dir_.string() + ": is a directory");
  EXPECT_FALSE(isNotExist(folder.error()));
}

// Whatever someone put where a state file belongs: only a regular file that
// no one but its owner (root or us) can change is read or written in place,
// and a refused one is left exactly as it was.
TEST_F(FilesTest, OnlyOurOwnRegularFilesAreReadOrWrittenInPlace) {
  const fs::path victim = dir_ / "victim";  // where a planted link leads
  struct Case {
    std::string name;
    std::function<fs::path()> make;  // puts the thing in place, returns its path
    std::string read_error;          // "" when it reads; "@" stands for the path
    std::string write_error;         // "" when it is written
    // Giving a file away needs root, and the expected text "not by root" is also the wording used
    // only when the process runs as root.
    bool needs_root = false;
  };
  const fs::path p = dir_ / "clock.json";
  auto file = [&](mode_t mode) {
    // The mode is copied because the returned function outlives this call; p belongs to the test
    // and outlives both.
    return [&p, mode] {
      put(p, "old", mode);
      return p;
    };
  };
  auto link_to = [&p](fs::path target) {
    return [&p, target] {
      fs::create_symlink(target, p);
      return p;
    };
  };
  const std::string k_link = "too many levels of symbolic links";
  // The first word of an error shows which step refused. "open" means the system call did:
  // O_NOFOLLOW on a link, a write-only non-blocking open of a FIFO without a reader, or a folder
  // opened for writing. "read" or "write" means the open succeeded and the check after fstat
  // refused. So a FIFO and a folder give different texts for the two directions, while /dev/null
  // opens both ways and fails the same check twice.
  const std::vector<Case> cases = {
      {"our file", file(0600), "", ""},
      {"our file others may read", file(0644), "", ""},
      {"link to a file", link_to(victim), "open @: " + k_link, "open @: " + k_link},
      {"link to nothing", link_to(dir_ / "nowhere"), "open @: " + k_link, "open @: " + k_link},
      {"FIFO",
       [&] {
         EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
         return p;
       },
       "read @: not a regular file", "open @: no such device or address"},
      {"folder",
       [&] {
         fs::create_directory(p);
         return p;
       },
       "read @: is a directory", "open @: is a directory"},
      {"device", [] { return fs::path("/dev/null"); }, "read @: not a regular file", "write @: not a regular file"},
      {"writable by others", file(0666), "read @: writable by group or others (mode 0666)",
       "write @: writable by group or others (mode 0666)"},
      {"writable by the group", file(0620), "read @: writable by group or others (mode 0620)",
       "write @: writable by group or others (mode 0620)"},
      {"another user's file",
       [&] {
         put(p, "old", 0600);
         EXPECT_EQ(::chown(p.c_str(), kOtherUid, kOtherUid), 0);
         return p;
       },
       "read @: owned by uid 65534, not by root", "write @: owned by uid 65534, not by root", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    // Removes p and not the case's path, which for the device is /dev/null. A link is removed
    // itself, without touching its target.
    fs::remove_all(p);
    put(victim, "victim", 0600);
    const fs::path path = c.make();
    const Entry before = entry(path);

    // Starts as an error so that a lambda which never assigned it cannot look like a successful
    // read.
    Result<std::string> read = Error("not run");
    ASSERT_TRUE(testkit::finishesWithin(20s, {path}, [&] { read = readFile(path); })) << "the read waited";
    if (c.read_error.empty()) {
      ASSERT_TRUE(read.ok()) << read.error().text();
      EXPECT_EQ(*read, "old");
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().text(), at(c.read_error, path));
    }

    Status written = Error("not run");
    ASSERT_TRUE(testkit::finishesWithin(20s, {path}, [&] { written = writeFileInPlace(path, "new", 0600); }))
        << "the write waited";
    if (c.write_error.empty()) {
      ASSERT_TRUE(written.ok()) << written.error().text();
      EXPECT_EQ(get(path), "new");
      EXPECT_EQ(modeOf(path), 0600u);
      // An unchanged inode number shows the content went into the existing file; a rename would
      // have brought a new one.
      EXPECT_EQ(entry(path).ino, before.ino) << "replaced, not written in place";
    } else {
      ASSERT_FALSE(written.ok());
      EXPECT_EQ(written.error().text(), at(c.write_error, path));
      // The refusal has to come before fchmod and ftruncate, or the mode or size would differ
      // here.
      EXPECT_EQ(entry(path), before);
    }
    EXPECT_EQ(get(victim), "victim");
    // An open with O_CREAT that followed the dangling link would have created this file.
    EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  }
}

TEST_F(FilesTest, AppendingOpensTheSameWayAndTruncatesNothing) {
  const fs::path p = dir_ / "telemetry.jsonl";
  // The link dangles on purpose: following it with O_CREAT would bring the victim into existence,
  // which is easy to detect.
  fs::create_symlink(dir_ / "victim", p);
  auto refused = openForWrite(p, O_RDWR | O_APPEND, 0600);
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(fs::exists(dir_ / "victim"));

  // The link has to go first, since put() follows links and would write to the victim.
  fs::remove(p);
  put(p, "line\n", 0600);
  auto opened = openForWrite(p, O_RDWR | O_APPEND, 0600);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  // The size is the one fstat gave at opening, the five bytes of "line\n", so nothing was cut.
  EXPECT_EQ(opened->st.st_size, 5);
  // Both lines are five bytes long, so a write at offset 0 would replace the first one completely;
  // O_APPEND puts it at the end.
  ASSERT_EQ(::write(opened->fd.get(), "more\n", 5), 5);
  opened->fd.reset();
  EXPECT_EQ(get(p), "line\nmore\n");
}

// A crash's leftover or anything planted at "<name>.tmp<pid>" is removed and
// never written through, and a link in place of the file itself is replaced.
TEST_F(FilesTest, AtomicWriteNeverWritesThroughWhatItFinds) {
  const fs::path p = dir_ / "state.json";
  const fs::path tmp = p.string() + tmpSuffix();
  const fs::path victim = dir_ / "victim";
  struct Case {
    std::string name;
    std::function<void()> plant;
  };
  const std::vector<Case> cases = {
      {"link to a file at the temporary name", [&] { fs::create_symlink(victim, tmp); }},
      {"link to nothing at the temporary name", [&] { fs::create_symlink(dir_ / "nowhere", tmp); }},
      {"FIFO at the temporary name", [&] { ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0); }},
      {"link in place of the file", [&] { fs::create_symlink(victim, p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
    // The victim's mode differs from the 0600 being written, so an fchmod that went through a link
    // would show up below.
    put(victim, "victim", 0644);
    c.plant();
    Status s = Error("not run");
    ASSERT_TRUE(testkit::finishesWithin(20s, {tmp}, [&] { s = writeFileAtomic(p, "new"); })) << "the write waited";
    ASSERT_TRUE(s.ok()) << s.error().text();
    // symlink_status does not follow links, so this fails if p is still a link, even one to a
    // regular file. The rename replaces the link itself.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p)));
    EXPECT_EQ(get(p), "new");
    EXPECT_EQ(modeOf(p), 0600u);
    EXPECT_EQ(get(victim), "victim");
    EXPECT_EQ(modeOf(victim), 0644u);
    // The exact set also rules out a remaining temporary file and a "nowhere" created through the
    // dangling link.
    EXPECT_EQ(names(), (std::set<std::string>{"state.json", "victim"}));
  }
}

// The state folder: ours alone to change, or refused with a clear reason.
TEST_F(FilesTest, PrivateDirIsOursAloneToChange) {
  const fs::path p = dir_ / "state";
  const fs::path elsewhere = dir_ / "elsewhere";
  struct Case {
    std::string name;
    std::function<fs::path()> make;  // puts the thing in place, returns the folder's path
    std::string error;               // "" for success; "@" stands for the path
    // 0 means there is no mode to check, as when the link leads nowhere.
    mode_t mode_after;               // of the folder, or of the link's target
    bool needs_root = false;
  };
  auto dir_with = [&](mode_t mode, uid_t uid = ::geteuid()) {
    return [&p, mode, uid] {
      EXPECT_TRUE(fs::create_directory(p));
      EXPECT_EQ(::chmod(p.c_str(), mode), 0);
      // The group argument of -1 leaves the group alone. Without root the owner stays the same,
      // which the system permits.
      EXPECT_EQ(::chown(p.c_str(), uid, static_cast<gid_t>(-1)), 0);
      return p;
    };
  };
  // The 0700 passed below applies only to folders that get created. An existing one just loses the
  // write bits 022: 0777 becomes 0755, 0730 becomes 0710, and 01777 keeps its sticky bit as 01755,
  // while 0755 stays. A link or a file makes the open fail with ENOTDIR and lstat then tells which
  // it is. Below a file lstat fails as well, so the plain system text is reported.
  const std::vector<Case> cases = {
      {"missing with its parent", [&] { return dir_ / "var" / "state"; }, "", 0700},
      {"ours and private", dir_with(0700), "", 0700},
      {"ours, others may read", dir_with(0755), "", 0755},
      {"ours, others may write", dir_with(0777), "", 0755},
      {"ours, the group may write", dir_with(0730), "", 0710},
      {"ours, sticky and open to all", dir_with(01777), "", 01755},
      {"link to a folder",
       [&] {
         fs::create_directory(elsewhere);
         fs::permissions(elsewhere, fs::perms::all);
         fs::create_symlink(elsewhere, p);
         return p;
       },
       "state folder \"@\" is a symbolic link", 0777},
      {"link to nothing",
       [&] {
         fs::create_symlink(dir_ / "nowhere", p);
         return p;
       },
       "state folder \"@\" is a symbolic link", 0},
      {"a file",
       [&] {
         put(p, "x", 0600);
         return p;
       },
       "state folder \"@\" is not a folder", 0600},
      {"under a file",
       [&] {
         put(elsewhere, "x", 0600);
         return elsewhere / "state";
       },
       "state folder: open @: not a directory", 0},
      {"another user's", dir_with(0700, kOtherUid), "state folder \"@\" is owned by uid 65534, not by root", 0700,
       true},
      {"another user's, open to all", dir_with(0777, kOtherUid),
       "state folder \"@\" is owned by uid 65534, not by root", 0777, true},
  };
  ::umask(0);  // the umask must not decide the outcome
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
    const fs::path path = c.make();
    Status s = ensurePrivateDir("state folder", path, 0700);
    if (c.error.empty()) {
      ASSERT_TRUE(s.ok()) << s.error().text();
      // Looks at the path itself, so a link to a folder would not count as success.
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(path)));
      EXPECT_EQ(modeOf(path), c.mode_after);
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().text(), at(c.error, path));
      if (c.mode_after != 0) {
        EXPECT_EQ(modeOf(path), c.mode_after);  // of the link's target: not repaired through it
      }
    }
    EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  }
}

TEST_F(FilesTest, EnsureDirCreatesParentsAndSetsTheMode) {
  ::umask(077);
  // Under umask 077 these folders are created as 0700; only the last one is then set to 0755 by
  // fchmod.
  const fs::path deep = dir_ / "a" / "b" / "state";
  ASSERT_TRUE(ensureDir(deep, 0755).ok());
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_EQ(modeOf(deep), 0755u);

  // An existing folder is brought to the mode, both ways.
  ASSERT_TRUE(ensureDir(deep, 0700).ok());
  EXPECT_EQ(modeOf(deep), 0700u);
  ::umask(0);
  // The opposite direction: with the umask at 0, only an explicit mode change can take the extra
  // bits away.
  ASSERT_EQ(::chmod(deep.c_str(), 0777), 0);
  ASSERT_TRUE(ensureDir(deep, 0700).ok());
  EXPECT_EQ(modeOf(deep), 0700u);

  // With the trailing slash the parent path is the same folder without it, so the recursion
  // creates it first. The mkdir that follows gets EEXIST, which is accepted because a folder
  // stands there.
  ASSERT_TRUE(ensureDir(dir_ / "trailing" / "", 0700).ok());
  EXPECT_EQ(modeOf(dir_ / "trailing"), 0700u);
}

TEST_F(FilesTest, EnsureDirDoesNotChangeAFolderThroughALink) {
  const fs::path target = dir_ / "elsewhere";
  ASSERT_TRUE(fs::create_directory(target));
  ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
  fs::create_symlink(target, dir_ / "state");
  // The creation step follows the link and is content with the folder behind it; the open with
  // O_NOFOLLOW is what refuses. Its ENOTDIR is reported as ELOOP once lstat has seen a link.
  Status s = ensureDir(dir_ / "state", 0700);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "open " + (dir_ / "state").string() + ": too many levels of symbolic links");
  EXPECT_EQ(modeOf(target), 0755u);
}

TEST_F(FilesTest, EnsureDirOverAFileFails) {
  put(dir_ / "file", "x", 0600);
  Status s = ensureDir(dir_ / "file", 0700);
  ASSERT_FALSE(s.ok());
  // No mkdir is attempted: stat finds something that is not a folder, and the error is made with
  // ENOTDIR.
  EXPECT_EQ(s.error().text(), "mkdir " + (dir_ / "file").string() + ": not a directory");

  Status below = ensureDir(dir_ / "file" / "sub", 0700);
  ASSERT_FALSE(below.ok());
  // stat on "file/sub" gives ENOTDIR, so the walk goes up one level and the error names the file
  // that is in the way, not the path asked for.
  EXPECT_EQ(below.error().text(), "mkdir " + (dir_ / "file").string() + ": not a directory");
  EXPECT_NE(below.error().as<OsError>(), nullptr);
  EXPECT_EQ(modeOf(dir_ / "file"), 0600u);
}

}  // namespace
}  // namespace orv::base
