/*
 * Carries out the start-up steps on services looked up in one locator owned by this class, and
 * later answers the running program's calls on the same services. The locator must be set up
 * before the steps run, since they look services up unchecked; calls that may come earlier test
 * for readiness and fall back to a fixed answer or do nothing. Steps that can be made to fail ask
 * failIfAsked() first, so a forced failure happens before any service is touched. The tray menu is
 * built here too, and its parts are kept as members.
 */
#include "ui/app/program_services.h"

#include <QApplication>
#include <QCoreApplication>
#include <stdexcept>

#include "ui/core/app_log.h"
#include "ui/core/app_settings.h"
#include "ui/l10n/lookup.h"
#include "ui/shared/account/account_cubit.h"
#include "ui/shared/account/session_repository.h"
#include "ui/shared/data/analytics/analytics.h"
#include "ui/shared/data/analytics/measurement_backend.h"
#include "ui/shared/data/app_state_repository.h"
#include "ui/shared/data/backend/app_check.h"
#include "ui/shared/data/backend/backend_clients.h"
#include "ui/shared/data/backend/install_registry.h"
#include "ui/shared/data/device_id.h"
#include "ui/shared/data/links/deep_link_router.h"
#include "ui/shared/data/outside/outside.h"
#include "ui/shared/data/protection/protection_stats_repository.h"
#include "ui/shared/data/settings_repository.h"
#include "ui/shared/data/update/app_update.h"
#include "ui/shared/data/update/remote_config.h"
#include "ui/shared/data/vpn2/service_platform.h"
#include "ui/shared/vpn/vpn2_vpn_repository.h"
#include "ui/shared/vpn/vpn_connection_cubit.h"
#include "ui/shared/vpn/vpn_module.h"

