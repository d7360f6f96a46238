#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <exception>

#include "caching/DownloadForm.h"
#include "caching/DownloadingForm.h"
#include "main/CommandLine.h"
#include "main/ConFirmForm.h"
#include "main/Locations.h"
#include "main/MainForm.h"
#include "platform/Application.h"
#include "platform/Guarded.h"
#include "platform/HttpClient.h"
#include "platform/IniFile.h"
#include "platform/WorkerThread.h"
#include "tiles/MBTiles.h"

namespace {

void Print(std::FILE* stream, const QString& text) {
  const QByteArray bytes = text.toLocal8Bit();
  std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
}

// Set by Ctrl+C, a kill or a hang-up during an export, which then stops and leaves no
// part file behind. Lock-free, so a signal handler may set it.
std::atomic<bool> g_stopAsked{false};
static_assert(std::atomic<bool>::is_always_lock_free);
void AskStop(int) { g_stopAsked.store(true); }

// The settings and the cache root are those the window would use.
int ExportToMBTiles(const ExportArguments& arguments) {
  const FileLocations where = LocateFiles();
  const platform::IniFile settings(where.settingsPath);
  const auto warn = [](const QString& message) { Print(stderr, QStringLiteral("tileviewer: %1\n").arg(message)); };
  const ServerSettings servers = ReadServerSettings(settings, warn);
  const CacheSettings cache = ReadCacheSettings(settings, warn);
  const LayerTable layers = MakeLayerTable(servers, settings, warn);
  int layerIndex = -1;
  if (const QString wrong = CheckExportLayer(arguments, layers, layerIndex); !wrong.isEmpty()) {
    Print(stderr, QStringLiteral("tileviewer: %1\n").arg(wrong) + UsageText());
    return 2;
  }
  std::signal(SIGINT, AskStop);
  std::signal(SIGTERM, AskStop);
  std::signal(SIGHUP, AskStop);  // a closed terminal, as a kill
  const MBTilesExport job = ExportJobOf(arguments, layers, layerIndex, CacheRootOf(cache, where));
  const MBTilesResult result = ExportMBTiles(job, [](const MBTilesProgress&) { return !g_stopAsked.load(); });
  switch (result.outcome) {
    case MBTilesOutcome::Written:
      Print(stdout, ExportSummary(result, job.layer));
      return 0;
    case MBTilesOutcome::Stopped:
      Print(stderr, QStringLiteral("tileviewer: stopped; %1 is not written\n").arg(arguments.file));
      return 1;
    case MBTilesOutcome::NoTile:
    case MBTilesOutcome::Failed:
      Print(stderr, QStringLiteral("tileviewer: %1\n").arg(ExportProblem(result)));
      return 1;
  }
  return 1;
}

// What the command line asks for that needs no window; -1 when the window is wanted.
// files: those to open in the window.
int AnswerCommandLine(int argc, char** argv, QStringList& files) {
  QStringList arguments;
  for (int i = 1; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  const CommandLine command = ParseCommandLine(arguments);
  switch (command.action) {
    case CommandLine::Action::Run:
      files = command.files;
      return -1;
    case CommandLine::Action::Version:
      Print(stdout, VersionText());
      return 0;
    case CommandLine::Action::Error:
      Print(stderr, QStringLiteral("tileviewer: %1\n").arg(command.error) + UsageText());
      return 2;
    case CommandLine::Action::ExportMBTiles: {
      int count = 1;
      QCoreApplication core(count, argv);  // for the program's path and the user's folders
      return ExportToMBTiles(command.exportMBTiles);
    }
    case CommandLine::Action::Help: {
      int count = 1;
      QCoreApplication core(count, argv);  // for the program's path and the user's folders
      const FileLocations where = LocateFiles();
      const CacheSettings cache = ReadCacheSettings(platform::IniFile(where.settingsPath), [](const QString&) {});
      Print(stdout, HelpText(where, CacheRootOf(cache, where)));
      return 0;
    }
  }
  return 2;
}

}  // namespace

// The exit code is 0 once the window has been up, whatever happens in it.
int main(int argc, char** argv) {
  QCoreApplication::setApplicationName(QStringLiteral("tileviewer"));
  QCoreApplication::setApplicationVersion(QStringLiteral(TILEVIEWER_VERSION));
  QStringList files;
  if (const int answered = AnswerCommandLine(argc, argv, files); answered >= 0) return answered;
  // Before Qt, which would abort with advice about reinstalling.
  const QString noDisplay = NoDisplayReason(qEnvironmentVariable("QT_QPA_PLATFORM"), qEnvironmentVariable("DISPLAY"),
                                            qEnvironmentVariable("WAYLAND_DISPLAY"));
  if (!noDisplay.isEmpty()) {
    Print(stderr, noDisplay + u'\n');
    return 1;
  }

  platform::HttpClient::GlobalInit();
  platform::Application app(argc, argv);
  QGuiApplication::setApplicationDisplayName(QStringLiteral("tileviewer"));
  QGuiApplication::setDesktopFileName(QStringLiteral("tileviewer"));  // Wayland matches the windows to the entry
  QIcon icon(QStringLiteral(":/icons/tileviewer.png"));
  for (const int size : {16, 32, 48, 64, 128}) icon.addFile(QStringLiteral(":/icons/tileviewer-%1.png").arg(size));
  QApplication::setWindowIcon(icon);
  // Standard buttons and file dialogs in the user's language, as the window is.
  platform::LoadQtTranslations(QLocale::system());
  try {
    const FileLocations where = LocateFiles();
    // The user's folder for settings may not be there yet.
    if (!where.portable) QDir().mkpath(QFileInfo(where.settingsPath).path());

    // Created hidden in this order; the first is the main window.
    TForm1 form1(where);
    TFormDownload formDownload;
    TFormDounloading formDounloading;
    TForm2 form2(form1.Servers().termsUrl);
    form1.SetCacheDialogs(&formDownload, &formDounloading);
    form1.SetTermsDialog(&form2);
    form1.OpenTileFiles(files);
    // Every way out is the window's close, a box up or not; the program
    // ends with it, whatever other window is still open.
    platform::CloseOnSignals([&form1] { form1.CloseFromSignal(); });
    platform::WatchCloseOverModal(&form1, [&form1] { form1.CloseOverModal(); });
    QObject::connect(&form1, &TForm1::Closed, &app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);

    form1.show();  // runs the show handler, and with it the terms gate
    if (!form1.IsClosed()) QCoreApplication::exec();
    // A download still running is stopped; its calls onto this thread are served meanwhile.
    platform::WorkerThread::StopAllAndServeUntilEnded();
    platform::WatchCloseOverModal(nullptr, {});
    platform::CloseOnSignals({});
  } catch (...) {
    platform::ReportEscapedFailure(std::current_exception());
  }
  return 0;
}
