/*
 * Tests the stored record, the Manager rules and the plain file store, mostly by comparing exact
 * stored bytes, error texts and log lines. The fixture puts a Manager on a MemoryStore, so a test
 * can plant a record, inject load or save errors, run one operation and read back what was saved.
 * Counter calls go through withSigningLock() by way of small helpers. A separate test uses two
 * threads and a store that counts loads to show that get() waits for a running signing operation,
 * and the file tests work in a temporary folder of their own.
 */
#include "identity/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "support/testing.h"

namespace orv::identity {
namespace {

namespace crypto = base::crypto;
using base::json::b64encode;

// The last counter value; nextCounter() refuses to go past it.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Collects log lines for comparison. The logger's callback holds this object's address, so the
// object has to stay in place and outlive the logger. Nothing guards lines, so it is meant for
// tests that log from one thread.
struct Captured {
  std::vector<std::string> lines;  // "level text"
  logx::Logger logger() {
    return logx::Logger([this](logx::Level l, std::string_view t) {
      lines.push_back(std::string(logx::string(l)) + " " + std::string(t));
    });
  }
};

// Builds a predictable record: seed byte 0x03 gives a seed of 0x03 bytes and a tunnel key of 32
// bytes of 0x04, so the two keys can never be mistaken for each other. A seed_len other than 32
// gives a record that encodes and decodes but is not valid().
Identity record(char seed_byte, size_t seed_len, std::string device_id, std::string account_code, uint64_t counter) {
  Identity id;
  id.api_seed = crypto::Secret(std::string(seed_len, seed_byte));
  id.tunnel_key = crypto::Secret(std::string(32, static_cast<char>(seed_byte + 1)));
  id.device_id = std::move(device_id);
  id.account_code = std::move(account_code);
  id.counter = counter;
  return id;
}

class IdentityManager : public ::testing::Test {
 protected:
  void store(const Identity& id) { ASSERT_TRUE(store_->save(encode(id)).ok()); }
  // Reads through bytes(), past any injected load error, and decodes the result. A failed decode
  // is reported and gives an empty Identity, so the calling test goes on to its own checks.
  Identity stored() {
    auto bytes = store_->bytes();
    EXPECT_TRUE(bytes.has_value());
    auto id = decode(bytes.value_or(""));
    EXPECT_TRUE(id.ok()) << id.error().text();
    return id.ok() ? *id : Identity{};
  }
  base::Result<uint64_t> next() {
    // Starts as an error, so an operation that was never run cannot pass for a counter value.
    base::Result<uint64_t> out = base::Error("not run");
    base::Status s = manager_.withSigningLock([&]() -> base::Status {
      out = manager_.nextCounter();
      // Success even when nextCounter() failed: its error travels in out, and the check below is
      // only about the lock call itself.
      return {};
    });
    EXPECT_TRUE(s.ok());
    return out;
  }
  base::Result<Manager::Resync> resync(uint64_t server_last) {
    base::Result<Manager::Resync> out = base::Error("not run");
    EXPECT_TRUE(manager_
                    .withSigningLock([&]() -> base::Status {
                      out = manager_.resyncCounter(server_last);
                      return {};
                    })
                    .ok());
    return out;
  }