namespace orv::ui {

void useServiceSocket(ServiceLocator& locator) {
  // Both lookups happen at once, so the registry and the clock must already be registered in the
  // locator.
  LinuxVpnPlatform::registerWith(locator.get<VantleRegistry>(), locator.get<Clock>());
}

ProgramStartupServices::ProgramStartupServices(AppServicesOptions options, QSet<QString> failing)
    : options_(std::move(options)), failing_(std::move(failing)) {}

// Defined here, where the includes complete the types that the unique_ptr members delete.
ProgramStartupServices::~ProgramStartupServices() = default;

void ProgramStartupServices::failIfAsked(const char* name) const {
  // The name must match exactly. With "vpn restore" in the set, restoreVpn() throws "fake failure
  // of vpn restore" and the other steps run as usual; an empty set never throws.
  if (failing_.contains(QString::fromLatin1(name))) throw std::runtime_error(std::string("fake failure of ") + name);
}

void ProgramStartupServices::setupServiceLocator() { setUpAppServices(locator_, options_); }

// The full qualification picks the free function. The bare name would find this method, which
// takes no argument.
bool ProgramStartupServices::isServiceLocatorReady() const { return orv::ui::isServiceLocatorReady(locator_); }

Task<> ProgramStartupServices::seedDeepLinks() {
  failIfAsked("deep link seed");
  locator_.get<DeepLinkRouter>().seedFromPreferences();
  // Makes this a coroutine although nothing waits, so an exception from the lines above goes into
  // the task, where the awaiting code meets it.
  co_return;
}

// Starts nothing here and only logs that, yet it remains a step that can be made to fail.
Task<> ProgramStartupServices::startAttribution() {
  failIfAsked("appsflyer");
  appLog(QStringLiteral("Q4Q-1704 AppsFlyer: off on this platform / build"));
  co_return;
}

Task<> ProgramStartupServices::startAnalyticsBackend() {
  failIfAsked("analytics");
  AnalyticsService& analytics = locator_.get<AnalyticsService>();
  analytics.attach(locator_.get<MeasurementProtocolBackend>());
  // Set only after attach() has returned, so a failed attach leaves onBackground() with nothing to
  // flush.
  analytics_attached_ = true;
  appLog(QStringLiteral("Analytics: measurement protocol on"));
  analytics.setUserProperty(QStringLiteral("flavor"), QString::fromUtf8(settings::kFlavor));
  // The backend knows this program by the platform name the session repository sends.
  analytics.setUserProperty(QStringLiteral("app_platform"), QString::fromLatin1(SessionRepository::kPlatform));
  co_return;
}

void ProgramStartupServices::onBackground() {
  // Asks the flag and not the locator's readiness: looking up the back end makes it on first use,
  // which going to the background should not cause.
  if (analytics_attached_)
    spawnDetached(QStringLiteral("analytics flush"), locator_.get<MeasurementProtocolBackend>().flush());
}

void ProgramStartupServices::onResume() {
  // A resume can come before set-up has finished; it is then ignored. The refresh runs detached
  // because this call cannot wait for it.
  if (isServiceLocatorReady())
    spawnDetached(QStringLiteral("account refresh"), locator_.get<AccountCubit>().refreshOnResume());
}

void ProgramStartupServices::reportAppError(const QString& source, const QString& type) {
  // An error reported before the locator is ready is dropped from analytics, since there is no
  // service yet to take it.
  if (isServiceLocatorReady()) locator_.get<AnalyticsService>().track(AnalyticsEvent::appError(source, type));
}

void ProgramStartupServices::screenView(const QString& path) {
  if (isServiceLocatorReady()) locator_.get<AnalyticsService>().screen(path);
}

bool ProgramStartupServices::hasMenuBar() const {
  // A tray icon needs the widgets application. With no application, or one without widgets, the
  // cast gives null and the tray is not asked about at all.
  return qobject_cast<QApplication*>(QCoreApplication::instance()) && TrayMenuBarService::available();
}

Task<> ProgramStartupServices::startMenuBar() {
  failIfAsked("menu bar");
  // A second call changes nothing, so there is never a second menu.
  if (menu_coordinator_) co_return;
  // The menu's texts are English whatever the app's language.
  menu_texts_ = std::make_unique<l10n::AppLocalizations>(l10n::englishAppLocalizations());
  menu_bar_ = std::make_unique<TrayMenuBarService>(bring_to_front_);
  menu_connection_ = std::make_unique<CubitMenuBarConnection>(locator_.get<VpnConnectionCubit>());
  // Assigned after the three parts it is built from, so an exception while making those leaves it
  // null and a later call builds afresh. The server list is looked up when the menu asks for it,
  // not now.
  menu_coordinator_ = std::make_unique<MenuBarCoordinator>(
      *menu_bar_, *menu_connection_, [this] { return locator_.get<Vpn2ServersRepository>().fetchServers(); },
      locator_.get<AppStateRepository>(), *menu_texts_, locator_.get<Clock>());
  menu_coordinator_->start();
}

void ProgramStartupServices::markAppCheckUnavailable() { locator_.get<AppCheckTokens>().unavailable(); }

Task<> ProgramStartupServices::logSessionHeader() {
  failIfAsked("session header");
  // The version is awaited first because the header line contains it; the line is logged whole or
  // not at all.
  appLog(sessionHeader(co_await locator_.get<AppInfoRepository>().version()));
}

Task<> ProgramStartupServices::restoreSession() {
  failIfAsked("session restore");
  co_await locator_.get<SessionRepository>().restore();
}

Task<> ProgramStartupServices::restoreVpn() {
  failIfAsked("vpn restore");
  co_await locator_.get<Vpn2VpnRepository>().restore();
}

Task<> ProgramStartupServices::settleRemoteConfig() {
  failIfAsked("remote config settle");
  // Takes the limit from the start-up sequence, so the wait is defined in one place.
  locator_.get<RemoteConfigRepository>().settle(StartupSequence::kSettleLimit);
  co_return;
}

Task<> ProgramStartupServices::startInstallRegistry() {
  failIfAsked("install registry");
  co_await locator_.get<InstallRegistry>().start();
}

Task<AppUpdateKind> ProgramStartupServices::checkUpdate() {
  failIfAsked("update check");
  const AppUpdate update = co_await locator_.get<AppUpdateRepository>().check();
  // Only the kind goes back to the sequence; the other details of the update stay behind.
  co_return update.kind;
}

Task<> ProgramStartupServices::prepareVpn() {
  failIfAsked("vpn prepare");
  co_await locator_.get<Vpn2VpnRepository>().prepare();
}

bool ProgramStartupServices::hasAccount() const {
  // Readiness is tested first, so nothing is looked up in an empty locator. An anonymous account
  // counts here, unlike in AuthSession::hasCurrentAccount().
  return isServiceLocatorReady() && locator_.get<SessionRepository>().currentAccount().has_value();
}

Task<> ProgramStartupServices::refreshSession() {
  failIfAsked("session refresh");
  co_await locator_.get<SessionRepository>().refresh();
}

Task<> ProgramStartupServices::initVpnCubit() {
  failIfAsked("vpn cubit init");
  co_await locator_.get<VpnConnectionCubit>().onInit();
}

Task<> ProgramStartupServices::startProtectionStats() {
  failIfAsked("protection stats");
  co_await locator_.get<ProtectionStatsRepository>().start();
}

Task<> ProgramStartupServices::reapplyAutoProtect() {
  failIfAsked("auto-protect");
  co_await locator_.get<AutoProtectRepository>().reapply();
}

Task<> ProgramStartupServices::applyDropAlert() {
  failIfAsked("drop alert");
  // The alert follows the stored notifications setting, so that has to be loaded before the tunnel
  // repository can be told. With notifications off, the repository gets false.
  const VpnSettings settings = co_await locator_.get<VpnSettingsRepository>().load();
  locator_.get<Vpn2VpnRepository>().setDropAlert(settings.notifications);
}

void ProgramStartupServices::track(const QString& event) {
  // Named so that the bytes constData() points to stay alive until the event has been handed over.
  const QByteArray name = event.toUtf8();
  locator_.get<AnalyticsService>().track(AnalyticsEvent::constant(name.constData()));
}

Task<bool> ProgramStartupServices::isConsentAccepted() {
  // Read straight from the app state without waiting; the task form is what the start-up interface
  // asks for.
  co_return locator_.get<AppStateRepository>().isConsentAccepted();
}

Task<bool> ProgramStartupServices::isOnboardingCompleted() {
  co_return locator_.get<AppStateRepository>().isOnboardingCompleted();
}

bool ProgramStartupServices::hasPendingLogin() const {
  // False before set-up, as no link can have been taken in by then.
  return isServiceLocatorReady() && locator_.get<DeepLinkRouter>().hasPendingLogIn();
}

bool ProgramStartupServices::accountsEnabled() const {
  // Before set-up the answer is true, the opposite of the other early answers. Once ready, the
  // policy alone decides, so a policy that says no turns the answer to false.
  return !isServiceLocatorReady() || locator_.get<AccessPolicy>().accountsEnabled();
}

Task<> ProgramStartupServices::autoConnect() {
  failIfAsked("auto-connect");
  co_await locator_.get<VpnConnectionCubit>().autoConnect();
}

}  // namespace orv::ui
