/*
 * Prepares the files, servers and requests for benchmark runs and drives the progress dialog
 * through one run. DemoBody supplies tile bodies, which CacheView writes to disk, while TileServer
 * sends a single given body over HTTPS. BulkRequest joins a server address, a CA file and tiles
 * into a request; RunModal hands it to the dialog and times it, and CheckDownloadedAll then judges
 * the dialog's log. StderrMessages and WorkIn change state outside themselves for as long as they
 * live, so their scope must cover the work that relies on them.
 */
#include "bench/Scene.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QTimer>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include "bench/Measure.h"
#include "caching/DownloadingForm.h"
#include "tiles/TileStore.h"
#include "platform/WorkerThread.h"
#include "tools/demo/DemoServers.h"

namespace bench {
namespace {


// QSaveFile replaces the target only at commit, so a failed write leaves an earlier file as it
// was. The result of mkpath is not looked at; a missing folder shows up as a failed open.
void WriteFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).path());
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
    throw std::runtime_error("cannot write " + path.toStdString() + ": " + file.errorString().toStdString());
}

QByteArray DemoBody(const QByteArray& target) {
  const std::optional<QByteArray> body = demo::DemoTileBody(demo::DemoServer::Gsi, target);
  if (!body) throw std::runtime_error("the demo server has no tile " + target.toStdString());
  return *body;
}

// Adds the four children as a group, then descends into each in turn. Levels that are not ticked
// are still passed through: with only the level two below ticked, the first step adds nothing and
// the next adds 16 tiles in four groups. Stopping at deepest avoids walking levels that would add
// nothing, each four times the size of the last.
void WalkBelow(const TileKey& tile, const LevelFlags& levels, int deepest, std::vector<TileKey>& out) {
  if (tile.zoom < LowestLevel || tile.zoom >= HighestLevel || tile.zoom >= deepest) return;
  const std::array<TileKey, 4> children = tile.Children();
  if (Ticked(levels, tile.zoom + 1)) out.insert(out.end(), children.begin(), children.end());
  for (const TileKey& child : children) WalkBelow(child, levels, deepest, out);
}

}  // namespace

StderrMessages::StderrMessages() { platform::SetMessageDialogs(this); }

// Sets null rather than whatever was in place before, so two of these objects must not overlap.
StderrMessages::~StderrMessages() { platform::SetMessageDialogs(nullptr); }

void StderrMessages::Note(const QString& text) {
  m_texts << text;
  std::fprintf(stderr, "message box: %s\n", text.toUtf8().constData());
}

// Callers pass the Count() they took before a step. With 2 then and 3 texts now, only the third is
// reported.
void StderrMessages::ThrowIfMoreThan(int count, const char* during) const {
  if (Count() <= count) return;
  throw std::runtime_error(std::string("the viewer showed a message during ") + during + ": " +
                           m_texts.mid(count).join(QStringLiteral("; ")).toStdString());
}

// The old directory is saved before the change. If entering dir fails, the constructor throws and
// the destructor does not run, which is right because nothing has changed. Nested objects must end
// in reverse order.
WorkIn::WorkIn(const QString& dir) : m_previous(QDir::currentPath()) {
  if (!QDir::setCurrent(dir)) throw std::runtime_error("cannot enter " + dir.toStdString());
}

WorkIn::~WorkIn() { QDir::setCurrent(m_previous); }

QString RefusingServers() {
  // Port 9 on loopback has no listener: every request is refused at once.
  return QStringLiteral("[Servers]\nGsiHost=127.0.0.1:9\nOsmHost=127.0.0.1:9\nTopoHost=127.0.0.1:9\n");
}

// serversSection is appended after the numbers are filled in, so a percent sign in it is left
// alone. It has to bring its own section heading, as the text from RefusingServers does.
void WriteViewSettings(const QString& path, const QString& serversSection) {
  const QString text = QStringLiteral("[Form]\nTop=53\nLeft=230\nWidth=783\nHeight=703\nconfirm=1\nInitMax=0\n"
                                      "[View]\nCurrentCol=%1\nCurrentRow=%2\nZoomLevel=%3\n")
                           .arg(kViewColumn)
                           .arg(kViewRow)
                           .arg(kViewZoom) +
                       serversSection;
  WriteFile(path, text.toUtf8());
}

QStringList CacheView(const QString& folder) {
  QStringList paths;
  // The layer loop is outermost, which puts all map tiles ahead of the elevation tiles in the
  // returned list.
  for (const char* layer : {"std", "dem_png"}) {
    for (int i = 0; i < kViewColumns; ++i) {
      for (int j = 0; j < kViewRows; ++j) {
        // The block starts one tile left of and one above the view's own: columns 3636 to 3639 and
        // rows 1611 to 1613.
        const int x = kViewColumn + i - 1;
        const int y = kViewRow + j - 1;
        const QString subDir = QStringLiteral("/") + QLatin1String(layer);
        const QString path = TilePath(QStringLiteral("./Maps"), TileLayer{5, 18, {}, QStringLiteral(".png"), subDir},
                                      {kViewZoom, x, y});
        // folder is joined on only for writing; the returned path stays relative. The same subDir
        // forms the request, as in /xyz/std/12/3636/1611.png.
        WriteFile(QDir(folder).filePath(path), DemoBody(QStringLiteral("/xyz%1/%2/%3/%4.png")
                                                            .arg(subDir)
                                                            .arg(kViewZoom)
                                                            .arg(x)
                                                            .arg(y)
                                                            .toLatin1()));
        paths << path;
      }
    }
  }
  return paths;
}

