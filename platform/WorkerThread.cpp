#include "platform/WorkerThread.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <exception>
#include <mutex>
#include <set>

#include "platform/Application.h"
#include "platform/ToolkitError.h"

namespace platform {
namespace {

std::mutex g_liveMutex;
std::set<WorkerThread*> g_live;

QString FailureText(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ToolkitError& error) {
    return error.Message();
  } catch (const std::exception& error) {
    return QString::fromLocal8Bit(error.what());
  } catch (...) {
    return QString();
  }
}

}  // namespace

class WorkerThread::Runner : public QThread {
 public:
  explicit Runner(WorkerThread* owner) : m_owner(owner) {}

 protected:
  void run() override {
    // A stop requested before the start skips the body altogether.
    if (m_owner->Terminated()) return;
    try {
      m_owner->Execute();
    } catch (...) {
      m_owner->m_failure = FailureText(std::current_exception());
    }
  }

 private:
  WorkerThread* m_owner;
};

WorkerThread::WorkerThread() : m_runner(std::make_unique<Runner>(this)) {}

WorkerThread::~WorkerThread() {
  // Only reached after the thread has finished (Finish) or when it never ran.
  if (m_runner->isRunning()) m_runner->wait();
}

void WorkerThread::Resume() {
  if (m_resumed) return;
  m_resumed = true;
  {
    std::lock_guard lock(g_liveMutex);
    g_live.insert(this);
  }
  // Queued onto the application object, so Finish runs on the main thread.
  QObject::connect(m_runner.get(), &QThread::finished, QCoreApplication::instance(),
                   [this] { Finish(); }, Qt::QueuedConnection);
  m_runner->start();
}

void WorkerThread::Finish() {
  m_runner->wait();  // the body has returned; this only waits for the thread's last steps
  {
    std::lock_guard lock(g_liveMutex);
    g_live.erase(this);
  }
  if (m_onEnded) Guarded([this] { m_onEnded(m_failure); });
  delete this;
}

void WorkerThread::Synchronize(const std::function<void()>& method) {
  QCoreApplication* app = QCoreApplication::instance();
  if (QThread::currentThread() == app->thread()) {
    method();
    return;
  }
  std::exception_ptr failure;
  QMetaObject::invokeMethod(
      app,
      [&] {
        try {
          method();
        } catch (...) {
          failure = std::current_exception();
        }
      },
      Qt::BlockingQueuedConnection);
  if (failure) std::rethrow_exception(failure);
}

int WorkerThread::LiveCount() {
  std::lock_guard lock(g_liveMutex);
  return static_cast<int>(g_live.size());
}

void WorkerThread::StopAllAndServeUntilEnded() {
  {
    std::lock_guard lock(g_liveMutex);
    for (WorkerThread* worker : g_live) worker->Terminate();
  }
  while (LiveCount() > 0) {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
  }
}

}  // namespace platform
