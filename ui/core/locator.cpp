#include "ui/core/locator.h"

#include <cxxabi.h>

#include <cstdlib>

#include "ui/core/app_language.h"
#include "ui/core/clock.h"
#include "ui/core/host_channels.h"
#include "ui/core/place_names.h"
#include "ui/core/platform.h"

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

void setupServiceLocator(ServiceLocator& locator) {
  if (isServiceLocatorReady(locator)) return;
  registerCoreModule(locator);
  registerOnboardingModule(locator);
  registerAuthModule(locator);
  registerServersModule(locator);
  registerSettingsModule(locator);
  registerProtectionModule(locator);
  registerUpdateModule(locator);
  locator.registerSingleton(std::make_shared<AppConfigMarker>());
}

bool isServiceLocatorReady(const ServiceLocator& locator) { return locator.isRegistered<AppConfigMarker>(); }

// The modules gain their registrations as the services, repositories and
// state holders they name are built.
void registerCoreModule(ServiceLocator& locator) {
  locator.registerLazySingleton<Clock>([] { return std::make_shared<QtClock>(); });
  locator.registerLazySingleton<AppLanguage>([] { return std::make_shared<AppLanguage>(); });
  locator.registerLazySingleton<CountryNames>(
      [&locator] { return std::make_shared<CountryNames>(locator.get<AppLanguage>()); });
  locator.registerLazySingleton<CityNames>(
      [&locator] { return std::make_shared<CityNames>(locator.get<AppLanguage>()); });
  locator.registerLazySingleton<AppHaptics>([] { return std::make_shared<AppHaptics>(kAppPlatform); });
  locator.registerLazySingleton<HostMessenger>([] { return std::make_shared<NoHostMessenger>(); });
}
void registerOnboardingModule(ServiceLocator&) {}
void registerAuthModule(ServiceLocator&) {}
void registerServersModule(ServiceLocator&) {}
void registerSettingsModule(ServiceLocator&) {}
void registerProtectionModule(ServiceLocator&) {}
void registerUpdateModule(ServiceLocator&) {}

}  // namespace orv::ui
