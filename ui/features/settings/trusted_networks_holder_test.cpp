/*
 * Drives the holder against a fake store whose saves stay open until a test resolves them, so the
 * state can be checked both before and after the answer. The fixture loads a list through onInit
 * and gathers log lines. The cases cover rollback, overlapping saves, closing with a save open,
 * and keeping network names out of the state summary.
 */
#include "ui/features/settings/trusted_networks_holder.h"

#include <gtest/gtest.h>

#include "ui/features/settings/settings_fakes.h"

namespace orv::ui::settings {
namespace {

const Result<> kRefused = Err{Failure::platform("auto-protect is iOS only")};

class TrustedNetworksTest : public ::testing::Test {
 protected:
  // Seeds the store before onInit reads it. The tests use the holder straight away, so they count
  // on the load being finished on return.
  std::unique_ptr<TrustedNetworksHolder> make(QStringList trusted, std::optional<QString> wifi = std::nullopt) {
    store_.stored.enabled = true;
    store_.stored.trusted = std::move(trusted);
    store_.wifi = std::move(wifi);
    auto holder = std::make_unique<TrustedNetworksHolder>(store_, analytics_, [this](const QString& l) { logs_ << l; });
    spawnDetached("init", holder->onInit());
    return holder;
  }
  QStringList shown(const TrustedNetworksHolder& h) const { return h.state().settings.trusted; }

  FakeAutoProtect store_;
  FakeAnalytics analytics_;
  QStringList logs_;
};

TEST_F(TrustedNetworksTest, ChangesShowAtOnceAndRollBackWhenRefused) {
  auto holder = make({"home", "cafe", "home"}, QString("office"));
  spawnDetached("add", holder->addCurrent());
  EXPECT_EQ(shown(*holder), (QStringList{"home", "cafe", "home", "office"}));
  EXPECT_TRUE(holder->state().is_saving);
  // is_saving is still set from the first add, and office is already on the shown list, so no
  // second write is made.
  spawnDetached("add again", holder->addCurrent());
  EXPECT_EQ(store_.saves.size(), 1u) << "the add button waits for its save";
  store_.answers[0]->resolve(kOk);

  spawnDetached("remove", holder->remove("home"));
  EXPECT_EQ(shown(*holder), (QStringList{"cafe", "office"})) << "every entry of the name goes";
  // Write 1 was accepted, so refusing write 2 returns to its four entries, both copies of home
  // included, not to the three loaded ones.
  store_.answers[1]->resolve(kRefused);
  EXPECT_EQ(shown(*holder), (QStringList{"home", "cafe", "home", "office"}));
  EXPECT_TRUE(holder->state().save_failed);
  EXPECT_FALSE(holder->state().is_saving);
  EXPECT_EQ(logs_.back(), "ZDL-1555: trusted networks not saved: PlatformFailure(auto-protect is iOS only)");

  spawnDetached("remove missing", holder->remove("airport"));
  EXPECT_EQ(store_.saves.size(), 2u);
}

// Two removals overlap; the display must end as the store_ ends.
TEST_F(TrustedNetworksTest, OverlappingSavesEndShowingWhatIsStored) {
  // Write 1 stores b and c, write 2 only c. When 2 is refused the list goes to b and c, and from
  // there back to all three if 1 is refused as well.
  const struct {
    const char* name;
    Result<> first;
    Result<> second;
    bool second_answers_first;
    QStringList want;
  } cases[] = {
      {"both stored", kOk, kOk, false, {"c"}},
      {"older refused after newer stored", kRefused, kOk, true, {"c"}},
      {"older refused while newer runs, then stored", kRefused, kOk, false, {"c"}},
      {"newer refused after older stored", kOk, kRefused, false, {"b", "c"}},
      {"newer refused before older stored", kOk, kRefused, true, {"b", "c"}},
      {"both refused", kRefused, kRefused, false, {"a", "b", "c"}},
      {"both refused, newer first", kRefused, kRefused, true, {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake has no answers yet, so index 0 is again the first removal of this case.
    store_ = FakeAutoProtect{};
    auto holder = make({"a", "b", "c"});
    spawnDetached("remove a", holder->remove("a"));
    spawnDetached("remove b", holder->remove("b"));
    EXPECT_EQ(shown(*holder), QStringList{"c"});
    if (c.second_answers_first) {
      store_.answers[1]->resolve(c.second);
      store_.answers[0]->resolve(c.first);
    } else {
      store_.answers[0]->resolve(c.first);
      store_.answers[1]->resolve(c.second);
    }
    EXPECT_EQ(shown(*holder), c.want);
    EXPECT_FALSE(holder->state().is_saving);
  }
}

TEST_F(TrustedNetworksTest, RefusalWhileClosingEmitsNothing) {
  auto holder = make({"a"});
  spawnDetached("remove", holder->remove("a"));
  holder->close();
  // The coroutine resumes after close and stops before its emission, so the state keeps what it
  // had.
  store_.answers[0]->resolve(kRefused);
  EXPECT_FALSE(holder->state().save_failed);
  holder.reset();
}

TEST_F(TrustedNetworksTest, SummaryHasNoNetworkNames) {
  auto holder = make({"Ann's iPhone"}, QString("Ann's iPhone"));
  const std::string summary = summarizeState(holder->state());
  EXPECT_EQ(summary.find("Ann"), std::string::npos) << summary;
}

}  // namespace
}  // namespace orv::ui::settings
