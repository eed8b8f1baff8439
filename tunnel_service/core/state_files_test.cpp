/*
 * Checks StateFiles against a real temporary folder: file modes, the JSON written, what survives a
 * failed or interrupted write, and how often a failure is logged. Bad content, folders, links and
 * FIFOs are put where the state files belong, and the readers must then report nothing stored. The
 * last test needs no files and checks the time limits of usableCachedGrant(). Failures are
 * provoked with folders placed in the way instead of with permissions, which would not stop a test
 * run as root.
 */
#include "core/state_files.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "support/testing.h"

namespace orv::core {
namespace {

namespace fs = std::filesystem;
using testkit::LogCapture;
using testkit::modeOf;
using testkit::readAll;
using testkit::TempDir;
using testkit::writeAll;

// Repeats the naming of the atomic write's temporary file, so that a test can check that it is
// gone, plant a leftover under it or block it with a folder. It holds the pid, so it matches
// writes made by this process alone.
std::string tmpName(std::string_view name) { return std::string(name) + ".tmp" + std::to_string(::getpid()); }

State sampleState() {
  State s;
  s.phase = "connected";
  s.country = "DE";
  s.node_id = "de-1";
  s.port = 51820;
  s.updated_at = 1700000000;
  return s;
}

TEST(StateFiles, WritesCompactFilesWith0600InA0700Folder) {
  TempDir tmp;
  // Neither var nor state exists yet, so the first save has to create both levels.
  fs::path dir = tmp.path() / "var" / "state";
  LogCapture logs;
  StateFiles files(dir, logs.logger());

  Request r{"de", "", true, false, "app", false};
  files.saveRequest(r);
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(dir / "connect-request.json"), 0600u);
  // The empty string and the two false flags are left out of the JSON, yet the record read back
  // still equals r, so a missing field must decode to its default.
  EXPECT_EQ(readAll(dir / "connect-request.json"), R"({"country":"de","kill_switch":true,"started_by":"app"})");
  EXPECT_EQ(files.lastRequest(), r);
  EXPECT_FALSE(fs::exists(dir / tmpName("connect-request.json")));
  EXPECT_TRUE(logs.warnings().empty());

