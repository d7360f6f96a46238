#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <cstdio>
#include <cstdlib>
#include <functional>

// Ends the process once the first paint of the watched widget that finds
// ready() true is over, with the exit code verdict gives; without ready, the
// first paint. Nothing is torn down: the time measured ends with the paint.
class ExitAfterFirstPaint : public QObject {
 public:
  explicit ExitAfterFirstPaint(std::function<int()> verdict, std::function<bool()> ready = {})
      : m_verdict(std::move(verdict)), m_ready(std::move(ready)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && !m_painted && (!m_ready || m_ready())) {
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
  std::function<bool()> m_ready;
  bool m_painted = false;
};
