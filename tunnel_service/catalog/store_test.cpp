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

constexpr int64_t kNow = 1700000000;
constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 86400;
const std::string kNet = "orvane";

using testkit::LogCapture;
using testkit::ModeOf;
using testkit::ReadAll;
using testkit::TempDir;
using testkit::WriteAll;

// A trust root and a working key made for this run only.
struct Keys {
  crypto::Ed25519Keys root = crypto::ed25519_generate();
  crypto::Ed25519Keys other_root = crypto::ed25519_generate();
  crypto::Ed25519Keys work = crypto::ed25519_generate();
};
const Keys& K() {
  static const Keys keys;
  return keys;
}

std::string Sign(const crypto::Ed25519Keys& k, std::string_view msg) {
  auto sig = crypto::ed25519_sign(k.private_key, msg);
  EXPECT_TRUE(sig.ok());
  return sig.ok() ? *sig : std::string();
}

std::string Payload(int64_t version, int64_t expires_at, const std::string& nodes = "") {
  return fmt::format(
      R"({{"fmt":"catalog/1","network_id":"{}","version":{},"expires_at":{},"nodes":[{}]}})", kNet, version, expires_at,
      nodes.empty() ? R"({"id":"a","country_iso":"DE","entry_points":[{"address":"198.51.100.1","port":51820}]},)"
                      R"({"id":"b","country_iso":"NL"})"
                    : nodes);
}

// A sealed envelope around `payload`, its working key attested by `root`.
std::string Seal(const std::string& payload, const crypto::Ed25519Keys& root = K().root) {
  contract::WorkingKey key{
      "wk-1", json::b64encode(K().work.public_key), {"catalog", kNet}, kNow - 30 * kDay, kNow + 30 * kDay, ""};
  key.root_sig = json::b64encode(Sign(root, contract::AttestationText(key)));
  contract::Envelope env;
  env.fmt = "sealed/1";
  env.payload = json::b64encode(payload);
  env.sigs = {{"wk-1", json::b64encode(Sign(K().work, payload))}};
  env.keys = {key};
  // Blanks in the stored text show that it is kept byte for byte.
  return contract::to_json(env).dump(1);
}
std::string Seal(int64_t version, int64_t expires_at) { return Seal(Payload(version, expires_at)); }

class StoreTest : public ::testing::Test {
 protected:
  fs::path dir() const { return tmp_.path() / "state" / "engine"; }
  fs::path sealed() const { return dir() / "catalog.sealed.json"; }
  fs::path meta() const { return dir() / "catalog.meta.json"; }

  Store& store() {
    if (!store_) {
      store_ = NewStore(dir(), kNet, {K().root.public_key}, logs_.logger(), [this] { return now_; });
    }
    return *store_;
  }
  void PutFiles(const std::string& envelope, const std::string& meta_text) {
    fs::create_directories(dir());
    WriteAll(sealed(), envelope);
    WriteAll(meta(), meta_text);
  }

  TempDir tmp_;
  LogCapture logs_;
  int64_t now_ = kNow;
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, NothingStored) {
  EXPECT_FALSE(store().Load().has_value());
  EXPECT_THAT(logs_.take(), IsEmpty());
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(StoreTest, ApplyCreatesFolderAndKeepsEnvelopeByteForByte) {
  const std::string env = Seal(9, kNow + 5 * kHour + 59);
  auto cat = store().Apply(env, "\"e1\"");
  ASSERT_TRUE(cat.ok()) << cat.error().text();
  EXPECT_EQ(cat->version, 9);
  EXPECT_EQ(cat->nodes.size(), 2u);

  EXPECT_EQ(ReadAll(sealed()), env);
  EXPECT_EQ(ReadAll(meta()), R"({"etag":"\"e1\"","last_seen":9})");
  EXPECT_EQ(ModeOf(dir()), 0700u);
  EXPECT_EQ(ModeOf(sealed()), 0600u);
  EXPECT_EQ(ModeOf(meta()), 0600u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("catalog.meta.json", "catalog.sealed.json")) << "no temporary file left";
  EXPECT_THAT(logs_.take(), ElementsAre("info catalog: catalog v9 applied: 2 nodes, expires in 5h, etag=\"e1\""));

  auto loaded = store().Load();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->Catalog.version, 9);
  EXPECT_EQ(loaded->ETag, "\"e1\"");
  EXPECT_FALSE(loaded->Expired);
  EXPECT_THAT(logs_.take(), IsEmpty());
}

