// The main window as it is built: controls, state and the layer table; what
// a restart keeps of the view, and the place Ctrl+C copies.
#include <gtest/gtest.h>

#include <QLabel>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>

#include "main/MainForm.h"
#include "platform/Format.h"
#include "platform/Shell.h"
#include "tests/support/ViewerFixture.h"

namespace {

struct LayerRow {
  const char* item;
  const char* url;
  const char* ext;
  const char* dir;
  int minZoom, maxZoom;
};

// The ten layers against hosts set in the settings file.
const LayerRow kLayers[] = {
    {"標準地図", "https://gsi.test/xyz/std/", ".png", "/std", 5, 18},
    {"淡色地図", "https://gsi.test/xyz/pale/", ".png", "/pale", 5, 18},
    {"English", "https://gsi.test/xyz/english/", ".png", "/english", 5, 11},
    {"白地図", "https://gsi.test/xyz/blank/", ".png", "/blank", 5, 14},
    // The photo layer's directory is not named after its path.
    {"写真", "https://gsi.test/xyz/seamlessphoto/", ".jpg", "/Jpg", 5, 18},
    {"Vector風", "https://gsi.test/xyz/experimental_bvmap/", ".pbf", "/bvmap", 4, 17},
    {"dem", "https://gsi.test/xyz/dem/", ".txt", "/dem", 4, 14},
    {"dem_png", "https://gsi.test/xyz/dem_png/", ".png", "/dem_png", 4, 14},
    {"OpenStreetMap", "https://osm.test:8443/", ".png", "/osm_png", 4, 18},
    {"OpenStreetTopoMap", "https://topo.test/", ".png", "/osmtopo", 4, 17},
};

}  // namespace

TEST(MainForm, LayerTableFollowsTheServersSettings) {
  support::WorkingFolder folder;
  folder.WriteSettings(
      "[servers]\ngsihost=gsi.test\nOsmHost=osm.test:8443\nTopoHost=topo.test\n");
  support::MessageRecorder messages;
  TForm1 form(folder.SettingsPath());
  ASSERT_EQ(form.ComboBox1->count(), 10);
  for (int i = 0; i < 10; ++i) {
    const LayerRow& row = kLayers[i];
    const TileLayer& layer = form.Layers[static_cast<size_t>(i)];
    EXPECT_EQ(form.ComboBox1->itemText(i), QString::fromUtf8(row.item)) << i;
    EXPECT_EQ(layer.BaseUrl, QString::fromUtf8(row.url)) << i;
    EXPECT_EQ(layer.FileExt, QString::fromUtf8(row.ext)) << i;
    EXPECT_EQ(layer.SubDir, QString::fromUtf8(row.dir)) << i;
    EXPECT_EQ(layer.MinZoom, row.minZoom) << i;
    EXPECT_EQ(layer.MaxZoom, row.maxZoom) << i;
  }
  EXPECT_TRUE(messages.entries.empty());
}

