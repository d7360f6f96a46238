// The redraw: which tile lands where, the elevation composite, the scale bar
// and the overlays, and a redraw that fails half-way.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "main/MainForm.h"
#include "main/Overlays.h"
#include "platform/ToolkitError.h"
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
  void SetUp() override {
    folder.WriteSettings(support::UnreachableServers() + "[Form]\nconfirm=1\n");
    form = std::make_unique<TForm1>(folder.SettingsPath());
    form->resize(800, 850);  // room for the whole composite
  }

  // Caches the view and elevation tiles around (column, row) and moves there.
  void GoTo(int zoom, int column, int row) {
    support::CacheViewTiles("./Maps", "/std", zoom, column, row);
    if (zoom <= 14) {
      for (int x = column - 1; x <= column + 1; ++x)
        for (int y = row - 1; y <= row + 1; ++y)
          support::WriteSolidTile(QStringLiteral("./Maps/dem_png/%1/%2/%3.png").arg(zoom).arg(x).arg(y),
                                  qRgb(0, x % 256, y % 256));
    }
    form->ZoomLevel = zoom;
    form->CurrentCol = column;
    form->CurrentRow = row;
  }

  std::uint32_t Screen(int x, int y) { return form->Image1->GetCanvas().Pixel(x, y).value_or(0xFFFFFFFF); }

  support::WorkingFolder folder;
  support::MessageRecorder messages;
  std::unique_ptr<TForm1> form;
};

TEST_F(View, EachTileLandsInItsCellAndTheStatusBarFollows) {
  GoTo(12, 3637, 1612);
  form->RedrawView();
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      const std::uint32_t expected = Bgr(support::TileColour(3636 + i, 1611 + j));
      EXPECT_EQ(form->ViewBitmap->GetCanvas().Pixel(i * 256 + 100, j * 256 + 100), expected) << i << "," << j;
      EXPECT_EQ(Screen(i * 256 + 100, j * 256 + 100), expected) << i << "," << j;
      EXPECT_EQ(form->ElevationBitmap->GetCanvas().Pixel(i * 256 + 5, j * 256 + 5),
                Bgr(qRgb(0, (3636 + i) % 256, (1611 + j) % 256)));
    }
  }
  EXPECT_EQ(form->StatusBar1->PanelText(0), "ZLevel 12");
  EXPECT_EQ(form->StatusBar1->PanelText(1), "Col 3637");
  EXPECT_EQ(form->StatusBar1->PanelText(2), "Row 1612");
  EXPECT_TRUE(messages.entries.empty()) << messages.Texts().join("; ").toStdString();
}

TEST_F(View, SurfaceKeepsTheSizeOfItsFirstDrawing) {
  GoTo(12, 3637, 1612);
  form->RedrawView();
  const QSize first = form->Image1->SurfaceSize();
  EXPECT_EQ(first, form->Image1->size());
  form->resize(300, 300);
  form->RedrawView();
  EXPECT_EQ(form->Image1->SurfaceSize(), first);
}

TEST_F(View, ElevationCompositeOnlyUpToZoom14) {
  GoTo(14, 14549, 6451);
  form->RedrawView();
  const auto before = form->ElevationBitmap->GetCanvas().Pixel(300, 300);
  // No elevation tile exists at 15: asking for one would fail the redraw.
  GoTo(15, 29098, 12902);
  form->RedrawView();
  EXPECT_TRUE(messages.entries.empty());
  EXPECT_EQ(form->ElevationBitmap->GetCanvas().Pixel(300, 300), before);
  EXPECT_EQ(form->StatusBar1->PanelText(0), "ZLevel 15");
}

TEST_F(View, ScaleBarByZoom) {
  // Near Tokyo: 32 pixels per kilometre at zoom 12, 64 at 13.
  GoTo(11, 1819, 806);
  form->RedrawView();
  EXPECT_NE(Screen(750, 20), kBlack) << "no scale bar at 11";

  GoTo(12, 3638, 1613);
  form->RedrawView();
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

  GoTo(13, 7276, 3226);
  form->RedrawView();
  int perKm = 0;
  form->GroundScaleAt(750, 20, perKm);
  ASSERT_EQ(perKm, 64);
  for (int y = 20; y <= 24; ++y) EXPECT_EQ(Screen(750 - 32, y), kBlack) << "tick at the middle, y " << y;
  EXPECT_NE(Screen(750 - 32, 19), kBlack);
  for (int x = 687; x <= 750; ++x) EXPECT_EQ(Screen(x, 25), kBlack) << x;
}

