#pragma once

// What a test does to a real keyring from outside the program: read what
// another program would see, and unlock it as the person would.

// GLib names a struct member "signals", which Qt defines as a macro.
#pragma push_macro("signals")
#undef signals
#include <gio/gio.h>
#pragma pop_macro("signals")

#include <gtest/gtest.h>

#include <QProcess>
#include <QString>
#include <cstring>

namespace orv::ui::testing {

// What another program sees through the desktop's own tool.
inline QString lookUp(const QString& key) {
  QProcess p;
  p.start("secret-tool", {"lookup", "app", "orvane-vpn", "key", key});
  p.waitForFinished(10000);
  return QString::fromUtf8(p.readAllStandardOutput());
}

// Unlocks the login collection with its password, as the person would at
// the prompt (gnome-keyring's own interface, no prompt).
inline void unlockKeyring(const char* password) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  ASSERT_TRUE(bus) << error->message;
  GVariant* opened = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
      g_variant_new("(sv)", "plain", g_variant_new_string("")), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  ASSERT_TRUE(opened) << error->message;
  GVariant* output = nullptr;
  const gchar* session = nullptr;
  g_variant_get(opened, "(v&o)", &output, &session);
  GVariant* secret =
      g_variant_new("(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                    g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password, std::strlen(password), 1), "text/plain");
  GVariant* unlocked = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
      "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
      g_variant_new("(o@(oayays))", "/org/freedesktop/secrets/collection/login", secret), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  EXPECT_TRUE(unlocked) << (error ? error->message : "");
  if (unlocked) g_variant_unref(unlocked);
  g_variant_unref(output);
  g_variant_unref(opened);
  g_object_unref(bus);
}

}  // namespace orv::ui::testing