TEST(MainForm, BadServerSettingsAreReportedAndDefaulted) {
  struct Case {
    const char* line;
    const char* key;
  } const cases[] = {
      {"GsiHost=evil.test/xyz/std/../../", "GsiHost"},  // more than a host
      {"OsmHost=user@osm.test", "OsmHost"},
      {"TopoHost=topo.test:99999", "TopoHost"},          // no such port
      {"TermsUrl=file:///etc/passwd", "TermsUrl"},      // not a web page
      {"GsiHost=", "GsiHost"},
      {"StallTimeout=0", "StallTimeout"},
      {"ConnectTimeout=100000", "ConnectTimeout"},
      {"TransferTimeout=3601", "TransferTimeout"},
      {"MaxTileBytes=12", "MaxTileBytes"},                 // below 1 KiB
      {"MaxTileBytes=99999999999999", "MaxTileBytes"},     // past 1 GiB, and past 32 bits
      {"MaxTileBytes=lots", "MaxTileBytes"},
      {"MaxConnections=0", "MaxConnections"},
      {"MaxRequests=65", "MaxRequests"},
      {"CaFile=./no-such-ca.pem", "no-such-ca.pem"},  // named at start, not only as untrusted cells
  };
  for (const Case& c : cases) {
    support::WorkingFolder folder;
    folder.WriteSettings(QStringLiteral("[Servers]\n") + QString::fromUtf8(c.line) + "\n");
    support::MessageRecorder messages;
    TForm1 form(folder.SettingsPath());
    platform::SetMainWindow(nullptr);  // what waits for the window's show comes through now
    ASSERT_EQ(messages.entries.size(), 1u) << c.line;
    EXPECT_TRUE(messages.entries[0].text.contains(QString::fromLatin1(c.key))) << c.line;
    EXPECT_TRUE(form.Layers[0].BaseUrl.startsWith("https://cyberjapandata.gsi.go.jp/xyz/"));
    EXPECT_TRUE(form.Layers[8].BaseUrl == "https://tile.openstreetmap.org/");
    const platform::HttpOptions options = HttpOptionsFor(form.Servers());
    EXPECT_EQ(options.connectTimeoutSeconds, 10);
    EXPECT_EQ(options.stallTimeoutSeconds, 30);
    EXPECT_EQ(options.transferTimeoutSeconds, 60);
    EXPECT_EQ(options.maxBodyBytes, 16 << 20);
    EXPECT_EQ(options.maxConnectionsPerHost, 2);
    EXPECT_EQ(options.maxRequestsPerHost, 8);
    // Who asks, as tile servers want it said: the program, its version and where it is from.
    EXPECT_EQ(options.userAgent, "tileviewer/" TILEVIEWER_VERSION " (+" TILEVIEWER_HOMEPAGE ")");
  }
  // Good values are taken as they are.
  support::WorkingFolder folder;
  folder.WriteSettings(QStringLiteral("[Servers]\nTransferTimeout=3600\nMaxTileBytes=1073741824\nMaxConnections=8\nMaxRequests=1\n"));
  support::MessageRecorder messages;
  TForm1 form(folder.SettingsPath());
  platform::SetMainWindow(nullptr);
  EXPECT_TRUE(messages.entries.empty()) << messages.Texts().join("; ").toStdString();
  const platform::HttpOptions options = HttpOptionsFor(form.Servers());
  EXPECT_EQ(options.transferTimeoutSeconds, 3600);
  EXPECT_EQ(options.maxBodyBytes, qint64{1} << 30);
  EXPECT_EQ(options.maxConnectionsPerHost, 8);
  EXPECT_EQ(options.maxRequestsPerHost, 1);
}

TEST(MainForm, ControlsAndStateAsBuilt) {
  support::WorkingFolder folder;
  support::MessageRecorder messages;
  TForm1 form(folder.SettingsPath());

  EXPECT_EQ(form.windowTitle(), QStringLiteral("地図タイルビューワー"));
  EXPECT_EQ(form.font().pixelSize(), 12);
  EXPECT_EQ(form.Button1->text(), "Cash");
  EXPECT_FALSE(form.Button1->isEnabled());
  EXPECT_EQ(form.Button1->geometry(), QRect(0, 2, 75, 20));
  EXPECT_EQ(form.Button2->text(), "ZoomUp");
  EXPECT_EQ(form.Button2->geometry(), QRect(75, 2, 75, 20));
  EXPECT_EQ(form.Button3->text(), "ZoomDown");
  EXPECT_EQ(form.Button3->geometry(), QRect(150, 2, 75, 20));
  EXPECT_EQ(form.CheckBox1->text(), "ViewTileRect");
  EXPECT_FALSE(form.CheckBox1->isChecked());
  EXPECT_EQ(form.CheckBox2->text(), "NextLevelRect");
  EXPECT_FALSE(form.CheckBox2->isChecked());
  EXPECT_FALSE(form.CheckBox2->isEnabled());
  EXPECT_EQ(form.ComboBox1->currentText(), QStringLiteral("標準地図"));
  EXPECT_FALSE(form.ComboBox1->isEditable()) << "a list to pick from";
  EXPECT_EQ(form.Label1->text(), QStringLiteral("国土地理院 地理院タイル"));
  EXPECT_EQ(form.Label1->toolTip(), QStringLiteral("https://maps.gsi.go.jp/development/ichiran.html"));
  EXPECT_EQ(form.ToolBar1->height(), 29);
  EXPECT_EQ(form.StatusBar1->height(), 19);

  const int widths[] = {60, 80, 80, 100, 100, 80, 120, 80, 100};
  ASSERT_EQ(form.StatusBar1->PanelCount(), 9);
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(form.StatusBar1->Panel(i)->width(), widths[i]) << i;
    EXPECT_TRUE(form.StatusBar1->PanelText(i).isEmpty()) << i;
  }

  EXPECT_FALSE(form.Image1->HasSurface()) << "the surface is made at the first drawing";
  EXPECT_EQ(form.Image1->geometry(), QRect(0, 29, 783, 655)) << "the map fills the window";

  // The classic start: the centre tile (5, 28, 12) at (256, 256).
  const MapView& view = form.View();
  EXPECT_EQ(view.Size(), QSize(783, 655));
  EXPECT_EQ(view.Centre(), (TileKey{5, 28, 12}));
  EXPECT_EQ(view.ClassicShift(), QPoint(0, 0));
  EXPECT_EQ(view.TileAt({256, 256}), (TileKey{5, 28, 12}));
  EXPECT_FALSE(view.clickedCell);
  EXPECT_TRUE(view.Marks().empty());
  EXPECT_FALSE(view.showTileRects);
  EXPECT_FALSE(view.showNextLevelRects);
  EXPECT_EQ(form.CacheRoot(), "./Maps");
  EXPECT_EQ(view.LayerIndex(), 0);
  EXPECT_EQ(view.Layer().BaseUrl, "https://cyberjapandata.gsi.go.jp/xyz/std/");
  EXPECT_EQ(view.Layer().FileExt, ".png");
  EXPECT_EQ(view.Layer().SubDir, "/std");
  EXPECT_EQ(view.Layer().MinZoom, 5);
  EXPECT_EQ(view.Layer().MaxZoom, 18);
  EXPECT_TRUE(messages.entries.empty());
}

