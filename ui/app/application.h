#pragma once

#include <QApplication>

namespace orv::ui {

// The program's application object. An exception that an event handler lets
// escape is caught where Qt delivers the event: it is logged and reported as a
// framework error (non-fatal) and the program goes on.
class GuardedApplication : public QApplication {
  Q_OBJECT
 public:
  GuardedApplication(int& argc, char** argv);
  bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace orv::ui
