// Layers of one's own tile servers, from the settings' [LayerN] sections:
// what a section may hold, the window showing and fetching such a layer as
// any other, "Cash" only where the section allows it, and the export
// command line taking its folder.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QTableWidget>
#include <mutex>
#include <optional>
#include <utility>

#include "caching/CacheDialog.h"
#include "caching/DownloadForm.h"
#include "caching/DownloadingForm.h"
#include "main/MainForm.h"
#include "platform/IniFile.h"
#include "platform/WorkerThread.h"
#include "tests/support/ViewerFixture.h"
#include "tiles/TileGeometry.h"
#include "tiles/TileIndex.h"
#include "tiles/TileLayer.h"
#include "tiles/TileStore.h"
#include "tools/demo/TlsServer.h"

// GoogleTest finds PrintTo through the argument's own namespace. QString lives in the global one,
// so this overload has to stand outside the unnamed namespace below. With it a failed comparison
// shows quoted text instead of a list of characters.
static void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace {

using demo::HttpReply;
using demo::HttpRequest;

// The layers a settings file adds follow the built-in ones, so the walk starts at index
// BuiltInLayerCount. A table holding only the built-ins gives an empty list.
QStringList NamesAfterTheBuiltIns(const LayerTable& layers) {
  QStringList names;
  for (size_t i = BuiltInLayerCount; i < layers.size(); ++i) names << layers[i].Name;
  return names;
}

// What one reading of a settings text gave: the resulting table and the messages reported on the
// way, in the order they came.
struct Read {
  LayerTable layers;
  QStringList reports;
};

// Makes text the folder's settings and builds the table from it with default server settings. The
// callback holds a reference to the local read, so it fits only a MakeLayerTable that reports
// while it runs.
Read ReadLayers(const support::WorkingFolder& folder, const QString& text) {
  folder.WriteSettings(text);
  Read read;
  read.layers = MakeLayerTable(ServerSettings{}, platform::IniFile(folder.SettingsPath()),
                               [&](const QString& message) { read.reports << message; });
  return read;
}

// One bad value in [Layer2], between two good sections. Its numbers
// (MaxZoom, Bulk) have defaults instead: SettingsBoundsTest has them.
struct BadCase {
  const char* what;
  // The lines put into [Layer2] after its Name, which the test itself supplies. Several lines are
  // joined by \n.
  const char* body;
  const char* key;  // named in the report
};

// Each body spoils just one key and keeps the others acceptable, because the test expects exactly
// one report. "Folder=first" is bad only because the test's [Layer1] already uses that folder, so
// the two must be changed together.
const BadCase kBadCases[] = {
    {"no {z}", "Url=https://tiles.example/{x}/{y}.png\nFolder=second", "Url"},
    {"{x} twice", "Url=https://tiles.example/{z}/{x}/{y}/{x}.png\nFolder=second", "Url"},
    {"plain http", "Url=http://tiles.example/{z}/{x}/{y}.png\nFolder=second", "Url"},
    {"no scheme", "Url=tiles.example/{z}/{x}/{y}.png\nFolder=second", "Url"},
    {"no host", "Url=https:///{z}/{x}/{y}.png\nFolder=second", "Url"},
    {"a picture kind the check does not know", "Url=https://tiles.example/{z}/{x}/{y}.webp\nFolder=second", "Url"},
    {"no extension", "Url=https://tiles.example/{z}/{x}/{y}\nFolder=second", "Url"},
    // An extension further on in the query is not the tile's.
    {"{y} in the query", "Url=https://tiles.example/t?z={z}&x={x}&y={y}&f=.png\nFolder=second", "Url"},
    {"no Url", "Folder=second", "Url"},
    {"a folder with a separator", "Url=https://tiles.example/{z}/{x}/{y}.png\nFolder=a/b", "Folder"},
    {"the parent folder", "Url=https://tiles.example/{z}/{x}/{y}.png\nFolder=..", "Folder"},
    {"no folder", "Url=https://tiles.example/{z}/{x}/{y}.png", "Folder"},
    {"a folder of 65 letters", "Url=https://tiles.example/{z}/{x}/{y}.png\nFolder=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
     "Folder"},
    {"a built-in layer's folder", "Url=https://tiles.example/{z}/{x}/{y}.png\nFolder=osm_png", "Folder"},
    // The photo layer's folder is "Jpg"; a file system without case would merge them.
    {"a built-in folder in other case", "Url=https://tiles.example/{z}/{x}/{y}.png\nFolder=JPG", "Folder"},
    {"the folder of the section before", "Url=https://tiles.example/{z}/{x}/{y}.png\nFolder=first", "Folder"},
    {"CreditUrl of a local file", "Url=https://tiles.example/{z}/{x}/{y}.png\nFolder=second\nCreditUrl=file:///etc/passwd",
     "CreditUrl"},
};

// Stands in BadCase's own namespace so that GoogleTest finds it. A failing case is then named by
// its description rather than by the bytes of its pointers.
void PrintTo(const BadCase& c, std::ostream* out) { *out << c.what; }

// Holds no state. It only binds the parameter type, so that every entry of kBadCases runs as a
// test of its own.
class BadSection : public ::testing::TestWithParam<BadCase> {};

// The good section on each side shows that a bad one is skipped without ending the reading:
// [Layer3] must still arrive although [Layer2] was left out.
TEST_P(BadSection, IsReportedOnceByItsKeyAndLeftOut) {
  const BadCase& c = GetParam();
  support::WorkingFolder folder;
  const Read read = ReadLayers(folder, QStringLiteral("[Layer1]\nName=First\nUrl=https://tiles.example/{z}/{x}/{y}.png\n"
                                                      "Folder=first\n[Layer2]\nName=Second\n%1\n"
                                                      "[Layer3]\nName=Third\nUrl=https://tiles.example/{z}/{x}/{y}.png\n"
                                                      "Folder=third\n")
                                           .arg(QString::fromUtf8(c.body)));
  // An ASSERT, since the lines below take reports[0], which an empty list does not have.
  ASSERT_EQ(read.reports.size(), 1) << read.reports.join("; ").toStdString();
  EXPECT_TRUE(read.reports[0].contains(QStringLiteral("[Layer2]"))) << read.reports[0].toStdString();
  // The key is looked for with a space on both sides. Without them a report on CreditUrl would
  // also satisfy a case that expects Url.
  EXPECT_TRUE(read.reports[0].contains(QStringLiteral(" %1 ").arg(QLatin1String(c.key)))) << read.reports[0].toStdString();
  EXPECT_EQ(NamesAfterTheBuiltIns(read.layers), (QStringList{"First", "Third"}));
}

INSTANTIATE_TEST_SUITE_P(Settings, BadSection, ::testing::ValuesIn(kBadCases));

// Covers both ways to have no name: the Name line missing altogether, and the line present with
// nothing after the equals sign. As this is the only section, just the built-in layers remain.
TEST(OwnLayerSettings, AnEmptyNameIsReported) {
  for (const char* name : {"", "Name=\n"}) {
    support::WorkingFolder folder;
    const Read read = ReadLayers(
        folder, QStringLiteral("[Layer1]\n%1Url=https://tiles.example/{z}/{x}/{y}.png\nFolder=first\n").arg(QLatin1String(name)));
    ASSERT_EQ(read.reports.size(), 1);
    EXPECT_TRUE(read.reports[0].contains(QStringLiteral("[Layer1] の Name"))) << read.reports[0].toStdString();
    EXPECT_EQ(read.layers.size(), size_t{BuiltInLayerCount});
  }
}

// The file lists the sections as 2, 1, 4, yet the layers come out by number: Home, then Second.
// Reading stops at the missing 3, and [Layer4] is passed over without a report.
TEST(OwnLayerSettings, DefaultsAndTheOrderOfTheSections) {
  support::WorkingFolder folder;
  const Read read = ReadLayers(folder, QStringLiteral("[Layer2]\nName=Second\nUrl=https://b.example/{z}/{x}/{y}.png\nFolder=b\n"
                                                      "[Layer1]\nName=Home\nUrl=https://a.example:8443/t/{z}-{x}-{y}.JPEG?k=%7Bz%7D\n"
                                                      "Folder=home_1\n"
                                                      // after the first missing number: not read
                                                      "[Layer4]\nName=Fourth\nUrl=https://d.example/{z}/{x}/{y}.png\nFolder=d\n"));
  EXPECT_TRUE(read.reports.isEmpty()) << read.reports.join("; ").toStdString();
  ASSERT_EQ(NamesAfterTheBuiltIns(read.layers), (QStringList{"Home", "Second"}));
  const TileLayer& home = read.layers[BuiltInLayerCount];
  // [Layer1] gives no zooms, so 5 and 18 here are the defaults.
  EXPECT_EQ(home.MinZoom, 5);
  EXPECT_EQ(home.MaxZoom, 18);
  // The extension used for cached files is in lower case, though the template says .JPEG. The
  // address asked for keeps the template's spelling, as the TileUrl check below shows.
  EXPECT_EQ(home.FileExt, ".jpeg");
  EXPECT_EQ(FolderOf(home), "home_1");
  EXPECT_EQ(home.Credit.text, "Home") << "without a Credit, the name";
  EXPECT_EQ(home.Credit.url, "");
  // The refusal is built from the section's name, so the user learns which section to change.
  EXPECT_EQ(home.BulkRefusal, OwnLayerBulkRefusal("Layer1"));
  EXPECT_EQ(home.ShownBy, -1);
  // Only the placeholders are replaced; the encoded braces stay as written.
  EXPECT_EQ(TileUrl(home, {13, 7272, 3222}), "https://a.example:8443/t/13-7272-3222.JPEG?k=%7Bz%7D");
  // The cache path has the layer's folder, then zoom, column and row, whatever order the template
  // uses: 13-7272-3222 in the address becomes 13/7272/3222 on disk.
  EXPECT_EQ(TilePath("./Maps", home, {13, 7272, 3222}), "./Maps/home_1/13/7272/3222.jpeg");
  EXPECT_EQ(LayerOfFolder(read.layers, "b"), BuiltInLayerCount + 1);
  // The built-ins keep their places and texts.
  for (int i = 0; i < BuiltInLayerCount; ++i) {
    EXPECT_EQ(read.layers[static_cast<size_t>(i)].Name, LayerNames().at(i));
    EXPECT_EQ(read.layers[static_cast<size_t>(i)].Credit.text, CreditOf(i, ServerSettings{}).text);
  }
  EXPECT_EQ(read.layers[OsmLayerIndex].BulkRefusal, BulkDownloadRefusal());
  EXPECT_EQ(read.layers[0].BulkRefusal, "");
}

// The cache dialog has a row for the layer, counts its tiles and clears them
// alone; the size limit's walk weighs them with the rest.
TEST(OwnLayerCache, IsSurveyedClearedAndKeptWithinTheLimit) {
  support::WorkingFolder folder;
  const Read read = ReadLayers(folder, QStringLiteral("[Layer1]\nName=Club map\nUrl=https://tiles.example/{z}/{x}/{y}.png\n"
                                                      "Folder=club\n"));
  ASSERT_TRUE(read.reports.isEmpty());
  const QString root = folder.Path("Maps");
  const int club = BuiltInLayerCount;
  // Two tiles for the own layer and one for the first built-in, with one key in both. The
  // different counts, 2 and 1, would show up any mixing of the rows.
  for (const TileKey& tile : {TileKey{12, 3637, 1612}, TileKey{12, 3638, 1612}})
    support::WriteTile(TilePath(root, read.layers[static_cast<size_t>(club)], tile), qRgb(1, 2, 3));
  support::WriteTile(TilePath(root, read.layers[0], {12, 3637, 1612}), qRgb(1, 2, 3));
  TileIndex index(root, TileIndex::Told());
  support::MessageRecorder messages;
  // Clearing asks for confirmation first, and this answers yes. That question is the single
  // message counted further down.
  messages.questionAnswer = true;
  CacheDialog dialog(root, read.layers, &index, folder.SettingsPath());
  dialog.show();
  // The counts are gathered after the dialog is shown, so the grid may be read only once the work
  // has ended. The same holds after the click on the clear button.
  ASSERT_TRUE(support::WaitFor([&] { return !dialog.Working(); }));
  ASSERT_EQ(dialog.LayerGrid->rowCount(), BuiltInLayerCount + 1);
  EXPECT_EQ(dialog.LayerGrid->item(club, 0)->text(), "Club map");
  EXPECT_EQ(dialog.LayerGrid->item(club, 1)->text(), "2");
  EXPECT_EQ(dialog.LayerGrid->item(0, 1)->text(), "1");

  dialog.LayerGrid->selectRow(club);
  ASSERT_TRUE(dialog.ClearLayerButton->isEnabled());
  dialog.ClearLayerButton->click();
  ASSERT_TRUE(support::WaitFor([&] { return !dialog.Working(); }));
  ASSERT_EQ(messages.entries.size(), 1u);
  EXPECT_TRUE(messages.entries[0].text.contains("Club map")) << messages.entries[0].text.toStdString();
  EXPECT_EQ(dialog.LayerGrid->item(club, 1)->text(), "0");
  EXPECT_EQ(dialog.LayerGrid->item(0, 1)->text(), "1");
  EXPECT_FALSE(QFileInfo::exists(root + "/club/12/3637/1612.png"));

  // Clearing left only the built-in layer's tile. One club tile is put back so that the limit has
  // a tile of each layer to remove.
  support::WriteTile(TilePath(root, read.layers[static_cast<size_t>(club)], {12, 3637, 1612}), qRgb(1, 2, 3));
  // A limit of 1 leaves room for neither tile, so both must go. If the walk passed over own
  // layers, it would remove only one.
  const CacheChange kept = KeepCacheWithin(root, read.layers, &index, 1, [](const CacheProgress&) { return true; });
  EXPECT_EQ(kept.removedTiles, 2) << "the own layer's tile and the standard map's";
}

// --- in the window, against a tile server on loopback ---

// The view: zoom 12 around (3637, 1612), four columns and three rows of cells.
const QString kView = QStringLiteral("[View]\nZoomLevel=12\nCurrentCol=3637\nCurrentRow=1612\n");

// Prepares the settings and a local TLS server but leaves the window to each test, which can then
// change the settings before the window reads them.
class OwnLayerWindow : public ::testing::Test {
 protected:
  // The CA file is written first because the settings name it. The OSM and topo hosts point at a
  // loopback port, so those layers ask nothing of public servers. Of the three own sections, the
  // first lacks Bulk, the second has Bulk=1, and the third is refused for its plain http address.
  void SetUp() override {
    const demo::Certificates certificates = demo::Certificates::Make();
    ASSERT_TRUE(certificates.WriteCaFile(folder.Path("ca.pem")));
    // Any path gets the same picture. A wrong address would therefore still show a tile, which is
    // why the tests check the recorded requests.
    server.emplace(certificates, [](const HttpRequest&) {
      HttpReply reply;
      reply.body = support::PaddedPngTile();
      return reply;
    });
    // The template puts the row before the column, and asks with a query.
    folder.WriteSettings(
        QStringLiteral("[Servers]\nGsiHost=%1\nOsmHost=127.0.0.1:9\nTopoHost=127.0.0.1:9\nCaFile=%2\n[Form]\nconfirm=1\n"
                       "[Layer1]\nName=Club map\nUrl=https://%1/club/{z}/{y}/{x}.png?style=summer\nFolder=club\nMaxZoom=16\n"
                       "Credit=© The Club\nCreditUrl=https://club.example/about\n"
                       "[Layer2]\nName=Home renderer\nUrl=https://%1/home/{z}/{x}/{y}.png\nFolder=home\nBulk=1\n"
                       "[Layer3]\nName=Broken\nUrl=http://%1/{z}/{x}/{y}.png\nFolder=broken\n")
            .arg(server->HostAndPort(), folder.Path("ca.pem")) +
        kView);
  }
  // The order matters: the window goes first, then the workers are ended, and the server stops
  // last, when no worker is left to ask it for anything.
  void TearDown() override {
    form.reset();
    platform::WorkerThread::StopAllAndServeUntilEnded();
    server->Stop();
  }

  // The paths asked for under prefix, by GET.
  QList<QByteArray> Gets(const QByteArray& prefix) const {
    // A target includes its query, and a path asked for twice is listed twice, so the size counts
    // requests rather than distinct tiles.
    QList<QByteArray> paths;
    for (const HttpRequest& request : server->Requests())
      if (request.method == "GET" && request.target.startsWith(prefix)) paths << request.target;
    return paths;
  }

  support::WorkingFolder folder;
  support::MessageRecorder messages;
  std::optional<demo::TlsServer> server;
  // Optional, so that a test can build it late, and destroy and rebuild it to act out a restart.
  std::optional<TForm1> form;
};

TEST_F(OwnLayerWindow, IsListedFetchedByItsTemplateCachedCreditedAndNotBulkDownloadedUnasked) {
  TFormDownload levels;
  TFormDounloading progress;
  form.emplace(folder.SettingsPath());
  form->SetCacheDialogs(&levels, &progress);
  form->show();
  ASSERT_TRUE(support::WaitForTiles(*form));
  // The broken section is told once, at start, and left out of the list.
  ASSERT_EQ(messages.entries.size(), 1u) << messages.Texts().join("; ").toStdString();
  EXPECT_TRUE(messages.entries[0].text.contains("[Layer3] の Url")) << messages.entries[0].text.toStdString();
  // Emptied so that the later checks see only what choosing the layer and pressing "Cash" bring.
  messages.entries.clear();
  ASSERT_EQ(form->ComboBox1->count(), BuiltInLayerCount + 2);
  for (int i = 0; i < BuiltInLayerCount; ++i) EXPECT_EQ(form->ComboBox1->itemText(i), LayerNames().at(i));
  EXPECT_EQ(form->ComboBox1->itemText(BuiltInLayerCount), "Club map");
  EXPECT_EQ(form->ComboBox1->itemText(BuiltInLayerCount + 1), "Home renderer");

  // Forgets the first layer's requests made at start.
  server->ClearRequests();
  form->ComboBox1->setCurrentIndex(BuiltInLayerCount);
  ASSERT_TRUE(support::WaitForTiles(*form));
  EXPECT_EQ(form->Label1->text(), "© The Club");
  EXPECT_EQ(form->Label1->toolTip(), "https://club.example/about");
  const QList<QByteArray> club = Gets("/club/");
  // Four columns, 3636 to 3639, by three rows, 1611 to 1613, make 12. A larger number would mean
  // that some tile was asked for twice.
  EXPECT_EQ(club.size(), 12) << "one for each cell";
  // The row comes before the column here because the section's template has {y} before {x}. The
  // file checked below is again column first, 3637/1612.png, and its name carries no query.
  static const QRegularExpression path(QStringLiteral("^/club/12/(1611|1612|1613)/(3636|3637|3638|3639)\\.png\\?style=summer$"));
  for (const QByteArray& target : club) EXPECT_TRUE(path.match(QString::fromLatin1(target)).hasMatch()) << target.constData();
  EXPECT_TRUE(club.contains("/club/12/1612/3637.png?style=summer"));
  EXPECT_TRUE(QFileInfo::exists("./Maps/club/12/3637/1612.png"));
  EXPECT_EQ(form->StatusBar1->PanelText(8), "");
  EXPECT_TRUE(messages.entries.empty()) << messages.Texts().join("; ").toStdString();

  // Without Bulk=1 "Cash" is greyed and says why; reached otherwise, no
  // dialog comes and nothing is asked for.
  form->CheckBox1->setChecked(true);  // the cells can be marked
  ASSERT_TRUE(support::WaitForTiles(*form));
  // Marks a cell, so that the refusal below cannot be put down to nothing being marked.
  form->View().ToggleMark({0, 0});
  server->ClearRequests();
  bool dialogCame = false;
  // Armed only to notice a dialog that should not come. If one did, closing it would keep the test
  // from hanging in it.
  support::AnswerNextModal([&](QWidget* modal) {
    dialogCame = true;
    modal->close();
  });
  EXPECT_FALSE(form->Button1->isEnabled());
  EXPECT_EQ(form->Button1->toolTip(), OwnLayerBulkRefusal("Layer1"));
  // Called directly, since click() does nothing on a disabled button. The handler has to refuse by
  // itself as well.
  form->Button1Click();
  EXPECT_FALSE(dialogCame);
  ASSERT_EQ(messages.entries.size(), 1u);
  EXPECT_EQ(messages.entries[0].kind, support::MessageRecorder::Kind::Information);
  EXPECT_EQ(messages.entries[0].text, OwnLayerBulkRefusal("Layer1"));
  EXPECT_TRUE(messages.entries[0].text.contains("[Layer1] に Bulk=1")) << messages.entries[0].text.toStdString();
  EXPECT_EQ(platform::WorkerThread::LiveCount(), 0);
  EXPECT_TRUE(server->Requests().empty());
}

// An answer armed for a dialog that must not come stays armed to the test's
// end: the run with Bulk=1 is a test of its own.
TEST_F(OwnLayerWindow, CashRunsWhereTheSectionAllowsIt) {
  TFormDownload levels;
  TFormDounloading progress;
  form.emplace(folder.SettingsPath());
  form->SetCacheDialogs(&levels, &progress);
  form->show();
  form->ComboBox1->setCurrentIndex(BuiltInLayerCount + 1);
  form->CheckBox1->setChecked(true);
  ASSERT_TRUE(support::WaitForTiles(*form));
  EXPECT_EQ(form->Label1->text(), "Home renderer") << "without a Credit, the name";
  messages.entries.clear();  // the broken section's report
  form->View().ToggleMark({0, 0});
  server->ClearRequests();

  // Levels 12 and 13, fetched by the layer's template.
  support::AnswerNextModal([&](QWidget*) {
    for (int i = 0; i < 14; ++i) levels.LevelBoxes[static_cast<size_t>(i)]->setChecked(i == 7 || i == 8);
    levels.Button1->click();
  });
  form->Button1->click();  // comes back with the run beside the window
  ASSERT_TRUE(support::WaitFor([&] { return !progress.Running() && !progress.Button2->isHidden(); }));
  progress.Button2->click();
  EXPECT_EQ(progress.Label1->text(), QStringLiteral("終わりました"));
  EXPECT_TRUE(messages.entries.empty()) << messages.Texts().join("; ").toStdString();
  for (int x : {7272, 7273})
    for (int y : {3222, 3223}) {
      EXPECT_TRUE(QFileInfo::exists(QStringLiteral("./Maps/home/13/%1/%2.png").arg(x).arg(y)));
      EXPECT_TRUE(Gets("/home/").contains(QStringLiteral("/home/13/%1/%2.png").arg(x).arg(y).toLatin1()));
    }

  // Kept across a restart by its folder.
  form->close();
  form.reset();
  form.emplace(folder.SettingsPath());
  form->show();
  EXPECT_EQ(form->ComboBox1->currentIndex(), BuiltInLayerCount + 1);
  EXPECT_EQ(form->View().LayerIndex(), BuiltInLayerCount + 1);
  EXPECT_EQ(form->Label1->text(), "Home renderer");
  ASSERT_TRUE(support::WaitForTiles(*form));
}

TEST_F(OwnLayerWindow, AKeptFolderNoSectionHasNowStartsOnTheFirstLayer) {
  platform::IniFile settings(folder.SettingsPath());
  // Written before the window is built, as it takes its starting layer from the settings. No
  // section has the folder "gone", so the choice falls back to index 0.
  settings.WriteString("View", "Layer", "gone");
  form.emplace(folder.SettingsPath());
  form->show();
  EXPECT_EQ(form->ComboBox1->currentIndex(), 0);
  EXPECT_EQ(form->View().LayerIndex(), 0);
  ASSERT_TRUE(support::WaitForTiles(*form));
}

// The program itself, copied beside a settings file of its own: a portable
// program reads the settings beside it, and its cache is the working folder's.
TEST(OwnLayerExport, TheCommandLineTakesItsFolder) {
  support::WorkingFolder folder;
  const QString program = folder.Path("tileviewer");
  ASSERT_TRUE(QFile::copy(QStringLiteral(TILEVIEWER_PROGRAM), program));
  // Adds the owner's right to run the copy and keeps the permissions it already has.
  QFile::setPermissions(program, QFile::permissions(program) | QFileDevice::ExeOwner);
  QFile settings(folder.Path("tileviewer.INI"));
  ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
  settings.write("[Layer1]\nName=Club map\nUrl=https://tiles.example/{z}/{x}/{y}.png\nFolder=club\nMaxZoom=14\n"
                 "Credit=© The Club\n");
  // Closing writes out the buffered text, which must be on disk before the program starts.
  settings.close();
  // Fills part of the exported area: tile 5/28/12 covers columns 56 and 57 and rows 24 and 25 at
  // zoom 6, and only row 24 is stored.
  for (int column : {56, 57}) support::WriteTile(QStringLiteral("%1/Maps/club/6/%2/24.png").arg(folder.Path()).arg(column), qRgb(1, 2, 3));

  // Joins standard output and error, so one text serves for both the success line and the refusal.
  const auto run = [&](const QString& zoom) {
    const support::ProgramRun ran = support::RunProgram(
        program, {"--export-mbtiles", "club.mbtiles", "--layer", "club", "--zoom", zoom, "--area", "5/28/12"},
        folder.Path());
    return std::pair{ran.exitCode, ran.out + ran.err};
  };
  const auto [code, text] = run("5-6");
  EXPECT_EQ(code, 0) << text.toStdString();
  // The area holds one tile at zoom 5 and four at zoom 6, five in all. Two are in the cache, which
  // leaves three missing, and missing tiles do not make the export fail.
  EXPECT_EQ(text, "2 tiles written, 3 not in the cache\n");
  EXPECT_TRUE(QFileInfo::exists(folder.Path("club.mbtiles")));
  // The section's MaxZoom is 14, so a range up to 15 is refused as a whole with exit code 2 rather
  // than cut to fit. The lower bound 5 in the message is the default.
  const auto [outside, why] = run("5-15");
  EXPECT_EQ(outside, 2);
  EXPECT_TRUE(why.startsWith("tileviewer: --zoom 5-15 is outside the club layer's zooms 5-14")) << why.toStdString();
}

}  // namespace

