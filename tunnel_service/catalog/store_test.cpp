/*
 * Exercises the store end to end against real files in a temporary folder, with envelopes signed
 * by keys generated for the run. payload() builds the catalogue text, seal() signs it and wraps
 * it, and the fixture hands out a store whose clock reads a field the tests can move. Cases then
 * compare the returned catalogue, the exact file contents and the exact log lines. Since taking
 * the captured lines also clears them, tests drain the log after their setup so that later
 * assertions see only the step under test.
 */
#include "catalog/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/json.h"
#include "contract/envelope.h"
#include "support/testing.h"

namespace orv::catalog {
namespace {

namespace crypto = base::crypto;
namespace json = base::json;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A fixed present, so expiry distances in the log lines come out exact.
constexpr int64_t kNow = 1700000000;
constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 86400;
const std::string kNet = "orvane";

using testkit::LogCapture;
using testkit::modeOf;
using testkit::readAll;
using testkit::TempDir;
using testkit::writeAll;

// A trust root and a working key made for this run only.
struct Keys {
  crypto::Ed25519Keys root = crypto::ed25519Generate();
  crypto::Ed25519Keys other_root = crypto::ed25519Generate();
  crypto::Ed25519Keys work = crypto::ed25519Generate();
};
// Built on first use and shared by the whole process, so the root that seal() signs with is the
// same one the fixture's store trusts.
const Keys& k() {
  static const Keys kKeys;
  return kKeys;
}

std::string sign(const crypto::Ed25519Keys& k, std::string_view msg) {
  auto sig = crypto::ed25519Sign(k.private_key, msg);
  // EXPECT rather than ASSERT, because ASSERT needs a function returning void; on failure an empty
  // signature goes back and the test is already marked as failed.
  EXPECT_TRUE(sig.ok());
  return sig.ok() ? *sig : std::string();
}

// `nodes` is the inside of the JSON array, without its brackets. Left empty, it yields two nodes,
// "a" with an entry point and "b" without one, which is why the apply log lines speak of 2 nodes.
// Doubled braces are fmt's escape for literal ones.
std::string payload(int64_t version, int64_t expires_at, const std::string& nodes = "") {
  return fmt::format(
      R"({{"fmt":"catalog/1","network_id":"{}","version":{},"expires_at":{},"nodes":[{}]}})", kNet, version, expires_at,
      nodes.empty() ? R"({"id":"a","country_iso":"DE","entry_points":[{"address":"198.51.100.1","port":51820}]},)"
                      R"({"id":"b","country_iso":"NL"})"
                    : nodes);
}

// A sealed envelope around `payload`, its working key attested by `root`.
std::string seal(const std::string& payload, const crypto::Ed25519Keys& root = k().root) {
  // The key is valid for 30 days either side of kNow, so tests that shift the clock by hours or by
  // two days run into the catalogue's expiry and not the key's.
  contract::WorkingKey key{
      "wk-1", json::b64encode(k().work.public_key), {"catalog", kNet}, kNow - 30 * kDay, kNow + 30 * kDay, ""};
  // Filled in last, because the attestation text is derived from the key's other fields.
  key.root_sig = json::b64encode(sign(root, contract::attestationText(key)));
  contract::Envelope env;
  env.fmt = "sealed/1";
  env.payload = json::b64encode(payload);
  // The signature covers the raw payload, not its base64 form.
  env.sigs = {{"wk-1", json::b64encode(sign(k().work, payload))}};
  env.keys = {key};
  // Blanks in the stored text show that it is kept byte for byte.
  return contract::to_json(env).dump(1);
}
std::string seal(int64_t version, int64_t expires_at) { return seal(payload(version, expires_at)); }

class StoreTest : public ::testing::Test {
 protected:
  fs::path dir() const { return tmp_.path() / "state" / "engine"; }
  fs::path sealed() const { return dir() / "catalog.sealed.json"; }
  fs::path meta() const { return dir() / "catalog.meta.json"; }

