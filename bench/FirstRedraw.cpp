// The viewer's start as main() makes it, on the settings file named on the
// command line (a view at zoom 12, all of it cached), ending right after the
// first complete redraw has been painted (every tile read from the cache on
// the loader's thread and in its cell): what the benchmark times from
// process start to exit.
#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "caching/DownloadForm.h"
#include "caching/DownloadingForm.h"
#include "main/ConFirmForm.h"
#include "main/MainForm.h"
#include "platform/Application.h"
#include "platform/HttpClient.h"
#include "platform/MessageDialogs.h"

#include "bench/ExitAfterFirstPaint.h"

namespace {

// A message box would wait for a person: a run that shows one is no start to time.
class FailOnMessage : public platform::MessageDialogs {
 public:
  void Error(const QString& text) override { Fail(text); }
  void Information(const QString& text) override { Fail(text); }
  void EscapedFailure(const QString& text) override { Fail(text); }

 private:
  [[noreturn]] static void Fail(const QString& text) {
    std::fprintf(stderr, "message box: %s\n", text.toUtf8().constData());
    std::_Exit(3);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench-first-redraw SETTINGS-FILE\n");
    return 2;
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  platform::HttpClient::GlobalInit();
  platform::Application app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("tileviewer"));
  FailOnMessage messages;
  platform::SetMessageDialogs(&messages);

  TForm1 form1(QString::fromLocal8Bit(argv[1]));
  TFormDownload formDownload;
  TFormDounloading formDounloading;
  TForm2 form2(form1.Servers().termsUrl);
  form1.SetCacheDialogs(&formDownload, &formDounloading);
  form1.SetTermsDialog(&form2);

  // The redraw must have drawn the view the settings name, every cell its own tile.
  ExitAfterFirstPaint watcher(
      [&form1] {
        return form1.Image1->HasSurface() && form1.StatusBar1->PanelText(0) == QStringLiteral("ZLevel 12") ? 0 : 5;
      },
      [&form1] { return form1.TilesOnTheirWay() == 0 && form1.StatusBar1->PanelText(8).isEmpty(); });
  form1.Image1->installEventFilter(&watcher);
  // The last tile's count can drop just after the paint that shows it, and
  // nothing paints again: once complete, ask for the paint that ends the run.
  QTimer nudge;
  QObject::connect(&nudge, &QTimer::timeout, &form1, [&form1] {
    if (form1.TilesOnTheirWay() == 0 && form1.StatusBar1->PanelText(8).isEmpty()) form1.Image1->update();
  });
  nudge.start(1);
  form1.show();  // the first redraw asks the loader; the tiles' arrival repaints
  if (form1.IsClosed()) return 4;
  QCoreApplication::exec();
  return 6;  // the event loop ended before any paint
}
