// The worker thread of the platform layer and the handling of escaped failures.
#include <gtest/gtest.h>

#include <QApplication>
#include <QThread>
#include <atomic>
#include <stdexcept>

#include "platform/Guarded.h"
#include "platform/ToolkitError.h"
#include "platform/WorkerThread.h"
#include "tests/support/ViewerFixture.h"

namespace {

// Records what happened to it in flags that outlive the object.
struct Trace {
  // These two are atomic because a test polls them while the worker may still be running.
  std::atomic<bool> ran{false};
  std::atomic<bool> destroyed{false};
  // Plain fields, so tests read them after seeing destroyed; the ended handler has to run before
  // the destructor.
  bool ended = false;
  std::optional<QString> failure;
};

class Worker : public platform::WorkerThread {
 public:
  // The handler captures the trace and not the worker, and the trace must outlive both.
  Worker(Trace& trace, std::function<void(Worker&)> body) : m_trace(trace), m_body(std::move(body)) {
    SetOnEnded([&trace](const std::optional<QString>& failure) {
      trace.ended = true;
      trace.failure = failure;
    });
  }
  ~Worker() override { m_trace.destroyed = true; }
  using platform::WorkerThread::Synchronize;

 protected:
  // The flag is set before the body runs, so a test can wait for a body that is still looping.
  void Execute() override {
    m_trace.ran = true;
    m_body(*this);
  }

 private:
  Trace& m_trace;
  std::function<void(Worker&)> m_body;
};

TEST(WorkerThread, StartsSuspendedAndFreesItselfWhenItEnds) {
  Trace trace;
  auto worker = std::make_unique<Worker>(trace, [](Worker&) {});
  // Gives a worker that started too early the chance to show itself.
  QApplication::processEvents();
  EXPECT_FALSE(trace.ran) << "created suspended";
  // Ownership passes to Resume here, so from now on the test can watch the worker through the
  // trace alone.
  platform::WorkerThread::Resume(std::move(worker));
  ASSERT_TRUE(support::WaitFor([&] { return trace.destroyed.load(); }));
  EXPECT_TRUE(trace.ran);
  EXPECT_TRUE(trace.ended);
  EXPECT_FALSE(trace.failure.has_value());
  EXPECT_EQ(platform::WorkerThread::LiveCount(), 0);
}

TEST(WorkerThread, StopBeforeTheStartSkipsTheBodyButStillEnds) {
  Trace trace;
  auto worker = std::make_unique<Worker>(trace, [](Worker&) {});
  // Set before Resume, so Execute is never entered, yet the ended handler runs and the object is
  // freed.
  worker->Terminate();
  platform::WorkerThread::Resume(std::move(worker));
  ASSERT_TRUE(support::WaitFor([&] { return trace.destroyed.load(); }));
  EXPECT_FALSE(trace.ran);
  EXPECT_TRUE(trace.ended);
}

TEST(WorkerThread, SynchronizeRunsOnTheMainThreadWaitsAndRaisesAgain) {
  Trace trace;
  QThread* mainThread = QThread::currentThread();
  bool onMain = false;
  int seen = 0;
  QString raised;
  auto worker = std::make_unique<Worker>(trace, [&](Worker& self) {
    int value = 0;
    self.Synchronize([&] {
      onMain = QThread::currentThread() == mainThread;
      value = 42;
    });
    seen = value;  // written on the main thread before Synchronize returned
    try {
      // The exception is thrown on the main thread and comes out of Synchronize on the worker,
      // where the body can catch it.
      self.Synchronize([] { throw platform::ToolkitError("in the routine"); });
    } catch (const platform::ToolkitError& error) {
      raised = error.Message();
    }
    // Nothing in the body catches this one, so it ends Execute and its text becomes the failure
    // passed to the ended handler.
    self.Synchronize([] { throw std::runtime_error("escapes the body"); });
  });
  platform::WorkerThread::Resume(std::move(worker));
  // This wait runs on the main thread and must serve the worker's calls, since Synchronize blocks
  // until its routine has run.
  ASSERT_TRUE(support::WaitFor([&] { return trace.destroyed.load(); }));
  EXPECT_TRUE(onMain);
  EXPECT_EQ(seen, 42);
  EXPECT_EQ(raised, "in the routine");
  ASSERT_TRUE(trace.failure.has_value());
  EXPECT_EQ(*trace.failure, "escapes the body");
}

TEST(WorkerThread, ShutdownStopsWorkersWhileServingTheirCalls) {
  Trace trace;
  auto worker = std::make_unique<Worker>(trace, [](Worker& self) {
    while (!self.Terminated()) self.Synchronize([] {});
  });
  platform::WorkerThread::Resume(std::move(worker));
  // Without this wait the stop could come before the start and skip the body.
  ASSERT_TRUE(support::WaitFor([&] { return trace.ran.load(); }));
  // The body may be blocked in Synchronize at this moment, so merely joining the thread here would
  // deadlock.
  platform::WorkerThread::StopAllAndServeUntilEnded();
  EXPECT_TRUE(trace.destroyed);
  EXPECT_EQ(platform::WorkerThread::LiveCount(), 0);
}

TEST(Guarded, ShowsTheTextOfWhatEscapesAndGoesOn) {
  support::MessageRecorder messages;
  platform::Guarded([] { throw platform::ToolkitError("ファイル x を作成できません"); });
  platform::Guarded([] { throw std::runtime_error("standard"); });
  platform::Guarded([] { throw 7; });  // not one of ours: shown with an empty text
  platform::Guarded([] {});
  // Four calls leave three entries, as the routine that returns normally shows nothing.
  ASSERT_EQ(messages.entries.size(), 3u);
  EXPECT_EQ(messages.Texts(), (QStringList{"ファイル x を作成できません", "standard", ""}));
  for (const auto& entry : messages.entries) EXPECT_EQ(entry.kind, support::MessageRecorder::Kind::Failure);
}

}  // namespace
