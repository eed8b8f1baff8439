/*
 * Checks how the locator makes, shares, replaces and destroys what is registered in it, using
 * small local types. Identity is tested by comparing addresses, and making by a counter in the
 * registered function. Teardown is observed through objects that append their name to a shared log
 * when destroyed, which gives the order directly.
 */
#include "ui/core/locator.h"

#include <gtest/gtest.h>

#include <QObject>
#include <QTimer>
#include <string>
#include <vector>

namespace orv::ui {
namespace {

struct Tracker {
  virtual ~Tracker() = default;
};
struct Analytics : Tracker {};
struct Prefs {};
struct Repo {
  explicit Repo(Prefs& p) : prefs(p) {}
  Prefs& prefs;
};
struct Holder {
  explicit Holder(std::string e = {}) : email(std::move(e)) {}
  std::string email;
};

TEST(LocatorTest, SingletonsFactoriesAndAliases) {
  ServiceLocator loc;
  int made = 0;
  loc.registerLazySingleton<Prefs>([&] {
    ++made;
    return std::make_shared<Prefs>();
  });
  // Looks up another singleton while Repo itself is still being made, so Prefs is finished and
  // recorded before Repo.
  loc.registerLazySingleton<Repo>([&] { return std::make_shared<Repo>(loc.get<Prefs>()); });
  loc.registerLazySingleton<Analytics>([] { return std::make_shared<Analytics>(); });
  loc.registerAlias<Tracker, Analytics>();
  loc.registerFactory<Holder>([] { return std::make_unique<Holder>(); });
  loc.registerFactoryParam<Holder, std::string>([](std::string e) { return std::make_unique<Holder>(std::move(e)); });
  EXPECT_EQ(made, 0);  // registering makes nothing

  EXPECT_EQ(&loc.get<Repo>(), &loc.get<Repo>());
  EXPECT_EQ(&loc.get<Repo>().prefs, &loc.get<Prefs>());
  EXPECT_EQ(made, 1);
  // The alias entry holds a pointer that does not own the object, so both lookups reach one
  // Analytics instance.
  EXPECT_EQ(&loc.get<Tracker>(), static_cast<Tracker*>(&loc.get<Analytics>()));
  // the later registration of Holder (with a parameter) replaced the plain one
  EXPECT_EQ(loc.make<Holder>(std::string("a@b.c"))->email, "a@b.c");
  // Both temporaries live until the end of the statement, so differing addresses prove two objects
  // and not reused memory.
  EXPECT_NE(loc.make<Holder>(std::string()), loc.make<Holder>(std::string()));
}

TEST(LocatorTest, ProgrammingErrorsThrow) {
  ServiceLocator loc;
  EXPECT_THROW(loc.get<Prefs>(), std::logic_error);
  loc.registerFactory<Holder>([] { return std::make_unique<Holder>(); });
  EXPECT_THROW(loc.get<Holder>(), std::logic_error);
  // The stored factory takes no argument, and asking for it with a string is a different function
  // type, so the lookup throws instead of calling it.
  EXPECT_THROW(loc.make<Holder>(std::string()), std::logic_error);
  EXPECT_NE(loc.make<Holder>(), nullptr);
  // a lazy singleton whose making needs itself
  loc.registerLazySingleton<Prefs>([&] {
    // The entry is already marked as being made, so this inner lookup throws instead of recursing
    // without end, and the error passes out through the outer get().
    loc.get<Prefs>();
    return std::make_shared<Prefs>();
  });
  try {
    loc.get<Prefs>();
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_NE(std::string(e.what()).find("orv::ui::(anonymous namespace)::Prefs depends on itself"), std::string::npos)
        << e.what();
  }
}

// Records its destruction and keeps a timer running, as a service would.
class Service : public QObject {
 public:
  Service(std::vector<std::string>& log, std::string name) : log_(log), name_(std::move(name)) { timer_.start(1); }
  ~Service() override { log_.push_back(name_); }

 private:
  std::vector<std::string>& log_;
  std::string name_;
  QTimer timer_;
};
// Entries are keyed by type, so three services need three distinct types.
struct First : Service {
  using Service::Service;
};
struct Second : Service {
  using Service::Service;
};
struct Third : Service {
  using Service::Service;
};

TEST(LocatorTest, TeardownInReverseOrderOfMaking) {
  // Declared outside the block because the services write to it from their destructors, up to the
  // locator's own end.
  std::vector<std::string> gone;
  {
    ServiceLocator loc;
    loc.registerLazySingleton<First>([&] { return std::make_shared<First>(gone, "first"); });
    loc.registerLazySingleton<Second>([&] {
      loc.get<First>();  // made inside: finished first, so it goes last
      return std::make_shared<Second>(gone, "second");
    });
    // A ready instance counts as made when it is registered. The order of making is therefore
    // third, first, second, and reset() walks it backwards.
    loc.registerSingleton(std::make_shared<Third>(gone, "third"));
    loc.get<Second>();
    loc.reset();
    EXPECT_EQ(gone, (std::vector<std::string>{"second", "first", "third"}));
    EXPECT_FALSE(loc.isRegistered<First>());
    // After a reset the locator is empty but usable again. This instance is left for the locator's
    // destructor to destroy.
    loc.registerLazySingleton<First>([&] { return std::make_shared<First>(gone, "again"); });
    loc.get<First>();
  }
  EXPECT_EQ(gone.back(), "again");
}

}  // namespace
}  // namespace orv::ui