  // Kept beside the Manager, which shares it, so tests can inject errors and read the bytes. The
  // order of these members matters: the Manager is built from the two before it and destroyed
  // before them.
  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  Captured log_;
  Manager manager_{store_, log_.logger()};
};

// The whole text is compared, so a change in member order, spacing or escaping fails here even if
// decode() would still accept it.
TEST(IdentityRecord, EncodesMembersInOrderAndOmitsEmptyTexts) {
  struct Case {
    const char* name;
    std::string device_id, account_code;
    uint64_t counter;
    std::string tail;  // after the two keys
  };
  const Case cases[] = {
      {"unregistered", "", "", 0, R"(,"counter":0})"},
      {"registered", "d-1", "AC<&>", 42, R"(,"device_id":"d-1","account_code":"AC\u003c\u0026\u003e","counter":42})"},
      {"code kept after forgetting", "", "AC", kMax, R"(,"account_code":"AC","counter":18446744073709551615})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Identity id = record('\x07', 32, c.device_id, c.account_code, c.counter);
    std::string text = encode(id);
    EXPECT_EQ(text, R"({"api_seed":")" + b64encode(id.api_seed.view()) + R"(","tunnel_key":")" +
                        b64encode(id.tunnel_key.view()) + "\"" + c.tail);
    // The way back has to restore each field, including the largest counter: 18446744073709551615
    // would lose digits if it passed through a double, which is exact only up to 2^53.
    auto back = decode(text);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(back->api_seed.view(), id.api_seed.view());
    EXPECT_EQ(back->tunnel_key.view(), id.tunnel_key.view());
    EXPECT_EQ(back->device_id, c.device_id);
    EXPECT_EQ(back->account_code, c.account_code);
    EXPECT_EQ(back->counter, c.counter);
  }
}

TEST(IdentityRecord, DerivedKeysComeFromTheStoredSecrets) {
  Identity id = record('\x21', 32, "", "", 0);
  auto ed = crypto::ed25519FromSeed(id.api_seed.view());
  ASSERT_TRUE(ed.ok());
  EXPECT_EQ(id.apiKey().view(), ed->private_key.view());
  EXPECT_EQ(id.apiPublicKeyBase64(), b64encode(ed->public_key));
  EXPECT_EQ(id.tunnelPublicKeyBase64(), b64encode(crypto::x25519Public(id.tunnel_key).value()));
  // 32 bytes make 11 base64 groups of four characters, the last one padded, so 44.
  EXPECT_EQ(id.tunnelPublicKeyBase64().size(), 44u);
  EXPECT_TRUE(id.valid());

  // One byte short: the public key comes out as an empty text and the record stops being valid,
  // which is what makes loadOrCreate() replace it.
  id.tunnel_key = crypto::Secret(std::string(31, 'k'));
  EXPECT_EQ(id.tunnelPublicKeyBase64(), "");
  EXPECT_FALSE(id.valid());
}

TEST_F(IdentityManager, EmptyStoreCreatesAnUnregisteredRecordWithCounterZero) {
  auto id = manager_.get();
  ASSERT_TRUE(id.ok()) << id.error().text();
  EXPECT_EQ(id->api_seed.size(), 32u);
  EXPECT_EQ(id->tunnel_key.size(), 32u);
  EXPECT_FALSE(id->registered());
  EXPECT_EQ(id->counter, 0u);
  EXPECT_EQ(id->apiPublicKeyBase64().size(), 44u);
  // The exact bytes show that the keys returned are the keys saved, and that the empty device id
  // and account code are left out of the record.
  EXPECT_EQ(store_->bytes(), R"({"api_seed":")" + b64encode(id->api_seed.view()) + R"(","tunnel_key":")" +
                                 b64encode(id->tunnel_key.view()) + R"(","counter":0})");
  EXPECT_EQ(log_.lines,
            std::vector<std::string>{
                "info identity: no stored identity \u2192 generating keys (first launch or wiped storage)"});

  // Created once: the next read returns the same keys and logs nothing.
  auto again = manager_.get();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->api_seed.view(), id->api_seed.view());
  EXPECT_EQ(log_.lines.size(), 1u);
}

// A store may wrap the sentinel in an error of its own. loadOrCreate() looks for it with is(), so
// this still counts as a first start and a record is created; comparing texts would miss it.
TEST_F(IdentityManager, NothingStoredIsFoundAnywhereInTheLoadErrorChain) {
  store_->failLoad(base::wrap(errNothingStored(), "sealed store"));
  auto id = manager_.get();
  ASSERT_TRUE(id.ok()) << id.error().text();
  EXPECT_TRUE(store_->bytes().has_value());
}