  // Created on first use, so a test can plant files or change now_ beforehand. The clock lambda
  // captures `this` and reads now_ on each call, so later changes reach the existing store as
  // well.
  Store& store() {
    if (!store_) {
      store_ = newStore(dir(), kNet, {k().root.public_key}, logs_.logger(), [this] { return now_; });
    }
    return *store_;
  }
  // Writes both files directly, bypassing apply(), to set up states that it would refuse to store.
  void putFiles(const std::string& envelope, const std::string& meta_text) {
    fs::create_directories(dir());
    writeAll(sealed(), envelope);
    writeAll(meta(), meta_text);
  }

  TempDir tmp_;
  LogCapture logs_;
  int64_t now_ = kNow;
  // Declared last and so destroyed first, while the log capture, the clock field and the folder it
  // uses still exist.
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, NothingStored) {
  EXPECT_FALSE(store().load().has_value());
  EXPECT_THAT(logs_.take(), IsEmpty());
  // Looking for a catalogue must not create the folder; that is left to apply().
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(StoreTest, ApplyCreatesFolderAndKeepsEnvelopeByteForByte) {
  // The odd 59 seconds show that the logged hours are rounded down: 18059 / 3600 gives 5.
  const std::string env = seal(9, kNow + 5 * kHour + 59);
  auto cat = store().apply(env, "\"e1\"");
  ASSERT_TRUE(cat.ok()) << cat.error().text();
  EXPECT_EQ(cat->version, 9);
  EXPECT_EQ(cat->nodes.size(), 2u);

  EXPECT_EQ(readAll(sealed()), env);
  // The ETag's own quotes belong to its value, so they appear escaped in the JSON and come back
  // intact from load() below.
  EXPECT_EQ(readAll(meta()), R"({"etag":"\"e1\"","last_seen":9})");
  EXPECT_EQ(modeOf(dir()), 0700u);
  EXPECT_EQ(modeOf(sealed()), 0600u);
  EXPECT_EQ(modeOf(meta()), 0600u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir())) names.push_back(e.path().filename());
  // Directory iteration has no defined order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("catalog.meta.json", "catalog.sealed.json")) << "no temporary file left";
  EXPECT_THAT(logs_.take(), ElementsAre("info catalog: catalog v9 applied: 2 nodes, expires in 5h, etag=\"e1\""));

  auto loaded = store().load();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->catalog.version, 9);
  EXPECT_EQ(loaded->e_tag, "\"e1\"");
  EXPECT_FALSE(loaded->expired);
  EXPECT_THAT(logs_.take(), IsEmpty());
}

TEST_F(StoreTest, NeverGoesBack) {
  ASSERT_TRUE(store().apply(seal(9, kNow + kDay), "v9").ok());
  logs_.take();
  const std::string stored = readAll(sealed());
  const std::string stored_meta = readAll(meta());

  auto older = store().apply(seal(7, kNow + kDay), "v7");
  ASSERT_FALSE(older.ok());
  EXPECT_TRUE(older.error().is(errNotNewer()));
  EXPECT_EQ(older.error().text(), "catalog: not newer than the cached one");
  EXPECT_THAT(logs_.take(),
              ElementsAre("info catalog: response not applied: catalog rollback: v7 is below last seen v9"));
  // A refused version must leave both files untouched, the ETag included; otherwise the metadata
  // would describe an envelope that was never stored.
  EXPECT_EQ(readAll(sealed()), stored);
  EXPECT_EQ(readAll(meta()), stored_meta);

  // An equal version is not a step back: version 9 with other contents replaces the stored
  // envelope and its ETag, and last_seen stays 9.
  const std::string same = seal(payload(9, kNow + 2 * kDay, R"({"id":"only"})"));
  auto again = store().apply(same, "v9b");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(readAll(sealed()), same);
  EXPECT_EQ(readAll(meta()), R"({"etag":"v9b","last_seen":9})");

  ASSERT_TRUE(store().apply(seal(10, kNow + kDay), "v10").ok());
  EXPECT_EQ(readAll(meta()), R"({"etag":"v10","last_seen":10})");
  // The bar has moved up with version 10, so version 9, accepted twice before, is now refused.
  EXPECT_TRUE(store().apply(seal(9, kNow + kDay), "").error().is(errNotNewer()));
}

