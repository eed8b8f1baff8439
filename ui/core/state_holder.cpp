/*
 * Reports the life of state holders to one process-wide observer and, through AppBlocObserver,
 * writes it to the log. A holder's state is cut down to a short summary by summarize(); the
 * observer remembers the last summary of each holder and logs a change only when that text
 * differs. Changes that leave it equal are counted and mentioned in the holder's next change or
 * close line. Both maps use the holder's address as key and have no lock.
 */
#include "ui/core/state_holder.h"

#include <array>
#include <atomic>

#include "ui/core/app_log.h"

namespace orv::ui {
namespace {

// The fields a summary shows, in this order.
constexpr std::array<std::string_view, 25> kProbed = {
    "status",    "phase",   "step",        "tab",         "isSignedIn",  "isBusy",       "isSubmitting",
    "isSending", "isSent",  "isAccepting", "isAccepted",  "isSubmitted", "emailError",   "passwordError",
    "formError", "error",   "failure",     "effect",      "exit",        "sessionEnded", "selected",
    "stars",     "servers", "visible",     "favoriteIds",
};

// Set once at start-up before any holder exists, read on the GUI thread.
std::atomic<StateHolderObserver*> g_observer{nullptr};

constexpr const char* kPrefix = "Holder: ";

}  // namespace

// The order comes from kProbed, not from the holder: fields error=x and status=ok of type T give
// "T{status=ok, error=x}". Names outside the list are left out, and with no match only the type
// name remains.
std::string summarize(std::string_view type_name, const SummaryFields& fields) {
  std::string out(type_name);
  bool first = true;
  for (const auto probed : kProbed) {
    for (const auto& [name, text] : fields.fields()) {
      if (name != probed) continue;
      out += first ? "{" : ", ";
      out += name;
      out += '=';
      out += text;
      first = false;
      // If a name occurs twice, its first entry is used.
      break;
    }
  }
  if (!first) out += '}';
  return out;
}

StateHolderBase::~StateHolderBase() { close(); }

void StateHolderBase::close() {
  if (closed_) return;
  // Set before the observer is told, so onClose is sent at most once, even if close() is called
  // again from there or later by the destructor.
  closed_ = true;
  if (auto* o = observer()) o->onClose(*this);
}

// The pointer is not owned, so the observer must outlive its use here; null switches reporting
// off.
void StateHolderBase::setObserver(StateHolderObserver* observer) { g_observer.store(observer); }
StateHolderObserver* StateHolderBase::observer() { return g_observer.load(); }

void StateHolderBase::reportError(const QString& error) const {
  if (auto* o = observer()) o->onError(*this, error);
}

AppBlocObserver::AppBlocObserver()
    : AppBlocObserver([](const QString& text, bool is_error, const QString& error) {
        if (is_error) {
          appLog(text, {.error = error, .level = LogLevel::kError});
        } else {
          appLog(text, LogLevel::kDebug);
        }
      }) {}

AppBlocObserver::AppBlocObserver(Sink sink) : sink_(std::move(sink)) {}

void AppBlocObserver::attachForProcess() {
  // Never destroyed: holders may still close while the program's statics go.
  static AppBlocObserver* const kObserver = [] {
    // Runs on the first call only; later calls neither create nor install another observer.
    auto* observer = new AppBlocObserver;
    StateHolderBase::setObserver(observer);
    return observer;
  }();
  (void)kObserver;
}

std::string AppBlocObserver::takeQuietSuffix(const StateHolderBase* holder) {
  const auto it = quiet_changes_.find(holder);
  if (it == quiet_changes_.end()) return {};
  const std::string suffix = " (+" + std::to_string(it->second) + " quiet changes)";
  // Taking the count also resets it: three quiet changes give " (+3 quiet changes)" once, and
  // counting then starts anew.
  quiet_changes_.erase(it);
  return suffix;
}

void AppBlocObserver::onCreate(const StateHolderBase& holder, const std::string& summary) {
  last_summary_[&holder] = summary;
  sink_(QString::fromStdString(kPrefix + holder.typeName() + " created, " + summary), false, {});
}

void AppBlocObserver::onChange(const StateHolderBase& holder, const std::string& summary) {
  // A holder not seen before gets an empty entry here, so its first non-empty summary is logged.
  auto& last = last_summary_[&holder];
  if (last == summary) {
    ++quiet_changes_[&holder];
    return;
  }
  last = summary;
  sink_(QString::fromStdString(kPrefix + holder.typeName() + " -> " + summary + takeQuietSuffix(&holder)), false, {});
}

void AppBlocObserver::onClose(const StateHolderBase& holder) {
  // The entry must go, as a later holder can get the same address and would be compared with a
  // stale summary. takeQuietSuffix() removes the count likewise.
  last_summary_.erase(&holder);
  sink_(QString::fromStdString(kPrefix + holder.typeName() + " closed" + takeQuietSuffix(&holder)), false, {});
}

void AppBlocObserver::onError(const StateHolderBase& holder, const QString& error) {
  sink_(QString::fromStdString(kPrefix + holder.typeName() + " error"), true, error);
}

}  // namespace orv::ui
