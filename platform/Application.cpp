/*
 * Reports exceptions thrown during event delivery instead of letting them into Qt's event loop.
 */
#include "platform/Application.h"

#include "platform/Guarded.h"

namespace platform {

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {}

bool Application::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    ReportEscapedFailure(std::current_exception());
    // The event counts as not handled.
    return false;
  }
}

}  // namespace platform
