/*
 * Runs one table of status, pick and selection through pickStep and compares each result with the
 * expected step. The rows first repeat the current choice under different statuses, then pick
 * another one, so both the idle exception and the connected confirmation are exercised.
 */
#include "ui/features/servers/pick_rule.h"

#include <gtest/gtest.h>

#include <vector>

namespace orv::ui::servers {
namespace {

TEST(PickRuleTest, SameChoiceKeepsUnlessIdleAndConnectedAsksFirst) {
  // Left without a value, which is how pickStep receives the fastest location; two such optionals
  // compare equal, so the connected row with both gives kKeep.
  const std::optional<QString> fastest;
  const std::optional<QString> de = QStringLiteral("de");
  const std::optional<QString> jp = QStringLiteral("jp");
  struct Case {
    VpnStatus status;
    std::optional<QString> picked;
    std::optional<QString> selected;
    PickStep expected;
  };
  const std::vector<Case> cases = {
      {VpnStatus::kConnected, de, de, PickStep::kKeep},
      {VpnStatus::kConnected, fastest, fastest, PickStep::kKeep},
      {VpnStatus::kConnecting, de, de, PickStep::kKeep},
      {VpnStatus::kDisconnecting, de, de, PickStep::kKeep},
      {VpnStatus::kDisconnected, de, de, PickStep::kSelect},  // a pick connects again
      {VpnStatus::kFailed, de, de, PickStep::kSelect},
      {VpnStatus::kConnected, jp, de, PickStep::kConfirmSwitch},
      {VpnStatus::kConnected, fastest, de, PickStep::kConfirmSwitch},
      {VpnStatus::kConnecting, jp, de, PickStep::kSelect},  // no confirmation while connecting
      {VpnStatus::kDisconnecting, jp, de, PickStep::kSelect},
      {VpnStatus::kDisconnected, de, fastest, PickStep::kSelect},
  };
  for (const auto& c : cases) {
    // A failing row prints its status and both ids, with an empty optional shown as "fastest".
    EXPECT_EQ(pickStep(c.status, c.picked, c.selected), c.expected)
        << enumName(c.status).toStdString() << " " << c.picked.value_or("fastest").toStdString() << " "
        << c.selected.value_or("fastest").toStdString();
  }
}

}  // namespace
}  // namespace orv::ui::servers
