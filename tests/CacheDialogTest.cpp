// The cache dialog on the offscreen platform: the survey in its table, a
// layer cleared once the question is answered, old tiles cleared, the size
// limit saved and kept, work dropped when the dialog closes, the texts of
// its sizes.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTemporaryDir>
#include <optional>
#include <sqlite3.h>
#include <utime.h>

#include "caching/CacheDialog.h"
#include "platform/IniFile.h"
#include "platform/Shell.h"
#include "tests/support/ViewerFixture.h"
#include "tiles/TileIndex.h"
#include "tiles/TileStore.h"

namespace {

// The same numbers index the layer table and pick the row of the dialog's grid, so a test can use
// one constant for the tile's folder and for its line on screen.
constexpr int kStd = 0;
constexpr int kPale = 1;
constexpr int kPhoto = 4;
constexpr std::int64_t kDay = 86400;

// Each test gets its own temporary folder with a tile root, an index over it and the name of a
// settings file beside the root. Tests put tiles there with Tile, show a dialog with Open and act
// through Press. The dialog is handed a pointer to the index, so it has to be a local of the test,
// which is gone before the fixture's members are.
class CacheDialogTest : public ::testing::Test {
 protected:
  CacheDialogTest() : layers(MakeLayerTable(ServerSettings{})) {}

  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    root = dir.path() + QStringLiteral("/Maps");
    // Only the name is fixed here and no file is written. It lies outside the root, so it is not
    // among the tiles.
    settingsPath = dir.path() + QStringLiteral("/tileviewer.INI");
    ASSERT_TRUE(QDir().mkpath(root));
    // The index needs the finished root path, which is why it is an optional filled here and not a
    // member built with the fixture.
    index.emplace(root, TileIndex::Told());
  }

  QString PathOf(int layer, const TileKey& tile) const {
    return TilePath(root, layers[static_cast<size_t>(layer)], tile);
  }
  bool Has(int layer, const TileKey& tile) const { return QFileInfo::exists(PathOf(layer, tile)); }
  // Writes a file of the given size and sets its age. Only an area tile also gets an index record,
  // which marks it as stored by an area download; the others are known by their file alone. A
  // failed ASSERT in here leaves this helper, not the test that called it.
  void Tile(int layer, const TileKey& tile, qint64 bytes, std::int64_t modified, bool area = false) {
    const QString path = PathOf(layer, tile);
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(bytes, 'x'));
    // Closed before the time is set: a write still buffered would reach the file later and make it
    // new again.
    file.close();
    const utimbuf times{static_cast<time_t>(modified), static_cast<time_t>(modified)};
    ASSERT_EQ(::utime(QFile::encodeName(path).constData(), &times), 0);
    if (area) {
      TileRecord record;
      record.fetched = modified;
      record.area = true;
      index->Stored(FolderOf(layers[static_cast<size_t>(layer)]), tile, record);
    }
  }

  // Shown and surveyed.
  void Open(CacheDialog& dialog) {
    dialog.show();
    ASSERT_TRUE(support::WaitFor([&] { return !dialog.Working(); }));
  }
  // Presses a button and waits for its work and the survey after it.
  void Press(CacheDialog& dialog, QPushButton* button) {
    // A click on a disabled button does nothing, and the wait below would then succeed at once
    // with no work done.
    ASSERT_TRUE(button->isEnabled());
    button->click();
    ASSERT_TRUE(support::WaitFor([&] { return !dialog.Working(); }));
  }
  // The cells have items even before a survey has reported; their text is empty then, which the
  // tests of a stopped survey rely on.
  static QString Text(const CacheDialog& dialog, int row, int column) {
    return dialog.LayerGrid->item(row, column)->text();
  }

  // Declared before the index, so it is destroyed after it: the folder is removed only once the
  // index over it is gone.
  QTemporaryDir dir;
  LayerTable layers;
  QString root;
  QString settingsPath;
  std::optional<TileIndex> index;
  support::MessageRecorder messages;
  // Taken once for each test, so that all ages in it count from the same second.
  const std::int64_t now = QDateTime::currentSecsSinceEpoch();
};

