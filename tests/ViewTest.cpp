// The map on screen: which tile lands where, the old picture at the designed
// size, a larger window, the scale bar, the overlays and a missing tile.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMouseEvent>
#include <QPainter>

#include "main/MainForm.h"
#include "main/Overlays.h"
#include "tests/support/ViewerFixture.h"

namespace {

std::uint32_t Bgr(QRgb colour) {
  return static_cast<std::uint32_t>(qRed(colour)) | static_cast<std::uint32_t>(qGreen(colour)) << 8 |
         static_cast<std::uint32_t>(qBlue(colour)) << 16;
}

constexpr std::uint32_t kBlack = 0x000000;
constexpr std::uint32_t kRed = 0x0000FF;
constexpr std::uint32_t kBlue = 0xFF0000;

class View : public ::testing::Test {
 protected:
  void SetUp() override { folder.WriteSettings(support::UnreachableServers() + "[Form]\nconfirm=1\n"); }

  // Caches the view's tiles around (column, row), one column more to the
  // right as the designed size shows, and the elevation tiles.
  static void CacheAround(int zoom, int column, int row) {
    support::CacheViewTiles("./Maps", "/std", zoom, column, row);
    support::CacheViewTiles("./Maps", "/std", zoom, column + 1, row);
    if (zoom > 14) return;
    for (int x = column - 1; x <= column + 2; ++x)
      for (int y = row - 1; y <= row + 1; ++y)
        support::WriteSolidTile(QStringLiteral("./Maps/dem_png/%1/%2/%3.png").arg(zoom).arg(x).arg(y),
                                qRgb(0, x % 256, y % 256));
  }

  // The window at its designed size (the frame the window system adds may
  // have taken some of it), the centre tile at (256, 256), with every tile
  // that could come in but `missing`.
  void ShowAt(int zoom, int column, int row, const QString& missing = QString()) {
    CacheAround(zoom, column, row);
    if (!missing.isEmpty()) QFile::remove(missing);
    form = std::make_unique<TForm1>(folder.SettingsPath());
    form->show();
    form->resize(783, 703);
    GoTo(zoom, column, row);
    // A text in the last panel may give the status bar a second row.
    ASSERT_EQ(form->Image1->width(), 783);
    ASSERT_EQ(form->View().ClassicShift(), QPoint(0, 0));
  }
  void GoTo(int zoom, int column, int row) {
    form->View().PlaceClassic({zoom, column, row});
    Redraw();
  }
  void Redraw() {
    form->RedrawView();
    ASSERT_TRUE(support::WaitFor([&] { return form->TilesOnTheirWay() == 0; }));
    QCoreApplication::processEvents();
  }

  std::uint32_t Screen(int x, int y) { return form->Image1->GetCanvas().Pixel(x, y).value_or(0xFFFFFFFF); }

  // The pixels of the surface that differ from expected within area; the first few named.
  std::string Differences(const QImage& expected, QRect area) {
    const QImage& surface = form->Image1->GetCanvas().Image();
    int count = 0;
    std::string first;
    for (int y = area.top(); y <= area.bottom(); ++y) {
      for (int x = area.left(); x <= area.right(); ++x) {
        if ((surface.pixel(x, y) & 0xFFFFFF) == (expected.pixel(x, y) & 0xFFFFFF)) continue;
        if (++count <= 3) first += " (" + std::to_string(x) + "," + std::to_string(y) + ")";
      }
    }
    return count == 0 ? std::string() : std::to_string(count) + " pixels differ, first" + first;
  }

