/*
 * Checks how engine failures, statuses that are not ready and failed starts become failure values.
 * The tables pair each input with the kind it must give, and the loops also check the code,
 * message and support code. Cancelled dials and failures without an outcome have tests of their
 * own, since they leave the common path.
 */
#include "ui/shared/domain/vpn/vpn2_failures.h"

#include <gtest/gtest.h>

namespace orv::ui {
namespace {

TEST(Vpn2FailuresTest, FromEngineByOutcomeThenStage) {
  struct Case {
    const char* outcome;
    const char* stage;
    TunnelFailureKind kind;
  };
  // The first rows give outcomes a stage that points to another kind, to prove that the outcome
  // wins: "S_REKEY_FAILED" at "catalog" is kLost. "s_lower" shows that the prefix is
  // case-sensitive, and "N_HANDSHAKE_TIMEOUT" at "access" that words inside an outcome do not
  // count.
  const Case cases[] = {
      {"S_REKEY_FAILED", "catalog", TunnelFailureKind::kLost},
      {"S_", "", TunnelFailureKind::kLost},
      {"C_CLOCK_SKEW", "handshake", TunnelFailureKind::kClock},
      {"C_DEVICE_OFFLINE", "access", TunnelFailureKind::kOffline},
      {"C_VPN_PERMISSION_DENIED", "dns", TunnelFailureKind::kPermission},
      {"s_lower", "node", TunnelFailureKind::kNode},
      {"A_HTTP_ERROR", "access", TunnelFailureKind::kAccess},
      {"N_HANDSHAKE_TIMEOUT", "access", TunnelFailureKind::kAccess},
      {"K_NO_DATA_AFTER_HANDSHAKE", "access", TunnelFailureKind::kAccess},
      {"A_CATALOG_INVALID", "catalog", TunnelFailureKind::kCatalog},
      {"C_CONFIG_INVALID", "start", TunnelFailureKind::kStart},
      {"X_UNKNOWN", "profile", TunnelFailureKind::kPermission},
      {"N_ALL_UDP_EXHAUSTED", "handshake", TunnelFailureKind::kHandshake},
      {"K_DNS_INSIDE_TUNNEL_FAILED", "dns", TunnelFailureKind::kDns},
      {"X_UNKNOWN", "Handshake", TunnelFailureKind::kUnknown},
      {"X_UNKNOWN", "", TunnelFailureKind::kUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.outcome) + " at " + c.stage);
    FailurePtr f = Vpn2Failures::fromEngine({c.outcome, c.stage, "why", "0123456789abcdef"});
    ASSERT_EQ(f->kind(), FailureKind::kTunnel);
    EXPECT_EQ(f->tunnelKind(), c.kind);
    EXPECT_EQ(f->code(), QString::fromUtf8(c.outcome)) << "the outcome is the code, unchanged";
    // The separator stays even when the stage is empty, which gives ": why".
    EXPECT_EQ(f->message(), QString::fromUtf8(c.stage) + QStringLiteral(": why"));
    // The support code is the first eight characters of the sixteen in the attempt id.
    EXPECT_EQ(f->supportCode(), QStringLiteral("01234567"));
  }
}

TEST(Vpn2FailuresTest, CancelledIsNoTunnelFailure) {
  // The stage is a known one on purpose: without the earlier test for cancelling, this would
  // become a kHandshake tunnel failure.
  FailurePtr f = Vpn2Failures::fromEngine({"C_CANCELLED", "handshake", "user", "abc"});
  EXPECT_EQ(f->kind(), FailureKind::kCancelled);
  EXPECT_EQ(f->message(), QStringLiteral("cancelled by a newer dial or a stop"));
}

TEST(Vpn2FailuresTest, AFailureWithoutOutcomeIsClassifiedByItsStage) {
  // The default outcome matches no outcome rule, so the stage set below decides.
  vantle::Vpn2Failure missing;  // "X_UNKNOWN" by default
  missing.stage = "node";
  EXPECT_EQ(Vpn2Failures::fromEngine(missing)->tunnelKind(), TunnelFailureKind::kNode);
  EXPECT_EQ(Vpn2Failures::fromEngine(missing)->code(), QStringLiteral("X_UNKNOWN"));
}

TEST(Vpn2FailuresTest, NotReadyAndStartFailedHaveNoSupportCode) {
  struct Case {
    const char* status;
    TunnelFailureKind kind;
  };
  // The last two rows are statuses without a rule of their own. "serviceNotAnswering" cannot be a
  // row here, because the loop expects one code for all and that status has another.
  const Case cases[] = {
      {"serviceUnavailable", TunnelFailureKind::kServiceUnavailable},
      {"moveToApplications", TunnelFailureKind::kMoveToApplications},
      {"disabled", TunnelFailureKind::kExtensionDisabled},
      {"failed", TunnelFailureKind::kExtensionApproval},
      {"", TunnelFailureKind::kExtensionApproval},
  };
  for (const Case& c : cases) {
    FailurePtr f = Vpn2Failures::fromNotReady(QString::fromUtf8(c.status));
    EXPECT_EQ(f->tunnelKind(), c.kind) << c.status;
    EXPECT_EQ(f->code(), QStringLiteral("C_EXTENSION_NOT_READY"));
    EXPECT_EQ(f->message(), QStringLiteral("tunnel holder not ready: ") + QString::fromUtf8(c.status));
    EXPECT_EQ(f->supportCode(), QString());
  }
  FailurePtr s = Vpn2Failures::startFailed(QStringLiteral("start timed out"));
  // The whole text is compared, which pins the kind's printed name along with the code and the
  // message.
  EXPECT_EQ(s->toString(), QStringLiteral("TunnelFailure(start, C_EXTENSION_START_FAILED, start timed out)"));
  EXPECT_EQ(s->supportCode(), QString());
}

}  // namespace
}  // namespace orv::ui