TEST_F(CacheDialogTest, ShowsWhatEachLayerHoldsAndOpensTheFolder) {
  // Sizes are in binary units: 3 MB and 1 MB give the 4.0 MB of the first row, and 512 KB gives
  // the photo layer's 0.5 MB, 4.5 MB in all.
  Tile(kStd, {12, 3639, 1612}, 3 << 20, now - 10 * kDay);
  Tile(kStd, {12, 3639, 1613}, 1 << 20, now - 40 * kDay);
  Tile(kPhoto, {14, 14556, 6451}, 512 << 10, now - 2 * kDay);
  QStringList opened;
  platform::SetUrlOpener([&](const QString& address) { opened << address; });

  CacheDialog dialog(root, layers, &*index, settingsPath);
  Open(dialog);

  EXPECT_EQ(dialog.windowTitle(), QStringLiteral("キャッシュ"));
  struct Row {
    int layer;
    const char* tiles;
    const char* size;
    // The earliest modification time in the layer, so 40 days ago and not 10 for the first row; 0
    // stands for an empty layer, shown as a dash.
    std::int64_t oldest;
  };
  const Row rows[] = {
      {kStd, "2", "4.0 MB", now - 40 * kDay},
      {kPale, "0", "0.0 MB", 0},
      {kPhoto, "1", "0.5 MB", now - 2 * kDay},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.layer);
    EXPECT_EQ(Text(dialog, row.layer, 0), LayerNames().at(row.layer));
    EXPECT_EQ(Text(dialog, row.layer, 1), QString::fromUtf8(row.tiles));
    EXPECT_EQ(Text(dialog, row.layer, 2), QString::fromUtf8(row.size));
    EXPECT_EQ(Text(dialog, row.layer, 3),
              row.oldest ? QDateTime::fromSecsSinceEpoch(row.oldest).toString(QStringLiteral("yyyy/MM/dd"))
                         : QStringLiteral("-"));
  }
  EXPECT_TRUE(dialog.TotalLabel->text().startsWith(QStringLiteral("合計 3 枚、4.5 MB"))) << dialog.TotalLabel->text().toStdString();
  const QString folder = QDir(root).absolutePath();
  EXPECT_EQ(dialog.FolderLabel->text(), QDir::toNativeSeparators(folder));

  dialog.OpenFolderButton->click();
  // The opener holds a reference to the local list, so it is taken out before the list goes.
  platform::SetUrlOpener({});
  EXPECT_EQ(opened, QStringList{QUrl::fromLocalFile(folder).toString()});
  EXPECT_TRUE(messages.entries.empty());
}

TEST_F(CacheDialogTest, ClearsTheSelectedLayerOnlyOnceTheQuestionIsAnsweredYes) {
  Tile(kStd, {12, 3639, 1612}, 2000, now);
  Tile(kStd, {13, 7278, 3224}, 2000, now);
  Tile(kPale, {12, 3639, 1612}, 2000, now);
  CacheDialog dialog(root, layers, &*index, settingsPath);
  Open(dialog);
  EXPECT_FALSE(dialog.ClearLayerButton->isEnabled());  // no layer chosen yet
  dialog.LayerGrid->selectRow(kStd);

  // Declined, no work is left to wait for, so Press returns and the files must be as they were.
  messages.questionAnswer = false;
  Press(dialog, dialog.ClearLayerButton);
  ASSERT_EQ(messages.entries.size(), 1u);
  EXPECT_EQ(messages.entries[0].kind, support::MessageRecorder::Kind::Question);
  EXPECT_TRUE(messages.entries[0].text.contains(LayerNames().at(kStd)));
  EXPECT_TRUE(messages.entries[0].text.contains(QStringLiteral("2 枚"))) << messages.entries[0].text.toStdString();
  EXPECT_TRUE(Has(kStd, {12, 3639, 1612}));

  messages.questionAnswer = true;
  // Press also checks that the button is still enabled, so the row has stayed selected through the
  // declined question and the survey.
  Press(dialog, dialog.ClearLayerButton);
  EXPECT_FALSE(Has(kStd, {12, 3639, 1612}));
  EXPECT_FALSE(Has(kStd, {13, 7278, 3224}));
  // The same tile key in another layer: clearing goes by layer, not by position.
  EXPECT_TRUE(Has(kPale, {12, 3639, 1612}));
  // The table shows what is left, the line what went.
  EXPECT_EQ(Text(dialog, kStd, 1), QStringLiteral("0"));
  EXPECT_EQ(Text(dialog, kPale, 1), QStringLiteral("1"));
  EXPECT_TRUE(dialog.ProgressLabel->text().contains(QStringLiteral("2 枚"))) << dialog.ProgressLabel->text().toStdString();
  // One question for each press; the result is told in the progress line, not in a box.
  EXPECT_EQ(messages.entries.size(), 2u);
}

