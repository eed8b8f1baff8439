#include "ui/shared/data/secret_service_store.h"

// GLib names a struct member "signals", which Qt defines as a macro.
#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")

#include <QtGlobal>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace orv::ui {

namespace {

const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      "org.orvane.vpn.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"app", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"key", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
  };
  return &kSchema;
}

constexpr const char* kAppAttribute = "orvane-vpn";

// Throws with the GLib error's text and frees it.
void check(GError* error) {
  if (!error) return;
  std::string text = error->message ? error->message : "secret service error";
  g_error_free(error);
  throw std::runtime_error(text);
}

}  // namespace

// Shared by a store and its calls: a call that waits gives up once it fires.
struct SecretServiceStore::Interrupt {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
};

namespace {

constexpr const char* kNoAnswer = "the secret service did not answer in time (an unlock prompt nobody answered?)";
constexpr const char* kInterrupted = "the secret service call was given up: the program ends";
constexpr const char* kLocked =
    "the keyring is locked (its unlock prompt was declined, dismissed or could not be shown)";

using Interrupt = SecretServiceStore::Interrupt;

// The service is there but did not answer in time.
struct NoAnswer : std::runtime_error {
  NoAnswer() : std::runtime_error(kNoAnswer) {}
};

// One libsecret call on a thread of its own, shared with the caller until both
// are done with it.
template <class T>
struct Call {
  std::shared_ptr<Interrupt> interrupt;
  bool done = false;
  T value{};
  GError* error = nullptr;
  GCancellable* cancellable = g_cancellable_new();
  ~Call() {
    if (error) g_error_free(error);
    g_object_unref(cancellable);
  }
};

// Runs `call` with a cancellable that is cancelled once `limit` passes: a
// keyring that waits on a prompt nobody answers must not hold the store for
// good. libsecret does not always give up when cancelled in a prompt, so a
// call that still runs a moment later is left to itself and counts as no
// answer; the thread it runs on touches only what it shares with this call.
// A fired interrupt gives up at once. A GError the call set is thrown
// (cancelled as no answer).
template <class T>
T withDeadline(const std::shared_ptr<Interrupt>& interrupt, std::chrono::milliseconds limit,
               std::function<T(GCancellable*, GError**)> call) {
  auto shared = std::make_shared<Call<T>>();
  shared->interrupt = interrupt;
  {
    std::lock_guard lock(interrupt->mu);
    if (interrupt->fired) throw std::runtime_error(kInterrupted);
  }
  std::thread([shared, call = std::move(call)] {
    GError* error = nullptr;
    T value = call(shared->cancellable, &error);
    std::lock_guard lock(shared->interrupt->mu);
    shared->value = value;
    shared->error = error;
    shared->done = true;
    shared->interrupt->cv.notify_all();
  }).detach();
  std::unique_lock lock(interrupt->mu);
  const auto over = [&] { return shared->done || interrupt->fired; };
  if (!interrupt->cv.wait_for(lock, limit, over) || !shared->done) {
    g_cancellable_cancel(shared->cancellable);
    if (interrupt->fired) throw std::runtime_error(kInterrupted);
    if (!interrupt->cv.wait_for(lock, std::chrono::seconds(1), over) || !shared->done) {
      if (interrupt->fired) throw std::runtime_error(kInterrupted);
      throw NoAnswer();
    }
  }
  if (GError* error = std::exchange(shared->error, nullptr)) {
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
        g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
      g_error_free(error);
      throw NoAnswer();
    }
    check(error);
  }
  return shared->value;
}

// Asks the Secret Service for a D-Bus Ping. It answers at once unless the bus
// or the service is silent, so a short limit serves.
void pingService(const std::shared_ptr<Interrupt>& interrupt, std::chrono::milliseconds limit) {
  withDeadline<bool>(interrupt, limit, [limit](GCancellable* cancellable, GError** error) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, error);
    if (!bus) return false;
    GVariant* answer = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.DBus.Peer", "Ping", nullptr,
        nullptr, G_DBUS_CALL_FLAGS_NONE, static_cast<int>(limit.count()), cancellable, error);
    if (answer) g_variant_unref(answer);
    g_object_unref(bus);
    return answer != nullptr;
  });
}

