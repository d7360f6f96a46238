#pragma once

#include <QApplication>

namespace platform {

// The application object: the last line of defence for a failure that an
// event delivery lets through.
class Application : public QApplication {
 public:
  Application(int& argc, char** argv);
  bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace platform
