#pragma once

#include <QString>

namespace orv::ui {

// Removes personal data and secrets from a text before it is printed or
// stored: home-folder user names, e-mail addresses, secret key/value pairs,
// bearer tokens, telephone numbers, IPv4 addresses, base64 keys, long hex runs
// and long mixed tokens, in that order. Safe to call from any thread.
class LogMasker {
 public:
  static QString mask(const QString& text);
  // The last rule alone: long mixed tokens become "<token:N>".
  static QString maskLongTokens(const QString& text);
};

}  // namespace orv::ui
