#pragma once

#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace platform {

// A background thread in the classic style: created suspended, started once
// with Resume(), stopped by a flag that the body polls, and freed when its
// body has ended. The body reaches the GUI only through
// Synchronize(), which runs a routine on the main thread and waits for it.
//
// The main thread must never block waiting for a worker (the worker may be
// waiting inside Synchronize): it reacts to the end through SetOnEnded.
class WorkerThread {
 public:
  WorkerThread();
  virtual ~WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Starts the worker's thread and hands the worker to the registry of live
  // workers, which frees it on the main thread once it has ended. The
  // pointer returned stays valid until the worker's end handler has run. A
  // worker that is never resumed belongs to whoever created it.
  template <typename Worker>
  static Worker* Resume(std::unique_ptr<Worker> worker) {
    Worker* started = worker.get();
    Start(std::move(worker));
    return started;
  }
  void Terminate() { m_terminated.store(true); }
  bool Terminated() const { return m_terminated.load(); }

  // Runs on the main thread once the body has ended (or was skipped because
  // the stop flag was set before the start), just before the object is
  // freed. failure holds the text of an error that escaped the body.
  using EndedHandler = std::function<void(const std::optional<QString>& failure)>;
  void SetOnEnded(EndedHandler handler) { m_onEnded = std::move(handler); }

  // Workers started and not yet freed.
  static int LiveCount();
  // For shutdown: asks every live worker to stop and serves the main
  // thread's events until all have ended.
  static void StopAllAndServeUntilEnded();

 protected:
  virtual void Execute() = 0;
  // Runs method on the main thread and waits for it; an error raised inside
  // it is raised again here. On the main thread itself it runs at once.
  void Synchronize(const std::function<void()>& method);

 private:
  class Runner;
  static void Start(std::unique_ptr<WorkerThread> worker);
  static void Finish(WorkerThread* worker);

  std::unique_ptr<Runner> m_runner;
  std::atomic<bool> m_terminated{false};
  std::optional<QString> m_failure;
  EndedHandler m_onEnded;
};

}  // namespace platform
