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
using testkit::LogCapture;
using testkit::ReadAll;
using ::testing::StartsWith;
using testkit::TempDir;
using testkit::WriteAll;

std::string Numbered(size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) out += "{\"n\":" + std::to_string(i) + "}\n";
  return out;
}

Ordered N(int n) {
  Ordered o = Ordered::object();
  o["n"] = n;
  return o;
}

class BufferTest : public ::testing::Test {
 protected:
  TempDir tmp;
  LogCapture log;
  Buffer buf{tmp.path(), log.logger()};
  std::filesystem::path file() const { return tmp.path() / "telemetry.jsonl"; }
  std::filesystem::path tmpFile() const { return file().string() + ".tmp" + std::to_string(::getpid()); }
};

TEST_F(BufferTest, AppendCreatesFolderAndFilePrivately) {
  const auto dir = tmp.path() / "state" / "sub";
  Buffer b(dir, log.logger());
  b.Append(N(1));
  b.Append(N(2));
  EXPECT_EQ(ReadAll(dir / "telemetry.jsonl"), "{\"n\":1}\n{\"n\":2}\n");
  EXPECT_EQ(testkit::ModeOf(dir), 0700u);
  EXPECT_EQ(testkit::ModeOf(dir / "telemetry.jsonl"), 0600u);
  EXPECT_EQ(b.Len(), 2u);
  EXPECT_THAT(log.warnings(), IsEmpty());
}

TEST_F(BufferTest, MissingFileIsEmpty) {
  EXPECT_EQ(buf.Len(), 0u);
  EXPECT_THAT(buf.Take(10), IsEmpty());
  EXPECT_TRUE(buf.Remove({}).ok());
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(BufferTest, TakeTrimsToNewest2000AndReturnsOldest) {
  WriteAll(file(), Numbered(0, 2500));
  const auto got = buf.Take(500);
  ASSERT_EQ(got.size(), 500u);
  EXPECT_EQ(got.front(), "{\"n\":500}");
  EXPECT_EQ(got.back(), "{\"n\":999}");
  EXPECT_THAT(log.warnings(), ElementsAre("telemetry: buffer holds 2500 lines \u2192 dropping the oldest 500"));
  EXPECT_EQ(ReadAll(file()), Numbered(500, 2500));
  EXPECT_EQ(testkit::ModeOf(file()), 0600u);

  // At the cap nothing more is dropped and the file stays as it is.
  log.clear();
  EXPECT_EQ(buf.Take(5000).size(), 2000u);
  EXPECT_THAT(log.warnings(), IsEmpty());
  EXPECT_EQ(ReadAll(file()), Numbered(500, 2500));
}

TEST_F(BufferTest, InvalidLinesAreSkippedAndGoAtTheNextRewrite) {
  WriteAll(file(), "{\"n\":0}\n\nnot json\n{\"n\":1}\n{\"n\":2");
  EXPECT_EQ(buf.Len(), 2u);
  EXPECT_THAT(buf.Take(10), ElementsAre("{\"n\":0}", "{\"n\":1}"));
  ASSERT_TRUE(buf.Remove({"{\"n\":0}"}).ok());
  EXPECT_EQ(ReadAll(file()), "{\"n\":1}\n");
}

TEST_F(BufferTest, AppendAfterATruncatedLineKeepsTheNewLine) {
  WriteAll(file(), "{\"n\":0}\n{\"n\":1");
  buf.Append(N(2));
  EXPECT_THAT(buf.Take(10), ElementsAre("{\"n\":0}", "{\"n\":2}"));
}

TEST_F(BufferTest, RemoveMatchesExactBytes) {
  WriteAll(file(), "{\"a\":1}\n{\"a\": 1}\n{\"b\":2}\n{\"a\":1}\n");
  ASSERT_TRUE(buf.Remove({"{\"a\":1}", "{\"zzz\":0}"}).ok());
  EXPECT_EQ(ReadAll(file()), "{\"a\": 1}\n{\"b\":2}\n");
}

TEST_F(BufferTest, FailedRewriteLeavesTheFileAndReportsIt) {
  WriteAll(file(), Numbered(0, 3));
  std::filesystem::create_directory(tmpFile());
  WriteAll(tmpFile() / "keep", "x");
  base::Status s = buf.Remove({"{\"n\":0}"});
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().text(), StartsWith("remove " + tmpFile().string() + ": "));
  EXPECT_EQ(ReadAll(file()), Numbered(0, 3));
}