TEST_F(StoreTest, NeverGoesBack) {
  ASSERT_TRUE(store().Apply(Seal(9, kNow + kDay), "v9").ok());
  logs_.take();
  const std::string stored = ReadAll(sealed());
  const std::string stored_meta = ReadAll(meta());

  auto older = store().Apply(Seal(7, kNow + kDay), "v7");
  ASSERT_FALSE(older.ok());
  EXPECT_TRUE(older.error().is(ErrNotNewer()));
  EXPECT_EQ(older.error().text(), "catalog: not newer than the cached one");
  EXPECT_THAT(logs_.take(),
              ElementsAre("info catalog: response not applied: catalog rollback: v7 is below last seen v9"));
  EXPECT_EQ(ReadAll(sealed()), stored);
  EXPECT_EQ(ReadAll(meta()), stored_meta);

  const std::string same = Seal(Payload(9, kNow + 2 * kDay, R"({"id":"only"})"));
  auto again = store().Apply(same, "v9b");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(ReadAll(sealed()), same);
  EXPECT_EQ(ReadAll(meta()), R"({"etag":"v9b","last_seen":9})");

  ASSERT_TRUE(store().Apply(Seal(10, kNow + kDay), "v10").ok());
  EXPECT_EQ(ReadAll(meta()), R"({"etag":"v10","last_seen":10})");
  EXPECT_TRUE(store().Apply(Seal(9, kNow + kDay), "").error().is(ErrNotNewer()));
}

TEST_F(StoreTest, MetadataWithoutLastSeenAcceptsAnyVersion) {
  PutFiles(Seal(9, kNow + kDay), R"({"etag":"x"})");
  auto cat = store().Apply(Seal(1, kNow + kDay), "one");
  ASSERT_TRUE(cat.ok()) << cat.error().text();
  EXPECT_EQ(ReadAll(meta()), R"({"etag":"one","last_seen":1})");
}

TEST_F(StoreTest, RejectsWithoutWriting) {
  ASSERT_TRUE(store().Apply(Seal(5, kNow + kDay), "v5").ok());
  logs_.take();
  const std::string stored = ReadAll(sealed());
  struct Case {
    std::string name;
    std::string envelope;
    std::string reason;
    std::string log;
  } cases[] = {
      {"expired payload", Seal(9, kNow - 60), "expired",
       "error catalog: Q4V-174: catalog rejected: catalog expired: v9 expired 60s ago"},
      {"expired and older reports expired", Seal(4, kNow - 1), "expired",
       "error catalog: Q4V-174: catalog rejected: catalog expired: v4 expired 1s ago"},
      {"unknown root", Seal(Payload(9, kNow + kDay), K().other_root), "signature",
       "error catalog: Q4V-174: catalog rejected: catalog signature: no valid working-key attestation (1 offered)"},
      {"not an envelope", "{", "envelope", ""},
  };
  for (const Case& c : cases) {
    auto r = store().Apply(c.envelope, "bad");
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(contract::ReasonOf(r.error()), c.reason) << c.name;
    EXPECT_FALSE(r.error().is(ErrNotNewer())) << c.name;
    std::vector<std::string> lines = logs_.take();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    if (!c.log.empty()) {
      EXPECT_EQ(lines[0], c.log) << c.name;
    }
    EXPECT_THAT(lines[0], StartsWith("error catalog: Q4V-174: catalog rejected: catalog ")) << c.name;
    EXPECT_EQ(ReadAll(sealed()), stored) << c.name;
    EXPECT_EQ(ReadAll(meta()), R"({"etag":"v5","last_seen":5})") << c.name;
  }

  // Verifies, but is no catalogue: the parse error, nothing written.
  auto r = store().Apply(Seal(Payload(9, kNow + kDay, R"({"id":7})")), "bad");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().text(), StartsWith("catalog: payload does not decode: "));
  EXPECT_EQ(ReadAll(sealed()), stored);
}

TEST_F(StoreTest, ExpiredCatalogueStillLoads) {
  ASSERT_TRUE(store().Apply(Seal(9, kNow + 10), "e").ok());
  logs_.take();
  now_ = kNow + 10 + kHour;
  auto loaded = store().Load();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(loaded->Expired);
  EXPECT_EQ(loaded->Catalog.version, 9);
  EXPECT_EQ(loaded->ETag, "e");
  EXPECT_THAT(logs_.take(),
              ElementsAre("warn catalog: cached catalog v9 expired 3600s ago → usable for API addresses only"));
}

// A device clock two days ahead: by its own reading every fresh catalogue is
// expired; with the server clock's correction the same one is accepted.
TEST_F(StoreTest, ExpiryIsJudgedOnTheCorrectedClock) {
  base::FakeClock local(base::WallTime(std::chrono::seconds(kNow + 2 * kDay)));
  const std::string env = Seal(9, kNow + 6 * kHour);

  Store skewed(dir(), kNet, {K().root.public_key}, logs_.logger(), CorrectedNow(local, {}));
  auto rejected = skewed.Apply(env, "e");
  ASSERT_FALSE(rejected.ok());
  EXPECT_EQ(contract::ReasonOf(rejected.error()), "expired");
  logs_.take();

  const auto correction = -std::chrono::seconds(2 * kDay);
  Store corrected(dir(), kNet, {K().root.public_key}, logs_.logger(),
                  CorrectedNow(local, [&](base::WallTime t) { return t + correction; }));
  auto cat = corrected.Apply(env, "e");
  ASSERT_TRUE(cat.ok()) << cat.error().text();
  EXPECT_THAT(logs_.take(), ElementsAre("info catalog: catalog v9 applied: 2 nodes, expires in 6h, etag=e"));
  auto loaded = corrected.Load();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_FALSE(loaded->Expired);
}

