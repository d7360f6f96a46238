/*
 * Times the viewer's parts against bare counterparts doing the same work and returns the results
 * as table rows, most with a ratio, a target and a verdict. The figures follow one pattern: build
 * a temporary cache or a local server, check that the scene is the intended one, run measured and
 * baseline work in alternating rounds, then compare medians. Messages raised during a measurement
 * are counted from a starting mark, and more of them than at that mark spoil the figure. Peak
 * memory is taken in child processes: Memory starts the bench program again, MemoryChild does the
 * work and prints one line, and ParseMemoryReport reads it back. A scene or run that is not as
 * expected throws instead of giving a number.
 */
#include "bench/Figures.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QLocale>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <array>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>

#include "bench/BareCurl.h"
#include "bench/DelayProxy.h"
#include "bench/Decoders.h"
#include "bench/Measure.h"
#include "bench/Scene.h"
#include "bench/Steps.h"
#include "caching/DownloadThread.h"
#include "caching/DownloadingForm.h"
#include "main/MainForm.h"
#include "tiles/TileStore.h"
#include "tiles/FetchEngine.h"
#include "platform/WorkerThread.h"
#include "tools/demo/DemoServers.h"
#include "tools/demo/NginxServer.h"

namespace bench {
namespace {

// Keeps a result alive so that the compiler cannot drop the work behind it.
volatile std::size_t g_sink = 0;

// The English locale groups the digits whatever the user's own locale is, so 5461 reads as 5,461
// in the table.
QString Count(std::int64_t n) { return QLocale(QLocale::English).toString(static_cast<qlonglong>(n)); }

// Rounded to whole tiles: 1234.6 gives "1235 tiles/s".
QString TilesPerSecond(double perSecond) { return QString::number(perSecond, 'f', 0) + QStringLiteral(" tiles/s"); }

// The main window on the cached view of zoom 12 (the files of CacheView,
// and the tiles around them at 12 and 13), servers refusing, sharp.
std::unique_ptr<MapWindow> CachedWindow(const BenchSettings& settings, QStringList* files = nullptr) {
  // The callback fills the cache folder for the window. The pointer files is captured by value and
  // used only when the caller passed one, so the list of tile files is optional.
  auto window = std::make_unique<MapWindow>(
      ViewSection({kViewZoom, kViewColumn, kViewRow}) + RefusingServers(),
      [files](const QString& maps) {
        // The view's neighbours go in first, 3 x 3 tiles at each of the two levels, so that a step
        // from 12 to 13 and back finds its tiles. CacheView takes the folder that holds Maps, not
        // Maps itself.
        WriteTiles(maps, {{kViewZoom, 3, 3}, {kViewZoom + 1, 3, 3}});
        const QStringList cached = CacheView(QFileInfo(maps).path());
        if (files) *files = cached;
      },
      *settings.messages);
  // Settings that were not taken up would leave the window on some other view, and the figures
  // would then time a picture whose tiles were not prepared.
  const MapView& view = window->Form().View();
  if (view.Zoom() != kViewZoom || view.Centre().column != kViewColumn || view.Centre().row != kViewRow)
    throw std::runtime_error("the main window did not start on the view the settings name");
  return window;
}

// Returns the size of the decoded pixels, which the caller adds to g_sink so that the decode has a
// visible use. A file that cannot be decoded throws, since a failed decode would pass for a fast
// one.
std::size_t DecodeWithQt(const QString& path) {
  QImageReader reader(path, "png");
  // With detection off the reader relies on the format named above and does not try others by
  // content, so the time is that of the PNG decoder.
  reader.setAutoDetectImageFormat(false);
  const QImage image = reader.read();
  if (image.isNull()) throw std::runtime_error("Qt cannot decode " + path.toStdString());
  return static_cast<std::size_t>(image.sizeInBytes());
}

// Fills a row that has a limit. With atMost the ratio must not exceed it: 1.25 against 1.3 is met.
// Without it the ratio must reach it: 1.4 against 1.5 is not met. A ratio that is not a number
// fails either way, as both comparisons are then false.
Row RatioRow(QString figure, QString measured, QString baseline, double ratio, double limit, bool atMost) {
  Row row;
  row.figure = std::move(figure);
  row.measured = std::move(measured);
  row.baseline = std::move(baseline);
  row.ratio = FormatRatio(ratio);
  row.target = (atMost ? QStringLiteral("≤ ") : QStringLiteral("≥ ")) + FormatRatio(limit);
  row.met = atMost ? ratio <= limit : ratio >= limit;
  return row;
}

// Runs one worker of the real kind on the dialog, outside the dialog's own
// start so that its counts can be read as it ends.
struct WorkerRun {
  // From just before the worker is resumed until its end is reported on this thread, so starting
  // the thread is included.
  double seconds = 0;
  std::int64_t descentCalls = 0;
  std::int64_t downloaded = 0;
  std::int64_t cached = 0;
  // Tiles that were neither downloaded nor found cached.
  std::int64_t errors = 0;
  // Empty when the worker ended without a failure; otherwise its text.
  std::optional<QString> failure;
};

// Runs one worker to its end and returns its time and counts. The call blocks in a local event
// loop, so the dialog goes on receiving the worker's reports meanwhile. The counts are copied in
// the end callback because the worker frees itself right after it.
WorkerRun RunWorker(TFormDounloading& dialog, const DownloadRequest& request) {
  WorkerRun run;
  QEventLoop loop;
  auto worker = std::make_unique<TDownloading>(request);
  // The owning pointer is moved away below, so this plain one is what the callback reads the
  // counts through. It must not be used once the callback has returned.
  TDownloading* started = worker.get();
  dialog.ConnectWorker(*started);
  Clock::time_point start;
  // Runs on this thread just before the worker frees itself; its body is over.
  started->SetOnEnded([&, started](const std::optional<QString>& failure) {
    // The callback holds run, start and loop by reference. They outlive it because this function
    // returns only after the loop has been quit from here.
    run.seconds = SecondsSince(start);
    run.descentCalls = started->DescentCalls;
    const DownloadCounts& counts = started->Counts();
    run.downloaded = counts.downloaded;
    run.cached = counts.cached;
    // The remainder of the tiles handled: of 10 tiles with 6 downloaded and 3 cached, 1 is an
    // error.
    run.errors = counts.Tiles() - counts.downloaded - counts.cached;
    run.failure = failure;
    loop.quit();
  });
  // Set after the wiring and before the thread may run, so that connecting the dialog is not
  // timed. The callback sees this value because it captured the variable, not a copy.
  start = Clock::now();
  platform::WorkerThread::Resume(std::move(worker));  // freed when it has ended
  // Serves the events of this thread, the worker's end among them; the quit in the callback ends
  // it.
  loop.exec();
  return run;
}

// The line a memory child prints and ParseMemoryReport reads. Its keys and the single spaces
// between the fields must match what is looked for there.
QString MemoryChildLine(std::int64_t idleKb, std::int64_t peakKb, std::int64_t tiles, std::int64_t logChars) {
  return QStringLiteral("idle_kb=%1 peak_kb=%2 tiles=%3 log_chars=%4").arg(idleKb).arg(peakKb).arg(tiles).arg(logChars);
}

// What one child measured: sizes in kilobytes, the number of tiles of its walk, and the length of
// the log's text in UTF-16 units.
struct MemoryReport {
  std::int64_t idleKb = 0;
  std::int64_t peakKb = 0;
  std::int64_t tiles = 0;
  std::int64_t logChars = 0;
};

// Splits the output at spaces and each word at its first equals sign, then stores the number under
// the matching key: "tiles=85" sets tiles to 85. Words with no equals sign or an unknown key are
// passed over, so the order of the fields does not matter.
MemoryReport ParseMemoryReport(const QByteArray& output) {
  MemoryReport report;
  const struct {
    const char* key;
    std::int64_t* value;
  } fields[] = {{"idle_kb", &report.idleKb}, {"peak_kb", &report.peakKb}, {"tiles", &report.tiles},
                {"log_chars", &report.logChars}};
  int found = 0;
  for (const QByteArray& word : output.trimmed().split(' ')) {
    const qsizetype equals = word.indexOf('=');
    for (const auto& field : fields) {
      if (equals < 0 || word.left(equals) != field.key) continue;
      *field.value = word.mid(equals + 1).toLongLong();
      ++found;
    }
  }
  // Four matches are needed, one for each field. A child that printed nothing or a shortened line
  // is thus an error, not a report full of zeros.
  if (found != 4) throw std::runtime_error("a memory run printed no report: " + output.toStdString());
  return report;
}

// The memory runs: 2 x 2 tiles at zoom 12, every level from 13 to the deepest.
const std::vector<TileKey> kMemoryTiles = {
    {kViewZoom, 3636, 1611}, {kViewZoom, 3637, 1611}, {kViewZoom, 3636, 1612}, {kViewZoom, 3637, 1612}};

}  // namespace

// ---- 1 (A′): a warm step against painting its pictures bare

// The cached redraw of zoom 12 before the map was drawn from memory: README,
// figure 1, median of RedrawView, which read and decoded the view's 18 files.
constexpr double kOldCachedRedrawSeconds = 20.7e-3;

// Times zoom steps of a window whose tiles are in memory against painting the same pictures bare,
// then sets the same frame time against a fixed older figure. The decoders are timed apart from
// that on the view's files, and their rows carry no limit.
std::vector<Row> WarmStep(const BenchSettings& settings) {
  QStringList files;
  const std::unique_ptr<MapWindow> window = CachedWindow(settings, &files);
  TForm1& form = window->Form();
  const int repeats = settings.quick ? 6 : 40;
  // The count so far is the mark, so messages from building the window are not charged to the
  // steps.
  const int before = settings.messages->Count();
  const WarmSteps warm = MeasureWarmSteps(form, repeats);
  settings.messages->ThrowIfMoreThan(before, "the warm steps");

  // What a level's pictures cost the loader off the window's thread, by decoder.
  std::vector<std::string> nativePaths;
  // The decoders called directly take a path in the file system's own encoding. Converting before
  // the clock starts keeps that work out of their times.
  for (const QString& path : files) nativePaths.push_back(QFile::encodeName(path).toStdString());
  std::vector<double> qt, libpng, spng;
  // The two rounds with negative numbers warm the file cache and the decoders and are dropped
  // below. A quick run thus makes five rounds and keeps three, a full one makes thirteen and keeps
  // eleven.
  for (int r = -2; r < (settings.quick ? 3 : 11); ++r) {
    Clock::time_point start = Clock::now();
    for (const QString& path : files) g_sink = g_sink + DecodeWithQt(path);
    const double qtSeconds = SecondsSince(start);
    start = Clock::now();
    // A decoder that is not built in throws when called, so its loop is skipped. The near-zero
    // time stored for it is not shown, because decoderRow then reports that it is not built in.
    if (HaveLibpng())
      for (const std::string& path : nativePaths) g_sink = g_sink + DecodeWithLibpng(path);
    const double libpngSeconds = SecondsSince(start);
    start = Clock::now();
    if (HaveSpng())
      for (const std::string& path : nativePaths) g_sink = g_sink + DecodeWithSpng(path);
    const double spngSeconds = SecondsSince(start);
    if (r < 0) continue;
    qt.push_back(qtSeconds);
    libpng.push_back(libpngSeconds);
    spng.push_back(spngSeconds);
  }

  const double frame = Median(warm.frames);
  const QSize size = form.Image1->size();
  std::vector<Row> rows;
  rows.push_back(RatioRow(QStringLiteral("1 A′ warm step, zoom 12 ⇄ 13, %1 x %2, %3 tiles in memory")
                              .arg(size.width())
                              .arg(size.height())
                              .arg(warm.cells),
                          QStringLiteral("step + paint ") + FormatSeconds(frame),
                          QStringLiteral("bare QPainter of the same pictures ") + FormatSeconds(Median(warm.bare)),
                          PairedRatio(warm.frames, warm.bare), 1.3, true));
  Row old;
  old.figure = QStringLiteral("1 A′ the same step against the cached redraw before");
  old.measured = QStringLiteral("step + paint ") + FormatSeconds(frame);
  old.baseline = QStringLiteral("RedrawView %1 (README figure 1, a reference, not measured)")
                     .arg(FormatSeconds(kOldCachedRedrawSeconds));
  // Old time over new, so more is better. The target of 4 is met up to 20.7 / 4 = 5.175 ms a
  // frame: 5 ms gives 4.14, 6 ms gives 3.45.
  old.ratio = FormatRatio(kOldCachedRedrawSeconds / frame);
  old.target = QStringLiteral("≥ 4× faster");
  old.met = kOldCachedRedrawSeconds / frame >= 4.0;
  rows.push_back(old);
  const double qtDecode = Median(qt);
  // Builds a row without a verdict, its ratio being this decoder's time over Qt's, so below 1
  // means faster than Qt.
  const auto decoderRow = [&](const char* name, bool have, const std::vector<double>& times) {
    Row row;
    row.figure = QStringLiteral("1 (comparison) %1 decode of the view's %2 files").arg(QLatin1String(name)).arg(kViewTiles);
    row.baseline = QStringLiteral("Qt decode ") + FormatSeconds(qtDecode);
    row.target = QStringLiteral("for comparison");
    // Returns before the median and the ratio are formed, as the times of a missing decoder mean
    // nothing; the ratio stays empty.
    if (!have) {
      row.measured = QStringLiteral("not built in");
      return row;
    }
    row.measured = FormatSeconds(Median(times));
    row.ratio = FormatRatio(PairedRatio(times, qt));
    return row;
  };
  rows.push_back(decoderRow("libpng", HaveLibpng(), libpng));
  rows.push_back(decoderRow("libspng", HaveSpng(), spng));
  return rows;
}

// ---- 2: the store's look-up of a cached tile against its bare stat() calls

Row CachedTileLookup(const BenchSettings& settings) {
  // Compares the store's answer for a tile on disk with the five stat() calls that such an answer
  // needs at the least. Nothing is fetched in either case.
  QTemporaryDir dir;
  Checked(dir);
  CacheView(dir.path());
  // The paths below are relative, so both sides depend on the working directory for the whole of
  // this scope. As it is declared after dir, it is destroyed before the folder is removed.
  WorkIn in(dir.path());
  // The four directories on the tile's way and the tile itself, as the store spells them.
  const std::array<QByteArray, 5> paths = {
      QByteArray("./Maps"), QByteArray("./Maps/std"), QByteArray("./Maps/std/12"), QByteArray("./Maps/std/12/3637"),
      QByteArray("./Maps/std/12/3637/1612.png")};
  // Does the least work that tells a usable cached tile: four directories, then a plain file of at
  // least 1000 bytes. The count reaches 5 when the whole path is there, and it goes into g_sink so
  // that the calls keep a use.
  const auto bare = [&paths] {
    struct stat info {};
    std::size_t found = 0;
    // Stops one short of the end, as the last path is the file and has its own test.
    for (size_t i = 0; i + 1 < paths.size(); ++i)
      if (::stat(paths[i].constData(), &info) == 0 && S_ISDIR(info.st_mode)) ++found;
    if (::stat(paths.back().constData(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 1000) ++found;
    g_sink = g_sink + found;
  };
  // The store as the loader has it, its engine never asked: the tile is cached.
  FetchEngine engine(platform::HttpOptions{});
  // Declared before the store, whose callback writes to it by reference.
  QString directoryFailure;
  TileStore store(engine, [&](const QString& message) { directoryFailure = message; });
  const TileLayer layer = StandardLayer(QStringLiteral("https://127.0.0.1:9/xyz/std/"));
  const QString root = QStringLiteral("./Maps");
  const TileKey tile{kViewZoom, kViewColumn, kViewRow};
  // One look-up before timing proves that the timed ones take the cached path. A tile that had to
  // be fetched, or a directory that could not be made, would turn the figure into something else.
  const TileStore::Lookup first = store.LookUp(root, layer, tile);
  if (first.mustFetch || first.ensured.result != TileResult::Cached || !directoryFailure.isEmpty())
    throw std::runtime_error("the view's centre tile is not cached " + directoryFailure.toStdString());
  const auto lookUp = [&] { g_sink = g_sink + std::size_t(store.LookUp(root, layer, tile).mustFetch); };

  const int repeats = settings.quick ? 5 : 15;
  const int calls = settings.quick ? 2000 : 10000;
  std::vector<double> measured, baseline;
  // Both sides run in each round, next to each other, so a slow spell of the machine falls on a
  // pair and not on one side.
  for (int r = 0; r < repeats; ++r) {
    baseline.push_back(MedianPerCall(1, calls, bare));
    measured.push_back(MedianPerCall(1, calls, lookUp));
  }
  return RatioRow(QStringLiteral("2 TileStore::LookUp of a cached tile"),
                  QStringLiteral("LookUp ") + FormatSeconds(Median(measured)),
                  QStringLiteral("5 bare stat() ") + FormatSeconds(Median(baseline)),
                  PairedRatio(measured, baseline), 1.5, true);
}

// ---- 3: bulk download over loopback TLS against a bare libcurl loop

std::vector<Row> BulkDownload(const BenchSettings& settings) {
  // Downloads one cell and its descendants with the real worker, then fetches the same addresses
  // with one bare handle in three ways: writing files, discarding bodies, and GET alone. The first
  // gives the limit; the other two show what writing and the HEAD requests cost.
  QTemporaryDir dir;
  Checked(dir);
  TileServer server(DemoStandardTile(), dir.filePath(QStringLiteral("ca.pem")));
  // One tile with five levels below it is 1 + 4 + 16 + 64 + 256 + 1,024 = 1,365 tiles; a quick run
  // stops at 85.
  const int deepest = settings.quick ? 15 : 17;
  const std::vector<TileKey> listed = {{kViewZoom, kViewColumn, kViewRow}};
  const LevelFlags levels = LevelRange(kViewZoom + 1, deepest);
  const std::vector<TileKey> tiles = WalkOrder(listed, levels);
  const std::vector<QByteArray> urls = TileUrls(server.BaseUrl(), tiles);
  const auto n = static_cast<std::int64_t>(tiles.size());

  TFormDounloading dialog;
  BareCurl bare(QFile::encodeName(server.CaFile()));
  // The connection stays open between calls, so the timed loops do not pay for its handshake. The
  // minimum keeps the range inside the list when there are fewer than 20 addresses.
  bare.Fetch({urls.begin(), urls.begin() + std::min<qsizetype>(20, qsizetype(urls.size()))}, true);  // TLS warmed up

  // The disk's syncs vary most from one moment to the next, so the loop
  // that writes as the worker does runs right after it, in every round.
  const int runs = settings.quick ? 1 : 5;
  std::vector<double> worker, headGet, getOnly, withFiles;
  const int before = settings.messages->Count();
  for (int r = 0; r < runs; ++r) {
    // The store makes the cache root but not what lies above it.
    const QString root = dir.filePath(QStringLiteral("run%1/Maps").arg(r));
    QDir().mkpath(dir.filePath(QStringLiteral("run%1").arg(r)));
    // The server's count runs on over the rounds and the bare loops, so the difference is what
    // belongs to this run.
    const std::int64_t requestsBefore = server.Requests();
    worker.push_back(RunModal(dialog, BulkRequest(server.BaseUrl(), server.CaFile(), root, kViewZoom, listed, levels), n));
    CheckDownloadedAll(dialog, n, QStringLiteral("the bulk run"));
    // A HEAD and a GET for each tile. Another number, from repeated or left-out requests, would
    // mean that the worker and the bare loop did unequal work.
    if (server.Requests() - requestsBefore != 2 * n)
      throw std::runtime_error(QStringLiteral("the bulk run of %1 tiles made %2 requests")
                                   .arg(n)
                                   .arg(server.Requests() - requestsBefore)
                                   .toStdString());

    // A tree of its own for each round, so that the bare loop makes new files just as the worker
    // did. The paths follow the order of tiles, and so that of urls, which pairs each body with
    // its file.
    const QString bareRoot = dir.filePath(QStringLiteral("bare%1/Maps").arg(r));
    QStringList paths;
    for (const TileKey& tile : tiles) paths << TilePath(bareRoot, StandardLayer(server.BaseUrl()), tile);
    // Started after the paths are made, since building them is no part of a download.
    Clock::time_point start = Clock::now();
    bare.FetchToFiles(urls, paths);
    withFiles.push_back(SecondsSince(start));
    // Nothing is removed until the end: a file system that has just freed
    // thousands of inodes makes new files several times dearer for seconds
    // (ext4 skips recently freed ones), which a user's cache never sees.

    start = Clock::now();
    bare.Fetch(urls, true);
    headGet.push_back(SecondsSince(start));
    start = Clock::now();
    bare.Fetch(urls, false);
    getOnly.push_back(SecondsSince(start));
  }
  settings.messages->ThrowIfMoreThan(before, "the bulk runs");

  // For example, 1,365 tiles in a median of 0.5 s are 2,730 tiles/s.
  const double workerRate = double(n) / Median(worker);
  const double headGetRate = double(n) / Median(headGet);
  const double getOnlyRate = double(n) / Median(getOnly);
  const double withFilesRate = double(n) / Median(withFiles);
  const QString tileCount = Count(n) + QStringLiteral(" tiles of ") + QString::number(DemoStandardTile().size() / 1024) +
                            QStringLiteral(" kB");
  const QString workerText = QStringLiteral("worker ") + TilesPerSecond(workerRate);
  std::vector<Row> rows;
  // Rates are tiles over time, so their ratio is the inverse ratio of the times.
  rows.push_back(RatioRow(QStringLiteral("3 bulk download, loopback TLS, ") + tileCount, workerText,
                          QStringLiteral("bare HEAD+GET loop, write+sync+rename ") + TilesPerSecond(withFilesRate),
                          PairedRatio(withFiles, worker), 1.5, false));
  // Has no limit: the bare loop here skips the disk work that the worker cannot skip, so the ratio
  // shows the price of that work.
  Row bareRow;
  bareRow.figure = QStringLiteral("3 the same runs against a bare loop that writes nothing");
  bareRow.measured = workerText;
  bareRow.baseline = QStringLiteral("bare HEAD+GET loop ") + TilesPerSecond(headGetRate);
  // The bare time over the worker's: 2 s against 4 s gives 0.5, the worker running at half the
  // rate.
  bareRow.ratio = FormatRatio(PairedRatio(headGet, worker));
  bareRow.target = QStringLiteral("for comparison");
  rows.push_back(bareRow);
  // Copied so that the baseline, the bare HEAD and GET loop, and the target carry over. Its ratio
  // tells how many times faster the loop is without the HEAD requests.
  Row getRow = bareRow;
  getRow.figure = QStringLiteral("3 (comparison) bare GET-only loop");
  getRow.measured = TilesPerSecond(getOnlyRate);
  getRow.ratio = FormatRatio(PairedRatio(headGet, getOnly));
  rows.push_back(getRow);
  return rows;
}

// ---- 4: the walk below a low request zoom

Row Walk(const BenchSettings& settings) {
  // Counts the calls the worker makes to walk a low-zoom cell when just the next level is ticked.
  // The tiles are put in the cache beforehand, so the time holds no transfers.
  QTemporaryDir dir;
  Checked(dir);
  const int zoom = 5;
  const TileKey cell{zoom, 28, 12};
  const LevelFlags levels = LevelRange(6, 6);
  const std::vector<TileKey> tiles = WalkOrder({cell}, levels);
  const QString root = dir.filePath(QStringLiteral("Maps"));
  const QByteArray body = DemoStandardTile();
  for (const TileKey& tile : tiles) {
    // The layer has no address here, while the request below has one. If that led to another path,
    // the check for cached tiles after the run would fail.
    const QString path = TilePath(root, StandardLayer(QString()), tile);
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(body) != body.size())
      throw std::runtime_error("cannot write " + path.toStdString());
  }

  TFormDounloading dialog;
  // Nothing may be fetched: every tile is cached and the server refuses.
  const DownloadRequest request =
      BulkRequest(QStringLiteral("https://127.0.0.1:9/xyz/std/"), QString(), root, zoom, {cell}, levels);
  const int runs = settings.quick ? 3 : 9;
  std::vector<double> times;
  WorkerRun last;
  const int before = settings.messages->Count();
  for (int r = 0; r < runs; ++r) {
    // RunWorker is used because the number of descent calls lives in the worker and is gone once
    // it has freed itself.
    last = RunWorker(dialog, request);
    if (last.failure) throw std::runtime_error("the walk failed: " + last.failure->toStdString());
    // The three tests together say that each tile was found on disk. A single fetch tried against
    // the refusing server would put a failed connection into the time.
    if (last.cached != std::int64_t(tiles.size()) || last.downloaded != 0 || last.errors != 0)
      throw std::runtime_error("the walk did not find its tiles cached");
    times.push_back(last.seconds);
  }
  settings.messages->ThrowIfMoreThan(before, "the walk");

  // Every descendant down to level 18, ticked or not: (4^(19 - z) - 1) / 3 calls.
  const std::int64_t fullWalk = ((std::int64_t{1} << (2 * (19 - zoom))) - 1) / 3;
  Row row;
  row.figure = QStringLiteral("4 walk: zoom-5 cell, level 6 ticked, cached");
  // The count comes from the last run, the time from the median of the runs.
  row.measured = Count(last.descentCalls) + QStringLiteral(" FetchDescendants calls, ") + FormatSeconds(Median(times));
  // For zoom 5 the shift is 2 x 14 = 28 bits, so a full walk is (268,435,456 - 1) / 3 = 89,478,485
  // calls.
  row.baseline = QStringLiteral("a walk to level 18: ") + Count(fullWalk) + QStringLiteral(" calls");
  row.target = QStringLiteral("thousands of calls, not millions");
  row.met = last.descentCalls < 10000;
  return row;
}

// ---- 5: one pointer move against setting its five status panels

Row PointerMove(const BenchSettings& settings) {
  // Times the window's handler for a pointer move against writing the same five texts into the
  // status bar, so the ratio shows what working out the texts adds.
  const std::unique_ptr<MapWindow> window = CachedWindow(settings);
  TForm1& form = window->Form();
  constexpr int kPositions = 512;
  constexpr int kFirstPanel = 3;  // latitude, longitude, view, world position, elevation
  struct Move {
    int x = 0;
    int y = 0;
    std::array<QString, 5> texts;
  };
  // A path over the view, every move to a new pixel; the texts each move shows.
  std::vector<Move> moves(kPositions);
  // The steps of 37 and 53 pixels wrap round within 768 x 640: the path starts (5, 11), (42, 64),
  // (79, 117). As 37 shares no factor with 768, no column comes twice in 512 moves.
  for (int k = 0; k < kPositions; ++k) {
    Move& move = moves[size_t(k)];
    move.x = (37 * k + 5) % 768;
    move.y = (53 * k + 11) % 640;
    form.Image1MouseMove(Qt::NoButton, Qt::NoModifier, move.x, move.y);
    // The texts are read back from the panels, so the baseline later sets exactly the strings the
    // handler produced, changing from move to move in the same way.
    for (int p = 0; p < 5; ++p) move.texts[size_t(p)] = form.StatusBar1->PanelText(kFirstPanel + p);
  }
  // Index 4 is the elevation. Were it empty, the handler would be timed without that part of its
  // work.
  if (moves.front().texts[4].isEmpty()) throw std::runtime_error("the pointer readout shows no elevation at zoom 12");

  // Shared by the two functions below and set back to 0 before each timing, so that both go
  // through the same moves in the same order.
  size_t next = 0;
  const auto handler = [&] {
    const Move& move = moves[next];
    next = (next + 1) % moves.size();
    form.Image1MouseMove(Qt::NoButton, Qt::NoModifier, move.x, move.y);
  };
  // Steps through the moves just as the handler does, so that this bookkeeping weighs on both
  // sides alike.
  const auto panels = [&] {
    const Move& move = moves[next];
    next = (next + 1) % moves.size();
    for (int p = 0; p < 5; ++p) form.StatusBar1->SetPanelText(kFirstPanel + p, move.texts[size_t(p)]);
  };
  const int repeats = settings.quick ? 5 : 15;
  // A whole number of passes over the path, eight of them (4,096 calls) or two in a quick run, so
  // that each position counts equally.
  const int calls = kPositions * (settings.quick ? 2 : 8);
  std::vector<double> measured, baseline;
  for (int r = 0; r < repeats; ++r) {
    next = 0;
    baseline.push_back(MedianPerCall(1, calls, panels));
    // Repaints that the texts have queued are served here, outside the clock; otherwise they could
    // fall into the next timing.
    QCoreApplication::processEvents();
    next = 0;
    measured.push_back(MedianPerCall(1, calls, handler));
    QCoreApplication::processEvents();
  }
  return RatioRow(QStringLiteral("5 pointer move, zoom 12"),
                  QStringLiteral("Image1MouseMove ") + FormatSeconds(Median(measured)),
                  QStringLiteral("5 panel texts set ") + FormatSeconds(Median(baseline)),
                  PairedRatio(measured, baseline), 2.0, true);
}

// ---- 6: peak memory of a long bulk run against the process idle

std::vector<Row> Memory(const BenchSettings& settings) {
  // Runs four children: a short and a long download, and the log alone at the same two depths. The
  // long download gives the peak. The differences between long and short give the cost of a tile,
  // and what the log explains is then taken off.
  QTemporaryDir dir;
  Checked(dir);
  // Small bodies that pass as PNG: what a run holds does not depend on the
  // tile size, and the disk is spared.
  TileServer server(QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(4088, 'm'), dir.filePath(QStringLiteral("ca.pem")));
  const int smallDeepest = settings.quick ? 15 : 17;
  const int largeDeepest = settings.quick ? 16 : 18;

  // Each measurement has a new process because a peak does not go down again: a second run in the
  // same process would inherit the first one's. The child works in a folder of its own, where it
  // makes its cache.
  const auto run = [&](const char* kind, int deepest) {
    const QString folder = dir.filePath(QStringLiteral("%1-%2").arg(QLatin1String(kind)).arg(deepest));
    QDir().mkpath(folder);
    const ChildRun child =
        RunChild(settings.benchProgram,
                 {QStringLiteral("--memory-child"), QLatin1String(kind), QString::number(deepest), server.BaseUrl(),
                  server.CaFile()},
                 folder, 600);
    if (!child.ended || child.exitCode != 0) throw std::runtime_error(child.Describe(settings.benchProgram).toStdString());
    // Removed as soon as the child has succeeded, so that the trees of the runs do not add up on
    // the disk. The report is in memory already.
    QDir(folder).removeRecursively();
    return ParseMemoryReport(child.output);
  };
  const MemoryReport smallRun = run("download", smallDeepest);
  const MemoryReport largeRun = run("download", largeDeepest);
  const MemoryReport smallLog = run("log", smallDeepest);
  const MemoryReport largeLog = run("log", largeDeepest);

  const double growthKb = double(largeRun.peakKb - largeRun.idleKb);
  Row peak;
  peak.figure = QStringLiteral("6 peak RSS, bulk run of ") + Count(largeRun.tiles) + QStringLiteral(" tiles");
  peak.measured = QStringLiteral("peak ") + FormatMegabytes(double(largeRun.peakKb));
  peak.baseline = QStringLiteral("same process idle ") + FormatMegabytes(double(largeRun.idleKb));
  peak.ratio = QStringLiteral("+") + FormatMegabytes(growthKb);
  peak.target = QStringLiteral("≤ +30.0 MB");
  // The sizes are in kilobytes, so the limit is 30,720: a growth of 20,000 is met, 31,000 is not.
  peak.met = growthKb <= 30 * 1024;

  // Per tile: the slope between a short and a long run, so that what every run
  // costs once (client, thread, connection) drops out.
  const double extraTiles = double(largeRun.tiles - smallRun.tiles);
  // Growth over each process's own idle size: the start-up varies more from run to run than the growth.
  const auto growth = [](const MemoryReport& report) { return double(report.peakKb - report.idleKb) * 1024; };
  // If the long run grows by 3,276,800 bytes more than the short one, that is 3,276,800 / 16,384 =
  // 200 bytes a tile.
  const double runPerTile = (growth(largeRun) - growth(smallRun)) / extraTiles;
  const double logPerLine = (growth(largeLog) - growth(smallLog)) / extraTiles;
  // Two bytes for each UTF-16 unit of the log's text, the least that a line can take when kept as
  // a QString.
  const double textPerLine = double(largeRun.logChars - smallRun.logChars) * 2 / extraTiles;  // UTF-16
  Row perTile;
  perTile.figure = QStringLiteral("6 growth per tile, ") + Count(smallRun.tiles) + QStringLiteral(" → ") +
                   Count(largeRun.tiles) + QStringLiteral(" tiles");
  perTile.measured = QString::number(runPerTile, 'f', 0) + QStringLiteral(" B/tile");
  perTile.baseline = QStringLiteral("the log alone %1 B/line (text %2 B)")
                         .arg(QString::number(logPerLine, 'f', 0), QString::number(textPerLine, 'f', 0));
  perTile.ratio = QStringLiteral("%1 B beyond the log").arg(QString::number(runPerTile - logPerLine, 'f', 0));
  perTile.target = QStringLiteral("none beyond the log (≤ 16 B)");
  // Each tile adds a line to the log, which has to grow with the run. Growth beyond that would
  // mean that something else is kept for each tile.
  perTile.met = runPerTile - logPerLine <= 16;
  return {peak, perTile};
}

// The other side of Memory, run in a process of its own. It returns 0 with one report line on
// standard output, 1 when the run failed or raised messages, and 2 for wrong arguments; the parent
// throws for the last two.
int MemoryChild(const QStringList& arguments) {
  if (arguments.size() != 4) {
    std::fprintf(stderr, "usage: tileviewer-bench --memory-child download|log DEEPEST BASEURL CAFILE\n");
    return 2;
  }
  const QString kind = arguments[0];
  const int deepest = arguments[1].toInt();
  const QString baseUrl = arguments[2];
  const QString caFile = arguments[3];
  StderrMessages messages;
  try {
    TFormDounloading dialog;
    // Lets work left over from making the dialog finish first, so that it counts as idle size and
    // not as growth.
    QCoreApplication::processEvents();
    // Taken before the list of tiles is made. That list therefore counts as growth, but for both
    // kinds of run, and drops out when they are compared.
    const std::int64_t idleKb = PeakResidentKb();

    const LevelFlags levels = LevelRange(kViewZoom + 1, deepest);
    const std::vector<TileKey> tiles = WalkOrder(kMemoryTiles, levels);
    const auto n = static_cast<std::int64_t>(tiles.size());
    if (kind == QLatin1String("download")) {
      RunModal(dialog, BulkRequest(baseUrl, caFile, QStringLiteral("./Maps"), kViewZoom, kMemoryTiles, levels), n);
      CheckDownloadedAll(dialog, n, QStringLiteral("the memory run"));
    } else if (kind == QLatin1String("log")) {
      // The same progress calls with the same lines, and no download: what the log costs alone.
      dialog.Request = BulkRequest(baseUrl, caFile, QStringLiteral("./Maps"), kViewZoom, {}, levels);
      // The request lists no tiles, so a run that starts with the dialog has nothing to fetch. The
      // loop then waits until no worker is left, sleeping between events, so that the lines added
      // by hand are the run's whole work.
      dialog.show();
      while (dialog.RunningWorker() || platform::WorkerThread::LiveCount() != 0)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
      DownloadCounts counts;
      for (const TileKey& tile : tiles) {
        // The counts are passed before the tile is added, so the first line goes out with 0
        // downloaded.
        dialog.UpdateProgress({{QStringLiteral("Download") + tile.Text()}, counts, {}});
        ++counts.downloaded;
        // Serving events after each line lets the dialog handle it before the next one comes,
        // instead of piling the work up to the end.
        QCoreApplication::processEvents();
      }
      dialog.UpdateProgress({{DownloadEndLine(DownloadOutcome::Complete, n)}, counts, {}});
      QCoreApplication::processEvents();
      dialog.hide();
    } else {
      std::fprintf(stderr, "unknown memory run %s\n", qPrintable(kind));
      return 2;
    }
    // Read before the log's text is fetched below, because that call makes a copy of the whole
    // text and could raise the peak.
    const std::int64_t peakKb = PeakResidentKb();
    const qsizetype logChars = dialog.Memo1->toPlainText().size();
    std::printf("%s\n", qPrintable(MemoryChildLine(idleKb, peakKb, n, logChars)));
    // A message during the run makes the exit code 1, so the parent rejects the figures although
    // the line has been printed.
    return messages.Count() == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}

// ---- 7: start to the first complete redraw against the smallest window

std::vector<Row> StartToFirstRedraw(const BenchSettings& settings) {
  // Times whole processes: the viewer up to its first complete redraw, a minimal window, and the
  // same minimal window decoding the view's tiles first. The last shows how much of the viewer's
  // time the pictures alone would take.
  QTemporaryDir dir;
  Checked(dir);
  const QString settingsPath = dir.filePath(QStringLiteral("tileviewer.INI"));
  WriteViewSettings(settingsPath, RefusingServers());
  const QString viewer = QDir(settings.programDir).filePath(QStringLiteral("bench-first-redraw"));
  const QString minimal = QDir(settings.programDir).filePath(QStringLiteral("bench-minimal-window"));

  // A program that hangs past 60 seconds or ends with an error stops the figure, so a start that
  // broke off early cannot count as a fast one.
  const auto time = [&](const QString& program, const QStringList& arguments) {
    const ChildRun child = RunChild(program, arguments, dir.path(), 60);
    if (!child.ended || child.exitCode != 0) throw std::runtime_error(child.Describe(program).toStdString());
    return child.seconds;
  };
  // The cache is made in the folder that the children work in, and the list of its files is handed
  // to the minimal window as arguments.
  const QStringList tiles = CacheView(dir.path());
  const int runs = settings.quick ? 3 : 11;
  std::vector<double> viewerTimes, minimalTimes, decodingTimes;
  for (int r = -1; r < runs; ++r) {  // one round first, so all start from a warm file cache
    // The three programs take turns within a round, so the ratios compare times taken close
    // together.
    const double v = time(viewer, {settingsPath});
    const double m = time(minimal, {});
    const double d = time(minimal, tiles);
    if (r < 0) continue;
    viewerTimes.push_back(v);
    minimalTimes.push_back(m);
    decodingTimes.push_back(d);
  }
  std::vector<Row> rows;
  rows.push_back(RatioRow(QStringLiteral("7 start to first complete redraw, all cached"),
                          QStringLiteral("viewer ") + FormatSeconds(Median(viewerTimes)),
                          QStringLiteral("minimal Qt window ") + FormatSeconds(Median(minimalTimes)),
                          PairedRatio(viewerTimes, minimalTimes), 2.0, true));
  Row floor;
  floor.figure = QStringLiteral("7 (comparison) minimal window that first decodes the view's %1 tiles").arg(kViewTiles);
  floor.measured = FormatSeconds(Median(decodingTimes));
  floor.baseline = QStringLiteral("minimal Qt window ") + FormatSeconds(Median(minimalTimes));
  floor.ratio = FormatRatio(PairedRatio(decodingTimes, minimalTimes));
  floor.target = QStringLiteral("for comparison");
  rows.push_back(floor);
  return rows;
}

}  // namespace bench

namespace bench {

// ---- 8: a cold zoom step through a link with a round trip, concurrent against one at a time

namespace {

// A server the figures through a round trip fetch from, and its protocol.
struct Peer {
  // Shown in the rows as it stands. It points at a string literal, so nothing has to free it.
  const char* protocol;
  quint16 port;
  QString caFile;
};

// nginx over HTTP/2 where it runs, then the HTTP/1.1 server; says on stderr
// why there is no HTTP/2 peer.
std::vector<Peer> Peers(int figure, const std::optional<demo::NginxServer>& nginx, const QString& nginxCa,
                        const QString& http1Host, const QString& http1Ca) {
  std::vector<Peer> peers;
  // Two cases lead to the message: no nginx at all, and one that did not start, whose own error is
  // then printed. The figure goes on with HTTP/1.1 alone.
  if (nginx && nginx->Running())
    peers.push_back({"HTTP/2", nginx->Port(), nginxCa});
  else
    std::fprintf(stderr, "figure %d: no HTTP/2 rows: %s\n", figure,
                 nginx ? qPrintable(nginx->Error()) : "nginx is not installed");
  peers.push_back({"HTTP/1.1", static_cast<quint16>(http1Host.section(u':', 1).toUInt()), http1Ca});
  return peers;
}

// One cold zoom step from 11 to 12, its 18 tiles all missing, the
// connections already open, through proxy; at most these caps per server.
ColdStep ColdZoomStep(const BenchSettings& settings, const QString& caFile, const DelayProxy& proxy, int connections,
                      int requests) {
  // The address is the proxy's and not the server's, so that the requests meet the delay. No tiles
  // are prepared, and a new window is made for each step.
  MapWindow window(ViewBeforeColdStep() +
                       ServersAt(QStringLiteral("127.0.0.1:%1").arg(proxy.Port()), caFile, connections, requests),
                   {}, *settings.messages, kThreeByThree);
  return MeasureColdStep(window);
}

}  // namespace

// For each protocol and round trip, times a zoom step until the view is sharp. At 50 ms it is
// compared with fetching one at a time and with a bare multi loop; at 150 ms it is judged by the
// number of round trips it took.
std::vector<Row> ColdZoomThroughLatency(const BenchSettings& settings) {
  QTemporaryDir dir;
  Checked(dir);
  demo::DemoServers servers(dir.filePath(QStringLiteral("ca")));
  // The same tiles from nginx, which offers HTTP/2: the views at 11 and 12.
  const NginxTiles nginx(dir.filePath(QStringLiteral("served")), {{kViewZoom - 1, 3, 3}, {kViewZoom, 3, 3}});

  const int repeats = settings.quick ? 2 : 5;
  std::vector<Row> rows;
  const std::vector<Peer> peers = Peers(8, nginx.server, nginx.caFile, servers.GsiHost(), servers.CaFile());
  // The 3 x 3 tiles of both layers around a level's middle, as the bare loop asks for them.
  const auto viewUrls = [](quint16 port, int zoom) {
    // Two layers of 3 x 3 tiles give the 18 addresses that the step itself needs, listed layer by
    // layer and column by column.
    const TileKey middle = TileUnderViewMiddle(zoom);
    std::vector<QByteArray> urls;
    for (const char* layer : {"std", "dem_png"})
      for (int x = middle.column - 1; x <= middle.column + 1; ++x)
        for (int y = middle.row - 1; y <= middle.row + 1; ++y)
          urls.push_back(QStringLiteral("https://127.0.0.1:%1/xyz/%2/%3/%4/%5.png")
                             .arg(port).arg(QLatin1String(layer)).arg(zoom).arg(x).arg(y).toLatin1());
    return urls;
  };
  const int before = settings.messages->Count();
  for (const Peer& peer : peers) {
    for (const int roundTripMs : {50, 150}) {
      const double roundTrip = roundTripMs / 1000.0;
      // The proxy delays each direction, so it gets half: 25 ms for a round trip of 50, 75 ms for
      // 150. The delay is set when it is made, hence a new one for each case.
      DelayProxy proxy(peer.port, roundTripMs / 2);
      std::vector<double> concurrent, firstFrames, oneAtATime, bare;
      for (int r = 0; r < repeats; ++r) {
        const ColdStep step = ColdZoomStep(settings, peer.caFile, proxy, 2, 8);
        concurrent.push_back(step.sharp);
        firstFrames.push_back(step.firstFrame);
        // The baselines are measured at 50 ms alone. At 150 ms their lists stay empty, and the
        // branch below that takes their medians is not entered.
        if (roundTripMs == 50) {
          oneAtATime.push_back(ColdZoomStep(settings, peer.caFile, proxy, 1, 1).sharp);
          // The level the window starts from is fetched first, untimed, so that the bare loop also
          // begins with open connections. It has the same caps as the window, 2 connections and 8
          // requests.
          bare.push_back(BareMultiFetch(QFile::encodeName(peer.caFile), viewUrls(proxy.Port(), kViewZoom - 1),
                                        viewUrls(proxy.Port(), kViewZoom), 2, 8));
        }
      }
      const double seconds = Median(concurrent);
      // Seconds over one round trip: 0.2 s at 50 ms are 4 round trips, whatever the delay is.
      const double roundTrips = seconds / roundTrip;
      Row row;
      row.figure = QStringLiteral("8 cold zoom step to sharp, 18 tiles, %1 ms round trip, %2")
                       .arg(roundTripMs)
                       .arg(QLatin1String(peer.protocol));
      row.measured = QStringLiteral("concurrent %1 (%2 round trips; first frame %3)")
                         .arg(FormatSeconds(seconds))
                         .arg(roundTrips, 0, 'f', 1)
                         .arg(FormatSeconds(Median(firstFrames)));
      if (roundTripMs == 50) {
        const double oneByOne = Median(oneAtATime);
        row.baseline = QStringLiteral("one at a time %1 (%2 round trips)")
                           .arg(FormatSeconds(oneByOne))
                           .arg(oneByOne / roundTrip, 0, 'f', 1);
        row.ratio = FormatRatio(oneByOne / seconds);
        row.target = QStringLiteral("≥ 8× faster");
        row.met = oneByOne / seconds >= 8.0;
        // A copy goes into the table here. The same row is then given a new title, baseline, ratio
        // and target for the second comparison, keeping the measured text, and is added after the
        // branch.
        rows.push_back(row);
        const double bareSeconds = Median(bare);
        row.figure = QStringLiteral("8 the same step against a bare libcurl multi loop, %1").arg(QLatin1String(peer.protocol));
        row.baseline = QStringLiteral("bare HEAD+GET multi loop %1 (%2 round trips)")
                           .arg(FormatSeconds(bareSeconds))
                           .arg(bareSeconds / roundTrip, 0, 'f', 1);
        row.ratio = FormatRatio(seconds / bareSeconds);
        row.target = QStringLiteral("≤ 1.30×");
        row.met = seconds / bareSeconds <= 1.3;
      } else {
        // Five round trips at 150 ms are 0.75 s. No ratio is shown, as the baseline is the link
        // itself.
        row.baseline = QStringLiteral("its round trip");
        row.target = QStringLiteral("≤ 5 round trips");
        row.met = roundTrips <= 5.0;
      }
      rows.push_back(row);
    }
  }
  settings.messages->ThrowIfMoreThan(before, "the cold zoom steps");
  return rows;
}

}  // namespace bench

namespace bench {

// ---- 9: a bulk download through a link with a round trip, against a bare multi loop

std::vector<Row> BulkThroughLatency(const BenchSettings& settings) {
  // Downloads the same tiles with the worker and with a bare multi loop through a 50 ms link, once
  // per protocol. Both sides are single runs, so the ratio is not one of medians.
  QTemporaryDir dir;
  Checked(dir);
  const int roundTripMs = 50;
  // One or two zoom-12 cells down to 16: 341 tiles each.
  std::vector<TileKey> listed = {{12, 3636, 1612}};
  // The second cell doubles a full run to 682 tiles.
  if (!settings.quick) listed.push_back({12, 3637, 1612});
  const LevelFlags levels = LevelRange(12, 16);
  const std::vector<TileKey> tiles = WalkOrder(listed, levels);
  const auto n = static_cast<std::int64_t>(tiles.size());
  const QByteArray body = DemoStandardTile();

  // HTTP/2 from nginx over files of the same tile; HTTP/1.1 from the demo's TLS server.
  const demo::Certificates certificates = demo::Certificates::Make();
  const QString nginxCa = dir.filePath(QStringLiteral("nginx-ca.pem"));
  certificates.WriteCaFile(nginxCa);
  const QString served = dir.filePath(QStringLiteral("served"));
  std::optional<demo::NginxServer> nginx;
  // Without nginx the optional stays empty and no files are made for it; Peers then explains the
  // missing rows.
  if (!demo::NginxServer::Program().isEmpty()) {
    for (const TileKey& tile : tiles) {
      // The folders repeat the path of the address, /xyz/std/zoom/column/row.png, so that the
      // requests built from baseUrl below find their files.
      const QString path = served + QStringLiteral("/xyz/std/%1/%2/%3.png").arg(tile.zoom).arg(tile.column).arg(tile.row);
      QDir().mkpath(QFileInfo(path).path());
      QFile file(path);
      if (!file.open(QIODevice::WriteOnly) || file.write(body) != body.size())
        throw std::runtime_error("cannot write the tiles nginx serves");
    }
    nginx.emplace(certificates, served, true);
  }
  TileServer demoServer(body, dir.filePath(QStringLiteral("demo-ca.pem")));

  const std::vector<Peer> peers = Peers(9, nginx, nginxCa, demoServer.HostAndPort(), demoServer.CaFile());

  TFormDounloading dialog;
  std::vector<Row> rows;
  const int before = settings.messages->Count();
  for (const Peer& peer : peers) {
    DelayProxy proxy(peer.port, roundTripMs / 2);
    const QString baseUrl = QStringLiteral("https://127.0.0.1:%1/xyz/std/").arg(proxy.Port());
    const std::vector<QByteArray> urls = TileUrls(baseUrl, tiles);
    // Named by the port, so that the second protocol does not find the first one's tiles cached
    // and skip the download.
    const QString root = dir.filePath(QStringLiteral("run-%1/Maps").arg(peer.port));
    QDir().mkpath(QFileInfo(root).path());
    // The worker opens its own connection, as a run does; the bare loop's
    // first tiles open its connections before it is timed.
    const double worker = RunModal(dialog, BulkRequest(baseUrl, peer.caFile, root, 12, listed, levels), n);
    CheckDownloadedAll(dialog, n, QStringLiteral("the bulk run over %1").arg(QLatin1String(peer.protocol)));
    // The eight warm-up addresses are fetched again in the timed part, so the full list is timed.
    // A quick run has 341 of them, so the range holds.
    const double bare = BareMultiFetch(QFile::encodeName(peer.caFile), {urls.begin(), urls.begin() + 8}, urls, 2, 8);
    // Time for a tile in units of the round trip: 682 tiles in 6.82 s are 0.01 s each, or 0.2
    // round trips. Below 1, requests must have overlapped.
    const double perTile = worker / double(n) / (roundTripMs / 1000.0);
    const double barePerTile = bare / double(n) / (roundTripMs / 1000.0);
    // The tiles are the same on both sides, so bare time over worker time is the ratio of the
    // rates. At least 0.85 lets the worker take about 1.18 times as long as the bare loop.
    rows.push_back(RatioRow(QStringLiteral("9 bulk download, %1 tiles, %2 ms round trip, %3")
                                .arg(Count(n))
                                .arg(roundTripMs)
                                .arg(QLatin1String(peer.protocol)),
                            QStringLiteral("worker %1 (%2 round trips a tile)")
                                .arg(TilesPerSecond(double(n) / worker))
                                .arg(perTile, 0, 'f', 2),
                            QStringLiteral("bare HEAD+GET multi loop %1 (%2)")
                                .arg(TilesPerSecond(double(n) / bare))
                                .arg(barePerTile, 0, 'f', 2),
                            bare / worker, 0.85, false));
  }
  settings.messages->ThrowIfMoreThan(before, "the bulk runs");
  return rows;
}

}  // namespace bench
