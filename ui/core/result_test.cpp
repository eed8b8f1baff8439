/*
 * Pins the text forms, fields and identity of failures, the mapping between tunnel kinds, indexes
 * and names, and the two cases of a result. Most checks run over case tables built through the
 * public factories. The identity test and the result tests rely on the shared instances, which
 * return the same pointer on each call.
 */
#include "ui/core/result.h"

#include <gtest/gtest.h>

namespace orv::ui {
namespace {

TEST(FailureTest, TextForms) {
  struct Case {
    FailurePtr failure;
    const char* text;
  };
  // Has at least one row for each of the thirteen kinds. The second tunnel row has an empty
  // message and an attempt id, showing that the last separator stays and the id is left out.
  const Case cases[] = {
      {Failure::network(QStringLiteral("network")), "NetworkFailure(network)"},
      {Failure::tunnel(TunnelFailureKind::kHandshake, QStringLiteral("X_UNKNOWN"),
                       QStringLiteral("no result from the tunnel holder")),
       "TunnelFailure(handshake, X_UNKNOWN, no result from the tunnel holder)"},
      {Failure::tunnel(TunnelFailureKind::kProfileStuck, QStringLiteral("C_EXTENSION_NOT_READY"), QString(),
                       QStringLiteral("a1")),
       "TunnelFailure(profileStuck, C_EXTENSION_NOT_READY, )"},
      {Failure::unknown(QStringLiteral("boom")), "UnknownFailure(boom)"},
      {Failure::server(QStringLiteral("deleteAccount http 500"), 500), "ServerFailure(deleteAccount http 500)"},
      {Failure::platform(QStringLiteral("no catalogue"), QStringLiteral("A_CATALOG")), "PlatformFailure(no catalogue)"},
      {Failure::notFound(QStringLiteral("No log file")), "NotFoundFailure(No log file)"},
      {Failure::cancelled(), "CancelledFailure(cancelled)"},
      {Failure::accessBlocked(), "AccessBlockedFailure(access blocked)"},
      {Failure::deviceLimit(), "DeviceLimitFailure(device limit)"},
      {Failure::weakPassword(QStringLiteral("too weak")), "WeakPasswordFailure(too weak)"},
      {Failure::emailTaken(QStringLiteral("taken")), "EmailTakenFailure(taken)"},
      {Failure::accountNotFound(), "AccountNotFoundFailure(account not found)"},
      {Failure::unauthorized(QStringLiteral("deleteAccount 401")), "UnauthorizedFailure(deleteAccount 401)"},
      {Failure::network(QStringLiteral("Ünïcode ✓")), "NetworkFailure(Ünïcode ✓)"},
  };
  for (const auto& c : cases) {
    // The expected text is decoded as UTF-8 because one row holds characters outside Latin-1.
    EXPECT_EQ(c.failure->toString(), QString::fromUtf8(c.text));
  }
}

TEST(FailureTest, EveryKindHasItsOwnName) {
  for (int i = 0; i < kFailureKindCount; ++i) {
    // Starting at i + 1 compares each pair once, 78 pairs for 13 kinds. Two entries missing from
    // the name table would also show up here, as two equal empty names.
    for (int j = i + 1; j < kFailureKindCount; ++j) {
      EXPECT_NE(failureKindName(static_cast<FailureKind>(i)), failureKindName(static_cast<FailureKind>(j)));
    }
  }
}

TEST(FailureTest, FieldsOfTheKindsThatCarryThem) {
  const auto server = Failure::server(QStringLiteral("x"), 503);
  EXPECT_EQ(server->kind(), FailureKind::kServer);
  // Comparing an optional with a plain number is true only if it holds that number, so this also
  // proves that the status is set.
  EXPECT_EQ(server->status(), 503);
  EXPECT_EQ(Failure::server(QStringLiteral("x"), std::nullopt)->status(), std::nullopt);

  EXPECT_EQ(Failure::platform(QStringLiteral("x"), QStringLiteral("A_CATALOG"))->code(), QStringLiteral("A_CATALOG"));
  // Without the second argument the code stays unset, which differs from an empty text.
  EXPECT_EQ(Failure::platform(QStringLiteral("x"))->code(), std::nullopt);

  const auto tunnel =
      Failure::tunnel(TunnelFailureKind::kDns, QStringLiteral("N_DNS"), QStringLiteral("m"), QStringLiteral("abc"));
  EXPECT_EQ(tunnel->tunnelKind(), TunnelFailureKind::kDns);
  EXPECT_EQ(tunnel->code(), QStringLiteral("N_DNS"));
  EXPECT_EQ(tunnel->attemptId(), QStringLiteral("abc"));
}

TEST(FailureTest, SupportCodeIsTheAttemptIdCutToEight) {
  struct Case {
    const char* attempt_id;
    const char* code;
  };
  // The lengths lie on both sides of the limit: 8 characters stay whole and 9 lose the last one.
  const Case cases[] = {
      {"0123456789ab", "01234567"}, {"abc", "abc"}, {"", ""}, {"12345678", "12345678"}, {"123456789", "12345678"},
  };
  for (const auto& c : cases) {
    const auto f = Failure::tunnel(TunnelFailureKind::kNode, QStringLiteral("C_X"), QStringLiteral("m"),
                                   QString::fromLatin1(c.attempt_id));
    EXPECT_EQ(f->supportCode(), QString::fromLatin1(c.code)) << c.attempt_id;
  }
}

TEST(FailureTest, ComparesByIdentity) {
  const auto a = Failure::network(QStringLiteral("network"));
  const auto b = Failure::network(QStringLiteral("network"));
  // Same kind and same text, yet two objects, so the pointers differ.
  EXPECT_NE(a, b);
  EXPECT_EQ(a, a);
  // Both calls return the one shared instance, while the next check shows that a failure made with
  // the same text is still a separate one.
  EXPECT_EQ(Failure::cancelled(), Failure::cancelled());
  EXPECT_NE(Failure::network(), Failure::network(QStringLiteral("network")));
}

TEST(TunnelFailureKindTest, IndexAndNameTable) {
  // Written out again rather than taken from the code under test, so that reordering the enum or
  // its name table makes the test fail.
  const char* names[kTunnelFailureKindCount] = {
      "catalog",
      "node",
      "access",
      "start",
      "profileStuck",
      "serviceUnavailable",
      "extensionApproval",
      "extensionDisabled",
      "moveToApplications",
      "permission",
      "handshake",
      "dns",
      "clock",
      "offline",
      "lost",
      "unknown",
  };
  for (int i = 0; i < kTunnelFailureKindCount; ++i) {
    const auto kind = tunnelFailureKindFromIndex(i);
    // Stops the test here, because the lines below dereference the kind.
    ASSERT_TRUE(kind.has_value());
    EXPECT_EQ(static_cast<int>(*kind), i);
    EXPECT_EQ(tunnelFailureKindName(*kind), names[i]);
    // Closes the circle: index to kind, kind to name, and name back to the same kind.
    EXPECT_EQ(tunnelFailureKindFromName(names[i]), kind);
    EXPECT_EQ(tunnelFailureKindText(*kind), QStringLiteral("TunnelFailureKind.") + QString::fromLatin1(names[i]));
  }
  EXPECT_EQ(tunnelFailureKindFromIndex(-1), std::nullopt);
  // The count, 16, is the first index past the end; the last valid one is 15.
  EXPECT_EQ(tunnelFailureKindFromIndex(kTunnelFailureKindCount), std::nullopt);
  EXPECT_EQ(tunnelFailureKindFromName("Catalog"), std::nullopt);
  EXPECT_NE(tunnelFailureKindFromIndex(4), tunnelFailureKindFromIndex(15));
}

TEST(ResultTest, HoldsExactlyOneCase) {
  // The converting constructors of Result are not explicit, so a function can return Ok or Err
  // directly.
  Result<int> ok = Ok<int>{7};
  ASSERT_NE(ok.ok(), nullptr);
  EXPECT_EQ(ok.ok()->value, 7);
  // The accessor of the case not held returns null, so a caller must test before reading.
  EXPECT_EQ(ok.err(), nullptr);

  Result<int> err = Err{Failure::cancelled()};
  EXPECT_EQ(err.ok(), nullptr);
  ASSERT_NE(err.err(), nullptr);
  // The failure passes through the result as the same instance, so the pointer comparison still
  // holds.
  EXPECT_EQ(err.err()->failure, Failure::cancelled());

  // Result<> stands for Result<void>. Its ok case has no value to read; a non-null pointer is the
  // whole answer.
  Result<> done = kOk;
  EXPECT_NE(done.ok(), nullptr);
  Result<> failed = Err{Failure::network()};
  EXPECT_EQ(failed.err()->failure->kind(), FailureKind::kNetwork);
}

}  // namespace
}  // namespace orv::ui
