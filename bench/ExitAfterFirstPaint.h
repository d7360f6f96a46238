#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <cstdio>
#include <cstdlib>
#include <functional>

// Ends the process once the window's first paint is over (the paint of the
// watched child is part of it), with the exit code verdict gives. Nothing is
// torn down: the time measured ends with the paint.
class ExitAfterFirstPaint : public QObject {
 public:
  explicit ExitAfterFirstPaint(std::function<int()> verdict) : m_verdict(std::move(verdict)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && !m_painted) {
      m_painted = true;
      QMetaObject::invokeMethod(
          qApp,
          [this] {
            const int code = m_verdict();
            std::fflush(nullptr);
            std::_Exit(code);
          },
          Qt::QueuedConnection);
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<int()> m_verdict;
  bool m_painted = false;
};