TEST(MainForm, SettingsFileLiesBesideTheProgram) {
  EXPECT_EQ(SettingsPathFor("/opt/tv/tileviewer"), "/opt/tv/tileviewer.INI");
  EXPECT_EQ(SettingsPathFor("/opt/tv/tileviewer.bin"), "/opt/tv/tileviewer.INI");
  EXPECT_EQ(SettingsPathFor("/opt/t.v/viewer"), "/opt/t.v/viewer.INI");
}

// Each provider's licence asks for its own credit: the tool bar's link shows
// the current layer's and opens the page with its terms.
TEST(MainForm, TheLinkCreditsEachLayersProvider) {
  const QString gsi = QStringLiteral("国土地理院 地理院タイル");
  const QString terms = QStringLiteral("https://terms.test/tiles.html");
  struct Row {
    int layer;
    QString credit;
    QString page;
  };
  const Row rows[] = {
      {0, gsi, terms}, {1, gsi, terms}, {2, gsi, terms}, {3, gsi, terms}, {4, gsi, terms},
      {5, gsi, terms}, {6, gsi, terms}, {7, gsi, terms},
      {8, QStringLiteral("© OpenStreetMap contributors"), QStringLiteral("https://www.openstreetmap.org/copyright")},
      // Drawn from OpenStreetMap's data: both credited.
      {9, QStringLiteral("© OpenTopoMap (CC-BY-SA)\n© OpenStreetMap contributors"),
       QStringLiteral("https://opentopomap.org/about")},
      {0, gsi, terms},  // and back
  };
  support::WorkingFolder folder;
  folder.WriteSettings(support::UnreachableServers() + "TermsUrl=" + terms + "\n[Form]\nconfirm=1\n");
  support::MessageRecorder messages;
  TForm1 form(folder.SettingsPath());
  QStringList opened;
  platform::SetUrlOpener([&](const QString& url) { opened << url; });
  for (const Row& row : rows) {
    SCOPED_TRACE(row.layer);
    form.ComboBox1->setCurrentIndex(row.layer);
    EXPECT_EQ(form.View().LayerIndex(), row.layer);
    EXPECT_EQ(form.Label1->text(), row.credit);
    EXPECT_EQ(form.Label1->toolTip(), row.page);
    opened.clear();
    QTest::mouseClick(form.Label1, Qt::LeftButton);
    EXPECT_EQ(opened, QStringList{row.page});
    // Whole, and on the tool bar.
    EXPECT_LE(form.Label1->sizeHint().width(), form.Label1->width());
    EXPECT_LE(form.Label1->sizeHint().height(), form.Label1->height());
    EXPECT_LE(form.Label1->geometry().bottom(), form.ToolBar1->height() - 1);
  }
  platform::SetUrlOpener({});
  EXPECT_TRUE(messages.entries.empty()) << messages.Texts().join("; ").toStdString();
}

namespace {

// A shown window over settings that need no terms and reach no server.
void WriteShownSettings(const support::WorkingFolder& folder, const QString& view) {
  folder.WriteSettings(support::UnreachableServers() + "[Form]\nconfirm=1\n" + view);
}

}  // namespace

