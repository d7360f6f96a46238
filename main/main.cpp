#include <QCoreApplication>
#include <QIcon>
#include <exception>

#include "caching/DownloadForm.h"
#include "caching/DownloadingForm.h"
#include "main/ConFirmForm.h"
#include "main/MainForm.h"
#include "platform/Application.h"
#include "platform/Guarded.h"
#include "platform/HttpClient.h"
#include "platform/WorkerThread.h"

// No command line is read, and the exit code is 0 whatever happens.
int main(int argc, char** argv) {
  platform::HttpClient::GlobalInit();
  platform::Application app(argc, argv);
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/tileviewer.png")));
  QCoreApplication::setApplicationName(QStringLiteral("tileviewer"));
  QCoreApplication::setApplicationVersion(QStringLiteral(TILEVIEWER_VERSION));
  QGuiApplication::setApplicationDisplayName(QStringLiteral("tileviewer"));
  try {
    // Created hidden in this order; the first is the main window.
    TForm1 form1(SettingsPathFor(QCoreApplication::applicationFilePath()));
    TFormDownload formDownload;
    TFormDounloading formDounloading;
    TForm2 form2(form1.Servers().termsUrl);
    form1.SetCacheDialogs(&formDownload, &formDounloading);
    form1.SetTermsDialog(&form2);

    form1.show();  // runs the show handler, and with it the terms gate
    if (!form1.IsClosed()) QCoreApplication::exec();
    // A download still running is stopped; its calls onto this thread are served meanwhile.
    platform::WorkerThread::StopAllAndServeUntilEnded();
  } catch (...) {
    platform::ReportEscapedFailure(std::current_exception());
  }
  return 0;
}
