// Moving around the map: zoom, recentring, the layer list, pointer readouts
// and marking cells, driven through real widgets.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QWheelEvent>

#include "main/MainForm.h"
#include "platform/Format.h"
#include "tests/support/ViewerFixture.h"

namespace {

class Navigation : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tiles two steps around (28, 12), so a recentred view draws too.
    for (int x = 26; x <= 30; ++x)
      for (int y = 10; y <= 14; ++y)
        support::WriteTile(QStringLiteral("./Maps/std/5/%1/%2.png").arg(x).arg(y), support::TileColour(x, y));
    for (int x = 26; x <= 30; ++x)
      for (int y = 10; y <= 14; ++y)
        // 12.34 m everywhere.
        support::WriteSolidTile(QStringLiteral("./Maps/dem_png/5/%1/%2.png").arg(x).arg(y), qRgb(0, 4, 210));
    folder.WriteSettings(support::UnreachableServers() + "[Form]\nconfirm=1\nHeight=900\nWidth=900\n");
    form = std::make_unique<TForm1>(folder.SettingsPath());
    form->show();
    ASSERT_TRUE(messages.entries.empty()) << messages.Texts().join("; ").toStdString();
  }

  // A redraw rewrites panel 0; this marks it so the test sees whether one came.
  void ForgetRedraw() { form->StatusBar1->SetPanelText(0, "-"); }
  bool Redrawn() const { return form->StatusBar1->PanelText(0) != "-"; }

  // Sent to the view directly: the offscreen screen is smaller than the
  // window, and the window system would clamp positions to it.
  void Send(QEvent::Type type, Qt::MouseButton button, QPoint at, Qt::MouseButtons held = Qt::NoButton) {
    QMouseEvent event(type, QPointF(at), form->Image1->mapToGlobal(QPointF(at)), button, held, Qt::NoModifier);
    QApplication::sendEvent(form->Image1, &event);
  }
  void Press(Qt::MouseButton button, QPoint at) { Send(QEvent::MouseButtonPress, button, at, button); }
  void Release(Qt::MouseButton button, QPoint at) { Send(QEvent::MouseButtonRelease, button, at); }
  void Move(QPoint at, Qt::MouseButtons held = Qt::NoButton) { Send(QEvent::MouseMove, Qt::NoButton, at, held); }
  void RightClick(QPoint at) {
    Press(Qt::RightButton, at);
    Release(Qt::RightButton, at);
  }
  void LeftClick(QPoint at) {
    Press(Qt::LeftButton, at);
    Release(Qt::LeftButton, at);
  }
  QImage Surface() { return form->Image1->GetCanvas().Image().copy(); }

  support::WorkingFolder folder;
  support::MessageRecorder messages;
  std::unique_ptr<TForm1> form;
};

TEST_F(Navigation, ZoomRoundTripsAndBounds) {
  form->CurrentCol = 29;
  form->CurrentRow = 13;
  form->ZoomLevel = 6;
  form->ClickedCellCol = 2;
  form->Button3->click();  // to 5: 29 / 2 = 14
  EXPECT_EQ(form->ZoomLevel, 5);
  EXPECT_EQ(form->CurrentCol, 14);
  EXPECT_EQ(form->CurrentRow, 6);
  EXPECT_EQ(form->ClickedCellCol, -1);
  form->Button2->click();
  EXPECT_EQ(form->ZoomLevel, 6);
  EXPECT_EQ(form->CurrentCol, 28) << "an odd column comes back one lower";
  EXPECT_EQ(form->CurrentRow, 12);

  struct Bound {
    const char* what;
    int zoom;
    QPushButton* button;
    int expected;
  } const bounds[] = {
      {"zoom in at 18", 18, form->Button2, 18},
      {"zoom out at 5", 5, form->Button3, 5},
      {"zoom in above 18 from the settings", 25, form->Button2, 18},
      {"zoom out below 5 from the settings", 2, form->Button3, 5},
  };
  for (const Bound& b : bounds) {
    form->ZoomLevel = b.zoom;
    form->CurrentCol = 1000;
    form->ClickedCellCol = 1;
    ForgetRedraw();
    b.button->click();
    EXPECT_EQ(form->ZoomLevel, b.expected) << b.what;
    EXPECT_EQ(form->CurrentCol, 1000) << b.what;
    EXPECT_EQ(form->ClickedCellCol, 1) << b.what;
    EXPECT_FALSE(Redrawn()) << b.what;
  }
}