// The layer and the middle's place in the centre tile come back after a
// restart, through the settings file.
TEST(MainForm, ARestartKeepsTheLayerAndTheOffset) {
  support::WorkingFolder folder;
  WriteShownSettings(folder, QString());
  support::MessageRecorder messages;
  {
    TForm1 form(folder.SettingsPath());
    form.show();
    form.ComboBox1->setCurrentIndex(4);  // the photo layer, whose folder is not its path's name
    form.View().Place({12, 3637, 1612}, {17, 201});
    form.close();
  }
  const QString written = folder.ReadSettings();
  EXPECT_TRUE(written.contains("Layer=Jpg")) << written.toStdString();
  EXPECT_TRUE(written.contains("OffsetX=17")) << written.toStdString();
  EXPECT_TRUE(written.contains("OffsetY=201")) << written.toStdString();

  TForm1 again(folder.SettingsPath());
  again.show();
  EXPECT_EQ(again.View().LayerIndex(), 4);
  EXPECT_EQ(again.ComboBox1->currentIndex(), 4);
  EXPECT_EQ(again.View().Centre(), (TileKey{12, 3637, 1612}));
  EXPECT_EQ(again.View().CentreOffset(), QPoint(17, 201));
  EXPECT_TRUE(messages.entries.empty()) << messages.Texts().join("; ").toStdString();
}

// Files written before the map could move, or edited by hand, place the
// view as it always stood: the centre tile at (256, 256).
TEST(MainForm, SettingsWithoutAnOffsetPlaceTheViewAsBefore) {
  struct Case {
    const char* guards;
    const char* view;
    int layer;
    std::optional<QPoint> offset;  // none: the classic place
  } const cases[] = {
      {"no offset, no layer", "[View]\nZoomLevel=12\nCurrentCol=3637\nCurrentRow=1612\n", 0, std::nullopt},
      {"an offset past the tile", "[View]\nZoomLevel=12\nCurrentCol=3637\nCurrentRow=1612\nOffsetX=256\nOffsetY=5\n", 0,
       std::nullopt},
      {"a negative offset", "[View]\nZoomLevel=12\nCurrentCol=3637\nCurrentRow=1612\nOffsetX=5\nOffsetY=-1\n", 0,
       std::nullopt},
      {"half an offset", "[View]\nZoomLevel=12\nCurrentCol=3637\nCurrentRow=1612\nOffsetX=5\n", 0, std::nullopt},
      {"both ends of the tile", "[View]\nZoomLevel=12\nCurrentCol=3637\nCurrentRow=1612\nOffsetX=0\nOffsetY=255\n", 0,
       QPoint(0, 255)},
      {"a layer no table has", "[View]\nZoomLevel=12\nCurrentCol=3637\nCurrentRow=1612\nLayer=nothing\n", 0,
       std::nullopt},
      {"a layer kept", "[View]\nZoomLevel=12\nCurrentCol=3637\nCurrentRow=1612\nLayer=blank\n", 3, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.guards);
    support::WorkingFolder folder;
    WriteShownSettings(folder, QString::fromUtf8(c.view));
    support::MessageRecorder messages;
    TForm1 form(folder.SettingsPath());
    form.show();
    MapView& view = form.View();
    EXPECT_EQ(view.LayerIndex(), c.layer);
    EXPECT_EQ(form.ComboBox1->currentIndex(), c.layer);
    EXPECT_EQ(form.Label1->toolTip(), CreditOf(c.layer, form.Servers()).url);
    EXPECT_EQ(view.Centre().column, 3637);
    EXPECT_EQ(view.Centre().row, 1612);
    if (c.offset) {
      EXPECT_EQ(view.CentreOffset(), *c.offset);
    } else {
      // The window may have taken another size since; at the designed one
      // the centre tile lies where it always did.
      view.Resize({783, 655});
      EXPECT_EQ(view.ClassicShift(), QPoint(0, 0));
      EXPECT_EQ(view.TileAt({256, 256}), view.Centre());
      EXPECT_EQ(view.TileAt({255, 255}), (TileKey{view.Zoom(), 3636, 1611}));
    }
    EXPECT_TRUE(messages.entries.empty()) << messages.Texts().join("; ").toStdString();
  }
}