TEST_F(CacheDialogTest, ClearsTilesOlderThanTheDaysGiven) {
  // Against a limit of 30 days, 40 and 31 go and 29 stays. A whole day on either side keeps the
  // seconds the test takes from mattering.
  Tile(kStd, {12, 1, 1}, 2000, now - 40 * kDay);
  Tile(kPale, {12, 1, 1}, 2000, now - 31 * kDay);
  Tile(kPale, {12, 1, 2}, 2000, now - 29 * kDay);
  CacheDialog dialog(root, layers, &*index, settingsPath);
  Open(dialog);
  dialog.DaysBox->setValue(30);
  messages.questionAnswer = true;

  Press(dialog, dialog.ClearOlderButton);

  ASSERT_EQ(messages.entries.size(), 1u);
  EXPECT_TRUE(messages.entries[0].text.contains(QStringLiteral("30 日")));
  EXPECT_FALSE(Has(kStd, {12, 1, 1}));
  EXPECT_FALSE(Has(kPale, {12, 1, 1}));
  EXPECT_TRUE(Has(kPale, {12, 1, 2}));
  EXPECT_EQ(Text(dialog, kPale, 1), QStringLiteral("1"));
}

TEST_F(CacheDialogTest, TheSizeLimitIsSavedAndKeptAtOnce) {
  {
    platform::IniFile settings(settingsPath);
    settings.WriteInteger(QStringLiteral("Cache"), QStringLiteral("MaxSizeMB"), 5);
  }
  // 2.5 MB, of which an area download stored 1 MB.
  Tile(kStd, {12, 1, 1}, 512 << 10, now - 3 * kDay);
  Tile(kStd, {12, 1, 2}, 512 << 10, now - 2 * kDay);
  Tile(kStd, {12, 1, 3}, 512 << 10, now - 1 * kDay);
  // Three tiles of 0.5 MB and this one make 2.5 MB, so a limit of 2 MB needs just one small tile
  // to go. This is the oldest of the four, yet it is passed over because an area download stored
  // it.
  Tile(kPhoto, {12, 1, 1}, 1 << 20, now - 9 * kDay, true);
  CacheDialog dialog(root, layers, &*index, settingsPath);
  // The saved limit is in the box before the dialog is shown.
  EXPECT_EQ(dialog.LimitBox->value(), 5);
  Open(dialog);

  dialog.LimitBox->setValue(2);
  Press(dialog, dialog.ApplyLimitButton);

  // Read through a new IniFile, so the value comes from the file; the default of -1 would show
  // that nothing was saved.
  EXPECT_EQ(platform::IniFile(settingsPath).ReadInteger(QStringLiteral("Cache"), QStringLiteral("MaxSizeMB"), -1), 2);
  EXPECT_FALSE(Has(kStd, {12, 1, 1}));  // the least recently used, and enough
  EXPECT_TRUE(Has(kStd, {12, 1, 2}));
  EXPECT_TRUE(Has(kStd, {12, 1, 3}));
  EXPECT_TRUE(Has(kPhoto, {12, 1, 1}));
  EXPECT_EQ(Text(dialog, kStd, 1), QStringLiteral("2"));
  EXPECT_FALSE(dialog.ProgressLabel->text().contains(QStringLiteral("エリア取得")));

  // No limit: saved, and nothing goes.
  dialog.LimitBox->setValue(0);
  Press(dialog, dialog.ApplyLimitButton);
  EXPECT_EQ(platform::IniFile(settingsPath).ReadInteger(QStringLiteral("Cache"), QStringLiteral("MaxSizeMB"), -1), 0);
  EXPECT_TRUE(Has(kStd, {12, 1, 2}));
  EXPECT_TRUE(messages.entries.empty());
}

