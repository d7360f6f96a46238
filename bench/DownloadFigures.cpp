// Browsing while an area download runs beside the map: warm steps of the
// window during a run against the same steps once it has ended, the run
// shown as "Cash" shows it and writing into the window's own cache.
#include "bench/DownloadFigures.h"

#include <QCoreApplication>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <stdexcept>

#include "bench/Measure.h"
#include "bench/Scene.h"
#include "bench/Steps.h"
#include "caching/DownloadingForm.h"
#include "main/MainForm.h"

namespace bench {
namespace {

// A user's pace: a step every so often, the window's events served between.
constexpr double kBetweenSteps = 0.04;

// Steps in and out of the level under the view, each frame painted at once,
// spread over the run; while running() holds, at most `steps` of them.
// Throws when a step lacked tiles.
std::vector<double> WarmFrames(TForm1& form, int steps, const std::function<bool()>& running) {
  std::vector<double> frames;
  const int outer = form.View().Zoom();
  while (static_cast<int>(frames.size()) < steps && running()) {
    const bool in = form.View().Zoom() == outer;
    const double frame = StepFrame(form, [&] { in ? form.Button2Click() : form.Button3Click(); });
    if (!form.StatusBar1->PanelText(8).isEmpty())
      throw std::runtime_error("a warm step lacked tiles: " + form.StatusBar1->PanelText(8).toStdString());
    // A frame that the run's end overtook is not one beside it.
    if (running()) frames.push_back(frame);
    RunEventsFor(kBetweenSteps);
  }
  if (form.View().Zoom() != outer) form.Button3Click();
  return frames;
}

}  // namespace

std::vector<Row> BrowsingDuringDownload(const BenchSettings& settings) {
  QTemporaryDir dir;
  Checked(dir);
  TileServer server(DemoStandardTile(), dir.filePath(QStringLiteral("ca.pem")));
  // The view's levels 12 and 13 cached; the servers the window knows refuse,
  // so every frame is drawn from memory whatever the run does.
  MapWindow window(ViewSection({kViewZoom, kViewColumn, kViewRow}) + RefusingServers(),
                   [](const QString& maps) { WriteTiles(maps, {{kViewZoom, 3, 3}, {kViewZoom + 1, 3, 3}}); },
                   *settings.messages);
  TForm1& form = window.Form();
  TFormDounloading dialog;
  form.SetCacheDialogs(nullptr, &dialog);  // the tiles the run stores reach the window
  form.Button2Click();
  WaitSharp(form, "the level in");
  form.Button3Click();
  WaitSharp(form, "the level out");

  const LevelFlags levels = LevelRange(kViewZoom + 1, 18);
  const int rounds = settings.quick ? 2 : 5;
  const int steps = settings.quick ? 10 : 25;  // about a second of a run of two
  std::vector<double> during, without, browsedRuns, aloneRuns;
  std::int64_t n = 0;
  int column = kViewColumn - 40;  // well away from the view, a tile of its own each run: none of it cached yet
  // Starts a run as "Cash" does, with browsing(running) meanwhile; the
  // run's seconds, and what browsing returned.
  const auto run = [&](const std::function<std::vector<double>(const std::function<bool()>&)>& browsing,
                       std::vector<double>& frames) {
    const std::vector<TileKey> listed = {{kViewZoom, column, kViewRow + 20}};
    column -= 2;
    n = static_cast<std::int64_t>(WalkOrder(listed, levels).size());
    dialog.Request = BulkRequest(server.BaseUrl(), server.CaFile(), QStringLiteral("./Maps"), kViewZoom, listed, levels);
    dialog.RequestZoom = kViewZoom;
    dialog.TotalTiles = n;
    const Clock::time_point start = Clock::now();
    dialog.Start();
    // Under way: its reports reach the window.
    if (!WaitFor([&] { return dialog.Memo1->blockCount() >= 100 || !dialog.Running(); }, 60))
      throw std::runtime_error("the run did not get under way");
    frames = browsing([&] { return dialog.Running(); });
    if (!WaitFor([&] { return !dialog.Running(); }, 120)) throw std::runtime_error("the run did not end");
    const double seconds = SecondsSince(start);
    CheckDownloadedAll(dialog, n, QStringLiteral("the run beside the map"));
    dialog.Button2->click();
    return seconds;
  };
  const int before = settings.messages->Count();
  for (int r = 0; r < rounds; ++r) {
    std::vector<double> frames;
    browsedRuns.push_back(run([&](const std::function<bool()>& running) { return WarmFrames(form, steps, running); }, frames));
    std::vector<double> none;
    aloneRuns.push_back(run([](const std::function<bool()>&) { return std::vector<double>(); }, none));
    if (frames.size() < 5)
      throw std::runtime_error(QStringLiteral("the run ended after %1 steps beside it").arg(frames.size()).toStdString());
    WaitSharp(form, "the end of the run");
    const std::vector<double> alone = WarmFrames(form, static_cast<int>(frames.size()), [] { return true; });
    during.insert(during.end(), frames.begin(), frames.end());
    without.insert(without.end(), alone.begin(), alone.end());
  }
  settings.messages->ThrowIfMoreThan(before, "the steps beside the runs");

  std::vector<Row> rows;
  rows.push_back(LimitRow(QStringLiteral("M warm step, zoom 12 ⇄ 13, every %1 ms while an area download of %2 tiles runs beside the map")
                              .arg(kBetweenSteps * 1000)
                              .arg(QLocale(QLocale::English).toString(static_cast<qlonglong>(n))),
                          QStringLiteral("step + paint ") + FormatSeconds(Median(during)),
                          QStringLiteral("the same step with no download ") + FormatSeconds(Median(without)),
                          PairedRatio(during, without), 1.5));
  const auto pace = [&](const std::vector<double>& seconds) {
    const double median = Median(seconds);
    return FormatSeconds(median) + QStringLiteral(" (") + QString::number(double(n) / median, 'f', 0) +
           QStringLiteral(" tiles/s)");
  };
  Row paceRow;
  paceRow.figure = QStringLiteral("M the run's time while browsed (%1 steps)").arg(steps);
  paceRow.measured = pace(browsedRuns);
  paceRow.baseline = QStringLiteral("the same run with nobody browsing ") + pace(aloneRuns);
  paceRow.ratio = FormatRatio(PairedRatio(browsedRuns, aloneRuns));
  paceRow.target = QStringLiteral("for comparison");
  rows.push_back(paceRow);
  return rows;
}

}  // namespace bench
