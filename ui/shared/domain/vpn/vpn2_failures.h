// Turns what the service or the start of a dial reports into the UI's failure
// values: the kind picks the popup's text, the attempt id the support code.
#pragma once

#include <QString>

#include "ui/core/result.h"
#include "vantle/records.h"

namespace orv::ui {

struct Vpn2Failures {
  // A CancelledFailure for "C_CANCELLED", else a TunnelFailure whose kind comes
  // from the outcome code where one of them decides, otherwise from the stage.
  static FailurePtr fromEngine(const vantle::Vpn2Failure& failure);
  // The service could not be reached (status "serviceUnavailable" here).
  static FailurePtr fromNotReady(const QString& status);
  static FailurePtr startFailed(const QString& message);
};

}  // namespace orv::ui
