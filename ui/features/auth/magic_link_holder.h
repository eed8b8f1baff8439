#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "ui/core/async.h"
#include "ui/core/state_holder.h"
#include "ui/features/auth/auth_ports.h"

namespace orv::ui::auth {

enum class MagicLinkStatus { kSigningIn, kSignedIn, kFailed };
std::string_view enumName(MagicLinkStatus status);

struct MagicLinkState {
  static constexpr const char* kTypeName = "MagicLinkState";
  MagicLinkStatus status = MagicLinkStatus::kSigningIn;
  void describe(SummaryFields& fields) const { fields.add("status", status); }
};

// Signs in with the token of a sign-in link; one attempt per visit. The token
// is a credential: it is never written to the log.
class MagicLinkHolder final : public StateHolder<MagicLinkState> {
 public:
  using LogSink = std::function<void(const QString&)>;

  // `log` defaults to appLog.
  MagicLinkHolder(std::optional<QString> token, SessionPort& session, AnalyticsPort& analytics, LogSink log = {});
  ~MagicLinkHolder() override;

  Task<> onInit();

 private:
  void log(const QString& text) const;
  void fail(const QString& log_line, const QString& reason);

  std::optional<QString> token_;
  SessionPort& session_;
  AnalyticsPort& analytics_;
  LogSink log_;
  bool started_ = false;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace orv::ui::auth
