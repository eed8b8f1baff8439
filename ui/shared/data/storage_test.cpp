/*
 * Checks that settings, credentials and the device id survive restarts, damaged files, failing or
 * blocked stores and several users of one folder. File stores run on real files in temporary
 * folders, and a second object over the same folder stands for the next launch. Failures come from
 * fake stores that the test steers through a raw pointer, a shared flag or a Gate, whose flags let
 * the test, the service's worker and helper threads wait for each other. Tasks are run to their
 * end with waitBounded. Some permission checks depend on whether the run is root, since root
 * writes where others may not and root alone can give a file to another user.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "ui/shared/data/app_state_repository.h"
#include "ui/shared/data/device_id.h"
#include "ui/shared/data/preferences.h"
#include "ui/shared/data/secure_storage.h"
#include "ui/shared/data/settings_repository.h"
#include "ui/shared/data/testing/memory_secret_store.h"

namespace orv::ui {
namespace {

// Gives the nine permission bits, without the file type. A failed stat gives 0, so a missing file
// cannot pass for the 0600 or 0700 that the tests expect.
mode_t modeOf(const QString& path) {
  struct stat st {};
  if (::stat(path.toLocal8Bit().constData(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(Preferences, ValuesRoundTripAndAbsentKeysReadAsDefaults) {
  QTemporaryDir dir;
  PreferencesService prefs(dir.path() + "/cfg");
  EXPECT_FALSE(prefs.getBool("kill_switch"));
  EXPECT_EQ(prefs.getString("selected_server"), std::nullopt);
  QStringList fresh = prefs.getStringList("excluded_apps");
  fresh.append("x");  // the caller's own copy
  EXPECT_TRUE(prefs.getStringList("excluded_apps").isEmpty());
  // Reading makes no file; it first appears with the first set.
  EXPECT_FALSE(QFile::exists(prefs.filePath()));

  prefs.setBool("kill_switch", true);
  prefs.setString("selected_server", QString("de-1"));
  prefs.setStringList("excluded_apps", {"b", "a", "b"});
  // A second service on the same folder has to take the values from disk. The list "b", "a", "b"
  // would show any sorting or dropping of doubles on the way.
  PreferencesService again(dir.path() + "/cfg");
  EXPECT_TRUE(again.getBool("kill_switch"));
  EXPECT_EQ(again.getString("selected_server"), QString("de-1"));
  EXPECT_EQ(again.getStringList("excluded_apps"), QStringList({"b", "a", "b"}));
  EXPECT_EQ(modeOf(prefs.filePath()), 0600u);
  EXPECT_EQ(modeOf(dir.path() + "/cfg"), 0700u);

  // The key is removed through one instance and looked up through the other, which wrote "de-1"
  // itself: it has to notice the change instead of answering with its own last value.
  again.setString("selected_server", std::nullopt);
  EXPECT_EQ(prefs.getString("selected_server"), std::nullopt);
  EXPECT_FALSE(prefs.getBool("selected_server"));
}

TEST(Preferences, IoErrorsReachTheCaller) {
  QTemporaryDir dir;
  PreferencesService prefs(dir.path());
  prefs.setString("protocol", QString("openVpn"));

  // A folder without write permission still lets the existing file be read but takes no new entry,
  // so the save has to fail and leave the stored protocol as it was.
  ASSERT_TRUE(QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::ExeOwner));
  if (::geteuid() != 0) {  // root writes anyway
    EXPECT_THROW(prefs.setBool("kill_switch", true), PreferencesError);
    EXPECT_EQ(prefs.getString("protocol"), QString("openVpn"));  // the old file is untouched
  }
  // Write permission has to come back before the next part makes a folder in here, and before
  // QTemporaryDir can clean up.
  ASSERT_TRUE(
      QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));

  // A file that cannot be opened at all (root too cannot open a folder as a file).
  PreferencesService blocked(dir.path() + "/blocked");
  // A folder is made at the path of the preferences file itself. That is neither an absent file
  // nor a damaged one, so a read must throw instead of giving the default.
  ASSERT_TRUE(QDir().mkpath(blocked.filePath()));
  EXPECT_THROW(blocked.getBool("kill_switch"), PreferencesError);
  EXPECT_THROW(blocked.setBool("kill_switch", true), PreferencesError);
}

// Writes `text` as the whole preferences file.
void writeRaw(const QString& path, const QByteArray& text) {
  QFile file(path);
  // A failed ASSERT leaves this helper but not the test that called it, which goes on.
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(text);
}

TEST(Preferences, ADamagedFileReadsAsEmptyIsKeptAsideAndTheNextWriteReplacesIt) {
  // The first and last are not JSON at all, the middle two are valid JSON without an object at the
  // top. All four count as damage.
  const std::vector<QByteArray> damaged{"{half", "[1, 2]", "\"just text\"", ""};
  for (const QByteArray& text : damaged) {
    SCOPED_TRACE(text.toStdString());
    QTemporaryDir dir;
    std::vector<QString> log;
    PreferencesService prefs(dir.path(), [&log](const QString& m, const LogExtras&) { log.push_back(m); });
    writeRaw(prefs.filePath(), text);

    VpnSettingsRepositoryImpl repo(prefs);
    EXPECT_EQ(waitBounded(repo.load()), initialVpnSettings());
    EXPECT_FALSE(prefs.getBool("kill_switch"));
    EXPECT_EQ(prefs.getString("selected_server"), std::nullopt);
    QFile bad(prefs.filePath() + ".bad");
    ASSERT_TRUE(bad.open(QIODevice::ReadOnly));
    EXPECT_EQ(bad.readAll(), text);
    // Seven reads have been made by now, five in load and two here, yet one line is logged: damage
    // is reported once, not once for each key.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].contains("preferences.json.bad")) << log[0].toStdString();

    // The write has to leave a file that a fresh instance can parse, and adds no second log line.
    prefs.setBool("kill_switch", true);
    EXPECT_TRUE(PreferencesService(dir.path()).getBool("kill_switch"));
    EXPECT_EQ(log.size(), 1u);
  }
}

TEST(Preferences, AKeyOfTheWrongTypeReadsAsAbsentWithOneLogLine) {
  QTemporaryDir dir;
  std::vector<QString> log;
  PreferencesService prefs(dir.path(), [&log](const QString& m, const LogExtras&) { log.push_back(m); });
  // Three keys hold the wrong type and one the right type, so a bad key must spoil nothing but
  // itself. The single number in excluded_apps makes the whole list count as absent, not just that
  // entry. The missing notifications key is ordinary absence and logs nothing.
  writeRaw(prefs.filePath(),
           R"({"kill_switch": "yes", "protocol": 3, "excluded_apps": ["a", 1], "auto_connect": true})");

  VpnSettings want = initialVpnSettings();
  want.auto_connect = true;
  VpnSettingsRepositoryImpl repo(prefs);
  EXPECT_EQ(waitBounded(repo.load()), want);
  // The second load meets the same three bad keys, but the log below still holds three lines: each
  // key is reported once by this instance.
  EXPECT_EQ(waitBounded(repo.load()), want);
  EXPECT_EQ(log, (std::vector<QString>{"preferences: \"kill_switch\" is not a bool, read as absent",
                                       "preferences: \"protocol\" is not a text, read as absent",
                                       "preferences: \"excluded_apps\" is not a list of texts, read as absent"}));
  // A wrong type is not damage to the file, so nothing is set aside and the good keys stay where
  // they are.
  EXPECT_FALSE(QFile::exists(prefs.filePath() + ".bad"));

  prefs.setBool("kill_switch", true);  // a write of the right type mends the key
  EXPECT_TRUE(prefs.getBool("kill_switch"));
}

TEST(AppState, FlagsStaySetAcrossLaunches) {
  QTemporaryDir dir;
  {
    // The inner scope is the first launch. Its service is gone before the second one opens the
    // folder, so the flag can only come from disk.
    PreferencesService prefs(dir.path());
    AppStateRepositoryImpl repo(prefs);
    EXPECT_FALSE(repo.isOnboardingCompleted());
    repo.completeOnboarding();
  }
  PreferencesService prefs(dir.path());
  AppStateRepositoryImpl repo(prefs);
  EXPECT_TRUE(repo.isOnboardingCompleted());
  // The two flags are independent: finishing the onboarding accepts no consent.
  EXPECT_FALSE(repo.isConsentAccepted());
  repo.acceptConsent();
  EXPECT_TRUE(repo.isConsentAccepted());
}

TEST(VpnSettingsRepository, EmptyStoreGivesDefaultsAndSavesRoundTripAsGiven) {
  QTemporaryDir dir;
  PreferencesService prefs(dir.path());
  VpnSettingsRepositoryImpl repo(prefs);
  EXPECT_EQ(waitBounded(repo.load()), initialVpnSettings());

  // The list is unsorted and holds a double, so a save that tidied it would fail the comparison
  // below.
  const VpnSettings chosen{true, true, VpnProtocol::kOpenVpn, true, {"b", "a", "b"}};
  waitBounded(repo.save(chosen));
  EXPECT_EQ(waitBounded(VpnSettingsRepositoryImpl(prefs).load()), chosen);
  // The stored name is checked besides the round trip. If writing and reading changed their
  // spelling together, the round trip would still pass while files already on disk loaded as
  // kAutomatic.
  EXPECT_EQ(prefs.getString("protocol"), QString("openVpn"));
  EXPECT_EQ(prefs.getStringList("excluded_apps"), QStringList({"b", "a", "b"}));
}

TEST(VpnSettingsRepository, ProtocolNamesMustMatchExactly) {
  QTemporaryDir dir;
  PreferencesService prefs(dir.path());
  VpnSettingsRepositoryImpl repo(prefs);
  // Case counts: "wireGuard" is known, "WireGuard" is not and falls back to kAutomatic, as the
  // empty text does.
  const std::vector<std::pair<QString, VpnProtocol>> cases{
      {"openVpn", VpnProtocol::kOpenVpn}, {"wireGuard", VpnProtocol::kWireGuard},
      {"ikev2", VpnProtocol::kIkev2},     {"WireGuard", VpnProtocol::kAutomatic},
      {"", VpnProtocol::kAutomatic},      {"automatic", VpnProtocol::kAutomatic},
  };
  for (const auto& [stored, want] : cases) {
    prefs.setString("protocol", stored);
    EXPECT_EQ(waitBounded(repo.load()).protocol, want) << stored.toStdString();
  }
}

TEST(VpnSettingsRepository, StoreErrorsReachTheCallerAndEarlierKeysStayWritten) {
  QTemporaryDir dir;
  PreferencesService prefs(dir.path());
  VpnSettingsRepositoryImpl repo(prefs);
  if (::geteuid() != 0) {  // root writes anyway
    ASSERT_TRUE(QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    // The folder is read-only before the first key is written, so the throw comes from
    // kill_switch, and the check below finds that key unset.
    EXPECT_THROW(waitBounded(repo.save({true, false, VpnProtocol::kIkev2, false, {}})), PreferencesError);
    ASSERT_TRUE(
        QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    EXPECT_FALSE(prefs.getBool("kill_switch"));
  }
}

TEST(AutoProtectRepository, IsOffAndRefusesToSave) {
  AutoProtectRepositoryImpl repo;
  auto saved = waitBounded(repo.save({true, {"home"}}));
  // The refusal comes back as a value in the Result and nothing is thrown, unlike errors of the
  // preferences store, which reach the caller as exceptions.
  ASSERT_TRUE(saved.err());
  EXPECT_EQ(saved.err()->failure->kind(), FailureKind::kPlatform);
  EXPECT_EQ(saved.err()->failure->message(), QString("auto-protect is iOS only"));
  EXPECT_EQ(waitBounded(repo.load()), AutoProtectSettings{});
  EXPECT_EQ(waitBounded(repo.currentWifiName()), std::nullopt);
  // There is no result to compare; ending without a throw is the whole check.
  waitBounded(repo.reapply());
}

struct LogLine {
  QString message;
  LogExtras extras;
};

// A store that fails on demand.
class FlakyStore final : public SecretStore {
 public:
  std::optional<QString> read(const QString& key) override {
    // Counted before the failure check, so calls also covers the times a failing store was asked.
    ++calls;
    if (fail) throw std::runtime_error("bus gone");
    auto it = values.find(key);
    return it == values.end() ? std::nullopt : std::optional<QString>(it->second);
  }
  void write(const QString& key, const QString& value) override {
    ++calls;
    if (fail) throw std::runtime_error("bus gone");
    values[key] = value;
  }
  void remove(const QString& key) override {
    ++calls;
    if (fail) throw std::runtime_error("bus gone");
    values.erase(key);
  }
  // These fields have no lock. That is enough because the tests use this store with an inline
  // service, whose store calls run on the test's own thread.
  bool fail = false;
  int calls = 0;
  std::map<QString, QString> values;
};

TEST(SecureStorage, ErrorsAreLoggedByKeyAndSwallowed) {
  auto owned = std::make_unique<FlakyStore>();
  // The service takes the store over when the back end is chosen. The raw pointer stays good while
  // the service lives and lets the test switch failures on and look at the stored values.
  FlakyStore* store = owned.get();
  std::vector<LogLine> lines;
  // Moving out of owned works for a single call, which fits a back end chosen once. The back-off
  // of zero lets a call after a failure reach the store at once.
  SecureStorageService storage([&] { return std::move(owned); },
                               [&](const QString& m, const LogExtras& e) {
                                 lines.push_back({m, e});
                               },
                               std::nullopt, std::chrono::milliseconds(0));
  auto read = [&storage](const QString& key) { return waitBounded(storage.read(key)); };
  storage.write("account", QString("secret-value"));
  EXPECT_EQ(read("account").value, QString("secret-value"));
  storage.write("account", std::nullopt);
  const SecretRead absent = read("account");
  EXPECT_EQ(absent.value, std::nullopt);
  // The store answered, so the missing value is known to be absent; unavailable is kept for a
  // store that gave no answer.
  EXPECT_FALSE(absent.unavailable);
  EXPECT_TRUE(lines.empty());

  // "old" reaches the store before it starts to fail, so reporting the key as absent afterwards
  // would be untrue.
  storage.write("device_id", QString("old"));
  store->fail = true;
  const SecretRead failed = read("device_id");
  EXPECT_EQ(failed.value, std::nullopt);
  EXPECT_TRUE(failed.unavailable);  // not "absent": nobody may make a new one
  storage.write("device_id", QString("secret-value"));
  // One line for each of the two failed calls. The message carries the key, the extras carry the
  // store's own error text, and the value must not show up in the message.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, QString(R"(ZDL-1555: secure storage read "device_id" failed)"));
  EXPECT_EQ(lines[1].message, QString(R"(ZDL-1555: secure storage write "device_id" failed)"));
  for (const LogLine& l : lines) {
    EXPECT_EQ(l.extras.level, LogLevel::kWarning);
    EXPECT_EQ(l.extras.error, QString("bus gone"));
    EXPECT_FALSE(l.message.contains("secret-value"));
  }
  store->fail = false;
  // Asked again (no failure is kept for good), and the write kept meanwhile lands.
  EXPECT_EQ(read("device_id").value, QString("secret-value"));
  // The read above could have been answered from the kept write alone. Looking into the store
  // itself proves that the write landed and replaced "old".
  EXPECT_EQ(store->values["device_id"], "secret-value");
}

// Asked again once the back-off is over: the test above, with no back-off.
TEST(SecureStorage, AfterAFailureTheStoreRestsForTheBackOff) {
  auto owned = std::make_unique<FlakyStore>();
  FlakyStore* store = owned.get();
  store->values["device_id"] = "d-1";
  std::vector<QString> lines;
  SecureStorageService storage(
      [&] { return std::move(owned); },
      [&](const QString& m, const LogExtras& e) { lines.push_back(m + " | " + e.error.value_or("")); }, std::nullopt,
      std::chrono::minutes(10));
  store->fail = true;
  EXPECT_TRUE(waitBounded(storage.read("device_id")).unavailable);
  store->fail = false;
  EXPECT_TRUE(waitBounded(storage.read("device_id")).unavailable);  // resting: not asked
  // Two reads but one call: the second was answered without asking the store, although the store
  // would have answered by then. It is logged all the same, with the back-off as its error.
  EXPECT_EQ(store->calls, 1);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(
      lines[1],
      R"(ZDL-1555: secure storage read "device_id" failed | the store failed moments ago; asked again after a back-off)");
}

// The latest wanted value of each key outlives a failed call and lands at the
// next call that goes through; a sign-out is never undone.
TEST(SecureStorage, WritesMadeWhileTheStoreFailsAreKeptAndLandAtTheNextCallThatGoesThrough) {
  auto owned = std::make_unique<FlakyStore>();
  FlakyStore* store = owned.get();
  store->values["firebase_session"] = "s-1";
  SecureStorageService storage([&] { return std::move(owned); }, [](const QString&, const LogExtras&) {}, std::nullopt,
                               std::chrono::milliseconds(0));
  store->fail = true;
  // Of two writes to one key just the later is kept, so the removal on the next line takes the
  // place of "s-2". The write to device_id is kept beside it.
  storage.write("firebase_session", QString("s-2"));  // a refresh whose write fails
  storage.write("firebase_session", std::nullopt);    // the sign-out a moment later
  storage.write("device_id", QString("d-new"));
  // What the program wrote last is what it reads back meanwhile.
  const SecretRead session = waitBounded(storage.read("firebase_session"));
  // A kept removal is a known answer, "none", and not an unavailable one, even though the store
  // itself still fails.
  EXPECT_FALSE(session.unavailable);
  EXPECT_EQ(session.value, std::nullopt);
  EXPECT_EQ(waitBounded(storage.read("device_id")).value, QString("d-new"));
  // The store has nothing under this key yet, so the "d-new" read above came from the kept writes.
  EXPECT_EQ(store->values.count("device_id"), 0u);

  store->fail = false;
  // A read of an unrelated key is enough to carry the kept writes into the store, as it is the
  // first call to go through.
  EXPECT_EQ(waitBounded(storage.read("account")).value, std::nullopt);
  // Neither "s-1" nor "s-2" is left: the removal was what the program wanted last.
  EXPECT_EQ(store->values.count("firebase_session"), 0u);
  EXPECT_EQ(store->values["device_id"], "d-new");
}

// Where a store's call waits, as a keyring call waits on an unlock prompt.
struct Gate {
  // Guards the flags below; AbandoningStore also takes it for its map of values.
  std::mutex mu;
  std::condition_variable cv;
  // The flags go from false to true and are not set back, so a thread that starts to wait after
  // the event still sees it.
  bool entered = false;
  bool open = false;
  bool interrupted = false;
  bool store_gone = false;
  bool service_gone = false;

  // The pointer to member picks the flag, so one setter serves them all. The flag changes under
  // the lock, or a waiter that had just checked it could miss the wake-up. All waiters are woken
  // because they share one condition variable while waiting for different flags.
  void set(bool Gate::*flag) {
    std::lock_guard lock(mu);
    this->*flag = true;
    cv.notify_all();
  }
  // Waits for the event itself; the limit only ends a broken test.
  bool waitFor(bool Gate::*flag) {
    std::unique_lock lock(mu);
    // Gives the state of the flag when the wait ends, so false means that thirty seconds went by
    // without the event.
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return this->*flag; });
  }
};

// Its writes wait at the gate until it opens (then fail, as a keyring that
// stayed locked) or until the store is interrupted.
class GatedStore final : public SecretStore {
 public:
  explicit GatedStore(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  // Shows the test when the service has let go of the store. The gate is shared, so it outlives
  // the store and can still be looked at.
  ~GatedStore() override { gate_->set(&Gate::store_gone); }
  std::optional<QString> read(const QString&) override { return std::nullopt; }
  void write(const QString&, const QString&) override {
    // Must come before the lock below: set locks the same mutex, and a thread that already holds a
    // std::mutex may not lock it again.
    gate_->set(&Gate::entered);
    std::unique_lock lock(gate_->mu);
    // The wait gives the mutex back while it sleeps, which is what lets another thread set open or
    // interrupted. It has no time limit of its own.
    gate_->cv.wait(lock, [this] { return gate_->open || gate_->interrupted; });
    // Both ways out end in a throw; the text tells them apart, and "given up" wins when both flags
    // are set.
    throw std::runtime_error(gate_->interrupted ? "given up" : "the keyring stayed locked");
  }
  void remove(const QString&) override {}
  // Meant to be called while a write is blocked on another thread. It raises the flag and returns
  // without waiting for that write to end.
  void interrupt() override { gate_->set(&Gate::interrupted); }

 private:
  std::shared_ptr<Gate> gate_;
};

// The worker never outlives what it was given: a call still waiting when the
// service ends is given up after the grace, and logged while the sink lives.
TEST(SecureStorage, TheEndWaitsForTheWorkerAndGivesUpACallStillWaiting) {
  auto gate = std::make_shared<Gate>();
  // The sink below holds a plain pointer into this vector. After the reset further down, a line
  // logged late would touch freed memory, which a sanitizer can show.
  auto lines = std::make_unique<std::vector<QString>>();
  {
    SecureStorageService storage([gate] { return std::make_unique<GatedStore>(gate); },
                                 [sink = lines.get()](const QString& m, const LogExtras& e) {
                                   sink->push_back(m + " | " + e.error.value_or(""));
                                 },
                                 SecureStorageService::Threading::kWorker, std::chrono::milliseconds(0),
                                 std::chrono::milliseconds(50));
    // The gate stays shut for the whole scope, so this write can end only through the interrupt
    // that follows the 50 ms grace.
    storage.write("firebase_session", QString("s"));
    storage.write("device_id", QString("d"));  // queued behind it
    // Without this wait the scope could end before the worker has begun the first write, and there
    // would be no running call to give up.
    ASSERT_TRUE(gate->waitFor(&Gate::entered));
  }
  // Looked at without waiting: the store must already be destroyed when the service's destructor
  // returns.
  EXPECT_TRUE(gate->store_gone);
  // The interrupted flag stays set, so a write queued behind the first does not block again. Both
  // report "given up", in the order they were made.
  EXPECT_EQ(*lines, (std::vector<QString>{R"(ZDL-1555: secure storage write "firebase_session" failed | given up)",
                                          R"(ZDL-1555: secure storage write "device_id" failed | given up)"}));
  lines.reset();
  gate->set(&Gate::open);  // a late answer finds nobody to tell
}

// A store still being chosen when the service ends (a keyring probe or move
// that waits) does not hold the end past its grace, and nothing is logged
// into the caller's sink after the end.
TEST(SecureStorage, TheEndKeepsItsGraceWhileTheStoreIsStillBeingChosen) {
  auto gate = std::make_shared<Gate>();
  auto lines = std::make_unique<std::vector<QString>>();
  // Held by pointer so that another thread can end the service at a chosen moment.
  auto storage = std::make_unique<SecureStorageService>(
      [gate] {
        // Here the factory itself blocks, so the service has no store yet that it could interrupt.
        gate->set(&Gate::entered);
        gate->waitFor(&Gate::open);
        return std::make_unique<GatedStore>(gate);
      },
      [sink = lines.get()](const QString& m, const LogExtras&) { sink->push_back(m); },
      SecureStorageService::Threading::kWorker, std::chrono::milliseconds(0), std::chrono::milliseconds(50));
  storage->write("firebase_session", QString("s"));
  ASSERT_TRUE(gate->waitFor(&Gate::entered));
  // The service ends on a thread of its own. If that end hung, the test thread would still come
  // back from its wait after the time limit, report the failure and open the gate.
  std::thread end([&] {
    storage.reset();
    gate->set(&Gate::service_gone);
  });
  EXPECT_TRUE(gate->waitFor(&Gate::service_gone)) << "the end waited for the store to be chosen";
  lines.reset();  // the caller's sink is gone with the service
  // Opened after the sink is destroyed, so the worker gets its store at the very moment when a
  // logged line would go to freed memory.
  gate->set(&Gate::open);
  end.join();
  EXPECT_TRUE(gate->waitFor(&Gate::store_gone));  // the worker ends by itself and drops the store
}

// Its first write goes on after its caller gave up (a call abandoned at its
// time-out), the rest land at once.
class AbandoningStore final : public SecretStore {
 public:
  AbandoningStore(std::shared_ptr<Gate> gate, std::shared_ptr<std::map<QString, QString>> values,
                  std::shared_ptr<std::thread> late)
      : gate_(std::move(gate)), values_(std::move(values)), late_(std::move(late)) {}
  std::optional<QString> read(const QString& key) override {
    // The late thread and the service's worker both reach the map, so every access from this class
    // goes through the gate's mutex.
    std::lock_guard lock(gate_->mu);
    auto it = values_->find(key);
    return it == values_->end() ? std::nullopt : std::optional<QString>(it->second);
  }
  void write(const QString& key, const QString& value) override {
    std::lock_guard lock(gate_->mu);
    (*values_)[key] = value;
  }
  void remove(const QString& key) override {
    std::lock_guard lock(gate_->mu);
    values_->erase(key);
  }
  // Overridden as a whole so that the first write can be handed to a thread and still be reported
  // as failed. Later calls take the base class's way, and so does a removal even when it comes
  // first.
  void put(const std::optional<QString>& value, const Landing& landing) override {
    if (!first_ || !value) {
      SecretStore::put(value, landing);
      return;
    }
    // Cleared before the throw, so a single write is abandoned and a retry goes the ordinary way.
    first_ = false;
    *late_ = std::thread([this, value, landing, gate = gate_] {
      // The lambda uses the store through a plain this, so the store has to outlive the thread.
      // The test sees to that by joining it inside the service's scope.
      gate->waitFor(&Gate::open);
      // The write goes through land and not straight to the map, which is what allows a value that
      // has been overtaken in the meantime to be dropped.
      landing.land([&] { write(landing.key, *value); });
      // The flag is borrowed here: it says that the late write has been dealt with, not that the
      // store is destroyed.
      gate->set(&Gate::store_gone);
    });
    // Thrown once the thread is running, so the service takes for failed a write that is still on
    // its way.
    throw std::runtime_error("no answer in time");
  }

 private:
  std::shared_ptr<Gate> gate_;
  std::shared_ptr<std::map<QString, QString>> values_;
  std::shared_ptr<std::thread> late_;
  bool first_ = true;
};

TEST(SecureStorage, AWriteGivenUpThatGoesThroughLaterNeverUndoesANewerOne) {
  auto gate = std::make_shared<Gate>();
  auto values = std::make_shared<std::map<QString, QString>>();
  (*values)["firebase_session"] = "person";
  auto late = std::make_shared<std::thread>();
  {
    SecureStorageService storage([&] { return std::make_unique<AbandoningStore>(gate, values, late); },
                                 [](const QString&, const LogExtras&) {}, SecureStorageService::Threading::kWorker,
                                 std::chrono::milliseconds(0));
    storage.write("firebase_session", QString("refreshed"));  // given up, still on its way
    // Makes sure the first write has already been given up when the removal is queued, so the
    // removal is the newer of the two.
    waitBounded(storage.settle());
    storage.write("firebase_session", std::nullopt);  // the sign-out
    waitBounded(storage.settle());
    EXPECT_EQ(values->count("firebase_session"), 0u);
    // The abandoned write wakes up after the removal has landed, which is the order that could
    // bring the session back.
    gate->set(&Gate::open);
    ASSERT_TRUE(gate->waitFor(&Gate::store_gone));
    // Joined while the service, and with it the store that the thread uses, still exists. A
    // std::thread destroyed without a join would also end the program.
    late->join();
    EXPECT_EQ(values->count("firebase_session"), 0u);  // the removal stands
    // Dropping an overtaken write must not close the key: a newer value still has to land.
    storage.write("firebase_session", QString("next"));
    waitBounded(storage.settle());
  }
  EXPECT_EQ(values->at("firebase_session"), "next");
}

// A machine id of the test's own.
QString machineIdFile(const QTemporaryDir& dir, const QByteArray& id = "0123456789abcdef0123456789abcdef\n") {
  // The default id ends in a newline, as /etc/machine-id does, while olderMaskedFile is given the
  // id without one. The older file opens in the test below only if the store leaves the newline
  // out of its key.
  const QString path = dir.path() + "/machine-id";
  QFile file(path);
  if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.write(id);
  return path;
}

TEST(DesktopStore, WithoutAKeyringTheMaskedFileKeepsValuesAcrossLaunchesAndTakesTheOldFile) {
  QTemporaryDir dir;
  const DesktopStoreFiles files{dir.path() + "/unencrypted-credentials", dir.path() + "/data", machineIdFile(dir)};
  // The value lies in the unencrypted file alone, so the first read below works only if that file
  // is taken into account.
  PermissionFileStore({files.legacy_folder}).write("device_id", "old-d");
  std::vector<QString> lines;
  const LogSink sink = [&lines](const QString& m, const LogExtras&) { lines.push_back(m); };
  {
    // A factory that gives a null store stands for a desktop where no keyring answers.
    auto store = chooseDesktopStore([] { return nullptr; }, files, sink);
    EXPECT_EQ(store->read("device_id"), QString("old-d"));
    store->write("firebase_session", "s-1");
  }
  EXPECT_FALSE(QFile::exists(files.legacy_folder + "/credentials-unencrypted.json"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "secure storage: no Secret Service answers; credentials are kept in the masked file " +
                          KeyringFileStore(files.data_folder, files.machine_id).filePath());
  // The next launch: the same values.
  auto again = chooseDesktopStore([] { return nullptr; }, files, sink);
  EXPECT_EQ(again->read("firebase_session"), QString("s-1"));
  EXPECT_EQ(again->read("device_id"), QString("old-d"));
  again->remove("firebase_session");  // a sign-out sticks
  // Chosen afresh, so the answer has to come from the file and not from the memory of the store
  // that made the removal.
  EXPECT_EQ(chooseDesktopStore([] { return nullptr; }, files, sink)->read("firebase_session"), std::nullopt);
}

TEST(DesktopStore, AReachableKeyringTakesWhatTheFilesHeldAndTheFilesGo) {
  QTemporaryDir dir;
  const DesktopStoreFiles files{dir.path() + "/unencrypted-credentials", dir.path() + "/data", machineIdFile(dir)};
  // device_id is put into both files with different values, and each of the other two keys into
  // one file, so the test shows both the union and who wins.
  PermissionFileStore({files.legacy_folder}).write("firebase_session", "file-s");
  PermissionFileStore({files.legacy_folder}).write("device_id", "file-d");
  KeyringFileStore(files.data_folder, files.machine_id).write("account", "masked-a");
  KeyringFileStore(files.data_folder, files.machine_id).write("device_id", "masked-d");
  // Shared with the store so that the test can look at the keyring's content directly, and so that
  // a second launch finds it again.
  auto keyring_values = std::make_shared<std::map<QString, QString>>();
  std::vector<QString> lines;
  auto store = chooseDesktopStore([&] { return std::make_unique<testing::MemorySecretStore>(keyring_values); }, files,
                                  [&lines](const QString& m, const LogExtras&) { lines.push_back(m); });
  EXPECT_EQ(store->read("firebase_session"), QString("file-s"));
  EXPECT_EQ(store->read("device_id"), QString("masked-d"));  // the newer file wins over the old one
  EXPECT_EQ(store->read("account"), QString("masked-a"));
  EXPECT_FALSE(QFile::exists(files.legacy_folder));
  EXPECT_FALSE(QFile::exists(files.data_folder + "/credentials.masked"));
  // The masked file goes first and brings account and device_id, hence 2. The unencrypted file
  // then adds firebase_session alone, hence 1, since device_id is already in the keyring. This
  // order is what makes "masked-d" win over "file-d".
  EXPECT_EQ(lines, (std::vector<QString>{
                       "secure storage: 2 credentials moved from the masked file into the keyring; the file is deleted",
                       "secure storage: 1 credential moved from the unencrypted file into the keyring; the file is "
                       "deleted"}));

  // The keyring's own values stay.
  KeyringFileStore(files.data_folder, files.machine_id).write("device_id", "stale-d");
  // The keyring has held "masked-d" since the first move. A file that turns up later with another
  // value for the same key must not replace it.
  chooseDesktopStore([&] { return std::make_unique<testing::MemorySecretStore>(keyring_values); }, files,
                     [](const QString&, const LogExtras&) {});
  EXPECT_EQ(keyring_values->at("device_id"), "masked-d");
}

// A keyring that is locked until the test says otherwise.
class LockableStore final : public SecretStore {
 public:
  LockableStore(std::shared_ptr<std::map<QString, QString>> values, std::shared_ptr<bool> locked)
      : values_(std::move(values)), locked_(std::move(locked)) {}
  std::optional<QString> read(const QString& key) override {
    check();
    auto it = values_->find(key);
    return it == values_->end() ? std::nullopt : std::optional<QString>(it->second);
  }
  void write(const QString& key, const QString& value) override {
    check();
    (*values_)[key] = value;
  }
  void remove(const QString& key) override {
    check();
    values_->erase(key);
  }

 private:
  // Runs before the values are touched in read, write and remove, so a call on a locked keyring
  // changes nothing.
  void check() const {
    if (*locked_) throw std::runtime_error("the keyring is locked");
  }
  // Shared with the test, so the stored values can still be checked when the store itself is gone.
  std::shared_ptr<std::map<QString, QString>> values_;
  // A plain bool without a lock: a test that uses a worker may change it only while no store call
  // is running, for instance after settle.
  std::shared_ptr<bool> locked_;
};

// A sign-out kept while the store rests is tried once more when the program
// ends, back-off or not.
TEST(SecureStorage, WhatIsStillKeptAtTheEndGetsOneMoreTry) {
  auto values = std::make_shared<std::map<QString, QString>>();
  auto locked = std::make_shared<bool>(true);
  (*values)["firebase_session"] = "s-1";
  {
    SecureStorageService storage([&] { return std::make_unique<LockableStore>(values, locked); },
                                 [](const QString&, const LogExtras&) {}, SecureStorageService::Threading::kWorker,
                                 std::chrono::minutes(10));
    // This failure starts the ten-minute back-off, so the removal on the next line is kept without
    // reaching the store.
    EXPECT_TRUE(waitBounded(storage.read("account")).unavailable);
    storage.write("firebase_session", std::nullopt);  // resting: kept, not tried
    // Returns although the removal has not landed: settle waits for the earlier calls to be dealt
    // with, not for their success.
    waitBounded(storage.settle());
    EXPECT_EQ(values->count("firebase_session"), 1u);
    *locked = false;
  }
  // The back-off is far from over, so it is the last try at the end of the service that removed
  // the value.
  EXPECT_EQ(values->count("firebase_session"), 0u);
}

// The files stay until each of their keys is in the keyring or was written
// in this launch; a read waits for the keyring rather than taking a key the
// files hold for absent, and a sign-out made meanwhile stays.
TEST(DesktopStore, WhatTheFilesHoldSurvivesALockedKeyringAndASignOutStays) {
  QTemporaryDir dir;
  const DesktopStoreFiles files{dir.path() + "/unencrypted-credentials", dir.path() + "/data", machineIdFile(dir)};
  const QString masked_path = KeyringFileStore(files.data_folder, files.machine_id).filePath();
  auto values = std::make_shared<std::map<QString, QString>>();
  auto locked = std::make_shared<bool>(true);
  // Each launch gets a new store object over the same map and the same lock flag, so the keyring
  // keeps its content between launches.
  auto keyring = [&] { return std::make_unique<LockableStore>(values, locked); };
  const LogSink quiet = [](const QString&, const LogExtras&) {};
  KeyringFileStore(files.data_folder, files.machine_id).write("firebase_session", "s-1");
  KeyringFileStore(files.data_folder, files.machine_id).write("device_id", "d-1");
  PermissionFileStore({files.legacy_folder}).write("account", "a-1");

  // Unlocked later in the same launch: the move comes before the answer.
  {
    auto store = chooseDesktopStore(keyring, files, quiet);
    // Choosing the store works while the keyring is locked, but the read throws: answering "none"
    // would pass off a key that the masked file holds as absent.
    EXPECT_THROW(store->read("firebase_session"), std::runtime_error);
    *locked = false;
    // The same store object is asked again, without a new choice, so the move has to happen within
    // this read.
    EXPECT_EQ(store->read("firebase_session"), QString("s-1"));
    EXPECT_EQ(store->read("device_id"), QString("d-1"));
    EXPECT_EQ(store->read("account"), QString("a-1"));
  }
  EXPECT_FALSE(QFile::exists(masked_path));
  EXPECT_FALSE(QFile::exists(files.legacy_folder + "/credentials-unencrypted.json"));

  // A sign-out while it is locked is not undone by the files at the next launch.
  values->clear();
  *locked = true;
  // Put back by hand, since the first part has moved the values out of the files and deleted them.
  KeyringFileStore(files.data_folder, files.machine_id).write("firebase_session", "s-1");
  KeyringFileStore(files.data_folder, files.machine_id).write("device_id", "d-1");
  {
    auto store = chooseDesktopStore(keyring, files, quiet);
    EXPECT_THROW(store->read("device_id"), std::runtime_error);
    // The call throws, yet the removal has to leave a trace on disk: this store is dropped right
    // after, and the next launch has just the files and the keyring to go by.
    EXPECT_THROW(store->remove("firebase_session"), std::runtime_error);
  }
  *locked = false;
  {
    auto store = chooseDesktopStore(keyring, files, quiet);
    EXPECT_EQ(store->read("firebase_session"), std::nullopt);
    // The sign-out concerned one key; the other one in the same file still has to arrive.
    EXPECT_EQ(store->read("device_id"), QString("d-1"));
  }
  // Looks into the keyring itself, as a store that merely hid the key from its readers would pass
  // the read above.
  EXPECT_EQ(values->count("firebase_session"), 0u);
  EXPECT_FALSE(QFile::exists(masked_path));
}

TEST(KeyringFileStore, IsOwnerOnlyMaskedAndReadBackOnlyWithTheSameMachineId) {
  QTemporaryDir dir;
  const QString machine = machineIdFile(dir);
  KeyringFileStore store(dir.path() + "/data", machine);
  EXPECT_EQ(store.read("account"), std::nullopt);
  store.remove("account");  // nothing there: no file is made
  EXPECT_FALSE(QFile::exists(store.filePath()));
  store.write("firebase_session", R"({"uid":"u-1","refresh_token":"r-secret"})");
  store.write("device_id", "3f0c");
  EXPECT_EQ(modeOf(store.filePath()), 0600u);
  QFile file(store.filePath());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray bytes = file.readAll();
  // The names of the keys are looked for as well as their values, since the masking has to cover
  // the whole text.
  for (const char* plain : {"r-secret", "u-1", "3f0c", "firebase_session", "device_id"}) {
    EXPECT_FALSE(bytes.contains(plain)) << plain;
  }
  // A new object has to come to the same masking key from the machine id file alone.
  EXPECT_EQ(KeyringFileStore(dir.path() + "/data", machine).read("device_id"), QString("3f0c"));
  const QString name = QFileInfo(store.filePath()).fileName();
  // Two names and no more: the data file and its lock file, which stays. Hidden files are listed
  // too, so a temporary file with a leading dot would not be overlooked.
  EXPECT_EQ(QDir(dir.path() + "/data").entryList(QDir::Files | QDir::Hidden),
            QStringList({name, name + ".lock"}));  // no temporary file left
  EXPECT_TRUE(name.startsWith("credentials-") && name.endsWith(".masked")) << name.toStdString();
  EXPECT_FALSE(name.contains("0123456789abcdef"));  // the machine id itself stays on the machine
}

// Bytes of the file as older versions wrote it: masked, without a seal.
QByteArray olderMaskedFile(const QByteArray& machine_id, const QByteArray& json) {
  // The zero byte marks where the label ends, so no other split into label and id gives the same
  // input to the hash.
  const QByteArray input = QByteArray(KeyringFileStore::kLabel) + '\0' + machine_id;
  unsigned char key[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.constData()), static_cast<size_t>(input.size()), key);
  // A fixed nonce will do for test data, because the reader takes the nonce from the file.
  const QByteArray nonce(12, '\x07');
  // OpenSSL's ChaCha20 takes sixteen bytes here: a four-byte block counter, left at 0, and then
  // the twelve bytes of the nonce.
  unsigned char iv[16] = {};
  std::memcpy(iv + 4, nonce.constData(), 12);
  // A stream cipher gives as many bytes as it takes, so the output can be sized beforehand and no
  // padding follows.
  QByteArray out(json.size(), '\0');
  int n = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key, iv);
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(json.constData()), static_cast<int>(json.size()));
  EVP_CIPHER_CTX_free(ctx);
  // The layout is eight bytes of marker, twelve of nonce and the masked text from offset 20 on.
  return "ORVMASK1" + nonce + out;
}

void writeFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(bytes);
  file.close();
  // Sets the same 0600 that the store gives its own file, whatever the umask, so a planted file
  // differs from a real one in its bytes and not in its mode.
  ASSERT_TRUE(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
}

// A file that cannot be opened gives empty bytes, so callers cannot tell it from an empty file.
QByteArray readFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Damage reads as damage: the file is set aside, never read as other values.
TEST(KeyringFileStore, AChangedByteReadsAsDamageAndIsSetAside) {
  QTemporaryDir dir;
  const QString machine = machineIdFile(dir);
  KeyringFileStore store(dir.path() + "/data", machine);
  store.write("device_id", "5d4c0f3e-7a61-4b2e-9c3d-667777aa01bc");
  const QByteArray good = readFile(store.filePath());
  // Offset 8 is the first byte after the eight-character marker.
  for (qsizetype at : {qsizetype(8), qsizetype(30), good.size() - 1}) {  // the nonce, the text, the tag
    SCOPED_TRACE(at);
    QByteArray bad = good;
    // Flips the lowest bit alone, so even the smallest change has to be noticed.
    bad[at] = static_cast<char>(bad[at] ^ 0x01);
    // Each round writes the file anew, because the read of the round before has set it aside.
    writeFile(store.filePath(), bad);
    EXPECT_EQ(store.read("device_id"), std::nullopt);
    EXPECT_FALSE(QFile::exists(store.filePath()));
    // From the second round on a ".damaged" file is already there, and the newer one has to take
    // its place with its bytes unchanged.
    EXPECT_EQ(readFile(store.filePath() + ".damaged"), bad);
  }
}

// A person's file from an older version still opens, and is then kept sealed
// under this machine's name.
TEST(KeyringFileStore, AnOlderUnsealedFileOpensAndIsRewrittenSealed) {
  QTemporaryDir dir;
  const QString machine = machineIdFile(dir);
  ASSERT_TRUE(QDir().mkpath(dir.path() + "/data"));
  const QString older = dir.path() + "/data/credentials.masked";
  // The id is the default of machineIdFile without its newline, which gives this file the key of
  // the machine used here.
  writeFile(older, olderMaskedFile("0123456789abcdef0123456789abcdef", R"({"device_id":"d-old","account":"a"})"));
  KeyringFileStore store(dir.path() + "/data", machine);
  // A read alone is enough to set off the rewriting that the next lines check.
  EXPECT_EQ(store.read("device_id"), QString("d-old"));
  EXPECT_FALSE(QFile::exists(older));
  EXPECT_TRUE(readFile(store.filePath()).startsWith("ORVSEAL1"));
  // Nobody has asked for account so far, so it must have been carried over with the rest of the
  // file.
  EXPECT_EQ(KeyringFileStore(dir.path() + "/data", machine).read("account"), QString("a"));
}

// One home folder used from two machines: each keeps its own file and never
// sets aside or deletes the other's, nor an older file that is not its own.
TEST(KeyringFileStore, TwoMachinesSharingAHomeFolderKeepTheirOwnFiles) {
  QTemporaryDir dir;
  const QString folder = dir.path() + "/data";
  const QString machine_a = machineIdFile(dir);
  // The second id needs a folder of its own, because machineIdFile uses one fixed file name and
  // would overwrite the first.
  QTemporaryDir other_dir;
  const QString machine_b = machineIdFile(other_dir, "ffffffffffffffffffffffffffffffff\n");
  ASSERT_TRUE(QDir().mkpath(folder));
  const QByteArray older_of_a = olderMaskedFile("0123456789abcdef0123456789abcdef", R"({"device_id":"d-a"})");
  writeFile(folder + "/credentials.masked", older_of_a);

  // B comes first and meets an older file that its key does not open. It has to answer "none"
  // without taking the file for a damaged one of its own.
  KeyringFileStore b(folder, machine_b);
  EXPECT_EQ(b.read("device_id"), std::nullopt);
  b.write("device_id", "d-b");
  EXPECT_EQ(readFile(folder + "/credentials.masked"), older_of_a);  // not B's: left alone
  KeyringFileStore a(folder, machine_a);
  // Works because B's read and write have left the older file in place for its owner.
  EXPECT_EQ(a.read("device_id"), QString("d-a"));
  EXPECT_NE(a.filePath(), b.filePath());
  EXPECT_EQ(KeyringFileStore(folder, machine_b).read("device_id"), QString("d-b"));
  a.write("device_id", "d-a2");
  // Read through a new object after A's write, so the answer comes from B's file as it now stands
  // on disk.
  EXPECT_EQ(KeyringFileStore(folder, machine_b).read("device_id"), QString("d-b"));
  EXPECT_EQ(KeyringFileStore(folder, machine_a).read("device_id"), QString("d-a2"));
  EXPECT_EQ(QDir(folder).entryList({"*.damaged"}, QDir::Files | QDir::Hidden), QStringList());
}

// The folder and the parents made for it are the person's alone, whatever the
// umask; a folder of someone else is refused.
TEST(KeyringFileStore, ItsFolderIsOwnerOnlyAndAFolderOfAnotherUserIsRefused) {
  QTemporaryDir dir;
  const QString machine = machineIdFile(dir);
  // A umask of 0 takes no bits away, so the modes checked below have to come from the store's own
  // care. It holds for the whole process and is therefore put back right after the write.
  const mode_t old_umask = ::umask(0);
  KeyringFileStore store(dir.path() + "/a/b/data", machine);
  store.write("device_id", "d");
  ::umask(old_umask);
  for (const char* folder : {"/a", "/a/b", "/a/b/data"}) EXPECT_EQ(modeOf(dir.path() + folder), 0700u) << folder;
  EXPECT_EQ(modeOf(store.filePath()), 0600u);

  ASSERT_TRUE(QDir().mkpath(dir.path() + "/wide"));
  // chmod is not subject to the umask, so the folder really is open to everybody before the store
  // meets it.
  ASSERT_EQ(::chmod((dir.path() + "/wide").toLocal8Bit().constData(), 0777), 0);
  KeyringFileStore(dir.path() + "/wide", machine).write("device_id", "d");
  EXPECT_EQ(modeOf(dir.path() + "/wide"), 0700u);  // an older version's folder is mended

  if (::geteuid() != 0) return;  // only root can plant it
  const QString foreign = dir.path() + "/foreign";
  ASSERT_TRUE(QDir().mkpath(foreign));
  KeyringFileStore planted(foreign, machine);
  // Written while the folder still belongs to the user running the test, so the refusals below are
  // due to the change of owner and not to an absent file.
  planted.write("device_id", "d");
  ASSERT_EQ(::chown(foreign.toLocal8Bit().constData(), 4242, 4242), 0);
  // Root would be able to read the file, so the refusal has to come from the store's own look at
  // the owner.
  EXPECT_THROW(planted.read("device_id"), std::runtime_error);
  EXPECT_THROW(planted.write("device_id", "e"), std::runtime_error);
}

// Two instances of the program (one per display) write the same file; each
// write reads, changes and rewrites it whole, so none may lose the other's.
TEST(KeyringFileStore, TwoWritersAtOnceLoseNothing) {
  QTemporaryDir dir;
  const QString machine = machineIdFile(dir);
  const QString folder = dir.path() + "/data";
  constexpr int kWrites = 40;
  // Both threads may add to it, hence atomic.
  std::atomic<int> failures = 0;
  auto writer = [&](const QString& prefix) {
    KeyringFileStore store(folder, machine);  // a store of its own, as another process has
    for (int i = 0; i < kWrites; ++i) {
      // An exception that leaves a thread's function ends the program, so failures are counted
      // here and checked after the join.
      try {
        store.write(prefix + QString::number(i), "v");
      } catch (const std::exception&) {
        ++failures;
      }
    }
  };
  std::thread first(writer, QString("a"));
  std::thread second(writer, QString("b"));
  first.join();
  second.join();
  EXPECT_EQ(failures, 0);
  // 40 keys that start with "a" and 40 with "b" make 80. A writer that had read the file before
  // the other one's rewrite would drop a key and leave fewer.
  EXPECT_EQ(KeyringFileStore(folder, machine).readAll().size(), static_cast<size_t>(2 * kWrites));
}

TEST(KeyringFileStore, RefusesALinkAFifoAndAFileOfAnotherUser) {
  QTemporaryDir dir;
  const QString machine = machineIdFile(dir);
  // Nothing is made at this path, so the link planted below points nowhere, and a store that wrote
  // through it would create the file.
  const QString target = dir.path() + "/elsewhere";
  struct Case {
    const char* what;
    std::function<void(const QString& path)> plant;
  };
  const Case cases[] = {
      {"link",
       [&](const QString& path) {
         ASSERT_EQ(::symlink(target.toLocal8Bit().constData(), path.toLocal8Bit().constData()), 0);
       }},
      {"fifo", [](const QString& path) { ASSERT_EQ(::mkfifo(path.toLocal8Bit().constData(), 0600), 0); }},
      {"other user",
       [](const QString& path) {
         QFile f(path);
         ASSERT_TRUE(f.open(QIODevice::WriteOnly));
         f.close();
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(path.toLocal8Bit().constData(), 4242, 4242), 0);
         }
       }},
  };
  for (const auto& c : cases) {
    if (std::string(c.what) == "other user" && ::geteuid() != 0) continue;  // only root can plant it
    // Each case gets a folder of its own, so what one case planted cannot decide the next.
    const QString folder = dir.path() + "/" + c.what;
    ASSERT_TRUE(QDir().mkpath(folder));
    KeyringFileStore store(folder, machine);
    c.plant(store.filePath());
    // An ordinary blocking open of a fifo for reading would wait for a writer that never comes, so
    // the throw also shows that the store does not hang there.
    EXPECT_THROW(store.read("device_id"), std::runtime_error) << c.what;
    EXPECT_THROW(store.write("device_id", "d"), std::runtime_error) << c.what;
    EXPECT_FALSE(QFile::exists(target)) << c.what;  // nothing written through the link
  }
}

TEST(PermissionFileStore, KeepsValuesOwnerOnly) {
  QTemporaryDir dir;
  const QString folder = dir.path() + "/creds";
  PermissionFileStore store(folder);
  EXPECT_EQ(store.read("account"), std::nullopt);
  store.remove("account");  // nothing there: no file is made
  EXPECT_FALSE(QFile::exists(store.filePath()));
  store.write("account", "a");
  store.write("device_id", "d");
  store.remove("account");
  // Removing account must leave the other key in the file, and a new object shows that it is there
  // on disk.
  EXPECT_EQ(PermissionFileStore(folder).read("device_id"), QString("d"));
  EXPECT_EQ(store.read("account"), std::nullopt);
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(store.filePath()), 0600u);
  QFile file(store.filePath());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  // The file itself has to tell a person who opens it that its content is readable.
  EXPECT_TRUE(file.readAll().contains("Not encrypted"));
}

TEST(DeviceId, GeneratedIdsAreVersion4) {
  std::set<QString> seen;
  for (int i = 0; i < 1000; ++i) {
    const QString id = newUuidV4();
    ASSERT_EQ(id.size(), 36);
    // The groups have 8, 4, 4, 4 and 12 digits, so index 14 is the first digit of the third group
    // and holds the version. Index 19 is the first of the fourth, whose top two bits are 1 and 0,
    // which leaves 8, 9, a or b.
    ASSERT_EQ(id[14], u'4') << id.toStdString();
    ASSERT_TRUE(QString("89ab").contains(id[19])) << id.toStdString();
    for (int dash : {8, 13, 18, 23}) ASSERT_EQ(id[dash], u'-');
    ASSERT_EQ(id, id.toLower());
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
  std::array<uint8_t, 16> ones{};
  // All ones and all zeros show which bits are forced: byte 6 turns from FF into 4F and byte 8
  // from FF into BF, while zeros give 40 and 80. All the other bits pass through.
  ones.fill(0xFF);
  EXPECT_EQ(uuidV4FromBytes(ones), QString("ffffffff-ffff-4fff-bfff-ffffffffffff"));
  EXPECT_EQ(uuidV4FromBytes({}), QString("00000000-0000-4000-8000-000000000000"));
}

TEST(DeviceId, StoredIdIsUsedAsItIsAndANewOneIsKept) {
  // No value, an empty text and a text that is no UUID. A new id is made in the first case alone;
  // whatever is stored counts, whatever its form.
  for (const auto& stored : {std::optional<QString>(), std::optional<QString>(""), std::optional<QString>("x y")}) {
    auto owned = std::make_unique<FlakyStore>();
    FlakyStore* store = owned.get();
    if (stored) store->values["device_id"] = *stored;
    SecureStorageService storage([&] { return std::move(owned); }, [](const QString&, const LogExtras&) {});
    DeviceIdRepositoryImpl repo(storage);
    const QString id = waitBounded(repo.deviceId()).value();
    if (stored) {
      EXPECT_EQ(id, *stored);
    } else {
      EXPECT_EQ(id.size(), 36);
      EXPECT_EQ(store->values["device_id"], id);
    }
    // Changed behind the repository's back: the one that has already answered keeps its id, while
    // a new one over the same service reads the store again.
    store->values["device_id"] = "changed";
    EXPECT_EQ(waitBounded(repo.deviceId()), id);  // cached for the process
    EXPECT_EQ(waitBounded(DeviceIdRepositoryImpl(storage).deviceId()), QString("changed"));
  }
}

TEST(DeviceId, AnUnavailableStoreGetsNoNewId) {
  auto owned = std::make_unique<FlakyStore>();
  FlakyStore* store = owned.get();
  store->fail = true;
  SecureStorageService storage([&] { return std::move(owned); }, [](const QString&, const LogExtras&) {}, std::nullopt,
                               std::chrono::milliseconds(0));
  DeviceIdRepositoryImpl repo(storage);
  // The caller gets none, not a fresh id. An id written now would be kept and would land over the
  // real one at the next call that goes through.
  EXPECT_EQ(waitBounded(repo.deviceId()), std::nullopt);
  EXPECT_EQ(store->calls, 1);  // read only, nothing written
  // With a back-off of zero the next read reaches the store at once, so the second answer shows
  // that the repository did not remember the failure.
  store->fail = false;
  store->values["device_id"] = "kept";
  EXPECT_EQ(waitBounded(repo.deviceId()), QString("kept"));  // asked again once it answers
}

}  // namespace
}  // namespace orv::ui
