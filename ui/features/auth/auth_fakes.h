/*
 * Stands in for the ports of the account screens in tests, keeping a plain text record of the
 * calls made. FakeSession hands out tasks tied to a Pending, so a test can look at the screen
 * while a request is still open and then choose its outcome. The other fakes need no such step:
 * they work from what the test put in their fields or just write down the call.
 */
#pragma once

#include <QStringList>
#include <memory>
#include <optional>
#include <utility>

#include "ui/features/auth/auth_ports.h"
#include "ui/features/auth/pending.h"

namespace orv::ui::auth::testing {

using orv::ui::testing::Pending;

// Each request is recorded and answered when the test resolves its pending
// answer; a test that wants a fresh answer replaces the shared pointer.
class FakeSession final : public SessionPort {
 public:
  // No method of this class changes the flag; the test sets it, whatever the outcome of a sign-in.
  bool hasCurrentAccount() const override { return signed_in_account; }
  // Not a coroutine itself, so the entry is written at the call, before the returned task is
  // awaited. "ann" and "pw" are recorded as "ann|pw".
  Task<Result<>> signIn(QString email, QString password) override {
    sign_ins.push_back(email + "|" + password);
    return orv::ui::testing::pending(sign_in);
  }
  Task<AutoLoginOutcome> autoLogin(QString user_id) override {
    auto_logins.push_back(user_id);
    return orv::ui::testing::pending(auto_login);
  }
  Task<Result<>> registerAccount(QString email, QString password) override {
    registrations.push_back(email + "|" + password);
    return orv::ui::testing::pending(registration);
  }
  Task<Result<>> signInWithLink(QString token) override {
    link_sign_ins.push_back(token);
    return orv::ui::testing::pending(link_sign_in);
  }
  Task<Result<>> sendPasswordReset(QString email) override {
    resets.push_back(email);
    return orv::ui::testing::pending(reset);
  }

  bool signed_in_account = false;
  QStringList sign_ins;
  QStringList auto_logins;
  QStringList registrations;
  QStringList link_sign_ins;
  QStringList resets;
  // Each kind of request has its own Pending, so resolving a sign-in leaves an open reset waiting.
  std::shared_ptr<Pending<Result<>>> sign_in = std::make_shared<Pending<Result<>>>();
  std::shared_ptr<Pending<AutoLoginOutcome>> auto_login = std::make_shared<Pending<AutoLoginOutcome>>();
  std::shared_ptr<Pending<Result<>>> registration = std::make_shared<Pending<Result<>>>();
  std::shared_ptr<Pending<Result<>>> link_sign_in = std::make_shared<Pending<Result<>>>();
  std::shared_ptr<Pending<Result<>>> reset = std::make_shared<Pending<Result<>>>();
};

class FakeLinks final : public DeepLinkPort {
 public:
  // Reading empties the field, so a second call gets nullopt until the test sets a new id.
  std::optional<QString> consumeAutoLoginUserId() override { return std::exchange(user_id, std::nullopt); }
  std::optional<QString> user_id;
};

class FakeAnalytics final : public AnalyticsPort {
 public:
  void track(const QString& event, const QVariantMap& params) override {
    QString line = event;
    // QVariantMap iterates in key order, so the line does not depend on the order of insertion:
    // "login" with b=2 and a=1 gives "login a=1 b=2".
    for (auto it = params.begin(); it != params.end(); ++it) line += " " + it.key() + "=" + it.value().toString();
    events.push_back(line);
  }
  QString failureReason(const Failure& failure) const override { return failure.message(); }
  QStringList events;
};

class FakeLegal final : public LegalLinksPort {
 public:
  Task<> openTermsOfUse() override {
    opened << "terms";
    // Makes the function a coroutine, so the entry above is written when the body runs, not
    // necessarily at the call.
    co_return;
  }
  Task<> openPrivacyPolicy() override {
    opened << "privacy";
    co_return;
  }
  QStringList opened;
};

}  // namespace orv::ui::auth::testing
