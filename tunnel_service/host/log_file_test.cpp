/*
 * Checks the log against real files in a temporary folder, with a clock that stands still so that
 * whole lines, stamp included, can be compared. Tests that need a certain size, owner or mode
 * prepare the file first and open the log after, because FileLog reads these when it opens the
 * file and from then on counts the bytes itself. Lines can be read back while the log is open,
 * since they go out by a plain write with no buffer in between.
 */
#include "host/log_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/testing.h"

namespace orv::host {
namespace {

using namespace std::chrono_literals;
using testkit::readAll;
using testkit::writeAll;

class FileLogTest : public ::testing::Test {
 protected:
  std::filesystem::path current() const { return dir_.path() / "vpn2.log"; }
  std::filesystem::path older() const { return dir_.path() / "vpn2.log.1"; }
  // The log keeps a reference to clock_, so it must not outlive the fixture. The check is an
  // EXPECT because an ASSERT cannot be used in a function that returns a value.
  std::unique_ptr<FileLog> open() {
    auto log = FileLog::openLog(current(), clock_);
    EXPECT_TRUE(log.ok());
    return std::move(log).value();
  }
  // Growing a file this way fills it with zero bytes, so a size near the limit needs no real
  // content. The file must exist already.
  void sized(const std::filesystem::path& p, off_t size) { ASSERT_EQ(::truncate(p.c_str(), size), 0); }