TEST_F(CacheDialogTest, TheLimitTakesAreaTilesOnlyOnceNothingElseIsLeftAndSaysSo) {
  // 4 MB: an old tile, one shown in this run, and two an area download stored.
  Tile(kStd, {12, 1, 1}, 1 << 20, now - 3 * kDay);
  Tile(kStd, {12, 1, 2}, 1 << 20, now - 20 * kDay);
  // Showing the tile counts as use now, whatever its file's age. To get from 4 MB to 2 MB, the
  // unshown tile goes first, then an area tile, since this one is spared.
  index->Shown(FolderOf(layers[kStd]), {12, 1, 2}, now);
  Tile(kPhoto, {12, 1, 1}, 1 << 20, now - 9 * kDay, true);
  Tile(kPhoto, {12, 1, 2}, 1 << 20, now - 8 * kDay, true);
  CacheDialog dialog(root, layers, &*index, settingsPath);
  Open(dialog);

  dialog.LimitBox->setValue(2);
  Press(dialog, dialog.ApplyLimitButton);

  EXPECT_FALSE(Has(kStd, {12, 1, 1}));
  EXPECT_TRUE(Has(kStd, {12, 1, 2}));     // the oldest, but shown in this run
  EXPECT_FALSE(Has(kPhoto, {12, 1, 1}));  // the least recently used area tile, once no other was left
  EXPECT_TRUE(Has(kPhoto, {12, 1, 2}));
  const QString said = dialog.ProgressLabel->text();
  EXPECT_TRUE(said.contains(QStringLiteral("2 枚"))) << said.toStdString();
  EXPECT_TRUE(said.contains(QStringLiteral("エリア取得のタイルも削除しました"))) << said.toStdString();
  EXPECT_TRUE(messages.entries.empty());
}

TEST_F(CacheDialogTest, ASettingsFileThatCannotBeWrittenIsToldAndTheLimitKeptAllTheSame) {
  Tile(kStd, {12, 1, 1}, 1 << 20, now - 3 * kDay);
  Tile(kStd, {12, 1, 2}, 1 << 20, now - 2 * kDay);
  // The folder of this settings file does not exist, so saving fails, while the tiles and the
  // index are the usual ones.
  CacheDialog dialog(root, layers, &*index, dir.path() + QStringLiteral("/missing/tileviewer.INI"));
  Open(dialog);

  dialog.LimitBox->setValue(1);
  Press(dialog, dialog.ApplyLimitButton);

  ASSERT_EQ(messages.entries.size(), 1u);
  EXPECT_EQ(messages.entries[0].kind, support::MessageRecorder::Kind::Error);
  EXPECT_FALSE(Has(kStd, {12, 1, 1}));
  EXPECT_TRUE(Has(kStd, {12, 1, 2}));
}

TEST_F(CacheDialogTest, ClosingDropsTheWorkUnderWayAndTheNextShowingSurveysAgain) {
  Tile(kStd, {12, 1, 1}, 2000, now);
  CacheDialog dialog(root, layers, &*index, settingsPath);
  dialog.show();
  // The survey starts within show itself, before any event is served.
  ASSERT_TRUE(dialog.Working());
  dialog.reject();
  EXPECT_FALSE(dialog.Working());
  // Gives a report already on its way the chance to arrive, so that the empty cell below proves it
  // was dropped.
  support::ServeEventsOnce();
  EXPECT_EQ(Text(dialog, kStd, 1), QString());  // its survey was stopped and its report dropped

  Open(dialog);
  EXPECT_EQ(Text(dialog, kStd, 1), QStringLiteral("1"));
}

