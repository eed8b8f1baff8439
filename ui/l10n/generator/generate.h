#pragma once

#include <map>
#include <string>

#include "ui/l10n/generator/catalogue_check.h"

namespace orv::ui::l10n::gen {

// The generated sources by file name (relative to the output directory).
std::map<std::string, std::string> generateSources(const Catalogue& catalogue);

}  // namespace orv::ui::l10n::gen
