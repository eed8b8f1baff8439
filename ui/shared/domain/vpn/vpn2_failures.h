// Turns what the service or the start of a dial reports into the UI's failure
// values: the kind picks the popup's text, the attempt id the support code.
#pragma once

#include <QString>

#include "ui/core/result.h"
#include "vantle/records.h"

namespace orv::ui {

struct Vpn2Failures {
  // The codes of the app's own service failures: the service took a request
  // and never answered; the tunnel ended because the service itself stopped.
  static constexpr const char* kNotAnsweringCode = "C_SERVICE_NOT_ANSWERING";
  static constexpr const char* kServiceStoppedCode = "C_SERVICE_STOPPED";

  // A CancelledFailure for "C_CANCELLED", else a TunnelFailure whose kind comes
  // from the outcome code where one of them decides, otherwise from the stage.
  static FailurePtr fromEngine(const vantle::Vpn2Failure& failure);
  // The service could not be reached (status "serviceUnavailable" here), or
  // took the request and never answered ("serviceNotAnswering").
  static FailurePtr fromNotReady(const QString& status);
  // The tunnel ended because the service stopped, not by a request of the app.
  static FailurePtr serviceStopped();
  static FailurePtr startFailed(const QString& message);
};

}  // namespace orv::ui
