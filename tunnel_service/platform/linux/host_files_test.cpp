// Folders, the sealed identity store and the /proc memory figures.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "identity/identity.h"
#include "platform/linux/folders.h"
#include "platform/linux/proc_memory.h"
#include "platform/linux/sealed_store.h"
#include "support/testing.h"

namespace orv::platform {
namespace {

using testkit::modeOf;
using testkit::readAll;
using testkit::writeAll;

// Owner and group of a path as numbers, read before and after platformDirs runs to show whether a
// folder changed hands.
struct Owner {
  uid_t uid;
  gid_t gid;
};
// lstat makes a link report its own owner, not that of its target. st starts zeroed, so a path
// that cannot be read comes back as uid 0 and gid 0; the path must exist for the answer to mean
// anything.
Owner ownerOf(const std::filesystem::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return {st.st_uid, st.st_gid};
}

// Neither folder exists yet, so both calls of makeDir take the created branch: mkdir, then fchmod
// to the exact mode.
TEST(FoldersTest, FreshFoldersGetTheirModesAndOwner) {
  testkit::TempDir tmp;
  ::umask(022);
  auto dirs = platformDirs(tmp.path() / "orvane");
  ASSERT_TRUE(dirs.ok()) << dirs.error().text();
  EXPECT_EQ(dirs->state, tmp.path() / "orvane" / "state");
  EXPECT_EQ(modeOf(dirs->root), 0755u);
  EXPECT_EQ(modeOf(dirs->state), 0700u);
  EXPECT_EQ(ownerOf(dirs->state).uid, ::geteuid());
}

// An existing folder of the service's own gets its mode back; one that may be
// shared (the temporary folder, say) or is another user's is refused and left
// exactly as it was, its owner included.
TEST(FoldersTest, AnExistingFolderIsRepairedOnlyWhenItIsOurs) {
  // Giving a folder to uid 4242 needs root; under any other user the chown below would fail before
  // platformDirs ran.
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  struct Case {
    const char* name;
    const char* folder;  // "" the root, "state" the state folder
    mode_t mode;
    uid_t owner;
    // True expects an error and an untouched folder, false expects both modes to come out right.
    bool refused;
  };
  const Case cases[] = {
      {"root writable by its group", "", 0775, 0, false}, {"state readable by others", "state", 0755, 0, false},
      {"root writable by everyone", "", 0777, 0, true},   {"root sticky and shared", "", 01777, 0, true},
      {"root of another user", "", 0755, 4242, true},     {"state of another user", "state", 0700, 4242, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir tmp;
    const auto root = tmp.path() / "orvane";
    const auto folder = std::string(c.folder).empty() ? root : root / c.folder;
    // For "state" this makes the root folder as well, with the umask taken off. It must not come
    // out writable by everyone, or the root would be refused before the state folder is looked at.
    std::filesystem::create_directories(folder);
    // Set by chmod because the umask cuts the mode of a new folder: 0775 under a umask of 022
    // would arrive as 0755 and leave nothing to repair.
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(folder.c_str(), c.owner, c.owner), 0);
    auto dirs = platformDirs(root);
    if (c.refused) {
      ASSERT_FALSE(dirs.ok());
      // The mode is printed with at least four octal digits, sticky bit included: 0777 reads
      // "0777" and 01777 reads "1777". The path is that of the offending folder, not always the
      // root.
      EXPECT_EQ(dirs.error().text(),
                fmt::format("{}: an existing folder that is not the service's own (owner uid {}, mode {:04o})",
                            folder.string(), c.owner, c.mode));
      // The refusal comes before fchmod, so neither mode nor owner may have moved.
      EXPECT_EQ(modeOf(folder), c.mode);
      EXPECT_EQ(ownerOf(folder).uid, c.owner);
      continue;
    }
    ASSERT_TRUE(dirs.ok()) << dirs.error().text();
    // Both folders are checked whichever one was planted: a root of 0775 goes back to 0755, and
    // its missing state folder is made at 0700.
    EXPECT_EQ(modeOf(root), 0755u);
    EXPECT_EQ(modeOf(root / "state"), 0700u);
  }
}

TEST(FoldersTest, ALinkOrAFileInPlaceOfAFolderIsRefused) {
  testkit::TempDir tmp;
  const auto elsewhere = tmp.path() / "elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0777), 0);
  // The mkdir above is subject to the umask, so the mode is set again. platformDirs gives 0777 to
  // no folder, so the last check of each case would show a chmod that reached this one through a
  // link.
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0777), 0);
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& root)> plant;
    std::string bad;  // the folder named in the error
  };
  const Case cases[] = {
      {"root is a link", [&](const auto& root) { std::filesystem::create_directory_symlink(elsewhere, root); }, ""},
      {"state is a link",
       [&](const auto& root) {
         std::filesystem::create_directory(root);
         std::filesystem::create_directory_symlink(elsewhere, root / "state");
       },
       "state"},
      {"state is a file",
       [&](const auto& root) {
         std::filesystem::create_directory(root);
         writeAll(root / "state", "x");
       },
       "state"},
  };
  // What a case planted stays in the shared temporary folder, so each gets a root of its own:
  // root0, root1, root2.
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto root = tmp.path() / ("root" + std::to_string(i++));
    c.plant(root);
    auto dirs = platformDirs(root);
    ASSERT_FALSE(dirs.ok());
    const auto bad = c.bad.empty() ? root : root / c.bad;
    // mkdir answers EEXIST for a link and a file alike, and makeDir then gives ELOOP and ENOTDIR
    // the same text, so the three cases share one message.
    EXPECT_EQ(dirs.error().text(), bad.string() + ": not a folder (a link or a file is in its place)");
    EXPECT_EQ(modeOf(elsewhere), 0777u);
  }
}

