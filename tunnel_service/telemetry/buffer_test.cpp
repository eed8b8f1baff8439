/*
 * Drives a Buffer against real files in a temporary folder and judges it by the bytes left on
 * disk, the file modes and the captured warnings. Files are mostly planted or swapped directly on
 * disk, so the tests show how the buffer copes with content it did not write: damaged lines, a
 * replaced file, a link or a FIFO. The trimming tests sit exactly on a limit first, expect
 * silence, and then go one step past it. Failures are provoked by putting directories or plain
 * files where the buffer needs something else.
 */
#include "telemetry/buffer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <string>

#include "base/json.h"
#include "support/testing.h"

namespace orv::telemetry {
namespace {

using base::json::Ordered;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testkit::LogCapture;
using testkit::readAll;
using testkit::TempDir;
using testkit::writeAll;

// The range is half open: numbered(500, 2500) gives 2000 lines, from {"n":500} to {"n":2499}. The
// bytes must match what append(n(i)) writes, since tests compare the two directly.
std::string numbered(size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) out += "{\"n\":" + std::to_string(i) + "}\n";
  return out;
}

Ordered n(int n) {
  Ordered o = Ordered::object();
  o["n"] = n;
  return o;
}

class BufferTest : public ::testing::Test {
 protected:
  TempDir tmp_;
  LogCapture log_;
  Buffer buf_{tmp_.path(), log_.logger()};
  std::filesystem::path file() const { return tmp_.path() / "telemetry.jsonl"; }
  // The name a rewrite uses for its temporary file, process id included. It has to follow the
  // buffer's own naming, or the planted obstacle in the failed rewrite test would block nothing.
  std::filesystem::path tmpFile() const { return file().string() + ".tmp" + std::to_string(::getpid()); }
};

TEST_F(BufferTest, AppendCreatesFolderAndFilePrivately) {
  // Two levels are missing, so the first append has to create both.
  const auto dir = tmp_.path() / "state" / "sub";
  Buffer b(dir, log_.logger());
  b.append(n(1));
  b.append(n(2));
  EXPECT_EQ(readAll(dir / "telemetry.jsonl"), "{\"n\":1}\n{\"n\":2}\n");
  EXPECT_EQ(testkit::modeOf(dir), 0700u);
  EXPECT_EQ(testkit::modeOf(dir / "telemetry.jsonl"), 0600u);
  EXPECT_EQ(b.len(), 2u);
  EXPECT_THAT(log_.warnings(), IsEmpty());
}

TEST_F(BufferTest, MissingFileIsEmpty) {
  EXPECT_EQ(buf_.len(), 0u);
  EXPECT_THAT(buf_.take(10), IsEmpty());
  // Removing nothing from a missing file succeeds and must not create the file.
  EXPECT_TRUE(buf_.remove({}).ok());
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(BufferTest, TakeTrimsToNewest2000AndReturnsOldest) {
  writeAll(file(), numbered(0, 2500));
  // 2500 lines are 500 over the cap, so 0 to 499 are dropped and the 500 oldest survivors, 500 to
  // 999, come back. They also stay in the file: take() hands out copies, and remove() is what
  // deletes lines.
  const auto got = buf_.take(500);
  ASSERT_EQ(got.size(), 500u);
  EXPECT_EQ(got.front(), "{\"n\":500}");
  EXPECT_EQ(got.back(), "{\"n\":999}");
  EXPECT_THAT(log_.warnings(), ElementsAre("telemetry: buffer holds 2500 lines \u2192 dropping the oldest 500"));
  EXPECT_EQ(readAll(file()), numbered(500, 2500));
  EXPECT_EQ(testkit::modeOf(file()), 0600u);

  // At the cap nothing more is dropped and the file stays as it is.
  log_.clear();
  // Asking for more than the file holds returns what is there.
  EXPECT_EQ(buf_.take(5000).size(), 2000u);
  EXPECT_THAT(log_.warnings(), IsEmpty());
  EXPECT_EQ(readAll(file()), numbered(500, 2500));
}

TEST_F(BufferTest, InvalidLinesAreSkippedAndGoAtTheNextRewrite) {
  // Two valid lines among an empty one, one that is not JSON and a last one cut off before its
  // brace and line feed. The remove() below names just one valid line, yet its rewrite sheds the
  // damaged ones too.
  writeAll(file(), "{\"n\":0}\n\nnot json\n{\"n\":1}\n{\"n\":2");
  EXPECT_EQ(buf_.len(), 2u);
  EXPECT_THAT(buf_.take(10), ElementsAre("{\"n\":0}", "{\"n\":1}"));
  ASSERT_TRUE(buf_.remove({"{\"n\":0}"}).ok());
  EXPECT_EQ(readAll(file()), "{\"n\":1}\n");
}

TEST_F(BufferTest, AppendAfterATruncatedLineKeepsTheNewLine) {
  // The last line has no line feed. Appending straight after it would give {"n":1{"n":2}, one
  // unreadable line, and the new record would be lost with the broken one.
  writeAll(file(), "{\"n\":0}\n{\"n\":1");
  buf_.append(n(2));
  EXPECT_THAT(buf_.take(10), ElementsAre("{\"n\":0}", "{\"n\":2}"));
}

TEST_F(BufferTest, RemoveMatchesExactBytes) {
  writeAll(file(), "{\"a\":1}\n{\"a\": 1}\n{\"b\":2}\n{\"a\":1}\n");
  // Both copies of {"a":1} go, while the same JSON with a space stays because bytes are compared,
  // not values. A line the file does not hold is no error.
  ASSERT_TRUE(buf_.remove({"{\"a\":1}", "{\"zzz\":0}"}).ok());
  EXPECT_EQ(readAll(file()), "{\"a\": 1}\n{\"b\":2}\n");
}

TEST_F(BufferTest, FailedRewriteLeavesTheFileAndReportsIt) {
  writeAll(file(), numbered(0, 3));
  // A directory with a file in it cannot be unlinked, so the rewrite fails while clearing its
  // temporary name, before the real file is touched.
  std::filesystem::create_directory(tmpFile());
  writeAll(tmpFile() / "keep", "x");
  base::Status s = buf_.remove({"{\"n\":0}"});
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().text(), StartsWith("remove " + tmpFile().string() + ": "));
  EXPECT_EQ(readAll(file()), numbered(0, 3));
}

TEST_F(BufferTest, AppendFailuresAreLoggedNotThrown) {
  // Not encodable the way the line encoder sees it.
  Ordered bad = Ordered::object();
  // JSON has no form for NaN or the infinities, so the record is dropped at encoding, before any
  // file is created.
  bad["x"] = std::nan("");
  buf_.append(bad);
  bad["x"] = -std::numeric_limits<double>::infinity();
  buf_.append(bad);

  // The folder cannot be made.
  writeAll(tmp_.path() / "plain", "x");
  // "plain" is a regular file, so no folder can be made beneath it.
  Buffer no_dir(tmp_.path() / "plain" / "sub", log_.logger());
  no_dir.append(n(1));

  // The file cannot be opened.
  Buffer elsewhere(tmp_.path() / "d", log_.logger());
  // A directory takes the file's own name, so the folder step passes and opening fails.
  std::filesystem::create_directories(tmp_.path() / "d" / "telemetry.jsonl");
  elsewhere.append(n(1));

  const auto w = log_.warnings();
  // One warning per append, in the order of the calls above.
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[0], "telemetry: line not encodable: json: unsupported value: NaN");
  EXPECT_EQ(w[1], "telemetry: line not encodable: json: unsupported value: -Inf");
  EXPECT_THAT(w[2], StartsWith("telemetry: buffer directory: "));
  EXPECT_EQ(w[3], "telemetry: buffer not writable, line dropped: open " +
                      (tmp_.path() / "d" / "telemetry.jsonl").string() + ": is a directory");
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(BufferTest, OversizedLineIsDropped) {
  auto line = [](size_t total) {
    Ordered o = Ordered::object();
    o["p"] = std::string(total - 8, 'x');  // {"p":"…"} adds 8 bytes
    return o;
  };
  // 65536 bytes are exactly the limit and pass; one more is dropped. The line feed is not counted.
  buf_.append(line(kMaxLineBytes));
  buf_.append(line(kMaxLineBytes + 1));
  EXPECT_EQ(buf_.len(), 1u);
  EXPECT_THAT(log_.warnings(), ElementsAre("telemetry: line too large, dropped: 65537 bytes"));
}

TEST_F(BufferTest, AppendCapsTheLineCount) {
  // 4000 lines sit at the limit without a trim. The next makes 4001, and keeping the newest 2000
  // drops 2001, which leaves 2001 to 4000.
  for (int i = 0; i < static_cast<int>(kTrimAtLines); ++i) buf_.append(n(i));
  EXPECT_THAT(log_.warnings(), IsEmpty());
  buf_.append(n(static_cast<int>(kTrimAtLines)));
  EXPECT_THAT(log_.warnings(), ElementsAre("telemetry: buffer holds 4001 lines \u2192 dropping the oldest 2001"));
  EXPECT_EQ(readAll(file()), numbered(2001, 4001));
}

TEST_F(BufferTest, AppendCountsLinesWrittenByOthers) {
  buf_.append(n(0));
  // Replaced behind the buffer's back: the count must not come from memory.
  writeAll(tmp_.path() / "other", numbered(1, 4001));
  // The rename puts a different file of 4000 lines under the same path. A remembered count would
  // reach 2 with the next append; counting afresh gives 4001 and a trim.
  std::filesystem::rename(tmp_.path() / "other", file());
  buf_.append(n(4001));
  EXPECT_THAT(log_.warnings(), ElementsAre("telemetry: buffer holds 4001 lines \u2192 dropping the oldest 2001"));
  EXPECT_EQ(buf_.len(), kMaxLines);
}

TEST_F(BufferTest, AppendCapsTheFileSize) {
  Ordered big = Ordered::object();
  big["p"] = std::string(60000 - 8, 'x');
  const uint64_t per = 60000 + 1;
  const size_t trigger = kTrimAtBytes / per + 1;  // the first count past the limit
  const size_t keep = kTrimToBytes / per;
  for (size_t i = 0; i + 1 < trigger; ++i) buf_.append(big);
  EXPECT_THAT(log_.warnings(), IsEmpty());
  buf_.append(big);
  EXPECT_THAT(log_.warnings(), ElementsAre(fmt::format("telemetry: buffer holds {} lines \u2192 dropping the oldest {}",
                                                       trigger, trigger - keep)));
  const std::string left = readAll(file());
  EXPECT_EQ(static_cast<size_t>(std::count(left.begin(), left.end(), '\n')), keep);
  EXPECT_LE(left.size(), kTrimToBytes);
}

// Something planted in place of the file is neither appended to nor read
// (its lines would be uploaded as ours), and does not hold the buffer up.
TEST_F(BufferTest, LinkOrFIFOInPlaceOfTheFileIsLeftAlone) {
  using namespace std::chrono_literals;
  const auto other = tmp_.path() / "other.jsonl";
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"link", [&] { std::filesystem::create_symlink(other, file()); }},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's plant; on a link this removes the link, not its target.
    std::filesystem::remove(file());
    writeAll(other, numbered(0, 3));
    c.plant();
    // symlink_status() looks at the link itself, so a link replaced by a regular file would show
    // up below.
    const auto before = std::filesystem::symlink_status(file()).type();
    log_.clear();

    Buffer b(tmp_.path(), log_.logger());
    std::vector<std::string> taken;
    // Starts at a value len() should not return here, so the zero below proves the call ran.
    size_t len = 99;
    // Opening a FIFO can block until another process opens its other end, hence the time limit.
    ASSERT_TRUE(testkit::finishesWithin(20s, {file()}, [&] {
      b.append(n(7));
      taken = b.take(10);
      len = b.len();
    }));
    EXPECT_THAT(taken, IsEmpty());
    EXPECT_EQ(len, 0u);
    // The append alone warns; take() and len() treat the planted entry as an empty buffer in
    // silence.
    EXPECT_THAT(log_.warnings(), ElementsAre(StartsWith("telemetry: buffer not writable, line dropped: ")));
    EXPECT_EQ(std::filesystem::symlink_status(file()).type(), before);
    EXPECT_EQ(readAll(other), numbered(0, 3));
  }
}

}  // namespace
}  // namespace orv::telemetry