TEST_F(StoreTest, MetadataWithoutLastSeenAcceptsAnyVersion) {
  // The envelope on disk is version 9, yet version 1 applies: only last_seen in the metadata
  // decides, and a missing field counts as 0.
  putFiles(seal(9, kNow + kDay), R"({"etag":"x"})");
  auto cat = store().apply(seal(1, kNow + kDay), "one");
  ASSERT_TRUE(cat.ok()) << cat.error().text();
  EXPECT_EQ(readAll(meta()), R"({"etag":"one","last_seen":1})");
}

TEST_F(StoreTest, RejectsWithoutWriting) {
  ASSERT_TRUE(store().apply(seal(5, kNow + kDay), "v5").ok());
  logs_.take();
  const std::string stored = readAll(sealed());
  // `reason` is compared with contract::reasonOf. An empty `log` means only the common prefix of
  // the line is checked, not its full text.
  struct Case {
    std::string name;
    std::string envelope;
    std::string reason;
    std::string log;
  } cases[] = {
      {"expired payload", seal(9, kNow - 60), "expired",
       "error catalog: Q4V-174: catalog rejected: catalog expired: v9 expired 60s ago"},
      {"expired and older reports expired", seal(4, kNow - 1), "expired",
       "error catalog: Q4V-174: catalog rejected: catalog expired: v4 expired 1s ago"},
      {"unknown root", seal(payload(9, kNow + kDay), k().other_root), "signature",
       "error catalog: Q4V-174: catalog rejected: catalog signature: no valid working-key attestation (1 offered)"},
      {"not an envelope", "{", "envelope", ""},
  };
  for (const Case& c : cases) {
    auto r = store().apply(c.envelope, "bad");
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(contract::reasonOf(r.error()), c.reason) << c.name;
    EXPECT_FALSE(r.error().is(errNotNewer())) << c.name;
    std::vector<std::string> lines = logs_.take();
    // Exactly one line per refusal, so a rejection is neither silent nor reported twice.
    ASSERT_EQ(lines.size(), 1u) << c.name;
    if (!c.log.empty()) {
      EXPECT_EQ(lines[0], c.log) << c.name;
    }
    EXPECT_THAT(lines[0], StartsWith("error catalog: Q4V-174: catalog rejected: catalog ")) << c.name;
    EXPECT_EQ(readAll(sealed()), stored) << c.name;
    EXPECT_EQ(readAll(meta()), R"({"etag":"v5","last_seen":5})") << c.name;
  }

  // Verifies, but is no catalogue: the parse error, nothing written.
  auto r = store().apply(seal(payload(9, kNow + kDay, R"({"id":7})")), "bad");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().text(), StartsWith("catalog: payload does not decode: "));
  EXPECT_EQ(readAll(sealed()), stored);
}

TEST_F(StoreTest, ExpiredCatalogueStillLoads) {
  ASSERT_TRUE(store().apply(seal(9, kNow + 10), "e").ok());
  logs_.take();
  // The catalogue ran out at kNow + 10, so an hour beyond that the log has to say 3600s. The store
  // is the same one; only its clock has moved.
  now_ = kNow + 10 + kHour;
  auto loaded = store().load();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(loaded->expired);
  EXPECT_EQ(loaded->catalog.version, 9);
  EXPECT_EQ(loaded->e_tag, "e");
  // The line is a warning, not an error, because the catalogue is still returned.
  EXPECT_THAT(logs_.take(),
              ElementsAre("warn catalog: cached catalog v9 expired 3600s ago → usable for API addresses only"));
}

