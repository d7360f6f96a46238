// The living map's figures: a cold step, steps in quick succession, a drag
// and a stalled server, each against a warm step measured in the same run.
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <map>
#include <stdexcept>

#include "bench/DelayProxy.h"
#include "bench/Figures.h"
#include "bench/Measure.h"
#include "bench/Steps.h"
#include "main/MainForm.h"

namespace bench {
namespace {

constexpr int kSlowRoundTripMs = 150;

QString RoundTrips(double seconds, int roundTripMs) {
  return QString::number(seconds / (roundTripMs / 1000.0), 'f', 1) + QStringLiteral(" round trips");
}

// nginx with the tiles of zoom 11 to 14 around the view, behind a link of 150 ms.
struct SlowLink {
  explicit SlowLink(const QString& folder)
      : nginx(folder, {{11, 3, 3}, {12, 3, 3}, {13, 3, 3}, {14, 3, 3}}) {
    if (!nginx.server) throw std::runtime_error("nginx is not installed");
    if (!nginx.server->Running()) throw std::runtime_error("nginx did not start: " + nginx.server->Error().toStdString());
    proxy.emplace(nginx.server->Port(), kSlowRoundTripMs / 2);
  }
  QString Servers() const { return ServersAt(QStringLiteral("127.0.0.1:%1").arg(proxy->Port()), nginx.caFile); }

