#include "platform/Application.h"

#include "platform/MessageDialogs.h"
#include "platform/ToolkitError.h"

namespace platform {

void ReportEscapedFailure(std::exception_ptr failure) {
  QString text;
  try {
    std::rethrow_exception(failure);
  } catch (const ToolkitError& error) {
    text = error.Message();
  } catch (const std::exception& error) {
    text = QString::fromLocal8Bit(error.what());
  } catch (...) {
    // Not one of ours: shown with an empty text, but shown.
  }
  try {
    Messages().EscapedFailure(text);
  } catch (...) {
    // A failing message box must not take the program down with it.
  }
}

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {}

bool Application::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    ReportEscapedFailure(std::current_exception());
    return false;
  }
}

}  // namespace platform
