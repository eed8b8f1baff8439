/*
 * Gives the locator a maker for each data service, together with small adapters that fit these
 * services to the interfaces of the VPN and statistics code. A maker fetches what it needs from
 * the locator when it runs, so the order of registration here does not have to follow the
 * dependencies. The clock and the VPN repository are fetched but not registered here, so they must
 * be in the locator before a service that needs them is asked for. Many services keep references
 * or callbacks to others, which therefore have to live at least as long.
 */
#include "ui/shared/data/module/data_module.h"

#include <QStandardPaths>
#include <QSysInfo>
#include <memory>

#include "ui/core/app_log.h"
#include "ui/core/app_settings.h"
#include "ui/shared/account/account_cubit.h"
#include "ui/shared/account/session_repository.h"
#include "ui/shared/data/analytics/analytics.h"
#include "ui/shared/data/analytics/measurement_backend.h"
#include "ui/shared/data/app_state_repository.h"
#include "ui/shared/data/backend/app_check.h"
#include "ui/shared/data/backend/backend_clients.h"
#include "ui/shared/data/backend/install_registry.h"
#include "ui/shared/data/device_id.h"
#include "ui/shared/data/identity_client.h"
#include "ui/shared/data/links/deep_link_router.h"
#include "ui/shared/data/outside/outside.h"
#include "ui/shared/data/outside/platform_gated.h"
#include "ui/shared/data/preferences.h"
#include "ui/shared/data/protection/protection_stats_repository.h"
#include "ui/shared/data/secure_storage.h"
#include "ui/shared/data/settings_repository.h"
#include "ui/shared/data/update/app_update.h"
#include "ui/shared/data/update/remote_config.h"
#include "ui/shared/data/vpn2/private_file.h"
#include "ui/shared/vpn/server_preferences.h"
#include "ui/shared/vpn/vpn2_vpn_repository.h"
#include "ui/shared/vpn/vpn_connection_cubit.h"
#include "ui/shared/vpn/vpn_module.h"

namespace orv::ui {

namespace {

// The service link's two stored choices, on the preferences store.
class PreferencesServerChoices final : public ServerPreferences {
 public:
  // Holds a reference, so the preferences must outlive this adapter. The methods are coroutines in
  // form only: they await nothing and do their work in one go.
  explicit PreferencesServerChoices(PreferencesService& prefs) : prefs_(prefs) {}
  // A failing store reads as absent, as the servers repository expects.
  Task<std::optional<QStringList>> stringList(QString key) override {
    try {
      co_return prefs_.getStringList(key);
    } catch (const PreferencesError&) {
      co_return std::nullopt;
    }
  }
  // The arguments come by value so that the coroutine owns them; references could dangle if the
  // task ran after the caller's temporaries were gone. Unlike the reads, a failing write is not
  // caught here.
  Task<> setStringList(QString key, QStringList value) override {
    prefs_.setStringList(key, value);
    co_return;
  }
  Task<std::optional<QString>> string(QString key) override {
    try {
      co_return prefs_.getString(key);
    } catch (const PreferencesError&) {
      co_return std::nullopt;
    }
  }
  // An empty optional is handed on as it is, so the store and not this adapter decides what
  // becomes of the key.
  Task<> setString(QString key, std::optional<QString> value) override {
    prefs_.setString(key, value);
    co_return;
  }

 private:
  PreferencesService& prefs_;
};

// Narrows the settings repository to the one call the VPN side needs. It passes on the
// repository's own task and keeps no copy, so each load asks the repository again.
class SettingsSource final : public VpnSettingsSource {
 public:
  explicit SettingsSource(VpnSettingsRepository& repo) : repo_(repo) {}
  Task<VpnSettings> load() override { return repo_.load(); }

 private:
  VpnSettingsRepository& repo_;
};

// The connection's events in the analytics catalogue.
class ConnectionEvents final : public VpnConnectionEvents {
 public:
  explicit ConnectionEvents(AnalyticsService& analytics) : analytics_(analytics) {}
  // The interface gives the protocol first, the event takes the server first. Both are strings, so
  // a mix-up would compile and only show in the reports; connected() swaps them in the same way.
  void connectStart(const QString& protocol, const QString& server) override {
    analytics_.track(AnalyticsEvent::vpnConnectStart(server, protocol));
  }
  void connected(const QString& protocol, int64_t seconds, const QString& server) override {
    analytics_.track(AnalyticsEvent::vpnConnected(server, protocol, seconds));
  }
  void connectFailed(const QString& protocol, const FailurePtr& failure) override {
    // The failure may be null, and the reason is then an empty string. This event takes the reason
    // first and the protocol last, unlike the two above.
    analytics_.track(AnalyticsEvent::vpnConnectFailed(failure ? failureReason(*failure) : QString(), protocol));
  }
  void serverSelected(bool is_switch, const QString& server) override {
    // Swapped here as well: the event takes the server before the switch flag.
    analytics_.track(AnalyticsEvent::serverSelected(server, is_switch));
  }
  void disconnected(int64_t seconds) override { analytics_.track(AnalyticsEvent::vpnDisconnect(seconds)); }