TEST_F(IdentityManager, StoredBytesAreKeptWhenUsableAndReplacedWholeOtherwise) {
  // Seed bytes 0x05 and tunnel key bytes 0x06, the same values the hand-written record below
  // spells out.
  const Identity good = record('\x05', 32, "dev-1", "AC-1", 9);
  struct Case {
    const char* name;
    std::string bytes;
    bool kept;
  };
  // The refused records fail at different points. The 31 and 33 byte seeds decode well and are
  // stopped by valid(), while broken JSON, an array or an empty text already fails in decode().
  // Both ways must end in the same replacement and the same log line.
  const Case cases[] = {
      {"valid record", encode(good), true},
      {"unknown members and other case",
       R"({"API_SEED":")" + b64encode(std::string(32, '\x05')) + R"(","tunnel_key":")" +
           b64encode(std::string(32, '\x06')) + R"(","device_id":"dev-1","account_code":"AC-1","counter":9,"x":1})",
       true},
      {"31-byte seed", encode(record('\x05', 31, "dev-1", "AC-1", 9)), false},
      {"33-byte seed", encode(record('\x05', 33, "dev-1", "AC-1", 9)), false},
      {"tunnel key missing", R"({"api_seed":")" + b64encode(std::string(32, 'a')) + R"(","counter":3})", false},
      {"bad JSON", "{\"api_seed\":", false},
      {"bad base64", R"({"api_seed":"***","tunnel_key":"***","counter":1})", false},
      {"negative counter",
       R"({"api_seed":")" + b64encode(std::string(32, 'a')) + R"(","tunnel_key":")" + b64encode(std::string(32, 'b')) +
           R"(","counter":-1})",
       false},
      {"JSON array", "[]", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a Manager of its own: the fixture's one still shares the first store and
    // would not see this one.
    store_ = std::make_shared<MemoryStore>();
    log_.lines.clear();
    Manager m(store_, log_.logger());
    ASSERT_TRUE(store_->save(c.bytes).ok());

    auto id = m.get();
    ASSERT_TRUE(id.ok()) << id.error().text();
    if (c.kept) {
      // Equal bytes mean a usable record is not rewritten on reading. In the second case the
      // upper-case API_SEED and the unknown member x are still there, though encode() would not
      // have written them.
      EXPECT_EQ(store_->bytes(), c.bytes);
      EXPECT_EQ(id->api_seed.view(), good.api_seed.view());
      EXPECT_EQ(id->device_id, "dev-1");
      EXPECT_EQ(id->account_code, "AC-1");
      EXPECT_EQ(id->counter, 9u);
      EXPECT_TRUE(log_.lines.empty());
    } else {
      // The log gives the size of the refused record and nothing of its content, which may hold
      // keys.
      EXPECT_EQ(log_.lines,
                std::vector<std::string>{fmt::format(
                    "error identity: Q4V-174: stored identity is unusable ({} bytes) \u2192 replacing it whole",
                    c.bytes.size())});
      EXPECT_TRUE(id->valid());
      // Nothing is rescued from a refused record, not even a seed or device id that could be read.
      // In the missing tunnel key case the counter goes from 3 back to 0, which fits because the
      // keys are new as well.
      EXPECT_NE(id->api_seed.view(), good.api_seed.view());
      EXPECT_EQ(id->device_id, "");
      EXPECT_EQ(id->account_code, "");
      EXPECT_EQ(id->counter, 0u);
      EXPECT_EQ(store_->bytes(), encode(*id));
    }
  }
}

