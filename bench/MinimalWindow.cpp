// The smallest Qt Widgets program that shows a window: a label in a window
// of the viewer's size, ending right after the label's first paint. The
// floor under the viewer's start. Given PNG files, it decodes each first,
// as the viewer's first redraw must.
#include <QApplication>
#include <QEvent>
#include <QImageReader>
#include <QLabel>
#include <QMetaObject>
#include <QStringList>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "bench/ExitAfterFirstPaint.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  for (const QString& path : QCoreApplication::arguments().mid(1)) {
    QImageReader reader(path, "png");
    reader.setAutoDetectImageFormat(false);
    if (reader.read().isNull()) {
      std::fprintf(stderr, "cannot decode %s: %s\n", qPrintable(path), qPrintable(reader.errorString()));
      return 1;
    }
  }
  QWidget window;
  window.resize(783, 703);
  QLabel label(QStringLiteral("tileviewer"), &window);
  ExitAfterFirstPaint watcher([] { return 0; });
  label.installEventFilter(&watcher);
  window.show();
  QApplication::exec();
  return 6;  // the event loop ended before any paint
}
