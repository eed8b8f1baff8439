#include "ui/core/locator.h"

#include <cxxabi.h>

#include <cstdlib>

namespace orv::ui {
std::string typeName(const std::type_info& type) {
  int status = 0;
  char* out = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string text = status == 0 && out ? out : type.name();
  std::free(out);  // NOLINT(cppcoreguidelines-no-malloc): the demangler's buffer
  return text;
}

ServiceLocator::Entry& ServiceLocator::find(std::type_index type) {
  auto it = entries_.find(type);
  if (it == entries_.end()) {
    int status = 0;
    char* out = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    const std::string name = status == 0 && out ? out : type.name();
    std::free(out);  // NOLINT(cppcoreguidelines-no-malloc): the demangler's buffer
    throw std::logic_error("locator: " + name + " is not registered");
  }
  return it->second;
}

void ServiceLocator::reset() {
  while (!created_.empty()) {
    const std::type_index type = created_.back();
    created_.pop_back();
    auto it = entries_.find(type);
    if (it == entries_.end()) continue;
    // Moved out first: a destructor that looks the locator up finds the
    // entry empty instead of half destroyed.
    std::shared_ptr<void> instance = std::move(it->second.instance);
    instance.reset();
  }
  entries_.clear();
}

bool isServiceLocatorReady(const ServiceLocator& locator) { return locator.isRegistered<AppConfigMarker>(); }

}  // namespace orv::ui
