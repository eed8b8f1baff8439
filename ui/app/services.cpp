#include "ui/app/services.h"

#include <QCoreApplication>
#include <QSysInfo>
#include <memory>

#include "ui/app/adapters.h"
#include "ui/core/app_language.h"
#include "ui/core/app_log.h"
#include "ui/core/app_settings.h"
#include "ui/core/clock.h"
#include "ui/core/place_names.h"
#include "ui/features/consent/consent_cubit.h"
#include "ui/features/servers/servers_cubit.h"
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
#include "ui/shared/data/outside/outside.h"
#include "ui/shared/data/preferences.h"
#include "ui/shared/data/secure_storage.h"
#include "ui/shared/data/update/app_update.h"
#include "ui/shared/data/update/remote_config.h"
#include "ui/shared/vpn/vpn2_vpn_repository.h"
#include "ui/shared/vpn/vpn_connection_cubit.h"
#include "ui/shared/vpn/vpn_module.h"

namespace orv::ui {

namespace {

template <class T, class... A>
std::shared_ptr<T> made(A&&... args) {
  return std::make_shared<T>(std::forward<A>(args)...);
}

// Preferences, protected storage, the identity session and the backend's clients.
void registerDataServices(ServiceLocator& l) {
  ServiceLocator* p = &l;
  l.registerLazySingleton<PreferencesService>([] { return made<PreferencesService>(); });
  l.registerLazySingleton<SecureStorageService>([] {
    return made<SecureStorageService>([]() -> std::unique_ptr<SecretStore> {
      // Without the desktop session's bus, D-Bus starts a bus of its own whose
      // keyring can never be unlocked, and libsecret's store call then waits
      // on the GUI thread for ever; the permission-protected file serves instead.
      if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") && SecretServiceStore::available()) {
        return std::make_unique<SecretServiceStore>();
      }
      auto file = std::make_unique<PermissionFileStore>();
      appLog(QStringLiteral("secure storage: no Secret Service answers; credentials go unencrypted into %1, "
                            "protected by file permissions only")
                 .arg(file->filePath()),
             LogExtras{.level = LogLevel::kWarning});
      return file;
    });
  });
  l.registerLazySingleton<AppStateRepository>(
      [p] { return made<AppStateRepositoryImpl>(p->get<PreferencesService>()); });
  l.registerLazySingleton<DeviceIdRepository>(
      [p] { return made<DeviceIdRepositoryImpl>(p->get<SecureStorageService>()); });
  l.registerLazySingleton<AnalyticsService>([] { return made<AnalyticsService>(); });
  l.registerLazySingleton<MeasurementProtocolBackend>([p] {
    return made<MeasurementProtocolBackend>(MeasurementProtocolBackend::Endpoint::fromBuild(),
                                            p->get<PreferencesService>(), p->get<Clock>());
  });
  l.registerLazySingleton<AppCheckTokens>([p] { return made<AppCheckTokens>(p->get<Clock>()); });
  l.registerLazySingleton<RemoteConfigRepository>([] { return made<RemoteConfigRepository>(); });
  l.registerLazySingleton<AccessPolicy>([p] { return made<AccessPolicy>(p->get<RemoteConfigRepository>()); });
  l.registerLazySingleton<AppUpdateRepository>([p] {
    AppUpdateRepository::Sources sources{
        .installed = []() -> Task<QString> { co_return QCoreApplication::applicationVersion(); },
        .minimum = [] { return std::optional<QString>(); },
        .latest = [] { return std::optional<QString>(); }};
    return made<AppUpdateRepository>(std::move(sources), p->get<PreferencesService>());
  });
  l.registerLazySingleton<FirebaseAuthRestClient>([p] {
    return made<FirebaseAuthRestClient>(p->get<SecureStorageService>(), p->get<Clock>(),
                                        IdentityEndpoints::fromBuild());
  });
  // The backend's clients ask the identity client for a token at each call.
  auto id_token = [p](bool force) { return p->get<FirebaseAuthRestClient>().idToken(force); };
  l.registerLazySingleton<CloudFunctionsClient>([p, id_token] {
    return made<CloudFunctionsClient>(id_token, CloudFunctionsClient::Config::fromBuild(),
                                      p->get<AppCheckTokens>().source());
  });
  l.registerLazySingleton<FirestoreUserReader>([id_token] {
    return made<FirestoreUserReader>(
        id_token, FirestoreUserReader::Config{.document_root = QString::fromUtf8(settings::kDocumentsBaseUrl)});
  });
  l.registerLazySingleton<WebAccountClient>(
      [id_token] { return made<WebAccountClient>(id_token, WebAccountClient::Config::fromBuild()); });
  l.registerLazySingleton<SessionRepository>([p] {
    return made<SessionRepository>(SessionRepository::Deps{.auth = p->get<FirebaseAuthRestClient>(),
                                                           .users = p->get<FirestoreUserReader>(),
                                                           .functions = p->get<CloudFunctionsClient>(),
                                                           .web = p->get<WebAccountClient>(),
                                                           .storage = p->get<SecureStorageService>(),
                                                           .device_ids = p->get<DeviceIdRepository>(),
                                                           .app_version = QCoreApplication::applicationVersion(),
                                                           .os_version = QSysInfo::prettyProductName(),
                                                           .clock = p->get<Clock>()});
  });
  l.registerLazySingleton<ExternalLinks>([] { return made<ExternalLinks>(); });
  l.registerLazySingleton<LegalLinks>([p] {
    return made<LegalLinks>(p->get<ExternalLinks>(), p->get<AnalyticsService>(),
                            QString::fromUtf8(settings::kWebsiteUrl));
  });
  // The one link holder; the redirect sees it through HeldLinks.
  l.registerLazySingleton<DeepLinkRouter>([p] {
    auto router = made<DeepLinkRouter>(QString::fromUtf8(settings::kAttributionLinkHost));
    router->setPreferences(&p->get<PreferencesService>());
    return router;
  });
  l.registerLazySingleton<LinkHolder>([p] { return made<HeldLinks>(p->get<DeepLinkRouter>()); });
}

// What the service link's holders ask of the data services.
void registerLinkAdapters(ServiceLocator& l) {
  ServiceLocator* p = &l;
  l.registerLazySingleton<ServerPreferences>([p] { return made<PreferenceServerStore>(p->get<PreferencesService>()); });
  l.registerLazySingleton<VpnSettingsSource>([p] { return made<PreferenceVpnSettings>(p->get<PreferencesService>()); });
  l.registerLazySingleton<VpnConnectionEvents>([p] { return made<AnalyticsVpnEvents>(p->get<AnalyticsService>()); });
}

// The app-wide account holder: it follows the session and, when an account
// goes, stops the tunnel and gives the server access back.
void registerAccount(ServiceLocator& l) {
  ServiceLocator* p = &l;
  l.registerLazySingleton<AccountCubit>([p] {
    AccountCubitDeps deps{
        .sessions = p->get<SessionRepository>(),
        .clock = p->get<Clock>(),
        .disconnect_and_release = [p]() -> Task<> {
          Vpn2VpnRepository& vpn = p->get<Vpn2VpnRepository>();
          co_await vpn.disconnect(true);
          co_await vpn.releaseAccess();
        },
        .track =
            [p](const QString& name, const QString& param_name, const QString& param) {
              const QByteArray event = name.toUtf8();
              AnalyticsEvent e = AnalyticsEvent::constant(event.constData());
              if (!param_name.isEmpty()) e.params[param_name.toStdString()] = param.toStdString();
              p->get<AnalyticsService>().track(e);
            },
    };
    return made<AccountCubit>(std::move(deps));
  });
}

// The screens' state holders: factories, owned by the screen that asks.
void registerScreenHolders(ServiceLocator& l) {
  ServiceLocator* p = &l;
  l.registerLazySingleton<servers::ServersSource>(
      [p] { return made<RepositoryServersSource>(p->get<Vpn2ServersRepository>()); });
  l.registerLazySingleton<servers::ServersAnalytics>(
      [p] { return made<AnalyticsServersEvents>(p->get<AnalyticsService>()); });
  l.registerFactory<servers::ServersCubit>([p] {
    return std::make_unique<servers::ServersCubit>(p->get<servers::ServersSource>(),
                                                   p->get<servers::ServersAnalytics>());
  });
  l.registerLazySingleton<consent::ConsentServices>([p] {
    return made<AppConsentServices>(p->get<AppStateRepository>(), p->get<AnalyticsService>(), p->get<DeepLinkRouter>(),
                                    p->get<AccessPolicy>(), p->get<LegalLinks>());
  });
  l.registerFactoryParam<consent::ConsentCubit, bool>([p](bool read_only) {
    return std::make_unique<consent::ConsentCubit>(read_only, p->get<consent::ConsentServices>());
  });
  l.registerLazySingleton<update::UpdateServices>(
      [p] { return made<AppUpdateServices>(p->get<AppUpdateRepository>(), p->get<AnalyticsService>()); });
  l.registerFactory<update::UpdateRequiredCubit>(
      [p] { return std::make_unique<update::UpdateRequiredCubit>(p->get<update::UpdateServices>()); });
  l.registerFactory<update::UpdateOfferCubit>(
      [p] { return std::make_unique<update::UpdateOfferCubit>(p->get<update::UpdateServices>()); });
}

}  // namespace

