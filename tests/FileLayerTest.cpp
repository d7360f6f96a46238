// An MBTiles file handed to the viewer, shown as a layer after the others:
// a file exported here (rows from the south) and one that says scheme=xyz,
// opened from the command line and with Ctrl+O, each tile at its place and
// nothing asked of any server; files that cannot be shown said once and left
// out; files too slow to open given up while the window answers, a close
// during an open or a tile's read ending at once; and the cache's own tools
// never see such a layer.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include "main/CommandLine.h"
#include "main/MainForm.h"
#include "platform/WorkerThread.h"
#include "tests/support/ViewerFixture.h"
#include "tiles/FileLayer.h"
#include "tiles/MBTiles.h"
#include "tiles/TileStore.h"

namespace {

constexpr int kStd = 0;
// The tiles cached and exported: the 3 x 3 block around 12/3637/1612.
const TileKey kMiddle(12, 3637, 1612);

// A file as another maker writes it: rows from the north, said in the metadata.
void WriteXyzFile(const QString& path, const QString& mapRoot, const TileLayer& layer) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(QFile::encodeName(path).constData(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE metadata (name text, value text);"
                         "CREATE TABLE tiles (zoom_level integer, tile_column integer, tile_row integer, tile_data blob);"
                         "INSERT INTO metadata VALUES ('name', 'Field map'), ('format', 'png'), ('scheme', 'xyz'),"
                         "('minzoom', '12'), ('maxzoom', '12'), ('attribution', '<a href=\"x\">Club</a> &amp; friends'),"
                         "('center', '139.767,35.681,12');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO tiles VALUES (?1, ?2, ?3, ?4)", -1, &insert, nullptr);
  for (int column = kMiddle.column - 1; column <= kMiddle.column + 1; ++column)
    for (int row = kMiddle.row - 1; row <= kMiddle.row + 1; ++row) {
      QFile file(TilePath(mapRoot, layer, {12, column, row}));
      ASSERT_TRUE(file.open(QIODevice::ReadOnly));
      const QByteArray data = file.readAll();
      sqlite3_bind_int(insert, 1, 12);
      sqlite3_bind_int(insert, 2, column);
      sqlite3_bind_int(insert, 3, row);
      sqlite3_bind_blob(insert, 4, data.constData(), int(data.size()), SQLITE_TRANSIENT);
      ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
      sqlite3_reset(insert);
    }
  sqlite3_finalize(insert);
  sqlite3_close(db);
}

// The window's opens done and taken in, its events served meanwhile.
bool WaitForOpens(TForm1& form) {
  return support::WaitFor([&] { return form.FilesOpening() == 0; });
}

// A file whose open SQLite cannot stop between its steps, for minutes.
void WriteSlowFile(const QString& path) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(QFile::encodeName(path).constData(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db,
                         "CREATE VIEW metadata AS SELECT 'name' AS name, "
                         "instr(zeroblob(8000000), zeroblob(4000000) || x'01') AS value;"
                         "CREATE TABLE tiles (zoom_level, tile_column, tile_row, tile_data);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
}

class FileLayerWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    const LayerTable layers = MakeLayerTable(ServerSettings{});
    // Cached elsewhere, then taken out of the cache the window reads.
    const QString source = folder.Path(QStringLiteral("source"));
    support::CacheViewTiles(source, layers[kStd].SubDir, 12, kMiddle.column, kMiddle.row);
    // And the tile above the middle, so that the file holds zoom 11 too.
    support::WriteTile(TilePath(source, layers[kStd], {11, kMiddle.column / 2, kMiddle.row / 2}), qRgb(40, 80, 120));
    MBTilesExport job;
    job.file = folder.Path(QStringLiteral("tms.mbtiles"));
    job.mapRoot = source;
    job.layer = layers[kStd];
    job.layerName = QStringLiteral("Home area");
    job.credit = {QStringLiteral("国土地理院"), {}};
    job.minZoom = job.maxZoom = 12;
    job.area = {{11, kMiddle.column / 2, kMiddle.row / 2}, {12, kMiddle.column - 1, kMiddle.row - 1},
                {12, kMiddle.column + 1, kMiddle.row + 1}};
    for (int column = kMiddle.column - 1; column <= kMiddle.column + 1; ++column)
      for (int row = kMiddle.row - 1; row <= kMiddle.row + 1; ++row) job.area.emplace_back(12, column, row);
    job.minZoom = 11;
    ASSERT_EQ(ExportMBTiles(job).outcome, MBTilesOutcome::Written);
    WriteXyzFile(folder.Path(QStringLiteral("xyz.mbtiles")), source, layers[kStd]);
    // The view starts far away, on another layer.
    folder.WriteSettings(support::UnreachableServers() +
                         QStringLiteral("[Form]\nconfirm=1\n[View]\nLayer=Jpg\nZoomLevel=7\nCurrentCol=20\nCurrentRow=40\n"));
  }
  void TearDown() override {
    form.reset();
    platform::WorkerThread::StopAllAndServeUntilEnded();
  }