// Calls a Secret Service method without a prompt; none on error.
GVariant* serviceCall(GDBusConnection* bus, const char* path, const char* interface, const char* method, GVariant* args,
                      const char* reply, int limit_ms, GCancellable* cancellable, GError** error) {
  return g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", path, interface, method, args,
                                     G_VARIANT_TYPE(reply), G_DBUS_CALL_FLAGS_NONE, limit_ms, cancellable, error);
}

enum Lock : int { kOpen, kItemLocked, kCollectionLocked };

// Whether an item of `key` is locked, or else the default collection is; an
// answer that cannot be had counts as a locked item.
int lockedNow(GDBusConnection* bus, const QByteArray& key, int limit_ms, GCancellable* cancellable, GError** error) {
  GVariantBuilder attributes;
  g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&attributes, "{ss}", "app", kAppAttribute);
  g_variant_builder_add(&attributes, "{ss}", "key", key.constData());
  GVariant* found = serviceCall(bus, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "SearchItems",
                                g_variant_new("(a{ss})", &attributes), "(aoao)", limit_ms, cancellable, error);
  if (!found) return kItemLocked;
  GVariant* locked_items = g_variant_get_child_value(found, 1);
  const bool item_locked = g_variant_n_children(locked_items) > 0;
  g_variant_unref(locked_items);
  g_variant_unref(found);
  if (item_locked) return kItemLocked;
  GVariant* alias = serviceCall(bus, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias",
                                g_variant_new("(s)", "default"), "(o)", limit_ms, cancellable, error);
  if (!alias) return kItemLocked;
  const gchar* path = nullptr;
  g_variant_get(alias, "(&o)", &path);
  bool collection_locked = false;
  if (std::string(path) != "/") {
    GVariant* property = serviceCall(bus, path, "org.freedesktop.DBus.Properties", "Get",
                                     g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), "(v)",
                                     limit_ms, cancellable, error);
    if (!property) {
      g_variant_unref(alias);
      return kItemLocked;
    }
    GVariant* value = nullptr;
    g_variant_get(property, "(v)", &value);
    collection_locked = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(property);
  }
  g_variant_unref(alias);
  return collection_locked ? kCollectionLocked : kOpen;
}

}  // namespace

SecretServiceStore::SecretServiceStore(std::chrono::milliseconds silent_limit, std::chrono::milliseconds prompt_limit)
    : silent_limit_(silent_limit), prompt_limit_(prompt_limit), interrupt_(std::make_shared<Interrupt>()) {}

SecretServiceStore::Presence SecretServiceStore::probe(std::chrono::milliseconds silent_limit) {
  // Without the desktop session's bus, D-Bus would start a bus of its own whose
  // keyring nobody can unlock.
  if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) return Presence::kNone;
  try {
    pingService(std::make_shared<Interrupt>(), silent_limit);
    return Presence::kAnswers;
  } catch (const NoAnswer&) {
    // Owned or being activated, or the ping would have failed at once.
    return Presence::kSilent;
  } catch (const std::exception&) {
    return Presence::kNone;
  }
}

std::unique_ptr<SecretStore> desktopKeyring(std::chrono::milliseconds silent_limit,
                                            std::chrono::milliseconds prompt_limit) {
  if (SecretServiceStore::probe(silent_limit) == SecretServiceStore::Presence::kNone) return nullptr;
  return std::make_unique<SecretServiceStore>(silent_limit, prompt_limit);
}

void SecretServiceStore::ping() const { pingService(interrupt_, silent_limit_); }

void SecretServiceStore::interrupt() {
  std::lock_guard lock(interrupt_->mu);
  interrupt_->fired = true;
  interrupt_->cv.notify_all();
}