// An error other than nothing stored must not lead to new keys. The table leaves out reset(),
// which saves without loading and so does not meet this error.
TEST_F(IdentityManager, UnreadableStoreFailsEveryOperationAndIsLeftAlone) {
  store(record('\x03', 32, "dev-1", "AC", 5));
  const auto before = store_->bytes();
  const base::Error cause("open identity.bin: permission denied");
  store_->failLoad(cause);

  struct Case {
    const char* name;
    std::function<base::Status()> op;
  };
  // Wraps an operation that requires the signing lock, so it can stand in the same table as those
  // that take the lock themselves. op is copied into the returned function, since the argument is
  // gone by the time the loop calls it.
  auto signing = [&](std::function<base::Status()> op) { return [this, op] { return manager_.withSigningLock(op); }; };
  const Case cases[] = {
      {"Get",
       [&]() -> base::Status {
         auto r = manager_.get();
         return r.ok() ? base::Status() : r.error();
       }},
      {"Peek", signing([&]() -> base::Status {
         auto r = manager_.peek();
         return r.ok() ? base::Status() : r.error();
       })},
      {"NextCounter", signing([&]() -> base::Status {
         auto r = manager_.nextCounter();
         return r.ok() ? base::Status() : r.error();
       })},
      {"ResyncCounter", signing([&]() -> base::Status {
         auto r = manager_.resyncCounter(99);
         return r.ok() ? base::Status() : r.error();
       })},
      {"SetRegistration", [&] { return manager_.setRegistration("dev-2", "AC2"); }},
      {"ForgetRegistration", [&] { return manager_.forgetRegistration(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Status s = c.op();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), "identity: store unreadable: open identity.bin: permission denied");
    // The text gains a prefix on the way up, yet the original error can still be found in the
    // chain.
    EXPECT_TRUE(s.error().is(cause));
    // bytes() is not affected by the injected error, so it shows that no replacement was written
    // behind the failure.
    EXPECT_EQ(store_->bytes(), before);
  }
  EXPECT_TRUE(log_.lines.empty());
}

TEST_F(IdentityManager, NextCounterReturnsOnlyValuesAlreadySaved) {
  store(record('\x03', 32, "dev-1", "", 7));
  for (uint64_t want = 8; want <= 10; ++want) {
    auto n = next();
    ASSERT_TRUE(n.ok()) << n.error().text();
    EXPECT_EQ(*n, want);
    // Checked after each call rather than at the end: a counter saved late, or only now and then,
    // would show up here.
    EXPECT_EQ(stored().counter, want);
  }

  // From here on loading works and saving does not. The Manager reads 10, tries to save 11 and has
  // to keep 11 to itself.
  const base::Error disk("write identity.bin: no space left on device");
  store_->failSave(disk);
  auto failed = next();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(
      failed.error().text(),
      "identity: counter not persisted: identity: store not writable: write identity.bin: no space left on device");
  EXPECT_TRUE(failed.error().is(disk));
  EXPECT_EQ(log_.lines, std::vector<std::string>{
                            "error identity: Q4V-174: signing counter 11 could not be persisted (identity: store not "
                            "writable: write identity.bin: no space left on device) \u2192 refusing to sign"});
  // The store still holds 10, so the failed attempt used up no number.
  EXPECT_EQ(stored().counter, 10u);

  // 11 never left the manager, so it may be handed out now.
  store_->failSave(std::nullopt);
  EXPECT_EQ(next().value(), 11u);
}

// The cases are a server ahead, a server behind, both equal, and a first number on a fresh
// counter. The result is the larger of the two values each time.
TEST_F(IdentityManager, ResyncRaisesTheCounterButNeverLowersIt) {
  struct Case {
    uint64_t stored, server_last, after;
  };
  const Case cases[] = {{17, 41, 41}, {50, 41, 50}, {50, 50, 50}, {0, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("stored {} server {}", c.stored, c.server_last));
    store(record('\x03', 32, "dev-1", "AC", c.stored));
    // The Manager is shared by all cases, so the lines of the one before have to go first.
    log_.lines.clear();
    auto r = resync(c.server_last);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->before, c.stored);
    EXPECT_EQ(r->after, c.after);
    EXPECT_EQ(stored().counter, c.after);
    EXPECT_EQ(log_.lines, std::vector<std::string>{fmt::format(
                              "warn identity: Q4V-174: signing counter resync: was={} server_last={} now={}", c.stored,
                              c.server_last, c.after)});
    // The next number follows from the raised value: 17 against 41 gives 42, and 50 against 41
    // gives 51, above both what the server saw and what was handed out here.
    EXPECT_EQ(next().value(), c.after + 1);
  }
}