  // Each of the block's tiles is in memory, in its colour, as the file's layer.
  void ExpectTheBlockShown() {
    const int layer = form->ComboBox1->currentIndex();
    for (int column = kMiddle.column - 1; column <= kMiddle.column + 1; ++column)
      for (int row = kMiddle.row - 1; row <= kMiddle.row + 1; ++row) {
        const QImage* picture = form->Memory().Picture({layer, {12, column, row}});
        ASSERT_NE(picture, nullptr) << column << "/" << row;
        EXPECT_EQ(picture->pixel(10, 10) & 0xffffff, support::TileColour(column, row) & 0xffffff) << column << "/" << row;
      }
  }

  support::WorkingFolder folder;
  support::MessageRecorder messages;
  std::optional<TForm1> form;
};

TEST_F(FileLayerWindow, OpensFromTheCommandLineAndWithCtrlOEachRowOrderInPlace) {
  form.emplace(folder.SettingsPath());
  form->OpenTileFiles({folder.Path(QStringLiteral("tms.mbtiles"))});
  form->show();
  ASSERT_TRUE(WaitForOpens(*form));
  ASSERT_TRUE(support::WaitForTiles(*form));
  ASSERT_EQ(form->ComboBox1->count(), BuiltInLayerCount + 1);
  EXPECT_EQ(form->ComboBox1->currentIndex(), BuiltInLayerCount);
  EXPECT_EQ(form->ComboBox1->currentText(), "Home area (MBTiles)");
  EXPECT_EQ(form->Label1->text(), "国土地理院");
  // The file's centre is at 11, the first of its zooms the view shows.
  EXPECT_EQ(form->View().Zoom(), 11);
  form->View().CentreOnTile(kMiddle);
  form->RedrawView();
  ASSERT_TRUE(support::WaitForTiles(*form));
  ExpectTheBlockShown();
  // Missing tiles are empty cells, not failures, said as the file's; and none of it is cached.
  EXPECT_TRUE(form->StatusBar1->PanelText(8).endsWith(QStringLiteral("枚 ファイルになし")))
      << form->StatusBar1->PanelText(8).toStdString();
  EXPECT_TRUE(form->StatusBar1->Panel(8)->toolTip().contains(QStringLiteral("開いた MBTiles ファイルにタイルがありません")));
  EXPECT_TRUE(messages.entries.empty()) << messages.Texts().join("; ").toStdString();
  for (const char* zoom : {"./Maps/11", "./Maps/12", "./Maps/std/12"}) EXPECT_FALSE(QDir(QString::fromLatin1(zoom)).exists()) << zoom;

  messages.fileAnswer = folder.Path(QStringLiteral("xyz.mbtiles"));
  EXPECT_TRUE(form->FormKeyDown(Qt::Key_O, Qt::ControlModifier));
  ASSERT_TRUE(WaitForOpens(*form));
  ASSERT_TRUE(support::WaitForTiles(*form));
  ASSERT_EQ(form->ComboBox1->count(), BuiltInLayerCount + 2);
  EXPECT_EQ(form->ComboBox1->currentText(), "Field map (MBTiles)");
  EXPECT_EQ(form->Label1->text(), "Club & friends");
  EXPECT_EQ(form->View().Centre().zoom, 12);
  ExpectTheBlockShown();
  ASSERT_EQ(messages.entries.size(), 1u) << "the file dialog, and no box";
  EXPECT_EQ(messages.entries[0].kind, support::MessageRecorder::Kind::FileChoice);

  // "Cash" has nothing to fetch for it; F5 asks no server.
  EXPECT_FALSE(form->View().Layer().BulkRefusal.isEmpty());
  EXPECT_TRUE(form->FormKeyDown(Qt::Key_F5));
  ASSERT_TRUE(support::WaitForTiles(*form));
  ExpectTheBlockShown();

  // The layer is not kept across a restart: the last layer kept stays.
  form->close();
  EXPECT_TRUE(folder.ReadSettings().contains("Layer=Jpg")) << folder.ReadSettings().toStdString();
}