// A device clock two days ahead: by its own reading every fresh catalogue is
// expired; with the server clock's correction the same one is accepted.
TEST_F(StoreTest, ExpiryIsJudgedOnTheCorrectedClock) {
  base::FakeClock local(base::WallTime(std::chrono::seconds(kNow + 2 * kDay)));
  const std::string env = seal(9, kNow + 6 * kHour);

  // An empty correction leaves the local time as it is. That clock reads kNow + 48h and the
  // catalogue ends at kNow + 6h, so it looks 42 hours expired.
  Store skewed(dir(), kNet, {k().root.public_key}, logs_.logger(), correctedNow(local, {}));
  auto rejected = skewed.apply(env, "e");
  ASSERT_FALSE(rejected.ok());
  EXPECT_EQ(contract::reasonOf(rejected.error()), "expired");
  logs_.take();

  // Taking the two days off again gives kNow, which leaves the full 6 hours seen in the log line
  // below.
  const auto correction = -std::chrono::seconds(2 * kDay);
  // Shares the folder with the first store, which wrote nothing there because its apply() was
  // refused.
  Store corrected(dir(), kNet, {k().root.public_key}, logs_.logger(),
                  correctedNow(local, [&](base::WallTime t) { return t + correction; }));
  auto cat = corrected.apply(env, "e");
  ASSERT_TRUE(cat.ok()) << cat.error().text();
  EXPECT_THAT(logs_.take(), ElementsAre("info catalog: catalog v9 applied: 2 nodes, expires in 6h, etag=e"));
  auto loaded = corrected.load();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_FALSE(loaded->expired);
}

TEST_F(StoreTest, SwappedEnvelopeIsIgnoredAndLeftInPlace) {
  ASSERT_TRUE(store().apply(seal(9, kNow + kDay), "e").ok());
  logs_.take();
  // Version 50 is well above the stored 9, so what turns it away is the root behind its working
  // key and not its version.
  const std::string swapped = seal(payload(50, kNow + kDay), k().other_root);
  writeAll(sealed(), swapped);

  EXPECT_FALSE(store().load().has_value());
  EXPECT_THAT(logs_.take(), ElementsAre("warn catalog: cached catalog does not verify (catalog signature: no valid "
                                        "working-key attestation (1 offered)) → ignoring it"));
  // load() only reads: the envelope it ignored stays on disk and the metadata keeps version 9.
  EXPECT_EQ(readAll(sealed()), swapped);
  EXPECT_EQ(readAll(meta()), R"({"etag":"e","last_seen":9})");
}

TEST_F(StoreTest, StoredEnvelopeThatDoesNotParse) {
  // The envelope is properly signed, so load() gets past verification and fails on the text weight
  // instead. The metadata {} is valid and simply gives an empty ETag.
  putFiles(seal(payload(9, kNow + kDay, R"({"weight":"x"})")), "{}");
  EXPECT_FALSE(store().load().has_value());
  std::vector<std::string> lines = logs_.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], StartsWith("warn catalog: cached catalog does not parse (catalog: payload does not decode: "));
  EXPECT_THAT(lines[0], HasSubstr(") → ignoring it"));
}

TEST_F(StoreTest, NodesWithUnsafeAddressesAreReported) {
  // In a raw string the \n reaches the JSON parser as an escape and becomes a real line break
  // inside the address. The node is left out, but the rest of the catalogue still applies.
  const std::string nodes = R"({"id":"ok","entry_points":[{"address":"192.0.2.1","port":1}]},)"
                            R"({"id":"bad","entry_points":[{"address":"192.0.2.1\nendpoint=x","port":1}]})";
  auto cat = store().apply(seal(payload(3, kNow + kDay, nodes)), "e");
  ASSERT_TRUE(cat.ok());
  EXPECT_EQ(cat->nodes.size(), 1u);
  // The order matters here: the dropped node is reported before the summary, whose count of 1
  // covers only the nodes that were kept.
  EXPECT_THAT(logs_.take(), ElementsAre("warn catalog: catalog v3 node \"bad\" has an unsafe address → left out",
                                        "info catalog: catalog v3 applied: 1 nodes, expires in 24h, etag=e"));
}