TEST_F(View, TileAndNextLevelRectanglesAndHatchedMarks) {
  GoTo(12, 3637, 1612);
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
  form->SelectionGrid[1][0] = 1;
  form->RedrawView();
  EXPECT_EQ(Screen(128 + 5, 2), kBlue) << "(x + y) % 8 == 7";
  EXPECT_EQ(Screen(128 + 6, 2), plain);
  EXPECT_EQ(Screen(128 + 6, 1), kBlue);
  // A mark outside the cells in use is not drawn.
  form->CheckBox2->setChecked(false);
  form->SelectionGrid[1][0] = 0;
  form->SelectionGrid[4][4] = 1;
  form->RedrawView();
  EXPECT_EQ(Screen(4 * 128 + 5, 4 * 128 + 2), Bgr(support::TileColour(3638, 1613)));

  // Rectangles off: the marks stay stored and nothing is drawn.
  form->SelectionGrid[0][0] = 1;
  form->CheckBox1->setChecked(false);
  EXPECT_EQ(Screen(255, 100), plain);
  EXPECT_EQ(Screen(5, 2), plain);
  EXPECT_EQ(form->SelectionGrid[0][0], 1);
}

TEST_F(View, AMissingTileLeavesAnEmptyCellAndTheRedrawGoesToItsEnd) {
  GoTo(12, 3637, 1612);
  form->CheckBox1->setChecked(true);  // redraws, with the tile rectangles
  // Moving right: the fifth tile loaded, the new centre, is nowhere to be had
  // (the servers refuse every connection).
  support::CacheViewTiles("./Maps", "/std", 12, 3638, 1612);
  QFile::remove("./Maps/std/12/3638/1612.png");
  form->CurrentCol = 3638;
  form->RedrawView();
  EXPECT_TRUE(messages.entries.empty()) << messages.Texts().join("; ").toStdString();

  const std::uint32_t empty = Bgr(overlays::EmptyCellFill);
  EXPECT_EQ(Screen(356, 356), empty) << "the fifth cell is empty";
  EXPECT_EQ(Screen(256 + 107, 256 + 100), Bgr(overlays::EmptyCellHatch)) << "with its hatch";
  EXPECT_EQ(Screen(612, 612), Bgr(support::TileColour(3639, 1613))) << "the cells after it are drawn";
  EXPECT_EQ(Screen(256, 300), kRed) << "and the overlays over them";
  EXPECT_EQ(form->StatusBar1->PanelText(1), "Col 3638");
  EXPECT_EQ(form->StatusBar1->PanelText(8), "1枚 応答なし");
  EXPECT_FALSE(QFileInfo::exists("./Maps/std/12/3638/1612.png"));

  // Once the tile is there, the panel empties again.
  support::WriteTile("./Maps/std/12/3638/1612.png", support::TileColour(3638, 1612));
  form->RedrawView();
  EXPECT_EQ(Screen(356, 356), Bgr(support::TileColour(3638, 1612)));
  EXPECT_EQ(form->StatusBar1->PanelText(8), "");
}

TEST_F(View, VectorAndElevationTextLayersShowTheStandardMap) {
  GoTo(12, 3637, 1612);
  for (int x = 3636; x <= 3638; ++x) {
    for (int y = 1611; y <= 1613; ++y) {
      QFile file(QStringLiteral("./Maps/bvmap/12/%1/%2.pbf").arg(x).arg(y));
      QDir().mkpath(QFileInfo(file).path());
      file.open(QIODevice::WriteOnly);
      file.write(QByteArray(2000, '\x1a'));
    }
  }
  form->ComboBox1->setCurrentIndex(5);
  EXPECT_EQ(form->LayerExt, ".pbf");
  EXPECT_TRUE(messages.entries.empty()) << messages.Texts().join("; ").toStdString();
  EXPECT_EQ(Screen(356, 356), Bgr(support::TileColour(3637, 1612)));
}

}  // namespace
