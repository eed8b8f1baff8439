/*
 * Runs ProtocolHolder against a fake store whose loads can be held and answered by hand, so a test
 * decides in which order the start-up read and the reads made by picks return. The checks then
 * compare the shown choice with what ends up stored.
 */
#include "ui/features/settings/protocol_holder.h"

#include <gtest/gtest.h>

#include "ui/features/settings/settings_fakes.h"

namespace orv::ui::settings {
namespace {

TEST(ProtocolHolderTest, LateStartupReadKeepsThePersonsChoice) {
  FakeSettingsStore store;
  FakeAnalytics analytics;
  store.stored.protocol = VpnProtocol::kIkev2;
  store.stored.kill_switch = true;
  store.hold_loads = true;
  ProtocolHolder holder(store, analytics);
  spawnDetached("init", holder.onInit());
  spawnDetached("pick", holder.select(VpnProtocol::kOpenVpn));
  // Held loads are indexed in call order: 0 belongs to onInit, 1 to select.
  ASSERT_EQ(store.held_loads.size(), 2u);

  // This answer carries kIkev2, but the pick has already set chosen_, so onInit returns without
  // emitting it.
  store.held_loads[0]->resolve(store.stored);
  EXPECT_EQ(holder.state().selected, VpnProtocol::kOpenVpn);
  store.held_loads[1]->resolve(store.stored);
  EXPECT_EQ(store.stored.protocol, VpnProtocol::kOpenVpn);
  EXPECT_TRUE(store.stored.kill_switch) << "the other settings are written back as stored";
}

TEST(ProtocolHolderTest, ReadsAnsweringOutOfOrderStoreTheShownChoice) {
  FakeSettingsStore store;
  FakeAnalytics analytics;
  store.hold_loads = true;
  ProtocolHolder holder(store, analytics);
  spawnDetached("pick", holder.select(VpnProtocol::kWireGuard));
  spawnDetached("pick", holder.select(VpnProtocol::kIkev2));
  store.held_loads[1]->resolve(store.stored);
  // The first pick resumes last; saving its own argument would put kWireGuard over kIkev2, so it
  // reads the shared latest pick instead.
  store.held_loads[0]->resolve(store.stored);
  EXPECT_EQ(holder.state().selected, VpnProtocol::kIkev2);
  EXPECT_EQ(store.stored.protocol, VpnProtocol::kIkev2);
}

TEST(ProtocolHolderTest, PickIsStoredWhenThePageClosesFirst) {
  FakeSettingsStore store;
  FakeAnalytics analytics;
  store.hold_loads = true;
  auto holder = std::make_unique<ProtocolHolder>(store, analytics);
  spawnDetached("pick", holder->select(VpnProtocol::kOpenVpn));
  spawnDetached("pick", holder->select(VpnProtocol::kIkev2));
  // Both selects are still suspended here; they resume on their local copy of the shared pick and
  // the store reference, without touching the destroyed holder.
  holder.reset();
  store.held_loads[1]->resolve(store.stored);
  store.held_loads[0]->resolve(store.stored);
  EXPECT_EQ(store.stored.protocol, VpnProtocol::kIkev2);
}

TEST(ProtocolHolderTest, PickingTheSelectedOneDoesNothing) {
  FakeSettingsStore store;
  FakeAnalytics analytics;
  ProtocolHolder holder(store, analytics);
  // kAutomatic is the initial state, so select returns before it tracks or loads.
  spawnDetached("pick", holder.select(VpnProtocol::kAutomatic));
  EXPECT_TRUE(store.saves.empty());
  EXPECT_TRUE(analytics.events.isEmpty());
  spawnDetached("pick", holder.select(VpnProtocol::kWireGuard));
  EXPECT_EQ(analytics.events, QStringList{"protocol_changed protocol=wireGuard"});
}

}  // namespace
}  // namespace orv::ui::settings