// mkdir makes a single level, so the absent "no" gives ENOENT and the error carries the system's
// text for it.
TEST(FoldersTest, AMissingParentIsAnErrorNamingThePath) {
  testkit::TempDir tmp;
  auto dirs = platformDirs(tmp.path() / "no" / "root");
  ASSERT_FALSE(dirs.ok());
  EXPECT_EQ(dirs.error().text(), (tmp.path() / "no" / "root").string() + ": No such file or directory");
}

// Keeps the sealed file and the machine key in two separate folders. Only "state" is made in
// SetUp; the "machine" folder and the key in it come into being with the first save().
class SealedStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return tmp_.path() / "state" / "identity.bin"; }
  std::filesystem::path key() const { return tmp_.path() / "machine" / "seal.key"; }
  // A new object on the same two paths at each call, so a load through it works from the disk and
  // not from the members of the store that saved.
  SealedStore store() const { return SealedStore(file(), key()); }
  void SetUp() override { std::filesystem::create_directory(tmp_.path() / "state"); }

  testkit::TempDir tmp_;
  const std::string record_ = R"({"api_seed":"c2VjcmV0IHNlZWQ=","device_id":"dev-1","counter":7})";
};

TEST_F(SealedStoreTest, RoundTripIsSealedAndKeyedOutsideTheStateFolder) {
  SealedStore s = store();
  auto first = s.load();
  ASSERT_FALSE(first.ok());
  // Nothing stored is an error of its own. LoadFailuresTable checks the other side: a damaged file
  // must never be reported this way.
  EXPECT_TRUE(first.error().is(identity::errNothingStored()));

  ASSERT_TRUE(s.save(record_).ok());
  auto back = s.load();
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, record_);

  const std::string raw = readAll(file());
  // Both strings stand in record_ as plain text, so finding either in the file would mean the
  // record was written unsealed.
  EXPECT_EQ(raw.find("device_id"), std::string::npos);
  EXPECT_EQ(raw.find("dev-1"), std::string::npos);
  EXPECT_EQ(modeOf(file()), 0600u);
  EXPECT_EQ(modeOf(key()), 0600u);
  EXPECT_EQ(modeOf(key().parent_path()), 0700u);
  EXPECT_FALSE(std::filesystem::exists(tmp_.path() / "state" / "identity.bin.tmp"));
}

TEST_F(SealedStoreTest, LoadFailuresTable) {
  ASSERT_TRUE(store().save(record_).ok());
  // Taken once from a real save and written back before each case, so no damage carries over to
  // the next.
  const std::string good = readAll(file());
  struct Case {
    const char* name;
    std::function<void()> spoil;
    // Only the beginning is compared, because some errors go on with a path or a system cause.
    std::string prefix;
  };
  const Case cases[] = {
      {"empty file", [&] { writeAll(file(), ""); }, "identity file unreadable: the file is empty"},
      {"a folder in its place",
       [&] {
         // The file has to go first, since a folder cannot be created over it.
         std::filesystem::remove(file());
         std::filesystem::create_directory(file());
       },
       "identity file unreadable: "},
      {"flipped byte",
       [&] {
         std::string bad = good;
         // One bit of the third byte from the end changes. Length and beginning stay the same, so
         // the file is still taken for a sealed one and the mismatch shows up in the seal itself.
         bad[bad.size() - 3] ^= 0x01;
         writeAll(file(), bad);
       },
       "identity file could not be unsealed: the seal does not match this machine's key"},
      {"another machine's key",
       [&] {
         std::filesystem::remove(key());
         writeAll(key(), std::string(32, 'k'));
         // Readable by its owner alone, so the load gets as far as the seal and does not stop at a
         // key open to other users.
         std::filesystem::permissions(key(), std::filesystem::perms::owner_read);
       },
       "identity file could not be unsealed: the seal does not match this machine's key"},
      {"no machine key", [&] { std::filesystem::remove(key()); }, "identity file could not be unsealed: open "},
      {"not sealed at all", [&] { writeAll(file(), record_); },
       "identity file could not be unsealed: not a sealed file"},
  };
  const std::string good_key = readAll(key());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all because the folder case leaves a directory here, and writeAll needs the name
    // free.
    std::filesystem::remove_all(file());
    writeAll(file(), good);
    // An earlier case may have removed the key or left it read-only, so it is made anew and then
    // closed to other users again.
    std::filesystem::remove(key());
    writeAll(key(), good_key);
    std::filesystem::permissions(key(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    c.spoil();
    auto got = store().load();
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().text().starts_with(c.prefix)) << got.error().text();
    EXPECT_FALSE(got.error().is(identity::errNothingStored()));
  }
}