TEST_F(StoreTest, HostileFilesLoadAsNothing) {
  const std::string good = seal(9, kNow + kDay);
  const std::vector<std::string> envelopes = {
      "",
      good.substr(0, good.size() / 2),
      "null",
      "[]",
      R"({"fmt":7,"payload":[],"sigs":{},"keys":"x"})",
      R"({"fmt":"sealed/1","payload":"AAAA","sigs":[{"key_id":1e999}],"keys":[{"valid_from":99999999999999999999999}]})",
      std::string(1000, '['),
      std::string("\0\xff\xfe", 3),
  };
  // The metadata is valid in each round, so the envelope alone has to be what makes load() return
  // nothing.
  for (const std::string& e : envelopes) {
    putFiles(e, R"({"etag":"x","last_seen":9})");
    EXPECT_FALSE(store().load().has_value()) << e.substr(0, 40);
  }

  // Metadata that cannot be read counts as last_seen 0: an older version applies.
  const std::vector<std::string> metas = {
      "",
      "{",
      "null",
      "[1]",
      R"({"etag":5,"last_seen":9})",
      R"({"etag":"x","last_seen":"9"})",
      R"({"last_seen":1e400})",
      R"({"last_seen":99999999999999999999})",
      R"({"last_seen":9.5})",
  };
  // Both files are planted again each round, because the apply() at the end of the previous one
  // replaced them.
  for (const std::string& m : metas) {
    putFiles(good, m);
    auto loaded = store().load();
    ASSERT_TRUE(loaded.has_value()) << m;
    // Also holds where the ETag itself is readable, as in {"etag":"x","last_seen":"9"}: one bad
    // field voids the pair.
    EXPECT_EQ(loaded->e_tag, "") << m;
    // Version 1 goes in over a stored version 9, which shows that last_seen was read as 0.
    EXPECT_TRUE(store().apply(seal(1, kNow + kDay), "").ok()) << m;
  }

  fs::remove(sealed());
  fs::create_directory(sealed());  // a folder where the file should be
  EXPECT_FALSE(store().load().has_value());
}

// Something planted in place of the stored files is not believed (a linked
// "last_seen" would hold newer catalogues back), does not hold the store up,
// and is replaced by the next apply without being written through.
TEST_F(StoreTest, LinksAndFIFOsInPlaceOfTheFilesAreNotBelieved) {
  using namespace std::chrono_literals;
  // The link targets lie outside the store's folder, so they survive its removal below and can be
  // compared at the end.
  const fs::path other_sealed = tmp_.path() / "other.sealed.json";
  const fs::path other_meta = tmp_.path() / "other.meta.json";
  const std::string stored = seal(9, kNow + kDay);
  // The 12 is chosen to sit above the version 10 applied below: if the linked metadata were
  // believed, that apply would fail as a rollback.
  const std::string stored_meta = R"({"etag":"x","last_seen":12})";
  struct Case {
    const char* name;
    std::function<void(const fs::path& at, const fs::path& target)> plant;
  };
  const Case cases[] = {
      {"link", [](const fs::path& at, const fs::path& target) { fs::create_symlink(target, at); }},
      {"FIFO", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the links or FIFOs that the previous case may have left, without following links to
    // their targets.
    fs::remove_all(dir());
    fs::create_directories(dir());
    writeAll(other_sealed, stored);
    writeAll(other_meta, stored_meta);
    c.plant(sealed(), other_sealed);
    c.plant(meta(), other_meta);

    const std::string fresh = seal(10, kNow + kDay);
    ASSERT_TRUE(testkit::finishesWithin(20s, {sealed(), meta()}, [&] {
      // The linked envelope would verify and parse if it were read, so an empty result shows that
      // the link itself was refused.
      EXPECT_FALSE(store().load().has_value());
      auto applied = store().apply(fresh, "e10");
      EXPECT_TRUE(applied.ok()) << applied.error().text();
    }));
    // symlink_status does not follow links, so a link left in place would fail here even though it
    // points to a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(sealed())));
    EXPECT_EQ(readAll(sealed()), fresh);
    EXPECT_EQ(readAll(meta()), R"({"etag":"e10","last_seen":10})");
    // Unchanged targets show that apply() replaced the links themselves and did not write through
    // them.
    EXPECT_EQ(readAll(other_sealed), stored);
    EXPECT_EQ(readAll(other_meta), stored_meta);
  }
}

TEST_F(StoreTest, UnwritableFolderReportsTheError) {
  // Only the parent is created; a plain file then takes the folder's own name, so apply() cannot
  // create its folder.
  fs::create_directories(dir().parent_path());
  writeAll(dir(), "a file where the folder should be");
  auto r = store().apply(seal(9, kNow + kDay), "e");
  ASSERT_FALSE(r.ok());
  // The error has to name the path, so that whoever reads it can tell which folder is at fault.
  EXPECT_THAT(r.error().text(), HasSubstr(dir().string()));
}

}  // namespace
}  // namespace orv::catalog