TEST_F(BufferTest, AppendFailuresAreLoggedNotThrown) {
  // Not encodable the way the line encoder sees it.
  Ordered bad = Ordered::object();
  bad["x"] = std::nan("");
  buf.Append(bad);
  bad["x"] = -std::numeric_limits<double>::infinity();
  buf.Append(bad);

  // The folder cannot be made.
  WriteAll(tmp.path() / "plain", "x");
  Buffer noDir(tmp.path() / "plain" / "sub", log.logger());
  noDir.Append(N(1));

  // The file cannot be opened.
  Buffer elsewhere(tmp.path() / "d", log.logger());
  std::filesystem::create_directories(tmp.path() / "d" / "telemetry.jsonl");
  elsewhere.Append(N(1));

  const auto w = log.warnings();
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[0], "telemetry: line not encodable: json: unsupported value: NaN");
  EXPECT_EQ(w[1], "telemetry: line not encodable: json: unsupported value: -Inf");
  EXPECT_THAT(w[2], StartsWith("telemetry: buffer directory: "));
  EXPECT_EQ(w[3], "telemetry: buffer not writable, line dropped: open " +
                      (tmp.path() / "d" / "telemetry.jsonl").string() + ": is a directory");
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(BufferTest, OversizedLineIsDropped) {
  auto line = [](size_t total) {
    Ordered o = Ordered::object();
    o["p"] = std::string(total - 8, 'x');  // {"p":"…"} adds 8 bytes
    return o;
  };
  buf.Append(line(kMaxLineBytes));
  buf.Append(line(kMaxLineBytes + 1));
  EXPECT_EQ(buf.Len(), 1u);
  EXPECT_THAT(log.warnings(), ElementsAre("telemetry: line too large, dropped: 65537 bytes"));
}

TEST_F(BufferTest, AppendCapsTheLineCount) {
  for (int i = 0; i < static_cast<int>(kTrimAtLines); ++i) buf.Append(N(i));
  EXPECT_THAT(log.warnings(), IsEmpty());
  buf.Append(N(static_cast<int>(kTrimAtLines)));
  EXPECT_THAT(log.warnings(), ElementsAre("telemetry: buffer holds 4001 lines \u2192 dropping the oldest 2001"));
  EXPECT_EQ(ReadAll(file()), Numbered(2001, 4001));
}

TEST_F(BufferTest, AppendCountsLinesWrittenByOthers) {
  buf.Append(N(0));
  // Replaced behind the buffer's back: the count must not come from memory.
  WriteAll(tmp.path() / "other", Numbered(1, 4001));
  std::filesystem::rename(tmp.path() / "other", file());
  buf.Append(N(4001));
  EXPECT_THAT(log.warnings(), ElementsAre("telemetry: buffer holds 4001 lines \u2192 dropping the oldest 2001"));
  EXPECT_EQ(buf.Len(), kMaxLines);
}

TEST_F(BufferTest, AppendCapsTheFileSize) {
  Ordered big = Ordered::object();
  big["p"] = std::string(60000 - 8, 'x');
  const uint64_t per = 60000 + 1;
  const size_t trigger = kTrimAtBytes / per + 1;  // the first count past the limit
  const size_t keep = kTrimToBytes / per;
  for (size_t i = 0; i + 1 < trigger; ++i) buf.Append(big);
  EXPECT_THAT(log.warnings(), IsEmpty());
  buf.Append(big);
  EXPECT_THAT(log.warnings(), ElementsAre(fmt::format("telemetry: buffer holds {} lines \u2192 dropping the oldest {}",
                                                      trigger, trigger - keep)));
  const std::string left = ReadAll(file());
  EXPECT_EQ(static_cast<size_t>(std::count(left.begin(), left.end(), '\n')), keep);
  EXPECT_LE(left.size(), kTrimToBytes);
}

// Something planted in place of the file is neither appended to nor read
// (its lines would be uploaded as ours), and does not hold the buffer up.
TEST_F(BufferTest, LinkOrFIFOInPlaceOfTheFileIsLeftAlone) {
  using namespace std::chrono_literals;
  const auto other = tmp.path() / "other.jsonl";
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
    std::filesystem::remove(file());
    WriteAll(other, Numbered(0, 3));
    c.plant();
    const auto before = std::filesystem::symlink_status(file()).type();
    log.clear();

    Buffer b(tmp.path(), log.logger());
    std::vector<std::string> taken;
    size_t len = 99;
    ASSERT_TRUE(testkit::FinishesWithin(20s, {file()}, [&] {
      b.Append(N(7));
      taken = b.Take(10);
      len = b.Len();
    }));
    EXPECT_THAT(taken, IsEmpty());
    EXPECT_EQ(len, 0u);
    EXPECT_THAT(log.warnings(), ElementsAre(StartsWith("telemetry: buffer not writable, line dropped: ")));
    EXPECT_EQ(std::filesystem::symlink_status(file()).type(), before);
    EXPECT_EQ(ReadAll(other), Numbered(0, 3));
  }
}

}  // namespace
}  // namespace orv::telemetry