TEST_F(SealedStoreTest, ACopiedFileDoesNotOpenWithAnotherMachineKey) {
  ASSERT_TRUE(store().save(record_).ok());
  testkit::TempDir other;
  std::filesystem::create_directory(other.path() / "state");
  std::filesystem::copy_file(file(), other.path() / "state" / "identity.bin");
  // Built before its key file exists, which is fine because nothing is loaded until the save below
  // has made one. That save goes to x.bin, so the copied identity.bin stays as it was.
  SealedStore there(other.path() / "state" / "identity.bin", other.path() / "machine" / "seal.key");
  // The other machine makes a key of its own on its first save().
  ASSERT_TRUE(SealedStore(other.path() / "state" / "x.bin", other.path() / "machine" / "seal.key").save("x").ok());
  auto got = there.load();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "identity file could not be unsealed: the seal does not match this machine's key");
}

TEST_F(SealedStoreTest, SaveKeepsTheOldFileOnEmptyAndReplacesALeftoverTemporary) {
  SealedStore s = store();
  ASSERT_TRUE(s.save(record_).ok());
  const std::string before = readAll(file());
  auto empty = s.save("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text(), "empty identity blob");
  EXPECT_EQ(readAll(file()), before);

  // Stands for a save cut off halfway. The next save must get past the leftover and take it away.
  writeAll(tmp_.path() / "state" / "identity.bin.tmp", "half written");
  ASSERT_TRUE(s.save("second").ok());
  EXPECT_EQ(*s.load(), "second");
  EXPECT_FALSE(std::filesystem::exists(tmp_.path() / "state" / "identity.bin.tmp"));
}

TEST_F(SealedStoreTest, AKeyOpenToOthersIsNotUsed) {
  ASSERT_TRUE(store().save(record_).ok());
  // Adds group read to 0600, giving 0640. The key's bytes are still right, so it is the mode alone
  // that makes the load fail.
  std::filesystem::permissions(key(), std::filesystem::perms::group_read, std::filesystem::perm_options::add);
  auto got = store().load();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(),
            "identity file could not be unsealed: machine key " + key().string() + " is open to other users");
}

TEST(ProcMemoryTest, Parsers) {
  const std::string smaps =
      "55d0-7ffd ---p 00000000 00:00 0                          [rollup]\n"
      "Rss:                4000 kB\n"
      "Private_Clean:       100 kB\n"
      "Private_Dirty:      2000 kB\n"
      "Private_Hugetlb:       0 kB\n"
      "Swap:                 10 kB\n"
      "SwapPss:              10 kB\n";
  // The private and swap lines add up: 100 + 2000 + 0 + 10 = 2110 kB. Rss and SwapPss stay out of
  // the sum.
  EXPECT_EQ(footprintFromSmaps(smaps), 2110u * 1024);
  // With none of the counted lines there the sum is 0, not an error.
  EXPECT_EQ(footprintFromSmaps("Rss: 5 kB\n"), 0u);
  EXPECT_EQ(footprintFromStatus("Name:\torvanesvc\nRssAnon:\t    3072 kB\nRssFile: 1 kB\n"), 3072u * 1024);
  EXPECT_EQ(availableFromMeminfo("MemTotal: 8000 kB\nMemFree: 100 kB\nMemAvailable:    4096 kB\n"), 4096u * 1024);
  // The field name must match in full, and a value that is no number counts as 0.
  EXPECT_EQ(availableFromMeminfo("MemAvailableX: 1 kB\nMemAvailable: garbage\n"), 0u);
  // Reads the running process and machine, so the exact figures are unknown and only their being
  // above zero is checked.
  auto [footprint, available] = memory();
  EXPECT_GT(footprint, 0u);
  EXPECT_GT(available, 0u);
}

}  // namespace
}  // namespace orv::platform
