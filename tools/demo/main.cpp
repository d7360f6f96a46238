#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QProcess>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <exception>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

#include "tools/demo/DemoServers.h"

// Runs a copy of the viewer in a folder of its own against local stand-ins
// for the tile servers, so it can be tried without the internet and without
// touching the user's own settings and tile cache.
namespace {

int g_signalPipe[2] = {-1, -1};

void OnStopSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = ::write(g_signalPipe[1], &byte, 1);
}

// Ctrl-C and SIGTERM reach the event loop through a pipe, so that the
// servers are stopped from the main thread and not from a signal handler.
void CatchStopSignals() {
  if (::pipe2(g_signalPipe, O_CLOEXEC) != 0) throw std::runtime_error("Cannot make a pipe for the stop signals");
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

void Say(const QString& line) {
  std::printf("%s\n", line.toLocal8Bit().constData());
  std::fflush(stdout);
}

[[noreturn]] void Fail(const QString& message) { throw std::runtime_error(message.toStdString()); }

void CopyViewer(const QString& source, const QString& destination) {
  const QFileInfo sourceInfo(source);
  if (!sourceInfo.isFile()) {
    Fail(QStringLiteral("No viewer at %1: build the target tileviewer or pass --viewer").arg(source));
  }
  if (sourceInfo.canonicalFilePath() == QFileInfo(destination).canonicalFilePath()) return;
  if (QFile::exists(destination) && !QFile::remove(destination)) {
    Fail(QStringLiteral("Cannot replace %1").arg(destination));
  }
  QFile file(source);
  if (!file.copy(destination)) {
    Fail(QStringLiteral("Cannot copy %1 to %2: %3").arg(source, destination, file.errorString()));
  }
  QFile::setPermissions(destination, sourceInfo.permissions() | QFile::ExeOwner | QFile::ReadOwner);
}

struct Options {
  QString dir;
  QString viewer;
  bool serveOnly = false;
};

int Run(QGuiApplication& app, const Options& options, bool removePlatformForViewer) {
  if (!QDir().mkpath(options.dir)) Fail(QStringLiteral("Cannot make the folder %1").arg(options.dir));
  const QString dir = QDir(options.dir).absolutePath();
  // The viewer reads its settings beside its own binary and caches under
  // ./Maps, so a copy in this folder keeps both apart from the real ones.
  const QString viewerCopy = QDir(dir).filePath(QStringLiteral("tileviewer"));
  const QString iniPath = viewerCopy + QStringLiteral(".INI");

  if (!options.serveOnly) CopyViewer(options.viewer, viewerCopy);
  CatchStopSignals();
  QSocketNotifier stopNotifier(g_signalPipe[0], QSocketNotifier::Read);

  demo::DemoServers servers(dir);
  servers.WriteServersSection(iniPath);
  Say(QStringLiteral("Demo tile servers: GSI %1, OpenStreetMap %2, OpenTopoMap %3 (CA %4)")
          .arg(servers.GsiHost(), servers.OsmHost(), servers.TopoHost(), servers.CaFile()));
  Say(QStringLiteral("Demo folder: %1 (settings %2, tiles under Maps)").arg(dir, iniPath));

  if (options.serveOnly) {
    Say(QStringLiteral("Serving until Ctrl-C."));
    QObject::connect(&stopNotifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    app.exec();
    servers.Stop();
    return 0;
  }

  QProcess viewer;
  viewer.setProgram(viewerCopy);
  viewer.setWorkingDirectory(dir);
  viewer.setProcessChannelMode(QProcess::ForwardedChannels);
  if (removePlatformForViewer) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    viewer.setProcessEnvironment(environment);
  }
  QObject::connect(&viewer, &QProcess::finished, &app, &QCoreApplication::quit);
  int stopSignals = 0;
  QObject::connect(&stopNotifier, &QSocketNotifier::activated, &app, [&] {
    char byte = 0;
    [[maybe_unused]] const ssize_t read = ::read(g_signalPipe[0], &byte, 1);
    // A second Ctrl-C does not wait for the viewer's own shut-down.
    if (++stopSignals == 1) {
      viewer.terminate();
    } else {
      viewer.kill();
    }
  });

  viewer.start();
  if (!viewer.waitForStarted()) {
    Fail(QStringLiteral("Cannot start %1: %2").arg(viewerCopy, viewer.errorString()));
  }
  Say(QStringLiteral("Running %1; close its window to end the demo.").arg(viewerCopy));
  app.exec();
  if (viewer.exitStatus() == QProcess::CrashExit && stopSignals == 0) {
    Say(QStringLiteral("The viewer ended abnormally."));
  }
  servers.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The demo shows no window; it needs a GUI application only for the fonts
  // painted onto the tiles. The viewer it starts gets the user's platform.
  const bool ownPlatform = qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
  if (ownPlatform) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("tileviewer-demo"));

  QCommandLineParser parser;
  parser.setApplicationDescription(
      QStringLiteral("Runs the tile viewer against local demo tile servers, in a folder of its own."));
  parser.addHelpOption();
  const QCommandLineOption dirOption(QStringLiteral("dir"),
                                     QStringLiteral("Folder for the viewer's copy, settings and tile cache."),
                                     QStringLiteral("DIR"), QStringLiteral(TILEVIEWER_DEMO_DIR));
  const QCommandLineOption viewerOption(QStringLiteral("viewer"), QStringLiteral("The viewer executable to copy and run."),
                                        QStringLiteral("PATH"), QStringLiteral(TILEVIEWER_VIEWER_PATH));
  const QCommandLineOption serveOnlyOption(QStringLiteral("serve-only"),
                                           QStringLiteral("Only run the servers, until Ctrl-C."));
  parser.addOption(dirOption);
  parser.addOption(viewerOption);
  parser.addOption(serveOnlyOption);
  parser.process(app);

  const Options options{parser.value(dirOption), parser.value(viewerOption), parser.isSet(serveOnlyOption)};
  try {
    return Run(app, options, ownPlatform);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tileviewer-demo: %s\n", error.what());
    return 1;
  }
}
