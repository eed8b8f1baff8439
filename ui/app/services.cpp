/*
 * Fills the service locator with what the app's screens need and adapts the deep link router to
 * the interface the link redirect uses. setUpAppServices registers the core first, then data
 * services, shell adapters, screen holders and feature modules, runs the caller's hook and
 * registers a marker last. Shared adapters are lazy singletons, while the state holders are
 * factories whose product belongs to the asking screen. The recipes look up their dependencies
 * when they run, not when they are registered.
 */
#include "ui/app/services.h"

#include <QCoreApplication>
#include <QSysInfo>
#include <memory>

#include "ui/app/adapters.h"
#include "ui/app/page_adapters.h"
#include "ui/core/app_language.h"
#include "ui/core/app_log.h"
#include "ui/core/app_settings.h"
#include "ui/core/clock.h"
#include "ui/core/place_names.h"
#include "ui/features/auth/login_holder.h"
#include "ui/features/auth/magic_link_holder.h"
#include "ui/features/auth/register_holder.h"
#include "ui/features/auth/reset_password_holder.h"
#include "ui/features/consent/consent_cubit.h"
#include "ui/features/protection/protection_cubit.h"
#include "ui/features/servers/servers_cubit.h"
#include "ui/features/settings/protocol_holder.h"
#include "ui/features/settings/settings_holder.h"
#include "ui/features/settings/split_tunneling_holder.h"
#include "ui/features/settings/trusted_networks_holder.h"
#include "ui/features/update/update_cubits.h"
#include "ui/shared/account/account_cubit.h"
#include "ui/shared/account/session_repository.h"
#include "ui/shared/data/analytics/analytics.h"
#include "ui/shared/data/analytics/measurement_backend.h"
#include "ui/shared/data/app_state_repository.h"
#include "ui/shared/data/backend/app_check.h"
#include "ui/shared/data/backend/backend_clients.h"
#include "ui/shared/data/device_id.h"
#include "ui/shared/data/identity_client.h"
#include "ui/shared/data/links/deep_link_router.h"
#include "ui/shared/data/module/data_module.h"
#include "ui/shared/data/outside/outside.h"
#include "ui/shared/data/preferences.h"
#include "ui/shared/data/protection/protection_stats_repository.h"
#include "ui/shared/data/settings_repository.h"
#include "ui/shared/data/update/app_update.h"
#include "ui/shared/data/update/remote_config.h"
#include "ui/shared/vpn/vpn2_vpn_repository.h"
#include "ui/shared/vpn/vpn_connection_cubit.h"
#include "ui/shared/vpn/vpn_module.h"

