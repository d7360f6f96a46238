#include "platform/WorkerThread.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <exception>
#include <map>
#include <mutex>

#include "platform/Guarded.h"
#include "platform/ToolkitError.h"

namespace platform {
namespace {

// The workers started and not yet freed, owned here.
struct Registry {
  std::mutex mutex;
  std::map<WorkerThread*, std::unique_ptr<WorkerThread>> live;

  // At exit a worker still live is not waited for: it may be waiting for the
  // main thread, which is gone. It is left to the ending process.
  ~Registry() {
    for (auto& entry : live) static_cast<void>(entry.second.release());
  }
};

Registry& Live() {
  static Registry registry;
  return registry;
}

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

void WorkerThread::Start(std::unique_ptr<WorkerThread> worker) {
  WorkerThread* started = worker.get();
  {
    Registry& registry = Live();
    std::lock_guard lock(registry.mutex);
    registry.live.emplace(started, std::move(worker));
  }
  // Queued onto the application object, so Finish runs on the main thread.
  QObject::connect(started->m_runner.get(), &QThread::finished, QCoreApplication::instance(),
                   [started] { Finish(started); }, Qt::QueuedConnection);
  started->m_runner->start();
}

void WorkerThread::Finish(WorkerThread* worker) {
  worker->m_runner->wait();  // the body has returned; this only waits for the thread's last steps
  std::unique_ptr<WorkerThread> owned;
  {
    Registry& registry = Live();
    std::lock_guard lock(registry.mutex);
    const auto entry = registry.live.find(worker);
    if (entry == registry.live.end()) return;
    owned = std::move(entry->second);
    registry.live.erase(entry);
  }
  if (owned->m_onEnded) Guarded([&owned] { owned->m_onEnded(owned->m_failure); });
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
  Registry& registry = Live();
  std::lock_guard lock(registry.mutex);
  return static_cast<int>(registry.live.size());
}

void WorkerThread::StopAllAndServeUntilEnded() {
  {
    Registry& registry = Live();
    std::lock_guard lock(registry.mutex);
    for (auto& entry : registry.live) entry.second->Terminate();
  }
  while (LiveCount() > 0) {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
  }
}

}  // namespace platform
