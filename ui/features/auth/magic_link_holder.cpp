/*
 * Signs in once with the token of a sign-in link and reports how it went. onInit() does the whole
 * job: it checks the token, waits for the session, then emits success or goes through fail(),
 * which logs, tracks and emits in one place. A task that resumes after the holder was closed or
 * destroyed ends without doing any of that.
 */
#include "ui/features/auth/magic_link_holder.h"

#include <utility>

#include "ui/core/app_log.h"

namespace orv::ui::auth {

std::string_view enumName(MagicLinkStatus status) {
  switch (status) {
    case MagicLinkStatus::kSigningIn:
      return "signingIn";
    case MagicLinkStatus::kSignedIn:
      return "signedIn";
    case MagicLinkStatus::kFailed:
      return "failed";
  }
  return "failed";
}

MagicLinkHolder::MagicLinkHolder(std::optional<QString> token, SessionPort& session, AnalyticsPort& analytics,
                                 LogSink log)
    : StateHolder("MagicLinkCubit", MagicLinkState{}, EmitPolicy::kEveryEmission),
      token_(std::move(token)),
      session_(session),
      analytics_(analytics),
      log_(std::move(log)) {}

MagicLinkHolder::~MagicLinkHolder() { close(); }

void MagicLinkHolder::log(const QString& text) const {
  if (log_) {
    log_(text);
  } else {
    appLog(text);
  }
}

void MagicLinkHolder::fail(const QString& log_line, const QString& reason) {
  log(log_line);
  analytics_.track(QStringLiteral("magic_link_failed"), {{QStringLiteral("reason"), reason}});
  if (!isClosed()) emitState(MagicLinkState{MagicLinkStatus::kFailed});
}

Task<> MagicLinkHolder::onInit() {
  const std::weak_ptr<int> life = life_;
  // exchange() marks the attempt as started while testing it, so a second call ends here even if
  // the first is still waiting.
  if (isClosed() || std::exchange(started_, true)) co_return;
  if (!token_ || token_->isEmpty()) {
    fail(QStringLiteral("ZDL-1545: sign-in link without a token"), QStringLiteral("no_token"));
    co_return;
  }
  Result<> result = co_await session_.signInWithLink(*token_);
  // life is tested first, because isClosed() may only be called on a holder that still exists.
  if (life.expired() || isClosed()) co_return;
  if (const Err* err = result.err()) {
    fail(QStringLiteral("ZDL-1545: sign-in link failed -> ") + err->failure->toString(),
         analytics_.failureReason(*err->failure));
    co_return;
  }
  analytics_.track(QStringLiteral("login"), {{QStringLiteral("method"), QStringLiteral("link")}});
  emitState(MagicLinkState{MagicLinkStatus::kSignedIn});
}

}  // namespace orv::ui::auth