namespace orv::ui {

namespace {

// Returns a pointer to the concrete type, which converts to the interface a registration names, as
// HeldLinks does to LinkHolder.
template <class T, class... A>
std::shared_ptr<T> made(A&&... args) {
  return std::make_shared<T>(std::forward<A>(args)...);
}

// What the shell adds to the data layer's services: the redirect's face of the link holder.
void registerShellServices(ServiceLocator& l) {
  // The recipes run after this function has returned, so they copy a pointer to the locator. The
  // locator must stay at the same address for as long as they can be called.
  ServiceLocator* p = &l;
  // HeldLinks keeps a reference to the deep link router, not a share in it, so the router has to
  // live at least as long as this adapter.
  l.registerLazySingleton<LinkHolder>([p] { return made<HeldLinks>(p->get<DeepLinkRouter>()); });
}

// The screens' state holders: factories, owned by the screen that asks.
void registerScreenHolders(ServiceLocator& l) {
  ServiceLocator* p = &l;
  // Registered under the interface, so the cubit below does not depend on the repository behind
  // it.
  l.registerLazySingleton<servers::ServersSource>(
      [p] { return made<RepositoryServersSource>(p->get<Vpn2ServersRepository>()); });
  l.registerLazySingleton<servers::ServersAnalytics>(
      [p] { return made<AnalyticsServersEvents>(p->get<AnalyticsService>()); });
  // Each request makes a new cubit that the caller owns, while the source and analytics behind it
  // are shared by all of them.
  l.registerFactory<servers::ServersCubit>([p] {
    return std::make_unique<servers::ServersCubit>(p->get<servers::ServersSource>(),
                                                   p->get<servers::ServersAnalytics>());
  });
  l.registerLazySingleton<consent::ConsentServices>([p] {
    return made<AppConsentServices>(p->get<AppStateRepository>(), p->get<AnalyticsService>(), p->get<DeepLinkRouter>(),
                                    p->get<AccessPolicy>(), p->get<LegalLinks>());
  });
  // The bool is supplied by whoever asks for the cubit; everything else comes from the locator.
  l.registerFactoryParam<consent::ConsentCubit, bool>([p](bool read_only) {
    return std::make_unique<consent::ConsentCubit>(read_only, p->get<consent::ConsentServices>());
  });
  // One adapter serves both update cubits below, the required one and the offer.
  l.registerLazySingleton<update::UpdateServices>(
      [p] { return made<AppUpdateServices>(p->get<AppUpdateRepository>(), p->get<AnalyticsService>()); });
  l.registerFactory<update::UpdateRequiredCubit>(
      [p] { return std::make_unique<update::UpdateRequiredCubit>(p->get<update::UpdateServices>()); });
  l.registerFactory<update::UpdateOfferCubit>(
      [p] { return std::make_unique<update::UpdateOfferCubit>(p->get<update::UpdateServices>()); });

  // What the onboarding, sign-in, protection and settings pages ask of the services.
  l.registerLazySingleton<PageAnalytics>([p] { return made<PageAnalytics>(p->get<AnalyticsService>()); });
  l.registerLazySingleton<AppOnboardingServices>(
      [p] { return made<AppOnboardingServices>(p->get<AppStateRepository>(), p->get<AnalyticsService>()); });
  // The login, register, reset and magic link holders all get this one session adapter, so they
  // act on the same session.
  l.registerLazySingleton<AuthSession>([p] { return made<AuthSession>(p->get<SessionRepository>()); });
  l.registerLazySingleton<AuthLegalLinks>([p] { return made<AuthLegalLinks>(p->get<LegalLinks>()); });
  l.registerLazySingleton<AuthDeepLinks>([p] { return made<AuthDeepLinks>(p->get<DeepLinkRouter>()); });
  l.registerLazySingleton<ProtectionVpn>([p] { return made<ProtectionVpn>(p->get<Vpn2VpnRepository>()); });
  l.registerLazySingleton<ProtectionStatsFeed>(
      [p] { return made<ProtectionStatsFeed>(p->get<ProtectionStatsRepository>()); });
  // Shared by the protection, settings, protocol and split tunneling holders, so all four go
  // through one adapter to the stored settings.
  l.registerLazySingleton<StoredVpnSettings>([p] { return made<StoredVpnSettings>(p->get<VpnSettingsRepository>()); });
  // Asks for the same repository type as ProtectionVpn above, so the kill switch and the
  // connection have the same source.
  l.registerLazySingleton<ServiceKillSwitch>([p] { return made<ServiceKillSwitch>(p->get<Vpn2VpnRepository>()); });
  l.registerLazySingleton<SettingsNotifications>(
      [p] { return made<SettingsNotifications>(p->get<NotificationPermission>()); });
  l.registerLazySingleton<SettingsAutoProtect>(
      [p] { return made<SettingsAutoProtect>(p->get<AutoProtectRepository>()); });
  // The Deps fields are filled by position, so the order here has to follow the struct's
  // declaration.
  l.registerLazySingleton<SettingsOutside>([p] {
    return made<SettingsOutside>(SettingsOutside::Deps{p->get<DiagnosticsRepository>(), p->get<SupportContact>(),
                                                       p->get<AppInfoRepository>(), p->get<StoreListing>(),
                                                       p->get<SessionRepository>(), p->get<ExternalLinks>()});
  });
  l.registerLazySingleton<AccountActions>([p] { return made<AccountActions>(p->get<AccountCubit>()); });
  // Needs nothing from the locator, hence the empty capture.
  l.registerLazySingleton<settings::DesktopInstalledApps>([] { return made<settings::DesktopInstalledApps>(); });

  // Their state holders, one per opening.
  l.registerFactory<onboarding::OnboardingCubit>(
      [p] { return std::make_unique<onboarding::OnboardingCubit>(p->get<AppOnboardingServices>()); });
  l.registerFactory<auth::LoginHolder>([p] {
    return std::make_unique<auth::LoginHolder>(p->get<AuthSession>(), p->get<AuthDeepLinks>(), p->get<PageAnalytics>(),
                                               p->get<AuthLegalLinks>(), p->get<Clock>());
  });
  l.registerFactoryParam<auth::RegisterHolder, bool>([p](bool after_purchase) {
    return std::make_unique<auth::RegisterHolder>(after_purchase, p->get<AuthSession>(), p->get<PageAnalytics>(),
                                                  p->get<AuthLegalLinks>());
  });
  // The email is optional, so the page can also open without one. It is taken by value and moved
  // into the holder.
  l.registerFactoryParam<auth::ResetPasswordHolder, std::optional<QString>>([p](std::optional<QString> email) {
    return std::make_unique<auth::ResetPasswordHolder>(std::move(email), p->get<AuthSession>(),
                                                       p->get<PageAnalytics>());
  });
  // As with the email above, the token may be absent, and the holder then receives an empty
  // optional.
  l.registerFactoryParam<auth::MagicLinkHolder, std::optional<QString>>([p](std::optional<QString> token) {
    return std::make_unique<auth::MagicLinkHolder>(std::move(token), p->get<AuthSession>(), p->get<PageAnalytics>());
  });
  l.registerFactory<protection::ProtectionCubit>([p] {
    return std::make_unique<protection::ProtectionCubit>(p->get<PageAnalytics>(), p->get<StoredVpnSettings>(),
                                                         p->get<ProtectionStatsFeed>(), p->get<ProtectionVpn>(),
                                                         p->get<Clock>());
  });
  l.registerFactory<settings::SettingsHolder>([p] {
    // This has to be a reference. The holder is given the address of this object five times, once
    // for each action it fills, and those addresses must point at the locator's own instance; a
    // local copy would be gone when the recipe returns.
    SettingsOutside& outside = p->get<SettingsOutside>();
    return std::make_unique<settings::SettingsHolder>(
        p->get<StoredVpnSettings>(), p->get<ServiceKillSwitch>(), p->get<SettingsNotifications>(),
        p->get<PageAnalytics>(), settings::SettingsHolder::LogSink{},
        settings::SettingsActions{&outside, &outside, &outside, &outside, &outside});
  });
  l.registerFactory<settings::ProtocolHolder>(
      [p] { return std::make_unique<settings::ProtocolHolder>(p->get<StoredVpnSettings>(), p->get<PageAnalytics>()); });
  l.registerFactory<settings::RateHolder>(
      [p] { return std::make_unique<settings::RateHolder>(p->get<PageAnalytics>(), p->get<SettingsOutside>()); });
  l.registerFactory<settings::SplitTunnelingHolder>([p] {
    return std::make_unique<settings::SplitTunnelingHolder>(p->get<settings::DesktopInstalledApps>(),
                                                            p->get<StoredVpnSettings>(), p->get<PageAnalytics>());
  });
  // The one settings holder here that reads auto-protect; unlike its neighbours it does not take
  // the stored VPN settings.
  l.registerFactory<settings::TrustedNetworksHolder>([p] {
    return std::make_unique<settings::TrustedNetworksHolder>(p->get<SettingsAutoProtect>(), p->get<PageAnalytics>());
  });
}

}  // namespace

void setUpAppServices(ServiceLocator& locator, const AppServicesOptions& options) {
  // On a locator that is already set up, the new options are ignored as a whole, including the
  // language and the configure hook.
  if (isServiceLocatorReady(locator)) return;
  registerCoreModule(locator);
  // The shared pointer is built from an empty owner, so it points at the language without owning
  // it and the locator will not delete it. The caller must keep the language alive while services
  // can use it. With a null language, nothing is registered at this step.
  if (options.language) {
    // The root application's language, not a second one: place names follow it.
    locator.registerSingleton(std::shared_ptr<AppLanguage>(std::shared_ptr<void>(), options.language));
  }
  registerDataServices(locator);
  registerShellServices(locator);
  registerScreenHolders(locator);
  registerOnboardingModule(locator);
  registerAuthModule(locator);
  registerServersModule(locator);
  registerSettingsModule(locator);
  registerProtectionModule(locator);
  registerUpdateModule(locator);
  // Runs after every registration above, so the hook can reach all of them. If it throws, the
  // marker below is not registered.
  if (options.configure) options.configure(locator);
  // Must stay last: registered earlier, it would announce a locator that the hook has not finished
  // with.
  locator.registerSingleton(std::make_shared<AppConfigMarker>());
}

// HeldLinks keeps no state of its own; each call goes straight to the router, so both see the same
// pending links.
bool HeldLinks::hasPendingLogin() const { return router_.hasPendingLogIn(); }
// Looks without taking: the destination stays pending until consumePendingDestination() is called.
bool HeldLinks::hasPendingDestination() const { return router_.pendingDestination().has_value(); }
bool HeldLinks::isLogInOpening() const { return router_.isLogInOpening(); }
void HeldLinks::consumePendingLogin() { router_.consumePendingLogin(); }
// Narrows the router's destinations to what the redirect tells apart: settings stays settings,
// every other value becomes kOther, and none stays none. A destination added to the router later
// therefore arrives as kOther until it gets a case here.
std::optional<LinkDestination> HeldLinks::consumePendingDestination() {
  // The destination is taken from the router before it is translated, so it is used up even when
  // the result is kOther.
  const auto taken = router_.consumePendingDestination();
  if (!taken) return std::nullopt;
  return *taken == DeepLinkDestination::kSettings ? LinkDestination::kSettings : LinkDestination::kOther;
}
void HeldLinks::markLogInOpening() { router_.markLogInOpening(); }
void HeldLinks::discardAutoLoginUserId(const QString& reason) { router_.discardAutoLoginUserId(reason); }
void HeldLinks::requestUri(const QUrl& uri) { router_.requestUri(uri); }
void HeldLinks::requestOneLink(const QUrl& uri) { router_.requestOneLink(uri); }

}  // namespace orv::ui
