#include <QApplication>
#include <gtest/gtest.h>

#include "platform/HttpClient.h"

// One QApplication for the whole binary, on the offscreen platform unless the
// caller chose another.
int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  platform::HttpClient::GlobalInit();
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