  hub::Access g;
  g.tunnel_ip = "10.64.0.2/32";
  g.dns = {"10.64.0.1"};
  g.tariff_class = 2;
  g.expires_at = 1700003600;
  g.tls = hub::TLSGrant{"tok", 1700001000};
  files.saveGrant(g);
  EXPECT_EQ(modeOf(dir / "grant.json"), 0600u);
  auto back = files.storedGrant();
  ASSERT_TRUE(back);
  // The comparison goes through the JSON form, so a field that to_json() leaves out would not be
  // noticed here.
  EXPECT_EQ(hub::to_json(*back), hub::to_json(g));
}

TEST(StateFiles, TheStateWriteDoesNotCreateTheFolder) {
  TempDir tmp;
  fs::path dir = tmp.path() / "missing";
  StateFiles files(dir, {});
  // The same call fails while the folder is missing and succeeds once the test has made it, which
  // shows that writeState() relies on someone else to create the folder.
  EXPECT_FALSE(files.writeState(sampleState()).ok());
  EXPECT_FALSE(fs::exists(dir));

  fs::create_directory(dir);
  ASSERT_TRUE(files.writeState(sampleState()).ok());
  EXPECT_EQ(modeOf(dir / "state.json"), 0600u);
  EXPECT_EQ(files.holderState(), sampleState());
}

// The published state's write fails quietly for the caller, but the log
// names each distinct failure once, however often it repeats.
TEST(StateFiles, AFailedStateWriteIsLoggedOncePerDistinctError) {
  TempDir tmp;
  fs::path dir = tmp.path() / "missing";
  testkit::LogCapture logs;
  StateFiles files(dir, logs.logger());
  for (int i = 0; i < 3; i++) EXPECT_FALSE(files.writeState(sampleState()).ok());
  // A file cannot be renamed onto a folder, so the error now differs from the one for the missing
  // parent. Three failures of each kind must give two warnings in total.
  fs::create_directories(dir / "state.json");  // a folder in the file's place
  for (int i = 0; i < 3; i++) EXPECT_FALSE(files.writeState(sampleState()).ok());
  const std::vector<std::string> warned = logs.warnings();
  ASSERT_EQ(warned.size(), 2u) << fmt::format("{}", fmt::join(warned, "\n"));
  EXPECT_TRUE(warned[0].starts_with("state file state.json not written: ")) << warned[0];
  EXPECT_NE(warned[0], warned[1]);

  // After a success the same failure is news again.
  fs::remove_all(dir / "state.json");
  ASSERT_TRUE(files.writeState(sampleState()).ok());
  fs::remove(dir / "state.json");
  fs::create_directories(dir / "state.json");
  EXPECT_FALSE(files.writeState(sampleState()).ok());
  EXPECT_EQ(logs.warnings().size(), 3u);
}

// A process that died between writing the temporary file and the rename
// leaves that file behind; the old record must still read, and the next
// write must replace both.
TEST(StateFiles, AnInterruptedWriteLeavesTheOldFile) {
  TempDir tmp;
  StateFiles files(tmp.path(), {});
  ASSERT_TRUE(files.writeState(sampleState()).ok());
  std::string before = readAll(tmp.path() / "state.json");

  // Half a record under this process's own temporary name. The next write uses that name again and
  // must leave nothing behind there; the file with the other suffix is not checked after the
  // write.
  writeAll(tmp.path() / tmpName("state.json"), R"({"phase":"fail)");
  writeAll(tmp.path() / "state.json.tmp1", "{");  // another run's leftover
  EXPECT_EQ(readAll(tmp.path() / "state.json"), before);
  EXPECT_EQ(files.holderState(), sampleState());

  State next = sampleState();
  next.phase = "idle";
  ASSERT_TRUE(files.writeState(next).ok());
  EXPECT_EQ(files.holderState(), next);
  EXPECT_FALSE(fs::exists(tmp.path() / tmpName("state.json")));
}

TEST(StateFiles, AFailedWriteIsLoggedAndKeepsTheOldFile) {
  TempDir tmp;
  LogCapture logs;
  StateFiles files(tmp.path(), logs.logger());
  hub::Access g;
  g.tunnel_ip = "10.64.0.2/32";
  files.saveGrant(g);
  std::string before = readAll(tmp.path() / "grant.json");

  // A folder where the temporary file goes makes the write fail, also as root.
  fs::create_directory(tmp.path() / tmpName("grant.json"));
  g.tunnel_ip = "10.64.0.3/32";
  // writeErr() returns the error without logging it, so the one warning counted below comes from
  // saveGrant(), which runs into the same obstacle and must report the same text.
  base::Status s = files.writeErr(kGrantFile, hub::to_json(g));
  ASSERT_FALSE(s.ok());
  files.saveGrant(g);
  ASSERT_EQ(logs.warnings().size(), 1u);
  EXPECT_EQ(logs.warnings()[0], "state file grant.json not written: " + s.error().text());
  EXPECT_EQ(readAll(tmp.path() / "grant.json"), before);
}

// Whatever sits in the folder, a file that is not a valid record reads as
// nothing stored, and reading it logs nothing.
TEST(StateFiles, HostileFilesReadAsNothingStored) {
  const std::string big(kMaxStateFileBytes + 1, ' ');
  const std::string valid_state = encode(sampleState());
  // Each text is written to all four files, so it has to be unreadable as any of the four record
  // types; that is why the objects with wrong types spoil fields of several records at once. The
  // text with a NUL byte needs its length of 17 given, or the string would end at the NUL. The
  // last one is well-formed JSON, but at 1048579 bytes it is over the size limit.
  const std::string cases[] = {
      "",
      "   \n",
      "not json",
      "{",
      valid_state.substr(0, valid_state.size() / 2),
      valid_state + "x",
      "[]",
      R"("state")",
      "42",
      R"({"phase":["idle"],"country":["de"],"tunnel_ip":["x"],"session_id":["s"]})",
      R"({"session_id":5,"country":false,"tunnel_ip":{},"updated_at":"1"})",
      R"({"updated_at":1e400,"port":1e400,"expires_at":1e400,"started_at":1e400})",
      R"({"updated_at":99999999999999999999,"port":99999999999999999999,"expires_at":99999999999999999999,"started_at":99999999999999999999,"started_by":99999999999999999999})",
      R"({"port":4294967296,"tariff_class":1.5,"kill_switch":1,"expires_at":-1e30,"uptime_sec":1.5})",
      R"({"failure":[],"entry_country":1,"tls":"x","attempt":7})",
      "{\"phase\":\"\xff\xfe\",",
      std::string("{\"phase\":\"idle\"\0}", 17),
      "{" + big + "}",
  };
  const std::string_view names[] = {kStateFile, kRequestFile, kGrantFile, kMarkerFile};

  TempDir tmp;
  LogCapture logs;
  StateFiles files(tmp.path(), logs.logger());
  for (const std::string& c : cases) {
    for (std::string_view name : names) writeAll(files.path(name), c);
    // Cut to 80 characters so that the oversized case does not flood the output of a failure.
    SCOPED_TRACE(c.substr(0, 80));
    EXPECT_FALSE(files.holderState());
    EXPECT_FALSE(files.lastRequest());
    EXPECT_FALSE(files.storedGrant());
    EXPECT_FALSE(files.readMarker());
  }
  // Missing files and folders in their place.
  for (std::string_view name : names) {
    fs::remove(files.path(name));
  }
  EXPECT_FALSE(files.holderState());
  fs::create_directory(files.path(kStateFile));
  EXPECT_FALSE(files.holderState());
  EXPECT_TRUE(logs.warnings().empty());
}

// Something planted in place of a state file is not believed, does not hold
// the reader up, and is replaced by the next write without being written through.
TEST(StateFiles, LinksAndFIFOsInPlaceOfTheFilesAreNotBelieved) {
  using namespace std::chrono_literals;
  TempDir tmp;
  StateFiles files(tmp.path(), {});
  const fs::path other = tmp.path() / "other.json";
  const std::string valid = encode(sampleState());
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
  };
  // The link leads to a file with a valid state, so a reader that followed it would return a
  // record and fail the test. ASSERT_EQ leaves just the lambda when it fails, not the whole test.
  const Case cases[] = {
      {"link", [&](const fs::path& p) { fs::create_symlink(other, p); }},
      {"FIFO", [&](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  const std::string_view names[] = {kStateFile, kRequestFile, kGrantFile, kMarkerFile, kOpenAttemptFile};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeAll(other, valid);
    std::vector<fs::path> planted;
    for (std::string_view name : names) {
      // On the second pass this clears the links of the first pass and the regular state file
      // written at its end. Removing a link does not touch its target.
      fs::remove(files.path(name));
      c.plant(files.path(name));
      planted.push_back(files.path(name));
    }
    // Opening a FIFO for reading normally blocks until a writer appears, and here none does. The
    // time limit turns such a hang into a failed test.
    ASSERT_TRUE(testkit::finishesWithin(20s, planted, [&] {
      EXPECT_FALSE(files.holderState());
      EXPECT_FALSE(files.lastRequest());
      EXPECT_FALSE(files.storedGrant());
      EXPECT_FALSE(files.readMarker());
      // StateFiles has no typed reader for this file, so the raw read is checked instead.
      EXPECT_FALSE(files.readRaw(kOpenAttemptFile));
    }));

    State next = sampleState();
    next.phase = "idle";
    ASSERT_TRUE(files.writeState(next).ok());
    // symlink_status() does not follow links, so a link still in place fails here even though its
    // target is a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(files.path(kStateFile))));
    EXPECT_EQ(files.holderState(), next);
    EXPECT_EQ(readAll(other), valid);
  }
}

TEST(StateFiles, ACachedGrantNeedsAnAddressAndTenMinutesLeft) {
  const int64_t now = 1700000000;
  auto grant = [](std::string ip, int64_t expires_at) {
    hub::Access g;
    g.tunnel_ip = std::move(ip);
    g.expires_at = expires_at;
    return std::optional<hub::Access>(g);
  };
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  // Exactly 600 seconds left is accepted and 599 is not. The rows with kMax and kMin pin down the
  // arithmetic: kMax seen from kMin leaves 2^64 - 1 seconds, more than a signed difference can
  // hold, and the reverse must count as expired instead of wrapping. The last row has 599 seconds
  // left at the top of the range, where adding 600 to now would overflow.
  struct Case {
    std::optional<hub::Access> stored;
    int64_t now;
    bool usable;
  } cases[] = {
      {grant("10.0.0.2/32", now + 600), now, true},
      {grant("10.0.0.2/32", now + 599), now, false},
      {grant("", now + 3600), now, false},
      {std::nullopt, now, false},
      {grant("10.0.0.2/32", kMax), kMin, true},
      {grant("10.0.0.2/32", kMin), kMax, false},
      {grant("10.0.0.2/32", kMax), kMax - 599, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(usableCachedGrant(c.stored, c.now).has_value(), c.usable)
        << (c.stored ? c.stored->expires_at : 0) << " at " << c.now;
  }
}

}  // namespace
}  // namespace orv::core
