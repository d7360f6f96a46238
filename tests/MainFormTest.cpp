// The main window as it is built: controls, state and the layer table.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QPushButton>
#include <QTest>

#include "main/MainForm.h"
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
  };
  for (const Case& c : cases) {
    support::WorkingFolder folder;
    folder.WriteSettings(QStringLiteral("[Servers]\n") + QString::fromUtf8(c.line) + "\n");
    support::MessageRecorder messages;
    TForm1 form(folder.SettingsPath());
    ASSERT_EQ(messages.entries.size(), 1u) << c.line;
    EXPECT_TRUE(messages.entries[0].text.contains(QString::fromLatin1(c.key))) << c.line;
    EXPECT_TRUE(form.Layers[0].BaseUrl.startsWith("https://cyberjapandata.gsi.go.jp/xyz/"));
    EXPECT_TRUE(form.Layers[8].BaseUrl == "https://tile.openstreetmap.org/");
    EXPECT_EQ(form.IdHTTP1->Options().connectTimeoutSeconds, 10);
    EXPECT_EQ(form.IdHTTP1->Options().stallTimeoutSeconds, 30);
    EXPECT_EQ(form.IdHTTP1->Options().transferTimeoutSeconds, 60);
    EXPECT_EQ(form.IdHTTP1->Options().maxBodyBytes, 16 << 20);
    EXPECT_EQ(form.IdHTTP1->Options().maxConnectionsPerHost, 2);
    EXPECT_EQ(form.IdHTTP1->Options().maxRequestsPerHost, 8);
  }
  // Good values are taken as they are.
  support::WorkingFolder folder;
  folder.WriteSettings(QStringLiteral("[Servers]\nTransferTimeout=3600\nMaxTileBytes=1073741824\nMaxConnections=8\nMaxRequests=1\n"));
  support::MessageRecorder messages;
  TForm1 form(folder.SettingsPath());
  EXPECT_TRUE(messages.entries.empty()) << messages.Texts().join("; ").toStdString();
  EXPECT_EQ(form.IdHTTP1->Options().transferTimeoutSeconds, 3600);
  EXPECT_EQ(form.IdHTTP1->Options().maxBodyBytes, qint64{1} << 30);
  EXPECT_EQ(form.IdHTTP1->Options().maxConnectionsPerHost, 8);
  EXPECT_EQ(form.IdHTTP1->Options().maxRequestsPerHost, 1);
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
  EXPECT_TRUE(form.ComboBox1->isEditable());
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

  EXPECT_EQ(form.ViewBitmap->Width(), 768);
  EXPECT_EQ(form.ViewBitmap->Height(), 768);
  EXPECT_EQ(form.TileBitmap->Width(), 256);
  EXPECT_EQ(form.TileBitmap->Height(), 256);
  EXPECT_EQ(form.ElevationBitmap->Width(), 768);
  EXPECT_EQ(form.ElevationBitmap->Height(), 768);
  EXPECT_FALSE(form.Image1->HasSurface()) << "the surface is made at the first drawing";

  EXPECT_EQ(form.ZoomLevel, 5);
  EXPECT_EQ(form.CurrentCol, 28);
  EXPECT_EQ(form.CurrentRow, 12);
  EXPECT_EQ(form.ClickedCellCol, -1);
  EXPECT_EQ(form.ClickedCellRow, -1);
  EXPECT_EQ(form.TileWidth, 256);
  EXPECT_EQ(form.TileHeight, 256);
  EXPECT_DOUBLE_EQ(form.MaxLatitude, 85.05112878);
  EXPECT_EQ(form.MapRoot, "./Maps");
  EXPECT_EQ(form.LayerUrl, "https://cyberjapandata.gsi.go.jp/xyz/std/");
  EXPECT_EQ(form.LayerExt, ".png");
  EXPECT_EQ(form.LayerDir, "/std");
  EXPECT_EQ(form.LayerMinZoom, 5);
  EXPECT_EQ(form.LayerMaxZoom, 18);
  EXPECT_FALSE(form.ShowTileRects);
  EXPECT_FALSE(form.ShowNextLevelRects);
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
    EXPECT_EQ(form.CurrentLayerIndex(), row.layer);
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