TEST_F(FileLayerWindow, FilesThatCannotBeShownAreSaidOnceAndLeftOut) {
  const auto write = [&](const char* name, const QByteArray& bytes) {
    QFile file(folder.Path(QString::fromLatin1(name)));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    return file.fileName();
  };
  QFile exported(folder.Path(QStringLiteral("tms.mbtiles")));
  ASSERT_TRUE(exported.open(QIODevice::ReadOnly));
  const QByteArray whole = exported.readAll();
  const struct {
    const char* what;
    QString path;
  } cases[] = {
      {"empty", write("empty.mbtiles", {})},
      {"no SQLite", write("text.mbtiles", QByteArray("name,value\nformat,png\n").repeated(100))},
      {"truncated", write("cut.mbtiles", whole.left(whole.size() / 2))},
      {"missing", folder.Path(QStringLiteral("nowhere.mbtiles"))},
  };
  form.emplace(folder.SettingsPath());
  form->show();
  ASSERT_TRUE(support::WaitForTiles(*form));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    messages.entries.clear();
    form->OpenTileFiles({c.path});
    ASSERT_TRUE(WaitForOpens(*form));
    ASSERT_EQ(messages.entries.size(), 1u);
    EXPECT_EQ(messages.entries[0].kind, support::MessageRecorder::Kind::Error);
    EXPECT_TRUE(messages.entries[0].text.contains(QDir::toNativeSeparators(c.path))) << messages.entries[0].text.toStdString();
    EXPECT_EQ(form->ComboBox1->count(), BuiltInLayerCount);
    EXPECT_EQ(form->ComboBox1->currentText(), LayerNames().at(4)) << "the view stays where it was";
  }
}

// From the command line and with Ctrl+O: the window's events are served all
// the while, then one box names the file.
TEST_F(FileLayerWindow, AFileTooSlowToOpenLeavesTheWindowAnswering) {
  const QString slow = folder.Path(QStringLiteral("slow.mbtiles"));
  WriteSlowFile(slow);
  const QString said = QStringLiteral("%1 の読み込みに時間がかかりすぎるため、開くのをやめました").arg(slow);
  int ticks = 0;
  QTimer ticking;
  QObject::connect(&ticking, &QTimer::timeout, [&] { ++ticks; });
  ticking.start(10);
  form.emplace(folder.SettingsPath());
  form->OpenTileFiles({slow});
  form->show();
  ASSERT_EQ(form->FilesOpening(), 1);
  ASSERT_TRUE(WaitForOpens(*form));
  EXPECT_GT(ticks, 0);
  ASSERT_EQ(messages.entries.size(), 1u) << messages.Texts().join("; ").toStdString();
  EXPECT_EQ(messages.entries[0].kind, support::MessageRecorder::Kind::Error);
  EXPECT_EQ(messages.entries[0].text, said);
  EXPECT_EQ(form->ComboBox1->count(), BuiltInLayerCount);

  messages.entries.clear();
  messages.fileAnswer = slow;
  ticks = 0;
  EXPECT_TRUE(form->FormKeyDown(Qt::Key_O, Qt::ControlModifier));
  ASSERT_EQ(form->FilesOpening(), 1);
  ASSERT_TRUE(WaitForOpens(*form));
  EXPECT_GT(ticks, 0);
  ASSERT_EQ(messages.entries.size(), 2u) << messages.Texts().join("; ").toStdString();
  EXPECT_EQ(messages.entries[0].kind, support::MessageRecorder::Kind::FileChoice);
  EXPECT_EQ(messages.entries[1].text, said);
}