// Ctrl+C copies the place under the pointer, or the middle's when the
// pointer is not over the map, as "lat, lon" with six decimals.
TEST(MainForm, CtrlCCopiesThePlaceUnderThePointer) {
  support::WorkingFolder folder;
  WriteShownSettings(folder, QString());
  support::MessageRecorder messages;
  TForm1 form(folder.SettingsPath());
  form.show();
  form.resize(783, 703);  // the frame the window system adds may have taken some
  ASSERT_EQ(form.View().ClassicShift(), QPoint(0, 0));
  QClipboard* clipboard = QGuiApplication::clipboard();
  const auto copy = [&] {
    clipboard->setText(QStringLiteral("-"));
    QTest::keyClick(form.Image1, Qt::Key_C, Qt::ControlModifier);
    return clipboard->text().toStdString();
  };
  // Before the pointer came: the middle.
  const auto middle = [&] {
    double longitude = 0;
    double latitude = 0;
    form.View().LonLatAt(form.View().Middle(), longitude, latitude);
    return (QString::number(latitude, 'f', 6) + ", " + QString::number(longitude, 'f', 6)).toStdString();
  };
  EXPECT_EQ(copy(), middle());
  const QPoint at(384, 384);
  QMouseEvent move(QEvent::MouseMove, QPointF(at), form.Image1->mapToGlobal(QPointF(at)), Qt::NoButton, Qt::NoButton,
                   Qt::NoModifier);
  QApplication::sendEvent(form.Image1, &move);
  // World pixel (7296, 3200), as the old window read it there.
  EXPECT_EQ(copy(), "36.597889, 140.625000");
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(form.Image1, &leave);
  EXPECT_EQ(copy(), middle()) << "the pointer left the map";
  EXPECT_TRUE(messages.entries.empty()) << messages.Texts().join("; ").toStdString();
}

// At the designed width the pointer's readouts keep the status bar to one
// row, at every level: seven places for the latitude and longitude (about a
// centimetre), which keep about to their designed panels.
TEST(MainForm, TheStatusBarKeepsOneRowAtTheDesignedWidth) {
  support::WorkingFolder folder;
  support::MessageRecorder messages;
  TForm1 form(folder.SettingsPath());
  form.resize(783, 703);
  for (int zoom = 5; zoom <= 18; ++zoom) {
    SCOPED_TRACE(zoom);
    form.View().ShowPlace(35.681236, 139.767125, zoom);
    form.UpdateStatusBar();
    for (const QPoint at : {QPoint(0, 0), QPoint(391, 327), QPoint(782, 654)})
      form.Image1MouseMove(Qt::NoButton, Qt::NoModifier, at.x(), at.y());
    EXPECT_EQ(form.StatusBar1->PanelText(3).size(), QStringLiteral("lat 35.1234567").size())
        << form.StatusBar1->PanelText(3).toStdString();
    EXPECT_EQ(form.StatusBar1->HeightFor(783), 19);
    EXPECT_EQ(form.StatusBar1->height(), 19);
    // The map's notes too, cut where the row ends; their whole stays. From
    // zoom 13 the world pixels' digits leave them too little room there.
    const QString notes = QStringLiteral("12枚 応答なし（代替 15枚、読込中 3枚）");
    form.StatusBar1->SetPanelText(8, notes);
    if (zoom <= 12) {
      EXPECT_EQ(form.StatusBar1->HeightFor(783), 19);
    }
    EXPECT_EQ(form.StatusBar1->PanelText(8), notes);
    const QLabel& last = *form.StatusBar1->Panel(8);
    EXPECT_LE(last.x() + last.fontMetrics().horizontalAdvance(last.text()), 783) << last.text().toStdString();
    if (zoom <= 12) {
      EXPECT_TRUE(last.text().endsWith(u'…')) << last.text().toStdString();
    }
    form.StatusBar1->SetPanelText(8, QString());
    // About their designed 100 pixels, as the installed font has it.
    EXPECT_LE(form.StatusBar1->Panel(3)->width(), 110) << "the latitude";
    EXPECT_LE(form.StatusBar1->Panel(4)->width(), 110) << "the longitude";
  }
  // The longest anywhere: south and west, three digits of longitude.
  for (const auto& [value, prefix] : {std::pair{-85.05112877980659, "lat "}, std::pair{-179.99999999, "lon "}}) {
    form.StatusBar1->SetPanelText(3, platform::DecimalsToStr(value, 7, prefix, ""));
    EXPECT_LE(platform::WidthForText(*form.StatusBar1->Panel(3)), 110) << prefix;
  }
}
