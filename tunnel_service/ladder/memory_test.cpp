/*
 * Runs Memory on a real file in a temporary directory, with a clock that the tests set by hand.
 * Since Memory reads the file again on every call, a test can put other content in its place
 * between two calls. Many checks compare the whole file text as well as what get returns, so they
 * also fix the member order, the omitted fields and the times.
 */
#include "ladder/memory.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/testing.h"

namespace orv::ladder {
namespace {

namespace fs = std::filesystem;

// Member order matters: dir_ must exist before memory_ is built from file(). The clock lambda
// reads now_ at each call, so assigning now_ moves the time for the next update.
class MemoryTest : public ::testing::Test {
 protected:
  static fs::path makeDir() {
    std::string tmpl = (fs::temp_directory_path() / "ladder-XXXXXX").string();
    // mkdtemp replaces the X characters in place, which is why it gets a writable string and not a
    // literal.
    return ::mkdtemp(tmpl.data());
  }
  ~MemoryTest() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(dir_, ec);
  }
  fs::path file() const { return dir_ / kMemoryFile; }
  // A missing file reads as an empty string, so a comparison with expected text fails for it too.
  std::string contents() const {
    std::ifstream in(file(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The temporary stream is closed at the end of the statement, so the text is written out before
  // the next Memory call.
  void put(const std::string& text) const { std::ofstream(file(), std::ios::binary) << text; }

  const fs::path dir_ = makeDir();
  int64_t now_ = 1000;
  Memory memory_{file(), [this] { return now_; }};
};

bool same(Remembered a, Remembered b) { return a.port == b.port && a.tls == b.tls; }

// Covers no file, an empty file and an empty object in turn.
TEST_F(MemoryTest, NothingRemembered) {
  EXPECT_TRUE(same(memory_.get("wifi"), {0, false}));
  put("");
  EXPECT_TRUE(same(memory_.get("wifi"), {0, false}));
  put("{}");
  EXPECT_TRUE(same(memory_.get(""), {0, false}));
}

TEST_F(MemoryTest, Sequences) {
  // After op has run, get(key) must equal want and the file must match byte for byte; a zero port
  // and a false flag are expected to be absent from it.
  struct Step {
    std::function<void(Memory&)> op;
    std::string key;  // read back after the step
    Remembered want;
    std::string file;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  } cases[] = {
      {"udp then tls keeps the port",
       {{[](Memory& m) { m.rememberUdp("n", 51820); }, "n", {51820, false}, R"({"n":{"port":51820,"at":1000}})"},
        {[](Memory& m) { m.rememberTls("n"); }, "n", {51820, true}, R"({"n":{"port":51820,"tls":true,"at":1001}})"}}},
      {"tls then udp clears the flag",
       {{[](Memory& m) { m.rememberTls("n"); }, "n", {0, true}, R"({"n":{"tls":true,"at":1000}})"},
        {[](Memory& m) { m.rememberUdp("n", 443); }, "n", {443, false}, R"({"n":{"port":443,"at":1001}})"}}},
      {"forget keeps the member with its time",
       {{[](Memory& m) { m.rememberUdp("n", 7); }, "n", {7, false}, R"({"n":{"port":7,"at":1000}})"},
        {[](Memory& m) { m.rememberTls("n"); }, "n", {7, true}, R"({"n":{"port":7,"tls":true,"at":1001}})"},
        {[](Memory& m) { m.forget("n"); }, "n", {0, false}, R"({"n":{"at":1002}})"}}},
      {"forget of an unknown key adds it",
       {{[](Memory& m) { m.forget("n"); }, "n", {0, false}, R"({"n":{"at":1000}})"}}},
      {"empty key is an ordinary key; members sorted, escaped",
       {{[](Memory& m) { m.rememberUdp("", 1); }, "", {1, false}, R"({"":{"port":1,"at":1000}})"},
        {[](Memory& m) { m.rememberTls("<b>"); },
         "<b>",
         {0, true},
         R"({"":{"port":1,"at":1000},"\u003cb\u003e":{"tls":true,"at":1001}})"}}},
  };
  for (const Case& c : cases) {
    // Removing the file is enough to reset the shared memory_ between cases.
    fs::remove(file());
    now_ = 1000;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      c.steps[i].op(memory_);
      EXPECT_TRUE(same(memory_.get(c.steps[i].key), c.steps[i].want)) << c.name << " step " << i;
      EXPECT_EQ(contents(), c.steps[i].file) << c.name << " step " << i;
      // Steps of a case are stamped 1000, 1001, 1002, which shows that each update, forget
      // included, renews the time.
      ++now_;
    }
  }
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(MemoryTest, KeepsTheNewest32) {
  // Fills the file exactly to its limit, with times 100 to 131.
  for (int i = 0; i < 32; ++i) {
    now_ = 100 + i;
    memory_.rememberUdp("net" + std::to_string(i), 1000 + i);
  }
  now_ = 200;
  memory_.rememberUdp("net5", 5);  // a rewrite adds nothing to trim
  EXPECT_EQ(memory_.get("net0").port, 1000);

  // This is the 33rd member, so one must go: net0, whose time 100 is the lowest.
  memory_.rememberUdp("new", 9);
  EXPECT_EQ(memory_.get("net0").port, 0) << "oldest evicted";
  EXPECT_EQ(memory_.get("net1").port, 1001);
  EXPECT_EQ(memory_.get("new").port, 9);
  EXPECT_EQ(base::json::parse(contents())->size(), 32u);
}

TEST_F(MemoryTest, KeyJustWrittenSurvivesABackwardClock) {
  for (int i = 0; i < 32; ++i) {
    now_ = 5000 + i;
    memory_.rememberTls("net" + std::to_string(i));
  }
  now_ = 10;  // the wall clock stepped back
  // Stamped 10, this member looks older than the others at 5000 to 5031, so trimming by time alone
  // would drop it at once.
  memory_.rememberUdp("late", 443);
  EXPECT_TRUE(same(memory_.get("late"), {443, false}));
  EXPECT_FALSE(memory_.get("net0").tls) << "the oldest of the others goes";
  EXPECT_TRUE(memory_.get("net1").tls);
}

TEST_F(MemoryTest, OversizedFileIsTrimmedToTheNewest) {
  std::string text = "{";
  // Port and time both equal the index, so i = 1 gives ,"k001":{"port":1,"at":1}. Doubled braces
  // are how fmt writes a single one.
  for (int i = 0; i < 100; ++i) text += fmt::format(R"({}"k{:03}":{{"port":{},"at":{}}})", i ? "," : "", i, i, i);
  put(text + "}");
  EXPECT_EQ(memory_.get("k000").port, 0);
  EXPECT_EQ(memory_.get("k001").port, 1) << "read as it stands";
  // The update makes 101 members, 69 over the limit. The oldest 69, k000 to k068, go, and k069 to
  // k099 stay beside x, 31 + 1 = 32.
  memory_.rememberTls("x");
  EXPECT_EQ(memory_.get("k068").port, 0);
  EXPECT_EQ(memory_.get("k069").port, 69);
  EXPECT_EQ(base::json::parse(contents())->size(), 32u);
}

TEST_F(MemoryTest, HostileFilesRememberNothing) {
  // Some texts do not parse, some are valid JSON but no object, and some hold a member n with a
  // wrong type or a number that does not fit. The last needs its explicit length because it
  // contains a zero byte.
  const std::vector<std::string> files = {
      "{\"n\":{\"port\":51820,\"at\":1",
      "[1,2]",
      "null",
      "\"n\"",
      R"({"n":{"port":"51820"}})",
      R"({"n":{"tls":1}})",
      R"({"n":[]})",
      R"({"n":{"port":99999999999999999999}})",
      R"({"n":{"port":51820,"at":1e400}})",
      R"({"n":{"port":1.5}})",
      std::string(5000, '{'),
      std::string("\xff\xfe\0", 3),
  };
  for (const std::string& f : files) {
    put(f);
    EXPECT_TRUE(same(memory_.get("n"), {0, false})) << f.substr(0, 40);
    memory_.rememberUdp("m", 1);  // the unreadable file is replaced
    EXPECT_EQ(contents(), R"({"m":{"port":1,"at":1000}})") << f.substr(0, 40);
  }
  // A member holding null reads as zero, like an absent one.
  put(R"({"n":null,"o":{"port":2,"at":3}})");
  EXPECT_EQ(memory_.get("o").port, 2);
}

// One member that does not read must not cost what was learnt about the
// other networks, neither when reading nor at the next update.
TEST_F(MemoryTest, MemberThatDoesNotReadIsLeftOutAndTheOthersKept) {
  put(R"({"home":{"port":443,"at":5},"bad":{"port":"443","at":6},"list":[],)"
      R"("office":{"tls":true,"at":7},"half":{"port":8,"tls":"yes","at":9}})");
  EXPECT_TRUE(same(memory_.get("home"), {443, false}));
  EXPECT_TRUE(same(memory_.get("office"), {0, true}));
  EXPECT_TRUE(same(memory_.get("bad"), {0, false}));
  // The port of this member is well formed, but the bad flag discards the whole member.
  EXPECT_TRUE(same(memory_.get("half"), {0, false}));
  // An update writes back just the members that could be read, so bad, list and half vanish from
  // the file while home and office keep their times 5 and 7.
  memory_.rememberUdp("cafe", 51820);
  EXPECT_EQ(contents(), R"({"cafe":{"port":51820,"at":1000},"home":{"port":443,"at":5},"office":{"tls":true,"at":7}})");
}

// Something planted in place of the file is not believed, does not hold the
// memory up, and is replaced by the next update without being written through.
TEST_F(MemoryTest, LinkOrFIFOInPlaceOfTheFileIsNotBelieved) {
  using namespace std::chrono_literals;
  // Holds a well-formed member n with port 7, so following the link would show up as a port other
  // than 0.
  const fs::path other = dir_ / "other.json";
  const std::string remembered = R"({"n":{"port":7,"at":1}})";
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"link", [&] { fs::create_symlink(other, file()); }},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For a link this removes the link itself and not its target.
    fs::remove(file());
    std::ofstream(other, std::ios::binary) << remembered;
    c.plant();
    // The time limit is there for the FIFO: a plain blocking open for reading waits until a writer
    // appears.
    ASSERT_TRUE(testkit::finishesWithin(20s, {file()}, [&] {
      EXPECT_TRUE(same(memory_.get("n"), {0, false}));
      memory_.rememberUdp("m", 1);
    }));
    // symlink_status does not follow links, so a link still in place fails here even though its
    // target is a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file())));
    EXPECT_EQ(contents(), R"({"m":{"port":1,"at":1000}})");
    std::ifstream in(other, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), remembered);
  }
}

TEST_F(MemoryTest, UnwritableFileLosesTheChangeQuietly) {
  // The parent directory does not exist, so the write cannot succeed, and the last check shows
  // that the update does not create it.
  Memory nowhere(dir_ / "missing" / kMemoryFile, [] { return 1; });
  nowhere.rememberUdp("n", 51820);
  EXPECT_TRUE(same(nowhere.get("n"), {0, false}));
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

}  // namespace
}  // namespace orv::ladder