// Holds the index's file locked for writing, as another program using the
// same cache might: the index's writes wait, and so does a pass over its rows.
class IndexLock {
 public:
  explicit IndexLock(const QString& path) {
    // SQLite can hand back a connection even when opening fails, so Release closes whatever is
    // there and rolls back only if the lock was taken. BEGIN IMMEDIATE takes the write lock at
    // once, where a plain BEGIN would wait for the first write.
    if (sqlite3_open(QFile::encodeName(path).constData(), &m_db) == SQLITE_OK)
      m_held = sqlite3_exec(m_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~IndexLock() { Release(); }
  // A copy would close the same connection a second time.
  IndexLock(const IndexLock&) = delete;
  IndexLock& operator=(const IndexLock&) = delete;
  bool Held() const { return m_held; }
  // Runs once from the test and again from the destructor; the cleared members make the second
  // call do nothing.
  void Release() {
    if (m_held) sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    m_held = false;
    if (m_db) sqlite3_close(m_db);
    m_db = nullptr;
  }

 private:
  sqlite3* m_db = nullptr;
  bool m_held = false;
};

TEST_F(CacheDialogTest, TheWindowGoesOnWhileTheWorkIsHeldAndStopEndsIt) {
  ASSERT_TRUE(index->Usable());  // the index opens on its own thread: lock the file it made, not one being made
  IndexLock lock(index->Path());
  ASSERT_TRUE(lock.Held());
  Tile(kStd, {12, 1, 1}, 2000, now, true);  // with a row to write: the survey's pass over the rows waits for it
  CacheDialog dialog(root, layers, &*index, settingsPath);

  dialog.show();
  support::ServeEventsOnce();
  EXPECT_TRUE(dialog.Working());
  EXPECT_TRUE(dialog.StopButton->isEnabled());
  EXPECT_FALSE(dialog.ClearOlderButton->isEnabled());
  EXPECT_TRUE(dialog.ProgressLabel->text().startsWith(QStringLiteral("集計中")));
  dialog.StopButton->click();
  EXPECT_TRUE(dialog.Working());  // the stop is not waited for
  // Lets the waiting pass go on, and the work can then end as stopped.
  lock.Release();

  ASSERT_TRUE(support::WaitFor([&] { return !dialog.Working(); }));
  EXPECT_EQ(dialog.ProgressLabel->text(), QStringLiteral("集計を中止しました"));
  // A stopped survey leaves the cells empty, not half counted.
  EXPECT_EQ(Text(dialog, kStd, 1), QString());
  EXPECT_TRUE(dialog.ClearOlderButton->isEnabled());
  EXPECT_TRUE(messages.entries.empty());
}

TEST(CacheDialogTexts, SizesAndDays) {
  struct Case {
    const char* guards;
    std::int64_t bytes;
    const char* text;
  };
  // 104858 is the first whole number of bytes past a tenth of 1048576. 1000 bytes short of 1024 MB
  // would read as 1,024.0 MB at one decimal, so it moves up to 1.00 GB. The 64-bit operand matters
  // in the last row, where 2000 << 30 would overflow an int.
  const Case cases[] = {
      {"nothing", 0, "0.0 MB"},
      {"a few bytes are not nothing", 1, "< 0.1 MB"},
      {"a tenth of a MB", 104858, "0.1 MB"},
      {"digits grouped", std::int64_t{1000} << 20, "1,000.0 MB"},
      {"what rounds to 1024 MB is a GB", (std::int64_t{1024} << 20) - 1000, "1.00 GB"},
      {"GB grouped too", std::int64_t{2000} << 30, "2,000.00 GB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.guards);
    EXPECT_EQ(CacheSizeText(c.bytes), QString::fromUtf8(c.text));
  }
  EXPECT_EQ(CacheDateText(0), QStringLiteral("-"));
}

}  // namespace