TEST_F(IdentityManager, ResyncThatCannotSaveReturnsTheError) {
  store(record('\x03', 32, "dev-1", "AC", 17));
  store_->failSave(base::Error("disk full"));
  auto r = resync(41);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "identity: store not writable: disk full");
  // The raised value was lost with the failed save, so the old counter still stands and a later
  // resync can try again.
  EXPECT_EQ(stored().counter, 17u);
}

TEST_F(IdentityManager, CounterAtItsLargestValueIsRefusedNotWrapped) {
  store(record('\x03', 32, "dev-1", "AC", 17));
  // Resync is the short way to the top: it takes the server's value as given, without the check
  // that nextCounter() makes.
  ASSERT_TRUE(resync(kMax).ok());
  // Drops the resync warning, so that the count below covers only the refusal.
  log_.lines.clear();

  auto n = next();
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().is(errCounterExhausted()));
  EXPECT_EQ(n.error().text(), "identity: counter exhausted");
  // The refusal comes before any save, so the store keeps the largest value and later calls are
  // refused too. Wrapping would have stored 0.
  EXPECT_EQ(stored().counter, kMax);
  ASSERT_EQ(log_.lines.size(), 1u);
  EXPECT_TRUE(log_.lines[0].starts_with("error identity: Q4V-174: ")) << log_.lines[0];
}

TEST_F(IdentityManager, SetRegistrationKeepsTheStoredCodeWhenGivenNone) {
  struct Case {
    std::string stored_code, given_code, want_code, logged;
  };
  // Each of the two codes is empty or not, which gives four cases. A given code wins, and an empty
  // one leaves the stored code alone.
  const Case cases[] = {
      {"", "", "", "none"},
      {"AC-old", "", "AC-old", "present"},
      {"AC-old", "AC-new", "AC-new", "present"},
      {"", "AC-new", "AC-new", "present"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored_code + "/" + c.given_code);
    Identity before = record('\x03', 32, "", c.stored_code, 4);
    store(before);
    log_.lines.clear();
    ASSERT_TRUE(manager_.setRegistration("dev-0123456789abc", c.given_code).ok());
    Identity after = stored();
    EXPECT_EQ(after.device_id, "dev-0123456789abc");
    EXPECT_EQ(after.account_code, c.want_code);
    EXPECT_EQ(after.api_seed.view(), before.api_seed.view());
    EXPECT_EQ(after.counter, 4u);
    // The log shows the first ten characters of the device id and only whether there is an account
    // code, never the code itself.
    EXPECT_EQ(log_.lines, std::vector<std::string>{
                              "info identity: registered: device_id=dev-012345\u2026 account_code=" + c.logged});
  }
}

// Only the device id may go. With the keys and the counter kept, the device can register again
// under the same public key and its numbers go on from 12.
TEST_F(IdentityManager, ForgetRegistrationKeepsKeysCodeAndCounter) {
  Identity before = record('\x03', 32, "dev-0123456789abc", "AC", 12);
  store(before);
  ASSERT_TRUE(manager_.forgetRegistration().ok());
  Identity after = stored();
  EXPECT_FALSE(after.registered());
  EXPECT_EQ(after.api_seed.view(), before.api_seed.view());
  EXPECT_EQ(after.tunnel_key.view(), before.tunnel_key.view());
  EXPECT_EQ(after.account_code, "AC");
  EXPECT_EQ(after.counter, 12u);
  EXPECT_EQ(log_.lines,
            std::vector<std::string>{"warn identity: Q4V-174: forgetting device_id=dev-012345\u2026 (server "
                                     "does not know it) \u2014 keys and account code kept"});

  // Registering again presents the same public key and the kept code.
  auto id = manager_.get();
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->apiPublicKeyBase64(), before.apiPublicKeyBase64());
  EXPECT_EQ(id->account_code, "AC");
}