// Hostile files through the window: one box each, naming the file, and the
// window left as it was.
TEST_F(FileLayerWindow, HostileFilesAreSaidOnceEach) {
  const auto sql = [](const QString& path, const char* script) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(QFile::encodeName(path).constData(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, script, nullptr, nullptr, nullptr), SQLITE_OK) << script;
    return db;
  };
  sqlite3* locker = nullptr;  // another program's connection, holding its file locked
  const QString tooSlow = QStringLiteral("%1 の読み込みに時間がかかりすぎるため、開くのをやめました");
  const struct {
    const char* what;
    const char* name;
    std::function<void(const QString& path)> make;
    bool slow;  // said as too slow; otherwise the reader's own reason
  } rows[] = {
      {"metadata a slow view", "slowmeta.mbtiles", [](const QString& path) { WriteSlowFile(path); }, true},
      {"a cartesian join", "join.mbtiles",
       [&](const QString& path) {
         sqlite3_close(sql(path,
                           "CREATE TABLE t (z);"
                           "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999) "
                           "INSERT INTO t SELECT i % 31 FROM n;"
                           "CREATE VIEW tiles AS SELECT a.z + b.z + c.z + d.z AS zoom_level, 0 AS tile_column, "
                           "0 AS tile_row, x'00' AS tile_data FROM t a, t b, t c, t d;"));
       },
       true},
      {"a recursive query that never ends", "endless.mbtiles",
       [&](const QString& path) {
         sqlite3_close(sql(path,
                           "CREATE VIEW tiles AS WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n) "
                           "SELECT 5 AS zoom_level, 1 AS tile_column, 1 AS tile_row, x'00' AS tile_data "
                           "FROM n WHERE i < 0;"));
       },
       true},
      {"locked by another program", "locked.mbtiles",
       [&](const QString& path) {
         locker = sql(path,
                      "CREATE TABLE tiles (zoom_level, tile_column, tile_row, tile_data);"
                      "BEGIN EXCLUSIVE; INSERT INTO tiles VALUES (5, 0, 0, x'00');");
       },
       false},
      {"a FIFO", "fifo.mbtiles", [](const QString& path) { ::mkfifo(QFile::encodeName(path).constData(), 0644); },
       false},
      {"a link to /dev/zero", "zero.mbtiles",
       [](const QString& path) { QFile::link(QStringLiteral("/dev/zero"), path); }, false},
  };
  form.emplace(folder.SettingsPath());
  form->show();
  ASSERT_TRUE(support::WaitForTiles(*form));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const QString path = folder.Path(QString::fromLatin1(row.name));
    row.make(path);
    messages.entries.clear();
    form->OpenTileFiles({path});
    ASSERT_TRUE(WaitForOpens(*form));
    if (locker) sqlite3_close(std::exchange(locker, nullptr));
    ASSERT_EQ(messages.entries.size(), 1u) << messages.Texts().join("; ").toStdString();
    EXPECT_EQ(messages.entries[0].kind, support::MessageRecorder::Kind::Error);
    if (row.slow)
      EXPECT_EQ(messages.entries[0].text, tooSlow.arg(path));
    else
      EXPECT_TRUE(messages.entries[0].text.contains(path)) << messages.entries[0].text.toStdString();
    EXPECT_EQ(form->ComboBox1->count(), BuiltInLayerCount);
  }
}

// Files opened in one go come in the order given, whichever opens first.
TEST_F(FileLayerWindow, FilesComeInTheOrderGiven) {
  const QString slow = folder.Path(QStringLiteral("slow.mbtiles"));
  WriteSlowFile(slow);
  form.emplace(folder.SettingsPath());
  form->show();
  ASSERT_TRUE(support::WaitForTiles(*form));
  form->OpenTileFiles({slow, folder.Path(QStringLiteral("xyz.mbtiles"))});
  ASSERT_TRUE(WaitForOpens(*form));
  ASSERT_EQ(messages.entries.size(), 1u);
  ASSERT_EQ(form->ComboBox1->count(), BuiltInLayerCount + 1);
  EXPECT_EQ(form->ComboBox1->currentText(), "Field map (MBTiles)");
}

