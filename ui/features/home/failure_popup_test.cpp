/*
 * Checks the wording of the tunnel-failure popup through failurePopupContent(), with no window
 * involved. Expected messages are put together from the same English texts, so the tests pin which
 * texts are chosen and in what order, not how they are worded.
 */
#include "ui/features/home/failure_popup.h"

#include <gtest/gtest.h>

#include <QSet>
#include <vector>

#include "ui/l10n/lookup.h"

namespace orv::ui::home {
namespace {

TEST(FailurePopupTest, EveryKindHasItsOwnMessageAndOnlyApprovalKindsOfferSettings) {
  const auto en = l10n::englishAppLocalizations();
  QSet<QString> messages;
  // Walks the kinds by number, which needs them to run from 0 up to the count without gaps.
  for (int i = 0; i < kTunnelFailureKindCount; ++i) {
    const auto kind = static_cast<TunnelFailureKind>(i);
    const FailurePtr f = Failure::tunnel(kind, "X_CODE", "m");
    const FailurePopupContent c = failurePopupContent(en, *f);
    SCOPED_TRACE(tunnelFailureKindName(kind));
    EXPECT_EQ(c.message, failureMessageOf(en, kind));  // no attempt id: no code line
    EXPECT_EQ(c.title, kind == TunnelFailureKind::kLost ? en.vpnErrorLostTitle() : en.vpnErrorTitle());
    EXPECT_EQ(c.open_settings,
              kind == TunnelFailureKind::kExtensionApproval || kind == TunnelFailureKind::kExtensionDisabled);
    messages.insert(c.message);
  }
  // A set drops duplicates, so two kinds sharing a message would make it smaller than the count.
  EXPECT_EQ(messages.size(), kTunnelFailureKindCount);
}

TEST(FailurePopupTest, SupportCodeIsTheFirstEightCharactersOfTheAttempt) {
  const auto en = l10n::englishAppLocalizations();
  struct Case {
    QString attempt;
    QString code;
  };
  // The second attempt has five characters, fewer than eight, and is used whole.
  const std::vector<Case> cases = {{"a1b2c3d4e5f6", "a1b2c3d4"}, {"ab12c", "ab12c"}};
  for (const auto& c : cases) {
    const FailurePtr f = Failure::tunnel(TunnelFailureKind::kHandshake, "X", "m", c.attempt);
    EXPECT_EQ(failurePopupContent(en, *f).message, en.vpnErrorHandshake() + "\n\n" + en.vpnErrorSupportCode(c.code));
  }
}

TEST(FailurePopupTest, TheServiceItselfIsNamedAsWhatItDid) {
  const auto en = l10n::englishAppLocalizations();
  struct Case {
    const char* name;
    TunnelFailureKind kind;
    const char* code;
    QString title;
    QString message;
  };
  // The codes are written out here, so a changed constant shows up as a failure. The second code
  // has no case of its own and keeps the message of its kind; the third adds a paragraph.
  const std::vector<Case> cases = {
      {"a connect it never answered", TunnelFailureKind::kServiceUnavailable, "C_SERVICE_NOT_ANSWERING",
       en.vpnErrorTitle(), en.vpnErrorServiceNotAnswering()},
      {"a connect that found it away", TunnelFailureKind::kServiceUnavailable, "C_EXTENSION_NOT_READY",
       en.vpnErrorTitle(), en.vpnErrorServiceUnavailable()},
      {"the tunnel went with it", TunnelFailureKind::kLost, "C_SERVICE_STOPPED", en.vpnErrorLostTitle(),
       en.vpnErrorLost() + "\n\n" + en.vpnErrorServiceUnavailable()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FailurePtr f = Failure::tunnel(c.kind, QString::fromLatin1(c.code), "m");
    const FailurePopupContent content = failurePopupContent(en, *f);
    EXPECT_EQ(content.title, c.title);
    // Compared as std::string so that a mismatch prints as readable text.
    EXPECT_EQ(content.message.toStdString(), c.message.toStdString());
  }
}

}  // namespace
}  // namespace orv::ui::home