// Thousands of sections are all read, in number order, whatever order the
// file has them in; a bad one among them is said and left out alone, and the
// first number missing still ends the list.
TEST(OwnLayerSettings, ThousandsOfSectionsAreReadInNumberOrder) {
  constexpr int kCount = 3000, kBad = 1500;
  QString text = QStringLiteral("[Form]\nTop=1\n");
  // The upper half first: the order of the numbers, not of the file, counts.
  for (const auto& [from, to] : {std::pair{kCount / 2 + 1, kCount}, std::pair{1, kCount / 2}})
    for (int n = from; n <= to; ++n)
      text += QStringLiteral("[Layer%1]\nName=Layer %1\nUrl=https://t%1.example/{z}/{x}/{y}.png\nFolder=%2\n")
                  .arg(n)
                  .arg(n == kBad ? QStringLiteral("osm_png") : QStringLiteral("own%1").arg(n));
  text += QStringLiteral("[Layer%1]\nName=After the gap\nUrl=https://gap.example/{z}/{x}/{y}.png\nFolder=gap\n")
              .arg(kCount + 2);
  support::WorkingFolder folder;
  const Read read = ReadLayers(folder, text);
  ASSERT_EQ(read.reports.size(), 1) << read.reports.join("; ").toStdString();
  EXPECT_TRUE(read.reports[0].contains(QStringLiteral("[Layer%1] の Folder").arg(kBad))) << read.reports[0].toStdString();
  QStringList expected;
  for (int n = 1; n <= kCount; ++n)
    if (n != kBad) expected << QStringLiteral("Layer %1").arg(n);
  EXPECT_EQ(NamesAfterTheBuiltIns(read.layers), expected);
  EXPECT_EQ(read.layers.back().SubDir, QStringLiteral("/own%1").arg(kCount));
}