// Unlike forgetting a registration, a reset keeps nothing. Counter 0 goes with the new keys, and
// the reason given by the caller appears in the log as it is.
TEST_F(IdentityManager, ResetStartsOverWithNewKeys) {
  Identity before = record('\x03', 32, "dev-1", "AC", 12);
  store(before);
  ASSERT_TRUE(manager_.reset("409 A_DEVICE_CONFLICT").ok());
  Identity after = stored();
  EXPECT_TRUE(after.valid());
  EXPECT_NE(after.api_seed.view(), before.api_seed.view());
  EXPECT_NE(after.tunnel_key.view(), before.tunnel_key.view());
  EXPECT_FALSE(after.registered());
  EXPECT_EQ(after.account_code, "");
  EXPECT_EQ(after.counter, 0u);
  EXPECT_EQ(log_.lines, std::vector<std::string>{"error identity: Q4V-174: identity reset (409 A_DEVICE_CONFLICT) "
                                                 "\u2192 new keys, new registration"});
}

TEST_F(IdentityManager, PeekOutsideTheSigningLockIsAMistake) {
  // In builds without asserts this macro just runs the statement and expects no death, so the test
  // passes in both kinds of build.
  EXPECT_DEBUG_DEATH((void)manager_.peek(), "only inside WithSigningLock");
}

// A store that lets a test wait until someone loads it.
class WatchedStore final : public SecretStore {
 public:
  // Counts the load before it passes it on, and notifies after releasing the lock so the woken
  // thread can take it at once.
  base::Result<std::string> load() override {
    {
      std::lock_guard lock(mu_);
      ++loads_;
    }
    cv_.notify_all();
    return inner_.load();
  }
  base::Status save(std::string_view bytes) override { return inner_.save(bytes); }
  int loads() {
    std::lock_guard lock(mu_);
    return loads_;
  }
  // True when a load beyond `seen` happened within `limit`.
  bool loadedSince(int seen, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    // The condition guards against wake-ups without a load and against a load that came before the
    // wait began. When the limit passes without one, the result is false.
    return cv_.wait_for(lock, limit, [&] { return loads_ > seen; });
  }

 private:
  MemoryStore inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  int loads_ = 0;
};

// The signer holds the lock while the getter starts, and the test checks that the getter neither
// reads the store nor finishes before the signer is done.
TEST(IdentityManagerLock, GetWaitsForARunningSigningExchange) {
  auto store = std::make_shared<WatchedStore>();
  Manager manager(store, logx::Logger());
  // Creates the record up front with counter 0, so the signer's number is 1 and no key generation
  // falls into the timed part.
  ASSERT_TRUE(manager.get().ok());

  // The first latch opens once the signer holds the lock, the second once the getter is about to
  // call get(). Together they make sure that the two calls overlap.
  std::latch inside(1), getter_calling(1);
  std::vector<std::string> journal;
  std::mutex journal_mu;
  auto note = [&](std::string s) {
    std::lock_guard lock(journal_mu);
    journal.push_back(std::move(s));
  };

  std::thread signer([&] {
    base::Status s = manager.withSigningLock([&]() -> base::Status {
      inside.count_down();
      getter_calling.wait();
      // A get() that ignored the lock would load the store now; give it the chance.
      EXPECT_FALSE(store->loadedSince(store->loads(), std::chrono::milliseconds(200)))
          << "Get read the store during a signing exchange";
      // Has to come after the timed check, because nextCounter() loads the store itself and would
      // be counted as a read by the getter.
      auto n = manager.nextCounter();
      if (!n.ok()) return n.error();
      // Noted while the lock is still held, so the getter cannot get its own entry in before this
      // one.
      note(fmt::format("signed {}", *n));
      return {};
    });
    EXPECT_TRUE(s.ok());
  });
  // Without this wait the getter could take the lock first, and would then rightly read counter 0.
  inside.wait();
  std::thread getter([&] {
    getter_calling.count_down();
    auto id = manager.get();
    note(id.ok() ? fmt::format("got {}", id->counter) : id.error().text());
  });
  signer.join();
  getter.join();
  // The order shows that get() waited, and the 1 shows that it loaded the record after the
  // signer's save rather than before.
  EXPECT_EQ(journal, (std::vector<std::string>{"signed 1", "got 1"}));
}