void setUpAppServices(ServiceLocator& locator, const AppServicesOptions& options) {
  if (isServiceLocatorReady(locator)) return;
  registerCoreModule(locator);
  if (options.language) {
    // The root application's language, not a second one: place names follow it.
    locator.registerSingleton(std::shared_ptr<AppLanguage>(std::shared_ptr<void>(), options.language));
  }
  registerDataServices(locator);
  registerVpnLink(locator);
  registerLinkAdapters(locator);
  registerAccount(locator);
  registerScreenHolders(locator);
  registerOnboardingModule(locator);
  registerAuthModule(locator);
  registerServersModule(locator);
  registerSettingsModule(locator);
  registerProtectionModule(locator);
  registerUpdateModule(locator);
  if (options.configure) options.configure(locator);
  locator.registerSingleton(std::make_shared<AppConfigMarker>());
}

bool HeldLinks::hasPendingLogin() const { return router_.hasPendingLogIn(); }
bool HeldLinks::hasPendingDestination() const { return router_.pendingDestination().has_value(); }
bool HeldLinks::isLogInOpening() const { return router_.isLogInOpening(); }
void HeldLinks::consumePendingLogin() { router_.consumePendingLogin(); }
std::optional<LinkDestination> HeldLinks::consumePendingDestination() {
  const auto taken = router_.consumePendingDestination();
  if (!taken) return std::nullopt;
  return *taken == DeepLinkDestination::kSettings ? LinkDestination::kSettings : LinkDestination::kOther;
}
void HeldLinks::markLogInOpening() { router_.markLogInOpening(); }
void HeldLinks::discardAutoLoginUserId(const QString& reason) { router_.discardAutoLoginUserId(reason); }
void HeldLinks::requestUri(const QUrl& uri) { router_.requestUri(uri); }
void HeldLinks::requestOneLink(const QUrl& uri) { router_.requestOneLink(uri); }

}  // namespace orv::ui