// A close while a file is opening ends without waiting for it, and nothing
// is said of it afterwards.
TEST_F(FileLayerWindow, ACloseDuringAnOpenEndsAtOnce) {
  const QString slow = folder.Path(QStringLiteral("slow.mbtiles"));
  WriteSlowFile(slow);
  form.emplace(folder.SettingsPath());
  form->OpenTileFiles({slow, slow});
  form->show();
  ASSERT_EQ(form->FilesOpening(), 2);
  const auto began = std::chrono::steady_clock::now();
  form->close();
  form.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  QCoreApplication::processEvents();
  EXPECT_TRUE(messages.entries.empty()) << messages.Texts().join("; ").toStdString();
}

// A file that opens, but whose every tile SQLite cannot stop reading: the
// window shows it, and its close does not wait for the tile under way.
TEST_F(FileLayerWindow, ACloseWhileATileIsReadEndsAtOnce) {
  const QString slow = folder.Path(QStringLiteral("slowtiles.mbtiles"));
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(slow).constData(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db,
                           "CREATE TABLE metadata (name text, value text);"
                           "INSERT INTO metadata VALUES ('name', 'Slow'), ('format', 'png'), ('minzoom', '5'),"
                           "('maxzoom', '5'), ('center', '139.767,35.681,5');"
                           "CREATE TABLE k (z, x, y);"
                           "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1023) "
                           "INSERT INTO k SELECT 5, i / 32, i % 32 FROM n;"
                           "CREATE VIEW tiles AS SELECT z AS zoom_level, x AS tile_column, y AS tile_row, "
                           "instr(zeroblob(8000000), zeroblob(4000000) || x'01') AS tile_data FROM k;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  form.emplace(folder.SettingsPath());
  form->OpenTileFiles({slow});
  form->show();
  ASSERT_TRUE(WaitForOpens(*form));
  ASSERT_EQ(form->ComboBox1->currentText(), "Slow (MBTiles)");
  EXPECT_GT(form->TilesOnTheirWay(), 0);
  const auto began = std::chrono::steady_clock::now();
  form->close();
  form.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
}

TEST_F(FileLayerWindow, TheCacheToolsNeverSeeThem) {
  LayerTable layers = MakeLayerTable(ServerSettings{});
  QString problem;
  std::optional<FileLayer> opened = OpenFileLayer(folder.Path(QStringLiteral("tms.mbtiles")), problem);
  ASSERT_TRUE(opened) << problem.toStdString();
  EXPECT_EQ(opened->layer.MinZoom, 11);
  EXPECT_EQ(opened->layer.MaxZoom, 12);
  layers.push_back(opened->layer);
  const LayerTable kept = WithoutFileLayers(layers);
  ASSERT_EQ(kept.size(), static_cast<size_t>(BuiltInLayerCount));
  for (const TileLayer& layer : kept) EXPECT_FALSE(layer.File);
}

TEST(FileLayers, TheCommandLineTakesFilesToOpen) {
  CommandLine command = ParseCommandLine({QStringLiteral("a.mbtiles"), QStringLiteral("/b/c.mbtiles")});
  EXPECT_EQ(command.action, CommandLine::Action::Run);
  EXPECT_EQ(command.files, QStringList({"a.mbtiles", "/b/c.mbtiles"}));
  command = ParseCommandLine({QStringLiteral("--export-mbtiles"), QStringLiteral("x.mbtiles"), QStringLiteral("a.mbtiles"),
                              QStringLiteral("--layer"), QStringLiteral("std"), QStringLiteral("--zoom"),
                              QStringLiteral("5-6"), QStringLiteral("--area"), QStringLiteral("5/28/12")});
  EXPECT_EQ(command.action, CommandLine::Action::Error);
}

}  // namespace