// --- PlainFileStore ---

class IdentityPlainFileStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs apart. Removing the folder first clears
    // what an aborted run with the same id may have left.
    dir_ = std::filesystem::temp_directory_path() / ("identity_test_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(IdentityPlainFileStore, MissingFileIsNothingStoredAndSavesAreMode0600) {
  PlainFileStore store((dir_ / "identity.bin").string());
  auto missing = store.load();
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(errNothingStored()));

  ASSERT_TRUE(store.save("one").ok());
  // A second save has to replace a file that exists, which is a different path from creating it.
  ASSERT_TRUE(store.save("two").ok());
  EXPECT_EQ(store.load().value(), "two");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "identity.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // One entry in the folder means the record itself and nothing left over from the two saves.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()), 1)
      << "a temporary file was left behind";
}

// An empty file was read well but holds no record, so it is replaced. A path that cannot be read
// says nothing about the keys, so it is kept.
TEST_F(IdentityPlainFileStore, EmptyFileIsReplacedAndAnUnreadableOneIsNot) {
  const auto path = dir_ / "identity.bin";
  // Opening and closing the stream creates a file of 0 bytes. It loads as an empty text rather
  // than as nothing stored, hence the log line about an unusable record and not the one about a
  // first launch.
  std::ofstream(path).close();
  Captured log;
  Manager manager(std::make_shared<PlainFileStore>(path.string()), log.logger());
  auto id = manager.get();
  ASSERT_TRUE(id.ok()) << id.error().text();
  EXPECT_EQ(log.lines, std::vector<std::string>{
                           "error identity: Q4V-174: stored identity is unusable (0 bytes) \u2192 replacing it whole"});
  EXPECT_EQ(PlainFileStore(path.string()).load().value(), encode(*id));

  // A folder where the file should be cannot be read, and is not replaced.
  const auto folder = dir_ / "folder.bin";
  std::filesystem::create_directory(folder);
  Manager blocked(std::make_shared<PlainFileStore>(folder.string()), logx::Logger());
  auto r = blocked.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().text().starts_with("identity: store unreadable: ")) << r.error().text();
  EXPECT_TRUE(std::filesystem::is_directory(folder));
}

// Something planted in place of the file is unreadable, not a missing file:
// the manager must not take it for a first start, and it must not hang.
TEST_F(IdentityPlainFileStore, LinkOrFIFOInPlaceOfTheFileIsUnreadable) {
  using namespace std::chrono_literals;
  const auto path = dir_ / "identity.bin";
  const auto other = dir_ / "other.bin";
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"link", [&] { std::filesystem::create_symlink(other, path); }},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the regular file that the case before left behind, since neither a link nor a FIFO
    // can be created over an existing path.
    std::filesystem::remove(path);
    std::ofstream(other) << "someone else's";
    c.plant();
    base::Result<std::string> loaded = base::Error("not run");
    // Opening a FIFO for reading normally blocks until someone opens it for writing, and nobody
    // does here, so the load runs under a time limit.
    ASSERT_TRUE(testkit::finishesWithin(20s, {path}, [&] { loaded = PlainFileStore(path.string()).load(); }));
    ASSERT_FALSE(loaded.ok());
    // Reporting nothing stored would make the Manager generate new keys as on a first start.
    EXPECT_FALSE(loaded.error().is(errNothingStored())) << loaded.error().text();

    ASSERT_TRUE(PlainFileStore(path.string()).save("ours").ok());
    // symlink_status() looks at the path itself. A plain status would follow a link and see a
    // regular file even if the link were still in place.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
    EXPECT_EQ(PlainFileStore(path.string()).load().value(), "ours");
    std::ifstream in(other);
    // The save must replace the link and not write through it, so the file it pointed to keeps its
    // text.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "someone else's");
  }
}

}  // namespace
}  // namespace orv::identity