  support::WorkingFolder folder;
  support::MessageRecorder messages;
  std::unique_ptr<TForm1> form;
};

// The old window drew its 3 x 3 tiles, the scale bar and the tile
// rectangles at fixed places of a 768 x 768 block; at the designed size the
// living map shows that very picture where the block lay, and tiles where
// the grey strip was.
TEST_F(View, TheDesignedSizeDrawsTheOldPicturePixelForPixel) {
  ShowAt(12, 3637, 1612);
  ASSERT_EQ(form->Image1->size(), QSize(783, 655));

  // The old block: tile (col - 1 + i, row - 1 + j) decoded into cell (i, j),
  // then the overlays of the old drawing.
  platform::Bitmap old;
  old.SetSize(768, 768);
  {
    QPainter painter(&old.GetCanvas().Image());
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        painter.drawImage(i * 256, j * 256,
                          QImage(QStringLiteral("./Maps/std/12/%1/%2.png").arg(3636 + i).arg(1611 + j)));
  }
  // The old bar: its right end at 750, the ground scale taken there.
  int perKm = 0;
  geometry::GroundScaleAt({12, 3637, 1612, 256, 256}, 750, overlays::ScaleBarProbeY, perKm);
  overlays::DrawScaleBarAt(old.GetCanvas(), 12, perKm, 750);
  const QRect block(0, 0, 768, 655);
  EXPECT_EQ(Differences(old.Image(), block), "");
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      if (j * 256 + 100 < 655) {
        EXPECT_EQ(Screen(i * 256 + 100, j * 256 + 100), Bgr(support::TileColour(3636 + i, 1611 + j))) << i << "," << j;
      }
  EXPECT_EQ(Screen(775, 100), Bgr(support::TileColour(3639, 1611))) << "a tile where the grey strip was";
  EXPECT_EQ(form->StatusBar1->PanelText(0), "ZLevel 12");
  EXPECT_EQ(form->StatusBar1->PanelText(1), "Col 3637");
  EXPECT_EQ(form->StatusBar1->PanelText(2), "Row 1612");
  EXPECT_EQ(form->StatusBar1->PanelText(8), "") << "every cell has its tile";

  // With the rectangles and the quarter cells, and a quarter cell marked.
  form->CheckBox1->setChecked(true);
  form->CheckBox2->setChecked(true);
  form->View().ToggleMark({1, 0});
  Redraw();
  overlays::DrawTileGrid(old.GetCanvas(), {0, 0}, 3, 3, 256, true, {{1, 0}});
  EXPECT_EQ(Differences(old.Image(), block), "");

  // The readouts may give the status bar a second row; the map stays.
  const QPoint at(384, 384);
  QMouseEvent move(QEvent::MouseMove, QPointF(at), form->Image1->mapToGlobal(QPointF(at)), Qt::NoButton,
                   Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(form->Image1, &move);
  QCoreApplication::processEvents();
  EXPECT_EQ(form->View().ClassicShift(), QPoint(0, 0)) << "status bar " << form->StatusBar1->height() << " px high";
  EXPECT_EQ(Differences(old.Image(), QRect(0, 0, 768, std::min(655, form->Image1->height()))), "");
  EXPECT_TRUE(messages.entries.empty()) << messages.Texts().join("; ").toStdString();
}

// The map fills the window: a larger one shows more tiles, the top-left
// corner on the same ground, and the surface follows the view's size.
TEST_F(View, ALargerWindowShowsMoreTiles) {
  for (int column = 3636; column <= 3644; column += 3)
    for (int row = 1611; row <= 1617; row += 3) support::CacheViewTiles("./Maps", "/std", 12, column, row);
  ShowAt(12, 3637, 1612);
  form->resize(1600, 1000);
  Redraw();
  EXPECT_EQ(form->Image1->SurfaceSize(), form->Image1->size());
  EXPECT_EQ(form->View().Size(), form->Image1->size());
  int x = 0;
  int y = 0;
  form->View().WorldPixelAt({0, 0}, x, y);
  EXPECT_EQ(std::make_pair(x, y), std::make_pair(3636 * 256, 1611 * 256)) << "the old block stays where it was";
  EXPECT_EQ(form->View().TileAt({1599, 900}), (TileKey{12, 3642, 1614}));
  for (const QPoint at : {QPoint(1500, 100), QPoint(100, 900), QPoint(1590, 920), QPoint(20, 20)}) {
    const TileKey tile = form->View().TileAt(at);
    EXPECT_EQ(Screen(at.x(), at.y()), Bgr(support::TileColour(tile.column, tile.row)))
        << at.x() << "," << at.y() << " " << tile.Text().toStdString();
  }
  EXPECT_TRUE(messages.entries.empty()) << messages.Texts().join("; ").toStdString();
}

TEST_F(View, ScaleBarByZoom) {
  // Near Tokyo: 32 pixels per kilometre at zoom 12, 64 at 13.
  ShowAt(11, 1819, 806);
  EXPECT_NE(Screen(750, 20), kBlack) << "no scale bar at 11";

  CacheAround(12, 3638, 1613);
  GoTo(12, 3638, 1613);
  for (int y = 16; y <= 24; ++y) EXPECT_EQ(Screen(750, y), kBlack) << y;
  EXPECT_NE(Screen(750, 15), kBlack);
  for (int x = 719; x <= 750; ++x) EXPECT_EQ(Screen(x, 25), kBlack) << x;
  EXPECT_NE(Screen(717, 25), kBlack);
  for (int y = 17; y <= 25; ++y) EXPECT_EQ(Screen(718, y), kBlack) << y;
  EXPECT_NE(Screen(718, 16), kBlack) << "a line stops before its end point";
  EXPECT_NE(Screen(734, 22), kBlack) << "no inner tick at 12";
  bool labelInk = false;
  for (int y = 6; y < 16; ++y)
    for (int x = 745; x < 760; ++x) labelInk |= (Screen(x, y) & 0xFF) < 0x60;  // dark glyph pixels
  EXPECT_TRUE(labelInk) << "the 1K label";
  EXPECT_EQ(Screen(746, 16), Bgr(support::TileColour(3639, 1612))) << "its box is ten pixels high";

  CacheAround(13, 7276, 3226);
  GoTo(13, 7276, 3226);
  int perKm = 0;
  geometry::GroundScaleAt(form->View().Geometry(), 750, 20, perKm);
  ASSERT_EQ(perKm, 64);
  for (int y = 20; y <= 24; ++y) EXPECT_EQ(Screen(750 - 32, y), kBlack) << "tick at the middle, y " << y;
  EXPECT_NE(Screen(750 - 32, 19), kBlack);
  for (int x = 687; x <= 750; ++x) EXPECT_EQ(Screen(x, 25), kBlack) << x;
}

TEST_F(View, TileAndNextLevelRectanglesAndHatchedMarks) {
  ShowAt(12, 3637, 1612);
  form->CheckBox1->setChecked(true);  // redraws with the tile rectangles
  const std::uint32_t plain = Bgr(support::TileColour(3636, 1611));
  EXPECT_EQ(Screen(255, 100), kRed);
  EXPECT_EQ(Screen(256, 100), kRed);
  EXPECT_EQ(Screen(254, 100), plain);
  EXPECT_EQ(Screen(100, 0), kRed);
  EXPECT_EQ(Screen(127, 100), plain) << "no quarter lines yet";

  form->CheckBox2->setChecked(true);
  EXPECT_EQ(Screen(127, 60), kRed);
  EXPECT_EQ(Screen(60, 127), kRed);
  EXPECT_EQ(Screen(127, 200), kRed);
  EXPECT_EQ(Screen(126, 60), plain);
  EXPECT_EQ(Screen(128, 60), plain);

  // Quarter cell (1, 0) marked: back-diagonal blue hatch, the tile showing through.
  form->View().ToggleMark({1, 0});
  form->RedrawView();
  EXPECT_EQ(Screen(128 + 5, 2), kBlue) << "(x + y) % 8 == 7";
  EXPECT_EQ(Screen(128 + 6, 2), plain);
  EXPECT_EQ(Screen(128 + 6, 1), kBlue);
  // A mark beyond the old 3 x 3 cells is drawn too, where the grey strip was.
  form->CheckBox2->setChecked(false);
  form->View().ClearMarks();
  form->View().ToggleMark({3, 0});
  form->RedrawView();
  EXPECT_EQ(Screen(768 + 5, 2), kBlue);
  EXPECT_EQ(Screen(768 + 6, 2), Bgr(support::TileColour(3639, 1611)));

  // Rectangles off: the marks stay stored and nothing is drawn.
  form->View().ToggleMark({0, 0});
  form->CheckBox1->setChecked(false);
  EXPECT_EQ(Screen(255, 100), plain);
  EXPECT_EQ(Screen(5, 2), plain);
  EXPECT_EQ(form->View().Marks(), (std::set<navigation::Cell>{{0, 0}, {3, 0}}));
}

// A tile that cannot be had (the servers refuse every connection) leaves
// its cell hatched; the rest of the map and the overlays are drawn, the
// last panel says why, and no box comes up for a server that does not answer.
TEST_F(View, AMissingTileLeavesAnEmptyCellAndTheRestIsDrawn) {
  ShowAt(12, 3638, 1612, "./Maps/std/12/3638/1612.png");
  form->CheckBox1->setChecked(true);
  Redraw();
  EXPECT_TRUE(messages.entries.empty()) << messages.Texts().join("; ").toStdString();

  const std::uint32_t empty = Bgr(overlays::EmptyCellFill);
  EXPECT_EQ(Screen(356, 356), empty) << "the centre cell is empty";
  EXPECT_EQ(Screen(256 + 107, 256 + 100), Bgr(overlays::EmptyCellHatch)) << "with its hatch";
  EXPECT_EQ(Screen(612, 612), Bgr(support::TileColour(3639, 1613))) << "the cells after it are drawn";
  EXPECT_EQ(Screen(256, 300), kRed) << "and the overlays over them";
  EXPECT_EQ(form->StatusBar1->PanelText(1), "Col 3638");
  EXPECT_EQ(form->StatusBar1->PanelText(8), "1枚 応答なし");
  EXPECT_FALSE(QFileInfo::exists("./Maps/std/12/3638/1612.png"));
}

TEST_F(View, VectorAndElevationTextLayersShowTheStandardMap) {
  ShowAt(12, 3637, 1612);
  for (int x = 3636; x <= 3639; ++x) {
    for (int y = 1611; y <= 1613; ++y) {
      QFile file(QStringLiteral("./Maps/bvmap/12/%1/%2.pbf").arg(x).arg(y));
      QDir().mkpath(QFileInfo(file).path());
      file.open(QIODevice::WriteOnly);
      file.write(QByteArray(2000, '\x1a'));
    }
  }
  form->ComboBox1->setCurrentIndex(5);
  Redraw();
  EXPECT_EQ(form->View().Layer().FileExt, ".pbf");
  EXPECT_EQ(form->View().ShownLayerIndex(), 0);
  EXPECT_TRUE(messages.entries.empty()) << messages.Texts().join("; ").toStdString();
  EXPECT_EQ(Screen(356, 356), Bgr(support::TileColour(3637, 1612)));
}

}  // namespace
