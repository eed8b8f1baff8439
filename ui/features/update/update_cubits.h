#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "ui/core/async.h"
#include "ui/core/state_holder.h"

namespace orv::ui::update {

// What the update screens need of the account services.
class UpdateServices {
 public:
  virtual ~UpdateServices() = default;
  // The optional update not offered before (and now marked offered): its version, or none.
  virtual Task<std::optional<QString>> takeOffer() = 0;
  // Whether a store page opened.
  virtual Task<bool> openStorePage() = 0;
  // "update_prompt" / "update_tap" with `kind` "optional" or "required".
  virtual void track(const QString& event, const QString& kind) = 0;
};

struct UpdateOfferState {
  static constexpr const char* kTypeName = "UpdateOfferState";
  std::optional<QString> offer;  // the version offered
  bool operator==(const UpdateOfferState&) const = default;
};

class UpdateOfferCubit final : public StateHolder<UpdateOfferState> {
 public:
  // `log` defaults to appLog.
  explicit UpdateOfferCubit(UpdateServices& services, std::function<void(const QString&)> log = {});
  ~UpdateOfferCubit() override;
  Task<> onInit();
  void offerShown();
  Task<> update();

 private:
  UpdateServices& services_;
  std::function<void(const QString&)> log_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

struct UpdateRequiredState {
  static constexpr const char* kTypeName = "UpdateRequiredState";
  bool is_opening = false;
  bool operator==(const UpdateRequiredState&) const = default;
};

class UpdateRequiredCubit final : public StateHolder<UpdateRequiredState> {
 public:
  explicit UpdateRequiredCubit(UpdateServices& services, std::function<void(const QString&)> log = {});
  ~UpdateRequiredCubit() override;
  void onInit();
  // One attempt at a time; the page stays whatever the store answers.
  Task<> update();

 private:
  UpdateServices& services_;
  std::function<void(const QString&)> log_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace orv::ui::update