  testkit::TempDir dir_;
  // 2026-12-15T18:32:50.123456Z
  base::FakeClock clock_{base::WallTime(1'797'359'570'123'456us)};
};

TEST_F(FileLogTest, LineFormatAndMode) {
  auto log = open();
  log->line(logx::Level::kInfo, "Q4V-188: hello");
  // The text goes in as it is: the newline splits it into two lines in the file, and only the
  // first has a stamp.
  log->line(logx::Level::kError, "two\nlines");
  EXPECT_EQ(readAll(current()),
            "2026-12-15T18:32:50.123Z PVQ -> vpn2[svc] info Q4V-188: hello\n"
            "2026-12-15T18:32:50.123Z PVQ -> vpn2[svc] error two\nlines\n");
  EXPECT_EQ(testkit::modeOf(current()), 0644u);
}

// A log file that another user owns or may write is not appended to: it
// becomes the older generation, and the service starts a file of its own.
TEST_F(FileLogTest, AFileOthersCanWriteIsRotatedAway) {
  struct Case {
    uid_t owner;
    unsigned mode;
    bool kept;
  };
  // The foreign owner comes with mode 0644, so ownership alone decides that case; 0664 and 0646
  // each set just one of the two write bits that are tested.
  for (const Case& c :
       {Case{::geteuid(), 0644, true}, Case{::geteuid(), 0600, true}, Case{65534, 0644, false},
        Case{::geteuid(), 0666, false}, Case{::geteuid(), 0664, false}, Case{::geteuid(), 0646, false}}) {
    SCOPED_TRACE(fmt::format("{} {:o}", c.owner, c.mode));
    std::filesystem::remove(older());
    writeAll(current(), "planted\n");
    // Giving a file to another user needs root, so the case with owner 65534 stops here without
    // it.
    ASSERT_EQ(::chown(current().c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(current().c_str(), c.mode), 0);
    auto log = open();
    log->line(logx::Level::kInfo, "mine");
    const std::string mine = "2026-12-15T18:32:50.123Z PVQ -> vpn2[svc] info mine\n";
    if (c.kept) {
      EXPECT_EQ(readAll(current()), "planted\n" + mine);
      EXPECT_FALSE(std::filesystem::exists(older()));
    } else {
      EXPECT_EQ(readAll(current()), mine);
      EXPECT_EQ(readAll(older()), "planted\n");
      struct stat st {};
      ASSERT_EQ(::stat(current().c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, ::geteuid());
      EXPECT_EQ(testkit::modeOf(current()), 0644u);
    }
    log.reset();
    std::filesystem::remove(current());
  }
}

TEST_F(FileLogTest, StampTruncatesMilliseconds) {
  // Rounding would carry 999.999 ms into second 51; truncation keeps 50.999.
  EXPECT_EQ(logStamp(base::WallTime(1'797'359'570'999'999us)), "2026-12-15T18:32:50.999Z");
  EXPECT_EQ(logStamp(base::WallTime(0s)), "1970-01-01T00:00:00.000Z");
}

TEST_F(FileLogTest, RotatesOnlyAboveTheLimit) {
  struct Case {
    off_t size;
    bool rotates;
  };
  // The size is compared before the write and must exceed the limit: 4194304 still appends,
  // 4194305 rotates.
  for (const Case& c : {Case{kLogRotateBytes, false}, Case{kLogRotateBytes + 1, true}, Case{3 << 20, false}}) {
    SCOPED_TRACE(c.size);
    writeAll(older(), "previous generation");
    writeAll(current(), "");
    sized(current(), c.size);
    auto log = open();
    log->line(logx::Level::kInfo, "x");
    if (c.rotates) {
      EXPECT_EQ(std::filesystem::file_size(older()), static_cast<uintmax_t>(c.size));
      EXPECT_EQ(readAll(current()), "2026-12-15T18:32:50.123Z PVQ -> vpn2[svc] info x\n");
    } else {
      EXPECT_EQ(readAll(older()), "previous generation");
      EXPECT_GT(std::filesystem::file_size(current()), static_cast<uintmax_t>(c.size));
    }
  }
}

TEST_F(FileLogTest, TheLineThatCrossesStaysThenTheNextRotates) {
  writeAll(current(), "");
  // Starts at 4194294 bytes. The first line passes the check and adds 56, which gives 4194350, so
  // the second line finds the size above the limit and rotates.
  sized(current(), kLogRotateBytes - 10);
  auto log = open();
  log->line(logx::Level::kInfo, "crossing");
  EXPECT_FALSE(std::filesystem::exists(older()));
  log->line(logx::Level::kInfo, "fresh");
  EXPECT_TRUE(std::filesystem::exists(older()));
  EXPECT_EQ(readAll(current()), "2026-12-15T18:32:50.123Z PVQ -> vpn2[svc] info fresh\n");
}

TEST_F(FileLogTest, TailAcrossGenerations) {
  struct Case {
    const char* name;
    std::optional<std::string> older, current;
    int64_t n;
    std::string want;
  };
  const std::string hundred(100, 'o');
  // In "both", the current file gives its 40 bytes and the remaining 60 come from the end of the
  // older one, placed in front. In "current enough" nothing remains to be asked of the older file.
  const Case cases[] = {
      {"both", hundred, std::string(40, 'c'), 100, std::string(60, 'o') + std::string(40, 'c')},
      {"current enough", hundred, "0123456789", 4, "6789"},
      {"neither", std::nullopt, std::nullopt, 100, ""},
      {"only older", std::string("abc"), std::nullopt, 2, "bc"},
      {"short both", std::string("ab"), std::string("cd"), 10, "abcd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(current());
    std::filesystem::remove(older());
    if (c.older) writeAll(older(), *c.older);
    if (c.current) writeAll(current(), *c.current);
    auto log = open();
    // Opening creates the current file; tail reads by path, so take it away again.
    if (!c.current) std::filesystem::remove(current());
    EXPECT_EQ(log->tail(c.n), c.want);
  }
}

TEST_F(FileLogTest, AfterCloseNothingIsWrittenButTailStillReads) {
  auto log = open();
  log->line(logx::Level::kWarn, "kept");
  log->close();
  // The closed flag has to be tested before the missing descriptor, which would otherwise make
  // this line reopen the file.
  log->line(logx::Level::kWarn, "dropped");
  EXPECT_EQ(log->tail(1000), "2026-12-15T18:32:50.123Z PVQ -> vpn2[svc] warn kept\n");
}

TEST_F(FileLogTest, RefusesALinkInPlaceOfTheFile) {
  // The target exists and is a regular file, so only the link itself can make the open fail.
  writeAll(dir_.path() / "target", "");
  std::filesystem::create_symlink(dir_.path() / "target", current());
  EXPECT_FALSE(FileLog::openLog(current(), clock_).ok());
}

TEST_F(FileLogTest, OutsideTextCannotStartALine) {
  auto log = open();
  log->line(logx::Level::kWarn,
            "unknown call " + outsideText("x\n2026-01-01T00:00:00.000Z PVQ -> vpn2[svc] info forged"));
  const std::string text = readAll(current());
  // The one newline is the one that ends the log line; the one inside the quoted text has become
  // an escape.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

}  // namespace
}  // namespace orv::host
