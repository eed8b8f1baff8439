/*
 * Puts a catch-all around Qt's event delivery, so that an exception from a handler becomes a
 * report and the event counts as not handled.
 */
#include "ui/app/application.h"

#include <QEvent>
#include <QMetaEnum>

#include "ui/core/app_log.h"

namespace orv::ui {

GuardedApplication::GuardedApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool GuardedApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    // Null for a type without a named key, such as a custom event, hence the fallback word.
    const char* type = QMetaEnum::fromType<QEvent::Type>().valueToKey(event->type());
    reportFrameworkError(QStringLiteral("%1 on %2")
                             .arg(QString::fromLatin1(type ? type : "event"),
                                  QString::fromLatin1(receiver ? receiver->metaObject()->className() : "nothing")),
                         std::current_exception());
    return false;
  }
}

}  // namespace orv::ui
