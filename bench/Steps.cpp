/*
 * Drives the main window through zoom steps and times them, and prepares what such a run needs:
 * settings text, tile files on disk and a local nginx. A MapWindow writes its settings and cache,
 * builds the form and waits until it is sharp; MeasureWarmSteps or MeasureColdStep then calls the
 * form's button handlers on it. The waiting runs on the caller's thread by pumping the event loop
 * in WaitFor, while StepFrame and BarePaint time their work without pumping it. Set-up and
 * measuring failures are thrown as std::runtime_error, so a figure either has sound preconditions
 * or no value.
 */
#include "bench/Steps.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QPainter>
#include <QSaveFile>
#include <QTimer>
#include <cmath>
#include <stdexcept>

#include "bench/Measure.h"
#include "main/MainForm.h"
#include "tools/demo/DemoServers.h"

namespace bench {

// The condition is tested before the clock, so one that already holds returns true without running
// an event, even with a timeout of 0. The clock is read only between rounds of events, so a slow
// handler can carry the wait past timeoutSeconds.
bool WaitFor(const std::function<bool()>& done, double timeoutSeconds) {
  const Clock::time_point start = Clock::now();
  // Some changes come without an event (the loader dropping a tile no longer
  // wanted), so the loop also wakes every millisecond to look.
  QTimer tick;
  tick.start(1);
  while (!done()) {
    if (SecondsSince(start) >= timeoutSeconds) return false;
    // WaitForMoreEvents blocks while the queue is empty; the ticking timer is what brings it back
    // to test done() and the timeout.
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  return true;
}

void RunEventsFor(double seconds) {
  const Clock::time_point start = Clock::now();
  // The limit lies a second beyond the condition, so it is normally the condition that ends the
  // wait, and the result needs no look.
  WaitFor([&] { return SecondsSince(start) >= seconds; }, seconds + 1);
}

bool Sharp(const TForm1& form) { return form.TilesOnTheirWay() == 0 && form.StatusBar1->PanelText(8).isEmpty(); }

void WaitSharp(TForm1& form, const char* during, double timeoutSeconds) {
  if (WaitFor([&] { return Sharp(form); }, timeoutSeconds)) return;
  QString missing;
  // Called only for its exception, whose text names the first tile missing from memory. When every
  // picture is there, missing stays empty and the message ends after the panel's text.
  try {
    ShownPictures(form);
  } catch (const std::exception& e) {
    missing = QStringLiteral(" (") + QString::fromStdString(e.what()) + u')';
  }
  throw std::runtime_error(QStringLiteral("%1: not sharp after %2 s, %3 tiles on their way, last panel \"%4\"%5")
                               .arg(QLatin1String(during))
                               .arg(timeoutSeconds)
                               .arg(form.TilesOnTheirWay())
                               .arg(form.StatusBar1->PanelText(8), missing)
                               .toStdString());
}

double StepFrame(TForm1& form, const std::function<void()>& step) {
  const Clock::time_point start = Clock::now();
  step();
  // repaint() paints before it returns. update() would only queue the paint, and the clock would
  // stop before the frame was drawn.
  form.Image1->repaint();
  return SecondsSince(start);
}

void SizeMapTo(TForm1& form, QSize size) {
  // The tool bar and the status bar take what the map does not; twice, as
  // the status bar may wrap at another width. A resize keeps the map's
  // top-left; the figures want the middle where the settings put it.
  const TileKey centre = form.View().Centre();
  const QPoint offset = form.View().CentreOffset();
  for (int round = 0; round < 2 && form.Image1->size() != size; ++round) {
    // The window changes by what the map lacks: a map of 760 x 600 that should be 768 x 768 makes
    // the window 8 wider and 168 higher.
    form.resize(form.size() + size - form.Image1->size());
    // Lets the pending resize and layout events run, so that the next comparison sees the map's
    // new size.
    QCoreApplication::processEvents();
  }
  form.View().Place(centre, offset);
  form.RedrawView();
  if (form.Image1->size() != size)
    throw std::runtime_error(QStringLiteral("the map is %1 x %2, not %3 x %4")
                                 .arg(form.Image1->width())
                                 .arg(form.Image1->height())
                                 .arg(size.width())
                                 .arg(size.height())
                                 .toStdString());
}

// Walks the cells column by column from the one that covers the left and top edges. On a 768 x 768
// map with the centre tile at (256, 256), firstCell gives -1, the columns start at 0, 256 and 512,
// and the next, at 768, is outside: nine pictures in all.
std::vector<PlacedPicture> ShownPictures(TForm1& form) {
  const MapView& view = form.View();
  const QPoint centreAt = view.Middle() - view.CentreOffset();  // the centre tile's top-left
  const QSize size = view.Size();
  const auto firstCell = [](int origin) {
    int i = 0;
    while (origin + i * MapView::TileSize > 0) --i;
    return i;
  };
  std::vector<PlacedPicture> placed;
  for (int i = firstCell(centreAt.x()); centreAt.x() + i * MapView::TileSize < size.width(); ++i) {
    for (int j = firstCell(centreAt.y()); centreAt.y() + j * MapView::TileSize < size.height(); ++j) {
      const TileKey tile{view.Zoom(), view.Centre().column + i, view.Centre().row + j};
      const QImage* picture = form.Memory().Picture({view.ShownLayerIndex(), tile});
      if (!picture)
        throw std::runtime_error(QStringLiteral("no picture in memory for %1 on a map of %2 x %3")
                                     .arg(tile.Text())
                                     .arg(size.width())
                                     .arg(size.height())
                                     .toStdString());
      // The QImage is held by value and shares its pixels, so the list stays usable even if the
      // window's memory later drops the tile.
      placed.push_back({centreAt + QPoint(i, j) * MapView::TileSize, *picture});
    }
  }
  return placed;
}

double BarePaint(const std::vector<PlacedPicture>& pictures, QImage& into) {
  const Clock::time_point start = Clock::now();
  QPainter painter(&into);
  for (const PlacedPicture& placed : pictures) painter.drawImage(placed.at, placed.picture);
  // Ended by hand so that finishing the paint is inside the time; the destructor would run only
  // after the return value was worked out.
  painter.end();
  return SecondsSince(start);
}

// Scales by a power of two, so zooming out works as well as zooming in. From tile (3637, 1612) at
// zoom 12, zoom 11 has a scale of 0.5: x is 465600, which is 1818.75 tiles, and y is 206400, which
// is 806.25 tiles, so the tile is (1818, 806).
TileKey TileUnderViewMiddle(int zoom) {
  // The middle of kViewColumn / kViewRow at kViewZoom, as a world pixel at zoom.
  const double scale = std::ldexp(1.0, zoom - kViewZoom);
  const double x = (double(kViewColumn) * MapView::TileSize + MapView::TileSize / 2) * scale;
  const double y = (double(kViewRow) * MapView::TileSize + MapView::TileSize / 2) * scale;
  return {zoom, int(std::floor(x / MapView::TileSize)), int(std::floor(y / MapView::TileSize))};
}

// Each block is a full rectangle: 3 columns and 3 rows on each side make 7 x 7, or 49 files for a
// layer. A failure throws at once and leaves the files already written in place.
void WriteTiles(const QString& root, const std::vector<TileBlock>& blocks) {
  for (const TileBlock& block : blocks) {
    const TileKey middle = TileUnderViewMiddle(block.zoom);
    for (const char* layer : {"std", "dem_png"}) {
      if (QLatin1String(layer) == QLatin1String("dem_png") && block.zoom > MapView::ElevationZoomLimit) continue;
      // One path serves both uses, after "/xyz" as the request to the demo servers and after root
      // as the file's name, so the two layouts cannot drift apart.
      const auto pathOf = [&](int x, int y) {
        return QStringLiteral("/%1/%2/%3/%4.png").arg(QLatin1String(layer)).arg(block.zoom).arg(x).arg(y);
      };
      // Making a demo tile takes milliseconds; every tile of a level gets
      // the middle one's picture, which costs the viewer the same.
      const std::optional<QByteArray> body =
          demo::DemoTileBody(demo::DemoServer::Gsi, "/xyz" + pathOf(middle.column, middle.row).toLatin1());
      if (!body) throw std::runtime_error("the demo servers have no tile " + pathOf(middle.column, middle.row).toStdString());
      for (int x = middle.column - block.columnsEachSide; x <= middle.column + block.columnsEachSide; ++x) {
        for (int y = middle.row - block.rowsEachSide; y <= middle.row + block.rowsEachSide; ++y) {
          const QString path = root + pathOf(x, y);
          QDir().mkpath(QFileInfo(path).path());
          // QSaveFile puts the file under its name only on commit(), so a failed write leaves no
          // partial tile there. A folder that mkpath could not make shows up here as a failed
          // open.
          QSaveFile file(path);
          if (!file.open(QIODevice::WriteOnly) || file.write(*body) != body->size() || !file.commit())
            throw std::runtime_error("cannot write " + path.toStdString());
        }
      }
    }
  }
}

// The certificates and the CA file are made even where nginx is missing, so caFile names a written
// file in either case. Callers have to look at server before they use it.
NginxTiles::NginxTiles(const QString& folder, const std::vector<TileBlock>& blocks)
    : certificates(demo::Certificates::Make()), caFile(QDir(folder).filePath(QStringLiteral("ca.pem"))) {
  QDir().mkpath(folder);
  if (!certificates.WriteCaFile(caFile)) throw std::runtime_error("cannot write " + caFile.toStdString());
  if (demo::NginxServer::Program().isEmpty()) return;
  WriteTiles(QDir(folder).filePath(QStringLiteral("xyz")), blocks);
  // Started last, when the tiles it is to serve are already in the folder.
  server.emplace(certificates, folder, true);
}

QString ViewSection(const TileKey& centre, std::optional<QPoint> offset) {
  QString text = QStringLiteral("[View]\nZoomLevel=%1\nCurrentCol=%2\nCurrentRow=%3\n")
                     .arg(centre.zoom)
                     .arg(centre.column)
                     .arg(centre.row);
  if (offset) text += QStringLiteral("OffsetX=%1\nOffsetY=%2\n").arg(offset->x()).arg(offset->y());
  return text;
}

// Halving gives the parent tile and the remainder tells which half of it: 3637 is odd, so the
// middle is in the right half at 128 + 64 = 192; 1612 is even, so it is in the upper half at 0 +
// 64 = 64.
QString ViewBeforeColdStep() {
  // The middle of kViewColumn / kViewRow at zoom 12 is (192, 64) into tile
  // (1818, 806) at zoom 11; zoomed in about it, the 768 x 768 map shows the
  // 3 x 3 tiles around (3637, 1612) whole.
  return ViewSection({kViewZoom - 1, kViewColumn / 2, kViewRow / 2},
                     QPoint((kViewColumn % 2) * 128 + 64, (kViewRow % 2) * 128 + 64));
}

QString ViewBeforeThreeSteps() {
  // Three steps in multiply the middle's offset by 8: from (176, 48) in tile
  // (1818, 806) at zoom 11 it comes to (128, 128) in tile (14549, 6449) at
  // zoom 14, so the 768 x 768 map again shows 3 x 3 tiles whole.
  return ViewSection({kViewZoom - 1, kViewColumn / 2, kViewRow / 2}, QPoint(176, 48));
}

QString ServersAt(const QString& hostAndPort, const QString& caFile, int connections, int requests) {
  return QStringLiteral("[Servers]\nGsiHost=%1\nOsmHost=%1\nTopoHost=%1\nCaFile=%2\nMaxConnections=%3\nMaxRequests=%4\n")
      .arg(hostAndPort, caFile)
      .arg(connections)
      .arg(requests);
}

// settingsText follows the [Form] keys directly, so it has to begin with a section line of its
// own, or its first keys would count as [Form] keys. Settings and cache are both on disk before
// the form is built.
MapWindow::MapWindow(const QString& settingsText, const std::function<void(const QString& maps)>& fill,
                     const StderrMessages& messages, std::optional<QSize> mapSize) {
  if (!m_dir.isValid()) throw std::runtime_error("cannot make a temporary folder: " + m_dir.errorString().toStdString());
  const QString settingsPath = m_dir.filePath(QStringLiteral("tileviewer.INI"));
  QSaveFile settings(settingsPath);
  const QByteArray text = (QStringLiteral("[Form]\nTop=53\nLeft=230\nWidth=783\nHeight=703\nconfirm=1\nInitMax=0\n") +
                           settingsText)
                              .toUtf8();
  if (!settings.open(QIODevice::WriteOnly) || settings.write(text) != text.size() || !settings.commit())
    throw std::runtime_error("cannot write " + settingsPath.toStdString());
  if (fill) fill(m_dir.filePath(QStringLiteral("Maps")));
  m_in.emplace(m_dir.path());
  // Counted before the form exists, so that messages from its construction count against the start
  // too.
  const int before = messages.Count();
  m_form = std::make_unique<TForm1>(settingsPath);
  m_form->show();
  // Resized before the wait, as another map size can need other tiles.
  if (mapSize) SizeMapTo(*m_form, *mapSize);
  WaitSharp(*m_form, "the start of the view");
  messages.ThrowIfMoreThan(before, "the start of the view");
}

// Defined here because deleting the form needs the complete TForm1, which the header only
// declares. The members go in reverse order: the form, then the working folder's hold, then the
// temporary folder.
MapWindow::~MapWindow() = default;

WarmSteps MeasureWarmSteps(TForm1& form, int steps) {
  const int outer = form.View().Zoom();
  // Both levels shown once, so that each is in memory.
  form.Button2Click();
  WaitSharp(form, "the level in");
  form.Button3Click();
  WaitSharp(form, "the level out");
  WarmSteps warm;
  QImage bare(form.Image1->size(), QImage::Format_RGB32);
  // Two unrecorded steps are one in and one out, so step 0 again starts from the outer level.
  for (int s = -2; s < steps; ++s) {  // two steps first, to warm the caches
    const bool in = form.View().Zoom() == outer;
    const double frame = StepFrame(form, [&] { in ? form.Button2Click() : form.Button3Click(); });
    // A warm step gets no wait: text in the panel right after the frame means that it was painted
    // without all its tiles, and its time would not be a warm one.
    if (!form.StatusBar1->PanelText(8).isEmpty())
      throw std::runtime_error("a warm step lacked tiles: " + form.StatusBar1->PanelText(8).toStdString());
    const std::vector<PlacedPicture> pictures = ShownPictures(form);
    const double barePaint = BarePaint(pictures, bare);
    // Runs what the step left queued outside both timings, before the next step starts.
    QCoreApplication::processEvents();
    if (s < 0) continue;
    warm.frames.push_back(frame);
    warm.bare.push_back(barePaint);
    warm.cells = int(pictures.size());
  }
  // An odd number of steps ends on the inner level; the window is handed back on the level it came
  // with.
  if (form.View().Zoom() != outer) {
    form.Button3Click();
    WaitSharp(form, "the way back out");
  }
  return warm;
}

ColdStep MeasureColdStep(MapWindow& window) {
  TForm1& form = window.Form();
  ColdStep cold;
  // Started before the step, so sharp includes firstFrame and is not the time between the two.
  const Clock::time_point start = Clock::now();
  cold.firstFrame = StepFrame(form, [&] { form.Button2Click(); });
  // Guards against a view that was not set up by ViewBeforeColdStep, which would time a step to
  // other tiles.
  const TileKey expected{kViewZoom, kViewColumn, kViewRow};
  if (form.View().Zoom() != expected.zoom || form.View().Centre().column != expected.column ||
      form.View().Centre().row != expected.row)
    throw std::runtime_error("the cold step did not come to " + expected.Text().toStdString());
  WaitSharp(form, "the cold zoom step");
  // The tiles can be in before they are painted; this puts the last paint inside the time.
  form.Image1->repaint();
  cold.sharp = SecondsSince(start);
  return cold;
}

}  // namespace bench
