/*
 * Declares the rating state, the port to the store's review page and the holder that leads from
 * chosen stars to a submitted rating.
 */
#pragma once

#include <QString>
#include <functional>

#include "ui/core/async.h"
#include "ui/core/state_holder.h"
#include "ui/features/settings/settings_ports.h"

namespace orv::ui::settings {

// 0 stars means none chosen yet, and submit does nothing in that state.
struct RateAppState {
  static constexpr const char* kTypeName = "RateAppState";
  int stars = 0;
  bool is_submitted = false;
  void describe(SummaryFields& fields) const {
    fields.add("stars", stars);
    fields.add("isSubmitted", is_submitted);
  }
};

class StoreListingPort {
 public:
  virtual ~StoreListingPort() = default;
  virtual bool hasReviewPage() const = 0;
  virtual Task<> openReview() = 0;
};

// The rating sheet's holder: one to five stars, submitted once.
class RateHolder final : public StateHolder<RateAppState> {
 public:
  using LogSink = std::function<void(const QString&)>;
  // An empty log sends the lines to appLog. Both ports are kept by reference and must outlive the
  // holder.
  RateHolder(SettingsAnalyticsPort& analytics, StoreListingPort& store, LogSink log = {});
  ~RateHolder() override;

  void starsChanged(int stars);
  Task<> submit();

 private:
  SettingsAnalyticsPort& analytics_;
  StoreListingPort& store_;
  LogSink log_;
};

}  // namespace orv::ui::settings