 private:
  AnalyticsService& analytics_;
};

// What the statistics follow of the VPN repository.
class RepositoryFeed final : public ConnectionFeed {
 public:
  // Keeps no state of its own: the current connection is read from the repository at each call,
  // and a subscription goes straight to its caller, who decides how long to listen.
  explicit RepositoryFeed(Vpn2VpnRepository& vpn) : vpn_(vpn) {}
  VpnConnectionPtr current() const override { return vpn_.current(); }
  Subscription watch(std::function<void(const VpnConnectionPtr&)> listener) override {
    return vpn_.watch(std::move(listener));
  }

 private:
  Vpn2VpnRepository& vpn_;
};

}  // namespace

void registerDataServices(ServiceLocator& locator) {
  // The makers run after this function has returned, so they copy this pointer. The locator must
  // stay at the same address for as long as they can be called.
  ServiceLocator* l = &locator;
  const QString site = QString::fromUtf8(settings::kWebsiteUrl);

  // Stores.
  l->registerLazySingleton<PreferencesService>([] { return std::make_shared<PreferencesService>(); });
  // The device id, the identity client and the session repository are all built on this one
  // service, so they see the same stored secrets and share its handling of writes.
  l->registerLazySingleton<SecureStorageService>([] { return std::make_shared<SecureStorageService>(); });
  l->registerLazySingleton<DeviceIdRepositoryImpl>(
      [l] { return std::make_shared<DeviceIdRepositoryImpl>(l->get<SecureStorageService>()); });
  // Callers that know just the interface reach the same object as those asking for the
  // implementation. A second registration would give two objects that both believe they own the
  // device id.
  l->registerAlias<DeviceIdRepository, DeviceIdRepositoryImpl>();

  // Settings and first-launch flags.
  l->registerLazySingleton<VpnSettingsRepositoryImpl>(
      [l] { return std::make_shared<VpnSettingsRepositoryImpl>(l->get<PreferencesService>()); });
  l->registerAlias<VpnSettingsRepository, VpnSettingsRepositoryImpl>();
  // Asks for the repository by its interface, so it relies on the alias above.
  l->registerLazySingleton<VpnSettingsSource>(
      [l] { return std::make_shared<SettingsSource>(l->get<VpnSettingsRepository>()); });
  l->registerLazySingleton<AppStateRepositoryImpl>(
      [l] { return std::make_shared<AppStateRepositoryImpl>(l->get<PreferencesService>()); });
  l->registerAlias<AppStateRepository, AppStateRepositoryImpl>();
  l->registerLazySingleton<AutoProtectRepositoryImpl>([] { return std::make_shared<AutoProtectRepositoryImpl>(); });
  l->registerAlias<AutoProtectRepository, AutoProtectRepositoryImpl>();
  l->registerLazySingleton<ServerPreferences>(
      [l] { return std::make_shared<PreferencesServerChoices>(l->get<PreferencesService>()); });

  // Analytics. The back end is attached by the start-up's analytics step.
  l->registerLazySingleton<AnalyticsService>([] { return std::make_shared<AnalyticsService>(); });
  // Registering it sends nothing: the analytics service above is made without a back end, and
  // events reach this one only after it has been attached.
  l->registerLazySingleton<MeasurementProtocolBackend>([l] {
    return std::make_shared<MeasurementProtocolBackend>(MeasurementProtocolBackend::Endpoint::fromBuild(),
                                                        l->get<PreferencesService>(), l->get<Clock>());
  });
  l->registerLazySingleton<VpnConnectionEvents>(
      [l] { return std::make_shared<ConnectionEvents>(l->get<AnalyticsService>()); });

  // Remote settings and the update check.
  l->registerLazySingleton<RemoteConfigRepository>([] { return std::make_shared<RemoteConfigRepository>(); });
  l->registerLazySingleton<AccessPolicy>(
      [l] { return std::make_shared<AccessPolicy>(l->get<RemoteConfigRepository>()); });
  l->registerLazySingleton<AppUpdateRepository>([l] {
    // The callbacks below capture the objects these references name, not the local names, so they
    // stay valid after the maker returns as long as both repositories live.
    RemoteConfigRepository& remote = l->get<RemoteConfigRepository>();
    AppInfoRepository& info = l->get<AppInfoRepository>();
    // The three versions are passed as functions, so each is asked for when the check runs.
    // Reading them here would freeze the remote values at whatever was known when the repository
    // was made.
    AppUpdateRepository::Sources sources{[&info] { return info.version(); },
                                         [&remote] { return remote.minimumVersion(); },
                                         [&remote] { return remote.latestVersion(); }};
    return std::make_shared<AppUpdateRepository>(std::move(sources), l->get<PreferencesService>());
  });

  // Outside links, support, store listing, log sharing.
  l->registerLazySingleton<ExternalLinks>([] { return std::make_shared<ExternalLinks>(); });
  // The site address is captured by value because the local string is gone by the time the maker
  // runs.
  l->registerLazySingleton<LegalLinks>(
      [l, site] { return std::make_shared<LegalLinks>(l->get<ExternalLinks>(), l->get<AnalyticsService>(), site); });
  l->registerLazySingleton<StoreListing>([site] { return std::make_shared<StoreListing>(site); });
  l->registerLazySingleton<AppInfoRepository>([] { return std::make_shared<AppInfoRepository>(); });
  l->registerLazySingleton<SupportContact>([l] {
    AppInfoRepository& info = l->get<AppInfoRepository>();
    // The app version is asked for when needed, while the system's name is read once, here.
    return std::make_shared<SupportContact>(
        l->get<ExternalLinks>(), QString::fromUtf8(settings::kSupportEmail), [&info] { return info.version(); },
        QSysInfo::prettyProductName());
  });
  l->registerLazySingleton<NotificationPermission>([] { return std::make_shared<NotificationPermission>(); });
  l->registerLazySingleton<DiagnosticsRepository>([l] {
    // Making the diagnostics repository also makes the VPN repository if nobody has asked for it
    // yet.
    Vpn2VpnRepository& vpn = l->get<Vpn2VpnRepository>();
    DiagnosticLog& log = DiagnosticLog::instance();
    const QString data = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    // The fields are filled by position: the session id, the folders, the list of log files, and
    // the question for the holder's log. The last two are functions, so files that appear later in
    // the session are still found.
    DiagnosticsRepository::Sources sources{QString::fromStdString(log.sessionId()),
                                           {data + QStringLiteral("/logs"), QString::fromStdString(privateFolder())},
                                           [&log] { return log.files(); },
                                           [&vpn]() -> Task<std::optional<QString>> {
                                             // The captured reference lives in the lambda object
                                             // and not in the coroutine, so the repository that
                                             // keeps this function must outlive a task started
                                             // from it.
                                             Task<std::optional<std::string>> ask = vpn.holderLogPath();
                                             const std::optional<std::string> path = co_await std::move(ask);
                                             // No path is passed on as no value. An empty string
                                             // would look like a file with an empty name.
                                             if (!path) co_return std::nullopt;
                                             co_return QString::fromStdString(*path);
                                           }};
    return std::make_shared<DiagnosticsRepository>(std::move(sources));
  });
  // Push tokens come from a source that has none, which lets the install registry below depend on
  // the interface without a special case.
  l->registerLazySingleton<PushTokenSource>([] { return std::make_shared<NoPushTokenSource>(); });
  l->registerLazySingleton<AppTrackingService>([] { return std::make_shared<AppTrackingService>(); });

  // Links from outside; the router keeps a waiting auto-login id in the preferences.
  l->registerLazySingleton<DeepLinkRouter>([l] {
    auto router = std::make_shared<DeepLinkRouter>(QString::fromUtf8(settings::kAttributionLinkHost));
    // Set before anyone can hand the router a link, so an id from this instance is saved from the
    // first request on. An id saved by an earlier launch is not read here; that takes a call to
    // seedFromPreferences.
    router->setPreferences(&l->get<PreferencesService>());
    return router;
  });

  // Identity, the backend clients and the session.
  l->registerLazySingleton<FirebaseAuthRestClient>([l] {
    return std::make_shared<FirebaseAuthRestClient>(l->get<SecureStorageService>(), l->get<Clock>(),
                                                    IdentityEndpoints::fromBuild());
  });
  // The identity client is looked up at each call and not when a backend client is made, so making
  // one of the three clients that copy this function does not build it. The force flag is passed
  // through unchanged.
  auto id_token = [l](bool force) { return l->get<FirebaseAuthRestClient>().idToken(force); };
  l->registerLazySingleton<AppCheckTokens>([l] { return std::make_shared<AppCheckTokens>(l->get<Clock>()); });
  // Gets two separate proofs for its calls: the user's token from the function above, and the app
  // check token from the source of the shared AppCheckTokens object.
  l->registerLazySingleton<CloudFunctionsClient>([l, id_token] {
    return std::make_shared<CloudFunctionsClient>(id_token, CloudFunctionsClient::Config::fromBuild(),
                                                  l->get<AppCheckTokens>().source());
  });
  // The documents setting holds the root whole: ".../projects/<p>/databases/(default)/documents".
  l->registerLazySingleton<FirestoreUserReader>([id_token] {
    return std::make_shared<FirestoreUserReader>(
        id_token, FirestoreUserReader::Config{QString::fromUtf8(settings::kDocumentsBaseUrl)});
  });
  l->registerLazySingleton<WebAccountClient>(
      [id_token] { return std::make_shared<WebAccountClient>(id_token, WebAccountClient::Config::fromBuild()); });
  l->registerLazySingleton<InstallRegistryImpl>([l] {
    AppInfoRepository& info = l->get<AppInfoRepository>();
    // Deps is filled by position, so the order here must follow its declaration. The platform and
    // the system name come last and are easy to swap.
    return std::make_shared<InstallRegistryImpl>(
        InstallRegistryImpl::Deps{l->get<CloudFunctionsClient>(), l->get<DeviceIdRepository>(),
                                  [&info] { return info.version(); }, l->get<PushTokenSource>(),
                                  // The measurement-protocol back end has no instance id.
                                  []() -> Task<std::optional<QString>> { co_return std::nullopt; },
                                  SessionRepository::kPlatform, QSysInfo::prettyProductName()});
  });
  l->registerAlias<InstallRegistry, InstallRegistryImpl>();
  l->registerLazySingleton<SessionRepository>([l] {
    // Read now: the device gate sends it with every question.
    const QString version = l->get<AppInfoRepository>().versionNow();
    // The version and the system name stand side by side and are both strings, so swapping them
    // would compile without a warning.
    return std::make_shared<SessionRepository>(SessionRepository::Deps{
        l->get<FirebaseAuthRestClient>(), l->get<FirestoreUserReader>(), l->get<CloudFunctionsClient>(),
        l->get<WebAccountClient>(), l->get<SecureStorageService>(), l->get<DeviceIdRepository>(), version,
        QSysInfo::prettyProductName(), l->get<Clock>()});
  });
  l->registerLazySingleton<AccountCubit>([l] {
    // These are fetched up front so that the callbacks below can hold references to them. Account
    // code thus reaches the VPN, analytics, support and policy through plain functions and does
    // not need the locator.
    Vpn2VpnRepository& vpn = l->get<Vpn2VpnRepository>();
    AnalyticsService& analytics = l->get<AnalyticsService>();
    SupportContact& support = l->get<SupportContact>();
    AccessPolicy& policy = l->get<AccessPolicy>();
    return std::make_shared<AccountCubit>(AccountCubitDeps{
        l->get<SessionRepository>(), l->get<Clock>(),
        [&vpn]() -> Task<> {
          // The result of the disconnect is not looked at, so a failure reported there does not
          // keep the access from being released.
          Task<Result<>> stop = vpn.disconnect(/*disarm=*/true);
          co_await std::move(stop);
          // Called only after the disconnect has finished. The other order could take the access
          // away from a connection that is still up.
          Task<> release = vpn.releaseAccess();
          co_await std::move(release);
        },
        [&analytics](const AnalyticsEvent& e) { analytics.track(e); }, [&support] { return support.compose(); },
        [&policy] { return policy.accountsEnabled(); }, QString::fromUtf8(settings::kSupportEmail)});
  });

  // Protection statistics, following the VPN repository.
  l->registerLazySingleton<ConnectionFeed>(
      [l] { return std::make_shared<RepositoryFeed>(l->get<Vpn2VpnRepository>()); });
  // Follows connections through the narrow feed and not the VPN repository itself. The first
  // request for the statistics also makes the feed and, through it, the VPN repository.
  l->registerLazySingleton<ProtectionStatsRepositoryImpl>([l] {
    return std::make_shared<ProtectionStatsRepositoryImpl>(l->get<PreferencesService>(), l->get<ConnectionFeed>(),
                                                           l->get<Clock>());
  });
  // The statistics screen and other readers can ask for the interface and still share the counts
  // kept by the one implementation.
  l->registerAlias<ProtectionStatsRepository, ProtectionStatsRepositoryImpl>();
}

}  // namespace orv::ui
