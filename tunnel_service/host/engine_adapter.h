// The host's view of the real connection engine.
#pragma once

#include <memory>

#include "core/engine.h"
#include "host/seams.h"

namespace orv::host {

std::shared_ptr<EngineApi> adaptEngine(std::unique_ptr<core::Engine> engine);

}  // namespace orv::host