TEST_F(Navigation, WheelZoomsAndIsHandledAtTheBoundToo) {
  form->ZoomLevel = 5;
  auto wheel = [&](int delta) {
    QWheelEvent event(QPointF(100, 100), form->Image1->mapToGlobal(QPointF(100, 100)), QPoint(), QPoint(0, delta),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    event.setAccepted(false);
    QApplication::sendEvent(form->Image1, &event);
    return event.isAccepted();
  };
  EXPECT_TRUE(wheel(-120)) << "at the lower bound";
  EXPECT_EQ(form->ZoomLevel, 5);
  EXPECT_TRUE(wheel(120));
  EXPECT_EQ(form->ZoomLevel, 6);
  EXPECT_EQ(form->CurrentCol, 56);
  // Over the layer list too: the window sees the wheel first.
  QWheelEvent overList(QPointF(5, 5), QPointF(), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                       Qt::NoScrollPhase, false);
  QApplication::sendEvent(form->ComboBox1, &overList);
  EXPECT_EQ(form->ZoomLevel, 5);
  EXPECT_EQ(form->ComboBox1->currentIndex(), 0);
}

TEST_F(Navigation, RightClickRecentresOnBorderTilesAndMovesTheMarks) {
  struct Case {
    const char* what;
    QPoint at;
    bool nextLevel;
    int dCol, dRow;
    std::vector<std::pair<int, int>> marks, moved;
  } const cases[] = {
      {"corner (2, 0)", {600, 100}, false, 1, -1, {{2, 1}, {0, 0}}, {{1, 2}}},
      {"edge (0, 1)", {10, 300}, false, -1, 0, {{0, 1}, {2, 2}}, {{1, 1}}},
      {"centre: nothing", {300, 300}, false, 0, 0, {{0, 0}}, {{0, 0}}},
      {"beyond the composite: nothing", {800, 300}, false, 0, 0, {{0, 0}}, {{0, 0}}},
      {"quarter cells move by two", {600, 300}, true, 1, 0, {{5, 5}, {2, 3}, {0, 0}}, {{3, 5}, {0, 3}}},
  };
  for (const Case& c : cases) {
    form->CurrentCol = 28;
    form->CurrentRow = 12;
    form->ShowNextLevelRects = c.nextLevel;
    for (auto& column : form->SelectionGrid) std::fill(std::begin(column), std::end(column), 0);
    for (auto [u, v] : c.marks) form->SelectionGrid[u][v] = 1;
    form->SelectionGrid[7][7] = 1;  // outside the cells in use: never touched
    ForgetRedraw();
    RightClick(c.at);
    EXPECT_EQ(form->CurrentCol, 28 + c.dCol) << c.what;
    EXPECT_EQ(form->CurrentRow, 12 + c.dRow) << c.what;
    EXPECT_EQ(Redrawn(), c.dCol != 0 || c.dRow != 0) << c.what;
    int marked = 0;
    for (int u = 0; u < 6; ++u)
      for (int v = 0; v < 6; ++v) marked += form->SelectionGrid[u][v] != 0;
    EXPECT_EQ(marked, static_cast<int>(c.moved.size())) << c.what;
    for (auto [u, v] : c.moved) EXPECT_EQ(form->SelectionGrid[u][v], 1) << c.what << " " << u << "," << v;
    EXPECT_EQ(form->SelectionGrid[7][7], 1) << c.what;
    EXPECT_EQ(form->ClickedCellCol, -1) << "panning leaves the remembered cell";
  }
}

TEST_F(Navigation, RubberBandDrawnAndUndrawnLeavesThePixels) {
  const QImage before = Surface();
  Press(Qt::RightButton, QPoint(100, 100));
  Move(QPoint(300, 250), Qt::RightButton);
  const QImage band = Surface();
  // The outline is inverted, the inside is left alone.
  EXPECT_EQ(band.pixel(200, 100) & 0xFFFFFF, ~before.pixel(200, 100) & 0xFFFFFF);
  EXPECT_EQ(band.pixel(299, 200) & 0xFFFFFF, ~before.pixel(299, 200) & 0xFFFFFF);
  EXPECT_EQ(band.pixel(200, 200), before.pixel(200, 200));
  EXPECT_EQ(band.pixel(300, 200), before.pixel(300, 200)) << "right edge is x - 1";
  Move(QPoint(100, 100), Qt::RightButton);
  EXPECT_EQ(Surface(), before);
  EXPECT_EQ(form->DragEndX, 100);
}

struct LayerCase {
  const char* what;
  int zoom, column, row, fromLayer, toLayer;
  int newZoom, newColumn, newRow;
  bool clickedReset;
};

class LayerChange : public Navigation, public ::testing::WithParamInterface<LayerCase> {};

TEST_P(LayerChange, PullsTheZoomDownWithTruncatingDivision) {
  const LayerCase& c = GetParam();
  form->ComboBox1->setCurrentIndex(c.fromLayer);
  form->ZoomLevel = c.zoom;
  form->CurrentCol = c.column;
  form->CurrentRow = c.row;
  form->ClickedCellCol = 1;
  form->ClickedCellRow = 2;
  form->SelectionGrid[0][0] = 1;
  form->ComboBox1->setCurrentIndex(c.toLayer);  // the redraw may fail: no tiles there
  EXPECT_EQ(form->ZoomLevel, c.newZoom) << c.what;
  EXPECT_EQ(form->CurrentCol, c.newColumn) << c.what;
  EXPECT_EQ(form->CurrentRow, c.newRow) << c.what;
  EXPECT_EQ(form->ClickedCellCol, c.clickedReset ? -1 : 1) << c.what;
  EXPECT_EQ(form->ClickedCellRow, c.clickedReset ? -1 : 2) << c.what;
  EXPECT_EQ(form->SelectionGrid[0][0], 1) << c.what;
  EXPECT_EQ(form->LayerUrl, form->Layers[static_cast<size_t>(c.toLayer)].BaseUrl);
  EXPECT_EQ(form->LayerDir, form->Layers[static_cast<size_t>(c.toLayer)].SubDir);
  EXPECT_EQ(form->LayerMaxZoom, form->Layers[static_cast<size_t>(c.toLayer)].MaxZoom);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LayerChange,
    ::testing::Values(LayerCase{"English from zoom 14", 14, 909, 403, 0, 2, 11, 113, 50, true},
                      LayerCase{"standard map keeps zoom 11", 11, 113, 50, 2, 0, 11, 113, 50, false},
                      LayerCase{"equal to the highest zoom stays", 14, 909, 403, 0, 3, 14, 909, 403, false},
                      LayerCase{"negative column truncates toward zero", 15, -5, 7, 0, 3, 14, -2, 3, true},
                      LayerCase{"31 levels above: the exact quotient", 42, 2000000000, -2000000000, 0, 2, 11, 0, 0, true},
                      LayerCase{"photo layer", 5, 28, 12, 0, 4, 5, 28, 12, false}));

TEST_F(Navigation, TypingThatNamesNoLayerChangesNothing) {
  form->ComboBox1->setCurrentIndex(4);
  ForgetRedraw();
  form->ComboBox1->lineEdit()->setText("Open");
  EXPECT_FALSE(Redrawn());
  EXPECT_EQ(form->LayerExt, ".jpg");
  EXPECT_EQ(form->CurrentLayerIndex(), 4);
}

TEST_F(Navigation, PointerPanelsForTheDefaultView) {
  Move(QPoint(384, 384));
  double lon = 0;
  double lat = 0;
  form->ViewToLonLat(384, 384, lon, lat);
  EXPECT_EQ(form->StatusBar1->PanelText(3), "lat " + platform::FloatToStr(lat));
  EXPECT_EQ(form->StatusBar1->PanelText(4), "lon 140.625");
  EXPECT_EQ(form->StatusBar1->PanelText(5), "X384 Y384");
  EXPECT_EQ(form->StatusBar1->PanelText(6), "WX7296 WY3200");
  EXPECT_EQ(form->StatusBar1->PanelText(7), "12.34m");
  EXPECT_DOUBLE_EQ(form->MouseLongitude, 140.625);
  EXPECT_NEAR(form->MouseLatitude, 36.60, 0.005);

  // Beyond the elevation composite nothing is read.
  Move(QPoint(800, 100));
  EXPECT_EQ(form->StatusBar1->PanelText(5), "X800 Y100");
  EXPECT_EQ(form->StatusBar1->PanelText(7), "");

  // Above zoom 14 panel 7 keeps its last text.
  Move(QPoint(100, 100));
  form->ZoomLevel = 15;
  Move(QPoint(101, 101));
  EXPECT_EQ(form->StatusBar1->PanelText(7), "12.34m");
  EXPECT_EQ(form->StatusBar1->PanelText(5), "X101 Y101");
  EXPECT_TRUE(form->StatusBar1->PanelText(8).isEmpty());
}

TEST_F(Navigation, ClickTogglesTheCellOfThePress) {
  form->CheckBox1->setChecked(true);
  form->CheckBox2->setChecked(true);
  struct Case {
    const char* what;
    QPoint at;
    int u, v;  // -1: nothing
  } const cases[] = {
      {"last pixel of the composite", {767, 10}, 5, 0},
      {"first quarter cell", {0, 0}, 0, 0},
      {"beyond the composite", {768, 10}, -1, -1},
      {"below the composite", {10, 800}, -1, -1},
  };
  for (const Case& c : cases) {
    for (auto& column : form->SelectionGrid) std::fill(std::begin(column), std::end(column), 0);
    form->ClickedCellCol = -1;
    ForgetRedraw();
    LeftClick(c.at);
    if (c.u < 0) {
      EXPECT_FALSE(Redrawn()) << c.what;
      EXPECT_EQ(form->ClickedCellCol, -1) << c.what;
      continue;
    }
    EXPECT_TRUE(Redrawn()) << c.what;
    EXPECT_EQ(form->SelectionGrid[c.u][c.v], 1) << c.what;
    EXPECT_EQ(form->ClickedCellCol, c.u) << c.what;
    EXPECT_EQ(form->ClickedCellRow, c.v) << c.what;
    LeftClick(c.at);
    EXPECT_EQ(form->SelectionGrid[c.u][c.v], 0) << c.what << ": the second click unmarks";
  }
}

TEST_F(Navigation, ClickComesBeforeTheReleaseAndUsesThePressPosition) {
  Press(Qt::LeftButton, QPoint(10, 10));
  Release(Qt::LeftButton, QPoint(300, 10));
  EXPECT_EQ(form->SelectionGrid[0][0], 1);
  EXPECT_EQ(form->SelectionGrid[1][0], 0);
  EXPECT_EQ(form->MouseX, 300) << "the release came after the click";
}

TEST_F(Navigation, CheckBoxesEnableCashAndRaiseTheirHandlersOnlyOnChange) {
  form->ClickedCellCol = 2;
  form->CheckBox1->setChecked(true);
  EXPECT_TRUE(form->ShowTileRects);
  EXPECT_TRUE(form->Button1->isEnabled());
  EXPECT_TRUE(form->CheckBox2->isEnabled());
  EXPECT_EQ(form->ClickedCellCol, -1);
  form->ClickedCellCol = 2;
  ForgetRedraw();
  form->CheckBox1->setChecked(true);  // already checked: no handler
  EXPECT_FALSE(Redrawn());
  EXPECT_EQ(form->ClickedCellCol, 2);
  form->CheckBox2->setChecked(true);
  EXPECT_TRUE(form->ShowNextLevelRects);
  form->CheckBox1->setChecked(false);
  EXPECT_FALSE(form->CheckBox2->isEnabled());
  EXPECT_TRUE(form->CheckBox2->isChecked()) << "disabling keeps the state";
  EXPECT_TRUE(form->ShowNextLevelRects);
  EXPECT_FALSE(form->Button1->isEnabled());
}

// The keys of a map: the arrows step one tile as a right click on the
// border tile that way does, but never out of the world; + and - zoom as the
// buttons do, also from the keypad; Page Up and Down do nothing.
TEST_F(Navigation, KeysMoveAndZoomTheMap) {
  struct Case {
    const char* guards;
    int zoom, col, row;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    int toZoom, toCol, toRow;
  } const cases[] = {
      {"left", 5, 28, 12, Qt::Key_Left, Qt::NoModifier, 5, 27, 12},
      {"right", 5, 28, 12, Qt::Key_Right, Qt::NoModifier, 5, 29, 12},
      {"up", 5, 28, 12, Qt::Key_Up, Qt::NoModifier, 5, 28, 11},
      {"down", 5, 28, 12, Qt::Key_Down, Qt::NoModifier, 5, 28, 13},
      {"the western edge holds", 5, 0, 12, Qt::Key_Left, Qt::NoModifier, 5, 0, 12},
      {"the eastern edge holds", 5, 31, 12, Qt::Key_Right, Qt::NoModifier, 5, 31, 12},
      {"the northern edge holds", 7, 60, 0, Qt::Key_Up, Qt::NoModifier, 7, 60, 0},
      {"the southern edge holds", 7, 60, 127, Qt::Key_Down, Qt::NoModifier, 7, 60, 127},
      {"along an edge", 5, 28, 0, Qt::Key_Right, Qt::NoModifier, 5, 29, 0},
      {"back towards the world from outside it", 5, -4, 12, Qt::Key_Right, Qt::NoModifier, 5, -3, 12},
      {"not further out", 5, -4, 12, Qt::Key_Left, Qt::NoModifier, 5, -4, 12},
      {"plus zooms in", 5, 28, 12, Qt::Key_Plus, Qt::NoModifier, 6, 56, 24},
      {"the keypad's plus", 17, 100, 50, Qt::Key_Plus, Qt::KeypadModifier, 18, 200, 100},
      {"plus at 18 holds", 18, 100, 50, Qt::Key_Plus, Qt::NoModifier, 18, 100, 50},
      {"minus zooms out", 6, 57, 25, Qt::Key_Minus, Qt::NoModifier, 5, 28, 12},
      {"the keypad's minus at 5 holds", 5, 28, 12, Qt::Key_Minus, Qt::KeypadModifier, 5, 28, 12},
      {"page up", 5, 28, 12, Qt::Key_PageUp, Qt::NoModifier, 5, 28, 12},
      {"page down", 5, 28, 12, Qt::Key_PageDown, Qt::NoModifier, 5, 28, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.guards);
    form->ZoomLevel = c.zoom;
    form->CurrentCol = c.col;
    form->CurrentRow = c.row;
    ForgetRedraw();
    QTest::keyClick(form->Image1, c.key, c.modifiers);
    EXPECT_EQ(form->ZoomLevel, c.toZoom);
    EXPECT_EQ(form->CurrentCol, c.toCol);
    EXPECT_EQ(form->CurrentRow, c.toRow);
    EXPECT_EQ(Redrawn(), c.zoom != c.toZoom || c.col != c.toCol || c.row != c.toRow);
    EXPECT_EQ(form->CurrentLayerIndex(), 0) << "no key changes the layer";
  }

  // The marks move with the map, as after a right click on the west tile.
  form->ZoomLevel = 5;
  form->CurrentCol = 28;
  form->CurrentRow = 12;
  for (auto& column : form->SelectionGrid) std::fill(std::begin(column), std::end(column), 0);
  form->SelectionGrid[0][1] = 1;
  form->SelectionGrid[2][2] = 1;
  QTest::keyClick(form->Image1, Qt::Key_Left);
  EXPECT_EQ(form->SelectionGrid[1][1], 1);
  EXPECT_EQ(form->SelectionGrid[0][1], 0);
  EXPECT_EQ(form->SelectionGrid[2][2], 0) << "dropped at the edge";
  EXPECT_TRUE(messages.entries.empty()) << messages.Texts().join("; ").toStdString();
}

// The keys reach the map: a click on the tool bar leaves the focus there,
// and the layer list hands it back after a choice.
TEST_F(Navigation, TheMapKeepsTheFocus) {
  QApplication::setActiveWindow(form.get());
  ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
  EXPECT_EQ(QApplication::focusWidget(), form->Image1);

  form->ComboBox1->setCurrentIndex(OsmLayerIndex);
  QTest::mouseClick(form->Button2, Qt::LeftButton);
  QTest::mouseClick(form->CheckBox1, Qt::LeftButton);
  EXPECT_EQ(QApplication::focusWidget(), form->Image1);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_PageUp);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_PageDown);
  EXPECT_EQ(form->CurrentLayerIndex(), OsmLayerIndex) << "Page Up and Down leave the layer";

  // Clicked, the list has the focus and its own keys; a choice gives it back.
  QTest::mouseClick(form->ComboBox1, Qt::LeftButton);
  if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
  EXPECT_TRUE(form->ComboBox1->hasFocus());
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
  EXPECT_EQ(form->CurrentLayerIndex(), TopoLayerIndex);
  EXPECT_EQ(QApplication::focusWidget(), form->Image1);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_PageUp);
  EXPECT_EQ(form->CurrentLayerIndex(), TopoLayerIndex);
  // The ZoomUp click above made it 6.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Minus);
  EXPECT_EQ(form->ZoomLevel, 5);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Plus);
  EXPECT_EQ(form->ZoomLevel, 6);
}

}  // namespace