namespace {

int lockState(const std::shared_ptr<Interrupt>& interrupt, std::chrono::milliseconds limit, const QByteArray& key) {
  const int limit_ms = static_cast<int>(limit.count());
  return withDeadline<int>(interrupt, limit, [key, limit_ms](GCancellable* cancellable, GError** error) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, error);
    if (!bus) return static_cast<int>(kItemLocked);
    const int answer = lockedNow(bus, key, limit_ms, cancellable, error);
    g_object_unref(bus);
    return answer;
  });
}

}  // namespace

void SecretServiceStore::requireUnlocked(const QString& key) const {
  if (lockState(interrupt_, silent_limit_, key.toUtf8()) != kOpen) throw std::runtime_error(kLocked);
}

bool SecretServiceStore::unlockDefault() const {
  const int unlocked = withDeadline<int>(interrupt_, prompt_limit_, [](GCancellable* cancellable, GError** error) {
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, cancellable, error);
    if (!service) return 0;
    int count = 0;
    SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                    SECRET_COLLECTION_NONE, cancellable, error);
    if (collection) {
      GList* objects = g_list_append(nullptr, collection);
      count = secret_service_unlock_sync(service, objects, cancellable, nullptr, error);
      g_list_free(objects);
      g_object_unref(collection);
    }
    g_object_unref(service);
    return count;
  });
  return unlocked > 0;
}

std::optional<QString> SecretServiceStore::lookup(const QByteArray& key) const {
  gchar* value = withDeadline<gchar*>(interrupt_, prompt_limit_, [key](GCancellable* cancellable, GError** error) {
    return secret_password_lookup_sync(schema(), cancellable, error, "app", kAppAttribute, "key", key.constData(),
                                       nullptr);
  });
  if (!value) return std::nullopt;
  QString text = QString::fromUtf8(value);
  secret_password_free(value);
  return text;
}

std::optional<QString> SecretServiceStore::read(const QString& key) {
  ping();
  const QByteArray k = key.toUtf8();
  if (std::optional<QString> value = lookup(k)) return value;
  // A declined unlock finds nothing without an error: absent only when
  // nothing is left locked.
  const int state = lockState(interrupt_, silent_limit_, k);
  if (state == kOpen) return std::nullopt;
  // A locked item asked for its own prompt; a locked collection without our
  // item shows none, so it is asked for here, once.
  if (state == kCollectionLocked && !unlock_asked_.exchange(true) && unlockDefault()) {
    if (std::optional<QString> value = lookup(k)) return value;
    requireUnlocked(key);
    return std::nullopt;
  }
  throw std::runtime_error(kLocked);
}

void SecretServiceStore::write(const QString& key, const QString& value) { put(value, Landing{{}, key, 0}); }

void SecretServiceStore::remove(const QString& key) { put(std::nullopt, Landing{{}, key, 0}); }

void SecretServiceStore::put(const std::optional<QString>& value, const Landing& landing) {
  ping();
  const QByteArray k = landing.key.toUtf8();
  const std::optional<QByteArray> v = value ? std::optional<QByteArray>(value->toUtf8()) : std::nullopt;
  // The value lands (or the item goes) only while this is the newest write of
  // its key; a call given up here that goes through later then lands nothing.
  const gboolean done = withDeadline<gboolean>(
      interrupt_, prompt_limit_, [k, v, landing](GCancellable* cancellable, GError** error) -> gboolean {
        gboolean result = TRUE;
        landing.land([&] {
          if (v) {
            const QByteArray label = "Orvane VPN: " + k;
            result =
                secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.constData(), v->constData(),
                                           cancellable, error, "app", kAppAttribute, "key", k.constData(), nullptr);
          } else {
            result = secret_password_clear_sync(schema(), cancellable, error, "app", kAppAttribute, "key",
                                                k.constData(), nullptr);
          }
        });
        return result;
      });
  // Nothing cleared: fine when nothing was there, a failure when the item is
  // only out of sight behind a declined unlock.
  if (!done && !v) requireUnlocked(landing.key);
  if (!done && v) throw std::runtime_error("the secret service did not store the value");
}

}  // namespace orv::ui