QByteArray DemoStandardTile() {
  return DemoBody(QStringLiteral("/xyz/std/%1/%2/%3.png").arg(kViewZoom).arg(kViewColumn).arg(kViewRow).toLatin1());
}

// Members are initialized in the order the class declares them, so the body and the counter exist
// before the server whose handler uses them. The CA file is written before the constructor
// returns, so a client can be given it straight away.
TileServer::TileServer(QByteArray body, const QString& caFile)
    : m_certificates(demo::Certificates::Make()),
      m_caFile(caFile),
      m_body(std::move(body)),
      m_server(m_certificates, [this](const demo::HttpRequest&) { return Answer(); }) {
  if (!m_certificates.WriteCaFile(m_caFile)) throw std::runtime_error("cannot write " + m_caFile.toStdString());
}

demo::HttpReply TileServer::Answer() {
  ++m_requests;
  m_server.ClearRequests();
  demo::HttpReply reply;
  reply.body = m_body;
  return reply;
}

QString TileServer::BaseUrl() const { return QStringLiteral("https://%1/xyz/std/").arg(HostAndPort()); }

// Numbers that are no level are skipped, so a range may reach past the ends; from greater than to
// ticks nothing.
LevelFlags LevelRange(int from, int to) {
  LevelFlags levels{};
  for (int level = from; level <= to; ++level)
    if (IsLevel(level)) levels[LevelIndex(level)] = true;
  return levels;
}

TileLayer StandardLayer(const QString& baseUrl) {
  return TileLayer{5, 18, baseUrl, QStringLiteral(".png"), QStringLiteral("/std")};
}

// Each given tile is listed whether or not its own level is ticked, followed by everything below
// it. Repeats are kept, so a tile given along with its ancestor can appear twice.
std::vector<TileKey> WalkOrder(const std::vector<TileKey>& tiles, const LevelFlags& levels) {
  std::vector<TileKey> order;
  const int deepest = DeepestTicked(levels);
  for (const TileKey& tile : tiles) {
    order.push_back(tile);
    WalkBelow(tile, levels, deepest, order);
  }
  return order;
}

std::vector<QByteArray> TileUrls(const QString& baseUrl, const std::vector<TileKey>& tiles) {
  std::vector<QByteArray> urls;
  urls.reserve(tiles.size());
  const TileLayer layer = StandardLayer(baseUrl);
  for (const TileKey& tile : tiles) urls.push_back(TileUrl(layer, tile).toLatin1());
  return urls;
}

DownloadRequest BulkRequest(const QString& baseUrl, const QString& caFile, const QString& mapRoot, int zoom,
                            std::vector<TileKey> tiles, const LevelFlags& levels) {
  DownloadRequest request;
  request.layer = StandardLayer(baseUrl);
  request.mapRoot = mapRoot;
  request.httpOptions.userAgent = QStringLiteral("tileviewer-bench");
  request.httpOptions.caFile = caFile;
  request.zoom = zoom;
  request.tiles = std::move(tiles);
  request.levels = levels;
  return request;
}

// Blocks until the dialog closes. The zoom is read before the request is moved into the dialog.
double RunModal(TFormDounloading& dialog, DownloadRequest request, std::int64_t totalTiles) {
  dialog.RequestZoom = request.zoom;
  dialog.TotalTiles = totalTiles;
  dialog.Request = std::move(request);

  // The run has ended once its worker is gone and the dialog offers OK.
  std::optional<Clock::time_point> ended;
  // Fires inside the modal dialog's event loop, so the end is noticed about a millisecond late. It
  // is declared after ended, which its handler writes to, and so is destroyed first.
  QTimer watch;
  watch.setInterval(1);
  QObject::connect(&watch, &QTimer::timeout, &dialog, [&] {
    // The test on ended keeps OK from being pressed twice. LiveCount is not tied to this dialog,
    // so a worker left alive elsewhere also holds the run open.
    if (ended || !dialog.isVisible() || dialog.RunningWorker() || dialog.Button2->isHidden() ||
        platform::WorkerThread::LiveCount() != 0)
      return;
    // Taken before the click, so closing the dialog is not part of the measured time.
    ended = Clock::now();
    dialog.Button2->click();
  });
  watch.start();
  const Clock::time_point start = Clock::now();
  dialog.ShowModal();
  if (!ended) throw std::runtime_error("the progress dialog closed before its run ended");
  return std::chrono::duration<double>(*ended - start).count();
}

void CheckDownloadedAll(const TFormDounloading& dialog, std::int64_t n, const QString& what) {
  const QString log = dialog.Memo1->toPlainText();
  // The expected line is built with n, so a complete run that counted another number of tiles
  // fails as well.
  const QString end = DownloadEndLine(DownloadOutcome::Complete, n);
  if (log.endsWith(end)) return;
  throw std::runtime_error(
      QStringLiteral("%1 did not download its %2 tiles: %3").arg(what).arg(n).arg(log.right(300)).toStdString());
}

}  // namespace bench
