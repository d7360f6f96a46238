#include <QApplication>
#include <cstdio>
#include <gtest/gtest.h>

#include "platform/HttpClient.h"
#include "platform/WorkerThread.h"

namespace {

// A worker frees itself on the main thread once its body has ended, so a
// test that returns before then leaves it behind: reported as a leak at exit,
// or running into the next test. Each test must see its workers end; one
// that does not fails the binary, and its workers are stopped here.
class WorkerOutlivesTest : public ::testing::EmptyTestEventListener {
 public:
  void OnTestEnd(const ::testing::TestInfo& test) override {
    const int live = platform::WorkerThread::LiveCount();
    if (live == 0) return;
    std::fprintf(stderr, "[  WORKER  ] %s.%s ended with %d worker(s) still live\n", test.test_suite_name(),
                 test.name(), live);
    failed = true;
    platform::WorkerThread::StopAllAndServeUntilEnded();
  }
  bool failed = false;
};

}  // namespace

// One QApplication for the whole binary, on the offscreen platform unless the
// caller chose another.
int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  platform::HttpClient::GlobalInit();
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  auto* workers = new WorkerOutlivesTest;  // owned by gtest's listener list
  ::testing::UnitTest::GetInstance()->listeners().Append(workers);
  const int result = RUN_ALL_TESTS();
  return result != 0 || workers->failed ? 1 : 0;
}