TEST_F(StoreTest, SwappedEnvelopeIsIgnoredAndLeftInPlace) {
  ASSERT_TRUE(store().Apply(Seal(9, kNow + kDay), "e").ok());
  logs_.take();
  const std::string swapped = Seal(Payload(50, kNow + kDay), K().other_root);
  WriteAll(sealed(), swapped);

  EXPECT_FALSE(store().Load().has_value());
  EXPECT_THAT(logs_.take(), ElementsAre("warn catalog: cached catalog does not verify (catalog signature: no valid "
                                        "working-key attestation (1 offered)) → ignoring it"));
  EXPECT_EQ(ReadAll(sealed()), swapped);
  EXPECT_EQ(ReadAll(meta()), R"({"etag":"e","last_seen":9})");
}

TEST_F(StoreTest, StoredEnvelopeThatDoesNotParse) {
  PutFiles(Seal(Payload(9, kNow + kDay, R"({"weight":"x"})")), "{}");
  EXPECT_FALSE(store().Load().has_value());
  std::vector<std::string> lines = logs_.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], StartsWith("warn catalog: cached catalog does not parse (catalog: payload does not decode: "));
  EXPECT_THAT(lines[0], HasSubstr(") → ignoring it"));
}

TEST_F(StoreTest, NodesWithUnsafeAddressesAreReported) {
  const std::string nodes = R"({"id":"ok","entry_points":[{"address":"192.0.2.1","port":1}]},)"
                            R"({"id":"bad","entry_points":[{"address":"192.0.2.1\nendpoint=x","port":1}]})";
  auto cat = store().Apply(Seal(Payload(3, kNow + kDay, nodes)), "e");
  ASSERT_TRUE(cat.ok());
  EXPECT_EQ(cat->nodes.size(), 1u);
  EXPECT_THAT(logs_.take(), ElementsAre("warn catalog: catalog v3 node \"bad\" has an unsafe address → left out",
                                        "info catalog: catalog v3 applied: 1 nodes, expires in 24h, etag=e"));
}

TEST_F(StoreTest, HostileFilesLoadAsNothing) {
  const std::string good = Seal(9, kNow + kDay);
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
  for (const std::string& e : envelopes) {
    PutFiles(e, R"({"etag":"x","last_seen":9})");
    EXPECT_FALSE(store().Load().has_value()) << e.substr(0, 40);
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
  for (const std::string& m : metas) {
    PutFiles(good, m);
    auto loaded = store().Load();
    ASSERT_TRUE(loaded.has_value()) << m;
    EXPECT_EQ(loaded->ETag, "") << m;
    EXPECT_TRUE(store().Apply(Seal(1, kNow + kDay), "").ok()) << m;
  }

  fs::remove(sealed());
  fs::create_directory(sealed());  // a folder where the file should be
  EXPECT_FALSE(store().Load().has_value());
}

// Something planted in place of the stored files is not believed (a linked
// "last_seen" would hold newer catalogues back), does not hold the store up,
// and is replaced by the next apply without being written through.
TEST_F(StoreTest, LinksAndFIFOsInPlaceOfTheFilesAreNotBelieved) {
  using namespace std::chrono_literals;
  const fs::path other_sealed = tmp_.path() / "other.sealed.json";
  const fs::path other_meta = tmp_.path() / "other.meta.json";
  const std::string stored = Seal(9, kNow + kDay);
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
    fs::remove_all(dir());
    fs::create_directories(dir());
    WriteAll(other_sealed, stored);
    WriteAll(other_meta, stored_meta);
    c.plant(sealed(), other_sealed);
    c.plant(meta(), other_meta);

    const std::string fresh = Seal(10, kNow + kDay);
    ASSERT_TRUE(testkit::FinishesWithin(20s, {sealed(), meta()}, [&] {
      EXPECT_FALSE(store().Load().has_value());
      auto applied = store().Apply(fresh, "e10");
      EXPECT_TRUE(applied.ok()) << applied.error().text();
    }));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(sealed())));
    EXPECT_EQ(ReadAll(sealed()), fresh);
    EXPECT_EQ(ReadAll(meta()), R"({"etag":"e10","last_seen":10})");
    EXPECT_EQ(ReadAll(other_sealed), stored);
    EXPECT_EQ(ReadAll(other_meta), stored_meta);
  }
}

TEST_F(StoreTest, UnwritableFolderReportsTheError) {
  fs::create_directories(dir().parent_path());
  WriteAll(dir(), "a file where the folder should be");
  auto r = store().Apply(Seal(9, kNow + kDay), "e");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().text(), HasSubstr(dir().string()));
}

}  // namespace
}  // namespace orv::catalog
