#pragma once

#include <QApplication>
#include <exception>
#include <utility>

namespace platform {

// Shows a failure that escaped a handler in an error box; the program goes on.
void ReportEscapedFailure(std::exception_ptr failure);

// Runs a handler so that no exception leaves it: every connection from a Qt
// signal or event override to a handler goes through here, since exceptions
// must never cross Qt's event loop.
template <typename Handler>
void Guarded(Handler&& handler) {
  try {
    std::forward<Handler>(handler)();
  } catch (...) {
    ReportEscapedFailure(std::current_exception());
  }
}

// The application object: the last line of defence for a failure that an
// event delivery lets through.
class Application : public QApplication {
 public:
  Application(int& argc, char** argv);
  bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace platform
