// tileviewer-bench: the program's figures, each against a baseline measured
// in the same run on the same files or the same local server, in one table.
//   tileviewer-bench [--quick] [--figure N]...
#include <QCoreApplication>
#include <QFileInfo>
#include <QSet>
#include <cstdio>
#include <curl/curl.h>
#include <exception>
#include <functional>
#include <sched.h>
#include <unistd.h>

#include "bench/DownloadFigures.h"
#include "bench/Figures.h"
#include "bench/Measure.h"
#include "bench/Report.h"
#include "bench/Scene.h"
#include "platform/Application.h"
#include "platform/HttpClient.h"

namespace bench {
std::vector<Row> ExportLinkChecks(const BenchSettings& settings);  // X, in ExportLinkFigures.cpp
}  // namespace bench

namespace {

// The cores this process may run on, as nproc counts them.
long CoresAvailable() {
  // The affinity mask honours limits such as taskset: bound to 2 of 8 cores, the process reports
  // 2. The kernel refuses a mask too small for its core count, and a cpu_set_t has a fixed size,
  // so on a very large machine the call can fail. The fallback then counts the cores online,
  // whatever the affinity.
  cpu_set_t cores;
  CPU_ZERO(&cores);
  if (sched_getaffinity(0, sizeof cores, &cores) == 0) return CPU_COUNT(&cores);
  return sysconf(_SC_NPROCESSORS_ONLN);
}

int Usage() {
  // This goes to stderr, as the progress lines do, so that stdout carries only the heading and the
  // table. The status 2 tells a wrong command line from the 1 that main returns when a figure
  // could not be measured.
  std::fprintf(stderr,
               "usage: tileviewer-bench [--quick] [--figure N]...\n"
               "  --quick     fewer repeats and smaller runs\n"
               "  --figure N  only figure N (1 to 9, A, E to N, S, T, X; A is figure 1); may be given more than once\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Headless unless the caller chose a platform.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  platform::HttpClient::GlobalInit();
  platform::Application app(argc, argv);
  // Read through Qt, which needs the application object to exist by now; mid(1) drops the
  // program's own name.
  const QStringList arguments = QCoreApplication::arguments().mid(1);
  // Recognised only as the first argument and ahead of the option loop, which would answer it with
  // the usage text. The process then does nothing but the child's work: no heading, no table, and
  // the child's result is the exit status.
  if (arguments.value(0) == QLatin1String("--memory-child")) return bench::MemoryChild(arguments.mid(1));

  bench::StderrMessages messages;
  bench::BenchSettings settings;
  settings.programDir = QCoreApplication::applicationDirPath();
  settings.benchProgram = QCoreApplication::applicationFilePath();
  // The settings keep only a pointer, so messages has to live as long as any figure runs; both
  // last until main returns.
  settings.messages = &messages;
  // The figures asked for. Left empty, it means all of them; a set, so that a figure named twice
  // still runs once.
  QSet<QString> only;
  for (qsizetype i = 0; i < arguments.size(); ++i) {
    if (arguments[i] == QLatin1String("--quick")) {
      settings.quick = true;
    } else if (arguments[i] == QLatin1String("--figure") && i + 1 < arguments.size()) {
      // The increment consumes the value, so the loop does not take it for an option next. A
      // --figure with nothing after it fails the condition above and ends in Usage. Upper case
      // lets "e" choose figure E.
      QString figure = arguments[++i].toUpper();
      // Both other names of figure 1 become the number its table entry carries, which is what the
      // loop over the figures compares with.
      if (figure == QLatin1String("A") || figure == QStringLiteral("A′")) figure = QStringLiteral("1");
      // These are the numbers of the table below. A figure added there must be added here too, or
      // it runs only when no figure is chosen.
      if (!QStringList{"1", "2", "3", "4", "5", "6", "7", "8", "9", "E", "F", "G", "H", "I", "J", "K", "L", "M", "N", "S", "T", "X"}.contains(figure)) return Usage();
      only.insert(figure);
    } else {
      return Usage();
    }
  }

  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  std::printf("tileviewer-bench%s: %ld cores, Qt %s, libcurl %s, %s\n", settings.quick ? " --quick" : "",
              CoresAvailable(), qVersion(), curl->version, curl->ssl_version ? curl->ssl_version : "no TLS");
  // The figures can take long, and redirected output is buffered: without the flush the heading
  // would appear only after the progress lines on stderr.
  std::fflush(stdout);

  // The figures run in this order. Each entry is a call held back until its turn, reading settings
  // by reference. Functions that give a single row are wrapped in a vector, so that the loop can
  // treat all entries alike.
  const struct {
    const char* number;
    const char* name;
    std::function<std::vector<bench::Row>()> run;
  } figures[] = {
      {"1", "warm step (A′)", [&] { return bench::WarmStep(settings); }},
      {"2", "the store's look-up of a cached tile", [&] { return std::vector{bench::CachedTileLookup(settings)}; }},
      {"3", "bulk download", [&] { return bench::BulkDownload(settings); }},
      {"4", "the walk", [&] { return std::vector{bench::Walk(settings)}; }},
      {"5", "pointer move", [&] { return std::vector{bench::PointerMove(settings)}; }},
      {"6", "memory of a bulk run", [&] { return bench::Memory(settings); }},
      {"7", "start to first redraw", [&] { return bench::StartToFirstRedraw(settings); }},
      {"8", "cold zoom step through a round trip", [&] { return bench::ColdZoomThroughLatency(settings); }},
      {"9", "bulk download through a round trip", [&] { return bench::BulkThroughLatency(settings); }},
      {"E", "cold zoom step's frames", [&] { return bench::ColdStepFrames(settings); }},
      {"F", "three zoom steps in quick succession", [&] { return bench::QuickSteps(settings); }},
      {"G", "drag over tiles in memory", [&] { return bench::Drag(settings); }},
      {"H", "stalled server", [&] { return bench::StalledServer(settings); }},
      {"I", "revalidating a view's stale tiles", [&] { return bench::Revalidation(settings); }},
      {"J", "the tile index's cost", [&] { return bench::IndexCost(settings); }},
      {"K", "a large cache: the start and the size limit", [&] { return bench::LargeCache(settings); }},
      {"L", "a failure notice during a drag", [&] { return bench::NoticeDuringDrag(settings); }},
      {"M", "browsing during an area download", [&] { return bench::BrowsingDuringDownload(settings); }},
      {"N", "an area download over a busy server", [&] { return bench::RetriesOverABusyServer(settings); }},
      {"S", "the level dialog's showing over a large cache", [&] { return bench::LevelDialogShowing(settings); }},
      {"T", "reading thousands of own layers", [&] { return bench::OwnLayersReading(settings); }},
      {"X", "the export's reads without following links", [&] { return bench::ExportLinkChecks(settings); }},
  };
  std::vector<bench::Row> rows;
  bool allRan = true;
  const bench::Clock::time_point start = bench::Clock::now();
  for (const auto& figure : figures) {
    if (!only.isEmpty() && !only.contains(QLatin1String(figure.number))) continue;
    std::fprintf(stderr, "figure %s: %s ...\n", figure.number, figure.name);
    const bench::Clock::time_point figureStart = bench::Clock::now();
    try {
      // The rows arrive together once run has returned, so a figure that throws adds none of its
      // own, only the failure row below.
      for (bench::Row& row : figure.run()) rows.push_back(std::move(row));
    } catch (const std::exception& e) {
      // The failure becomes a row of the table and the loop goes on: one figure that cannot be
      // measured does not cost the others.
      allRan = false;
      bench::Row failed;
      failed.figure = QStringLiteral("%1 %2").arg(QLatin1String(figure.number), QLatin1String(figure.name));
      failed.measured = QStringLiteral("could not be measured: ") + QString::fromLocal8Bit(e.what());
      failed.met = false;
      rows.push_back(failed);
    }
    std::fprintf(stderr, "figure %s: %s\n", figure.number, qPrintable(bench::FormatSeconds(bench::SecondsSince(figureStart))));
  }
  std::printf("\n");
  bench::PrintTable(rows, stdout);
  std::printf("\nwhole run %s\n", qPrintable(bench::FormatSeconds(bench::SecondsSince(start))));
  // Timings decide nothing here; only a figure that could not be measured fails the run.
  return allRan ? 0 : 1;
}