  NginxTiles nginx;
  std::optional<DelayProxy> proxy;
};

}  // namespace

// ---- E: a cold zoom step at 150 ms: its first frame against a warm step's, and the time to sharp

std::vector<Row> ColdStepFrames(const BenchSettings& settings) {
  QTemporaryDir dir;
  if (!dir.isValid()) throw std::runtime_error("cannot make a temporary folder");
  const SlowLink link(dir.path());
  const int repeats = settings.quick ? 2 : 5;
  std::vector<double> firstFrames, sharp, warmFrames;
  const int before = settings.messages->Count();
  for (int r = 0; r < repeats; ++r) {
    MapWindow window(ViewBeforeColdStep() + link.Servers(), {}, *settings.messages, kThreeByThree);
    const ColdStep cold = MeasureColdStep(window);
    firstFrames.push_back(cold.firstFrame);
    sharp.push_back(cold.sharp);
    // Both levels are now in memory: the same window's warm steps, out and in.
    window.Form().Button3Click();
    WaitSharp(window.Form(), "the way back to zoom 11");
    const WarmSteps warm = MeasureWarmSteps(window.Form(), settings.quick ? 4 : 10);
    warmFrames.push_back(Median(warm.frames));
  }
  settings.messages->ThrowIfMoreThan(before, "the cold steps");
  const double first = Median(firstFrames);
  const double warm = Median(warmFrames);
  const double toSharp = Median(sharp);
  std::vector<Row> rows;
  rows.push_back(LimitRow(QStringLiteral("E cold zoom step, 150 ms round trip, HTTP/2: its first frame (stand-ins)"),
                          QStringLiteral("step + paint ") + FormatSeconds(first),
                          QStringLiteral("a warm step's frame ") + FormatSeconds(warm),
                          PairedRatio(firstFrames, warmFrames), 1.5));
  Row row;
  row.figure = QStringLiteral("E the same step to sharp, 18 tiles");
  row.measured = FormatSeconds(toSharp) + QStringLiteral(" (") + RoundTrips(toSharp, kSlowRoundTripMs) + u')';
  row.baseline = QStringLiteral("its round trip");
  row.target = QStringLiteral("≤ 5.5 round trips");
  row.met = toSharp / (kSlowRoundTripMs / 1000.0) <= 5.5;
  rows.push_back(row);
  return rows;
}

// ---- F: three zoom steps 100 ms apart at 150 ms: sharp at the third level, and what the two passed cost

namespace {

// Tiles asked of nginx since the log had `from` lines, by zoom: distinct
// tiles of both layers, and requests.
struct Asked {
  QSet<QString> tiles;
  int requests = 0;
};
std::map<int, Asked> AskedByZoom(const QStringList& log, qsizetype from) {
  static const QRegularExpression request(QStringLiteral("^(\\S+) /xyz/(\\w+)/(\\d+)/(\\d+)/(\\d+)\\.png "));
  std::map<int, Asked> asked;
  for (qsizetype i = from; i < log.size(); ++i) {
    const QRegularExpressionMatch match = request.match(log[i]);
    if (!match.hasMatch()) continue;
    Asked& level = asked[match.captured(3).toInt()];
    level.tiles.insert(match.captured(2) + u'/' + match.captured(4) + u'/' + match.captured(5));
    ++level.requests;
  }
  return asked;
}

}  // namespace

std::vector<Row> QuickSteps(const BenchSettings& settings) {
  QTemporaryDir dir;
  if (!dir.isValid()) throw std::runtime_error("cannot make a temporary folder");
  const SlowLink link(dir.path());
  const int repeats = settings.quick ? 2 : 5;
  constexpr int kCap = 8;  // MaxRequests, as the settings name it
  std::vector<double> sharp;
  int mostTiles = 0;
  QString passed;
  const int before = settings.messages->Count();
  for (int r = 0; r < repeats; ++r) {
    MapWindow window(ViewBeforeThreeSteps() + link.Servers(), {}, *settings.messages, kThreeByThree);
    TForm1& form = window.Form();
    const qsizetype logFrom = link.nginx.server->AccessLog().size();
    const Clock::time_point start = Clock::now();
    for (int step = 0; step < 3; ++step) {
      if (step > 0) WaitFor([&] { return SecondsSince(start) >= 0.1 * step; }, 1);
      StepFrame(form, [&] { form.Button2Click(); });
    }
    const Clock::time_point last = Clock::now();
    if (form.View().Zoom() != kViewZoom + 2) throw std::runtime_error("the third step did not come to zoom 14");
    WaitSharp(form, "the third step");
    form.Image1->repaint();
    sharp.push_back(SecondsSince(last));
    const std::map<int, Asked> asked = AskedByZoom(link.nginx.server->AccessLog(), logFrom);
    QStringList counts;
    for (int zoom : {kViewZoom, kViewZoom + 1}) {
      const auto found = asked.find(zoom);
      const int tiles = found == asked.end() ? 0 : int(found->second.tiles.size());
      const int requests = found == asked.end() ? 0 : found->second.requests;
      mostTiles = std::max(mostTiles, tiles);
      counts << QStringLiteral("zoom %1: %2 tiles, %3 requests").arg(zoom).arg(tiles).arg(requests);
    }
    passed = counts.join(QStringLiteral(", "));
  }
  settings.messages->ThrowIfMoreThan(before, "the quick steps");
  const double toSharp = Median(sharp);
  Row sharpRow;
  sharpRow.figure = QStringLiteral("F three zoom steps 100 ms apart, 150 ms round trip, HTTP/2: sharp at zoom 14");
  sharpRow.measured = FormatSeconds(toSharp) + QStringLiteral(" after the last step (") +
                      RoundTrips(toSharp, kSlowRoundTripMs) + u')';
  sharpRow.baseline = QStringLiteral("its round trip");
  sharpRow.target = QStringLiteral("≤ 6 round trips");
  sharpRow.met = toSharp / (kSlowRoundTripMs / 1000.0) <= 6.0;
  Row passedRow;
  passedRow.figure = QStringLiteral("F tiles fetched for the two levels passed through (nginx's log)");
  passedRow.measured = QStringLiteral("at most %1 tiles a level (last run: %2)").arg(mostTiles).arg(passed);
  passedRow.baseline = QStringLiteral("the in-flight cap MaxRequests = %1").arg(kCap);
  passedRow.target = QStringLiteral("≤ %1 each").arg(kCap);
  passedRow.met = mostTiles <= kCap;
  return {sharpRow, passedRow};
}

// ---- G: a drag of 256 px in 16 moves over tiles in memory, at two sizes

std::vector<Row> Drag(const BenchSettings& settings) {
  // Zoom 12 and 13 around the view, far enough for a drag at 1920 x 1080.
  MapWindow window(ViewSection({kViewZoom, kViewColumn, kViewRow}) + RefusingServers(),
                   [](const QString& maps) { WriteTiles(maps, {{kViewZoom, 6, 4}, {kViewZoom + 1, 6, 4}}); },
                   *settings.messages);
  TForm1& form = window.Form();
  constexpr int kMoves = 16;
  constexpr int kStep = 16;  // px a move: 256 px in all
  const int repeats = settings.quick ? 2 : 8;
  std::vector<Row> rows;
  const int before = settings.messages->Count();
  for (const QSize windowSize : {QSize(783, 703), QSize(1920, 1080)}) {
    form.resize(windowSize);
    // A resize keeps the top-left where it was; the cached tiles lie around the middle.
    form.View().Place({kViewZoom, kViewColumn, kViewRow}, {MapView::TileSize / 2, MapView::TileSize / 2});
    form.RedrawView();
    WaitSharp(form, "the resize");
    const WarmSteps warm = MeasureWarmSteps(form, settings.quick ? 6 : 20);
    // A drag right and back, one move a frame; the first pair shows what the drag uncovers.
    const auto drag = [&](int direction, std::vector<double>* frames) {
      const QPoint from = form.View().Middle();
      form.Image1MouseDown(platform::MouseButton::Left, Qt::NoModifier, from.x(), from.y());
      for (int m = 1; m <= kMoves; ++m) {
        const QPoint to = from + QPoint(direction * m * kStep, 0);
        const double frame =
            StepFrame(form, [&] { form.Image1MouseMove(Qt::LeftButton, Qt::NoModifier, to.x(), to.y()); });
        if (!frames) continue;
        if (!form.StatusBar1->PanelText(8).isEmpty())
          throw std::runtime_error("a drag's frame lacked tiles: " + form.StatusBar1->PanelText(8).toStdString());
        frames->push_back(frame);
      }
      const QPoint end = from + QPoint(direction * kMoves * kStep, 0);
      form.Image1MouseUp(platform::MouseButton::Left, Qt::NoModifier, end.x(), end.y());
      WaitSharp(form, "the drag");
    };
    drag(+1, nullptr);
    drag(-1, nullptr);
    std::vector<double> frames;
    std::vector<double> dragSeconds;
    for (int r = 0; r < repeats; ++r) {
      for (const int direction : {+1, -1}) {
        std::vector<double> moves;
        drag(direction, &moves);
        double total = 0;
        for (double move : moves) total += move;
        dragSeconds.push_back(total);
        frames.insert(frames.end(), moves.begin(), moves.end());
      }
    }
    const QSize map = form.Image1->size();
    const double perSecond = kMoves / Median(dragSeconds);
    const double warmFrame = Median(warm.frames);
    const double moveFrame = Median(frames);
    Row fps;
    fps.figure = QStringLiteral("G drag of 256 px in 16 moves, map %1 x %2, tiles in memory").arg(map.width()).arg(map.height());
    fps.measured = QString::number(perSecond, 'f', 0) + QStringLiteral(" frames/s");
    fps.baseline = QStringLiteral("a frame a display refresh, 60 frames/s");
    fps.ratio = FormatRatio(perSecond / 60.0);
    fps.target = QStringLiteral("≥ 60 frames/s");
    fps.met = perSecond >= 60.0;
    rows.push_back(fps);
    Row move;
    move.figure = QStringLiteral("G a move's frame, map %1 x %2").arg(map.width()).arg(map.height());
    move.measured = QStringLiteral("move + paint ") + FormatSeconds(moveFrame);
    move.baseline = QStringLiteral("a warm step's frame ") + FormatSeconds(warmFrame);
    move.ratio = FormatRatio(moveFrame / warmFrame);
    move.target = QStringLiteral("for comparison");
    rows.push_back(move);
  }
  settings.messages->ThrowIfMoreThan(before, "the drags");
  return rows;
}

// ---- H: a stalled server: a step away during the wait, and the way back

std::vector<Row> StalledServer(const BenchSettings& settings) {
  QTemporaryDir dir;
  if (!dir.isValid()) throw std::runtime_error("cannot make a temporary folder");
  // Connections taken and HEADs answered with their headers; every GET gets
  // nothing back until the server stops.
  const demo::Certificates certificates = demo::Certificates::Make();
  const QString caFile = dir.filePath(QStringLiteral("ca.pem"));
  if (!certificates.WriteCaFile(caFile)) throw std::runtime_error("cannot write " + caFile.toStdString());
  demo::TlsServer stalling(certificates, [](const demo::HttpRequest& request) {
    demo::HttpReply reply;
    reply.body = QByteArray(20000, 's');
    if (request.method == "GET") reply.kind = demo::HttpReply::Kind::Hold;
    return reply;
  });
  std::vector<Row> rows;
  {
    // Zoom 11 and 12 cached, 13 not: a step in waits for the server.
    MapWindow window(ViewBeforeColdStep() + ServersAt(stalling.HostAndPort(), caFile),
                     [](const QString& maps) { WriteTiles(maps, {{kViewZoom - 1, 3, 3}, {kViewZoom, 3, 3}}); },
                     *settings.messages);
    TForm1& form = window.Form();
    const WarmSteps warm = MeasureWarmSteps(form, settings.quick ? 6 : 20);
    const double warmFrame = Median(warm.frames);
    form.Button2Click();
    WaitSharp(form, "zoom 12 from the cache");
    if (!stalling.Requests().empty()) throw std::runtime_error("the cached levels asked the server");

    StepFrame(form, [&] { form.Button2Click(); });
    if (!WaitFor([&] { return !stalling.Requests().empty(); }, 10))
      throw std::runtime_error("the step to zoom 13 asked the stalling server nothing");
    // Rounds of a step away 1 s into the wait and one back 0.5 s later, all
    // well within the 30 s the server's transfers may stall.
    std::vector<double> awayFrames, backFrames;
    size_t newRequests = 0;
    for (int r = 0; r < (settings.quick ? 2 : 5); ++r) {
      RunEventsFor(1.0);
      awayFrames.push_back(StepFrame(form, [&] { form.Button3Click(); }));
      if (form.View().Zoom() != kViewZoom || !form.StatusBar1->PanelText(8).isEmpty())
        throw std::runtime_error("the step away did not show zoom 12 whole: " +
                                 form.StatusBar1->PanelText(8).toStdString());
      RunEventsFor(0.5);
      const size_t requestsBefore = stalling.Requests().size();
      backFrames.push_back(StepFrame(form, [&] { form.Button2Click(); }));
      if (form.View().Zoom() != kViewZoom + 1) throw std::runtime_error("the way back did not come to zoom 13");
      RunEventsFor(1.0);
      newRequests += stalling.Requests().size() - requestsBefore;
    }
    const double away = Median(awayFrames);
    const double back = Median(backFrames);
    rows.push_back(LimitRow(QStringLiteral("H stalled server (HEAD answered, GET held): a step away 1 s into the wait"),
                            QStringLiteral("step + paint ") + FormatSeconds(away),
                            QStringLiteral("a warm step's frame ") + FormatSeconds(warmFrame), away / warmFrame, 1.5));
    Row backRow;
    backRow.figure = QStringLiteral("H coming back to the stalled level 0.5 s after leaving it");
    backRow.measured = QStringLiteral("step + paint %1 (stand-ins), %2 new requests at the server in the next 1 s")
                           .arg(FormatSeconds(back))
                           .arg(newRequests);
    backRow.baseline = QStringLiteral("a warm step's frame ") + FormatSeconds(warmFrame);
    backRow.ratio = FormatRatio(back / warmFrame);
    backRow.target = QStringLiteral("within a display frame (16.7 ms), no new request");
    backRow.met = back <= 1 / 60.0 && newRequests == 0;
    rows.push_back(backRow);
  }  // the window goes first: its transfers end at once
  return rows;
}

}  // namespace bench
