// Moving around the map: zoom, recentring, dragging, the layer list, pointer
// readouts and marking cells, driven through real widgets.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <QTest>
#include <QWheelEvent>

#include "main/MainForm.h"
#include "platform/Format.h"
#include "tests/support/ViewerFixture.h"

namespace {

using Ground = std::pair<int, int>;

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
    folder.WriteSettings(support::UnreachableServers() + "[Form]\nconfirm=1\n");
    form = std::make_unique<TForm1>(folder.SettingsPath());
    form->show();
    // Larger than the offscreen screen, which the stored bounds are kept to,
    // and wide enough that the readouts keep the status bar to one row.
    form->resize(1300, 900);
    Settle();
    ASSERT_EQ(form->Image1->width(), 1300);
    ASSERT_TRUE(messages.entries.empty()) << messages.Texts().join("; ").toStdString();
  }

  // Lets what is on its way arrive, so that no late repaint is taken for the step's.
  void Settle() {
    ASSERT_TRUE(support::WaitFor([&] { return form->TilesOnTheirWay() == 0; }));
    QCoreApplication::processEvents();
  }
  // A redraw rewrites panel 0; this marks it so the test sees whether one came.
  void ForgetRedraw() {
    Settle();
    form->StatusBar1->SetPanelText(0, "-");
  }
  bool Redrawn() const { return form->StatusBar1->PanelText(0) != "-"; }

  MapView& View() { return form->View(); }
  Ground GroundAt(QPoint at) {
    Ground ground;
    View().WorldPixelAt(at, ground.first, ground.second);
    return ground;
  }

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
  // A wheel turn over the widget at a point of it; whether it was taken.
  bool Wheel(QWidget* widget, QPoint at, int delta) {
    QWheelEvent event(QPointF(at), widget->mapToGlobal(QPointF(at)), QPoint(), QPoint(0, delta), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    event.setAccepted(false);
    QApplication::sendEvent(widget, &event);
    return event.isAccepted();
  }
  QImage Surface() { return form->Image1->GetCanvas().Image().copy(); }

  // The readouts (panels 3..7) describe the view as it is now at `at`.
  void ExpectReadoutsAt(QPoint at) {
    double longitude = 0;
    double latitude = 0;
    View().LonLatAt(at, longitude, latitude);
    const auto [wx, wy] = GroundAt(at);
    EXPECT_EQ(form->StatusBar1->PanelText(3), platform::DecimalsToStr(latitude, 7, "lat ", ""));
    EXPECT_EQ(form->StatusBar1->PanelText(4), platform::DecimalsToStr(longitude, 7, "lon ", ""));
    EXPECT_EQ(form->StatusBar1->PanelText(5), platform::PairText("X", at.x(), " Y", at.y()));
    EXPECT_EQ(form->StatusBar1->PanelText(6), platform::PairText("WX", wx, " WY", wy));
  }

  support::WorkingFolder folder;
  support::MessageRecorder messages;
  std::unique_ptr<TForm1> form;
};

// The buttons zoom about the middle of the viewport: the ground there stays.
TEST_F(Navigation, ButtonsZoomAboutTheMiddleAndHoldAtTheBounds) {
  View().Place({6, 29, 13}, {40, 200});
  View().clickedCell = navigation::Cell{2, 1};
  const Ground before = GroundAt(View().Middle());
  form->Button3->click();
  EXPECT_EQ(View().Zoom(), 5);
  EXPECT_EQ(GroundAt(View().Middle()), Ground(before.first / 2, before.second / 2));
  EXPECT_EQ(View().Centre(), (TileKey{5, 14, 6}));
  EXPECT_FALSE(View().clickedCell) << "a zoom step forgets the cell";
  form->Button2->click();
  EXPECT_EQ(View().Zoom(), 6);
  EXPECT_EQ(GroundAt(View().Middle()), Ground(before.first / 2 * 2, before.second / 2 * 2))
      << "in and out again: within the pixel lost going out";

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
    SCOPED_TRACE(b.what);
    View().Place({b.zoom, 1000, 7}, {10, 20});
    View().clickedCell = navigation::Cell{1, 0};
    ForgetRedraw();
    b.button->click();
    EXPECT_EQ(View().Zoom(), b.expected);
    EXPECT_EQ(View().Centre().column, 1000) << "nothing moves";
    EXPECT_EQ(View().CentreOffset(), QPoint(10, 20));
    EXPECT_TRUE(View().clickedCell);
    EXPECT_FALSE(Redrawn());
  }
}

// The wheel zooms about the pointer: the ground under it stays to the pixel.
TEST_F(Navigation, WheelZoomsAboutThePointerAndIsHandledAtTheBoundToo) {
  View().PlaceClassic({5, 28, 12});
  const QPoint at(100, 120);
  EXPECT_TRUE(Wheel(form->Image1, at, -120)) << "at the lower bound";
  EXPECT_EQ(View().Zoom(), 5);
  const Ground before = GroundAt(at);
  EXPECT_TRUE(Wheel(form->Image1, at, 120));
  EXPECT_EQ(View().Zoom(), 6);
  EXPECT_EQ(GroundAt(at), Ground(2 * before.first, 2 * before.second));
  const QPoint elsewhere(900, 500);
  const Ground there = GroundAt(elsewhere);
  EXPECT_TRUE(Wheel(form->Image1, elsewhere, 120));
  EXPECT_EQ(GroundAt(elsewhere), Ground(2 * there.first, 2 * there.second));
  EXPECT_TRUE(Wheel(form->Image1, elsewhere, -120));
  EXPECT_EQ(GroundAt(elsewhere), there);

}

// After a step by key or button the readouts describe the new view at the
// pointer's last place, without the pointer moving.
TEST_F(Navigation, ReadoutsFollowTheStepsUnderAStillPointer) {
  View().Place({5, 28, 12}, {128, 128});
  const QPoint at(500, 300);
  Move(at);
  ExpectReadoutsAt(at);
  struct Step {
    const char* what;
    std::function<void()> take;
  } const steps[] = {
      {"the right arrow", [&] { QTest::keyClick(form->Image1, Qt::Key_Right); }},
      {"the down arrow", [&] { QTest::keyClick(form->Image1, Qt::Key_Down); }},
      {"plus", [&] { QTest::keyClick(form->Image1, Qt::Key_Plus); }},
      {"ZoomUp", [&] { form->Button2->click(); }},
      {"ZoomDown", [&] { form->Button3->click(); }},
      {"minus", [&] { QTest::keyClick(form->Image1, Qt::Key_Minus); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const Ground before = GroundAt(at);
    const QString panel6 = form->StatusBar1->PanelText(6);
    step.take();
    ASSERT_NE(GroundAt(at), before) << "the step moved the map";
    EXPECT_NE(form->StatusBar1->PanelText(6), panel6);
    ExpectReadoutsAt(at);
  }
  // Once the tiles are in, the height is that of the ground under the pointer.
  Settle();
  EXPECT_EQ(View().Zoom(), 5);
  EXPECT_EQ(form->StatusBar1->PanelText(7), "12.34m");
}

// A right click on any tile but the centre tile makes it the centre tile;
// the marks stay on their tiles.
TEST_F(Navigation, RightClickRecentresOnTheTileClickedAndTheMarksStayOnTheirTiles) {
  struct Case {
    const char* what;
    QPoint at;
    bool nextLevel;
  } const cases[] = {
      {"top-left corner", {3, 3}, false},
      {"far right, more than a tile away", {1250, 300}, false},
      {"the tile below", {600, 700}, false},
      {"with quarter cells", {1000, 100}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    View().Place({5, 28, 12}, {128, 128});
    View().showNextLevelRects = c.nextLevel;
    View().ClearMarks();
    View().ToggleMark(View().CellAt(View().Middle()));
    View().ToggleMark(View().CellAt({700, 200}));
    const navigation::MarkedTiles marked = View().MarkedTiles();
    ASSERT_EQ(marked.tiles.size(), 2u);
    const TileKey target = View().TileAt(c.at);
    ASSERT_NE(target, View().Centre());
    View().clickedCell = navigation::Cell{1, 1};
    ForgetRedraw();
    RightClick(c.at);
    EXPECT_EQ(View().Centre(), target);
    EXPECT_EQ(View().CentreOffset(), QPoint(128, 128)) << "whole tiles";
    EXPECT_TRUE(Redrawn());
    // Both still in view (no step here takes them out of this window), the
    // same tiles in column order.
    EXPECT_EQ(View().MarkedTiles().tiles, marked.tiles);
  }
  // On the centre tile nothing moves.
  View().Place({5, 28, 12}, {128, 128});
  ForgetRedraw();
  RightClick(View().Middle());
  EXPECT_EQ(View().Centre(), (TileKey{5, 28, 12}));
  EXPECT_FALSE(Redrawn());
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
}

// A left drag, pressed, moved and released as a person does, moves the map
// by the pixels dragged and marks nothing; a click that does not move (or
// moves no further than the threshold) toggles the cell of the press.
TEST_F(Navigation, ADragMovesTheMapAndOnlyAStillClickMarks) {
  form->CheckBox1->setChecked(true);
  struct Case {
    const char* what;
    QPoint by;
    bool drags;
  } const cases[] = {
      {"still", {0, 0}, false},
      {"within the threshold", {2, -1}, false},
      {"a drag left and down", {-300, 40}, true},
      {"a short drag", {4, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    View().Place({5, 28, 12}, {128, 128});
    View().ClearMarks();
    View().clickedCell.reset();
    const QPoint from(600, 400);
    const Ground pressed = GroundAt(from);
    const navigation::Cell cell = View().CellAt(from);
    QTest::mousePress(form->Image1, Qt::LeftButton, Qt::NoModifier, from);
    QTest::mouseMove(form->Image1, from + QPoint(c.by.x() / 2, c.by.y() / 2));
    QTest::mouseMove(form->Image1, from + c.by);
    QTest::mouseRelease(form->Image1, Qt::LeftButton, Qt::NoModifier, from + c.by);
    if (c.drags) {
      EXPECT_EQ(GroundAt(from + c.by), pressed) << "the ground followed the pointer";
      EXPECT_TRUE(View().Marks().empty());
      EXPECT_FALSE(View().clickedCell);
    } else {
      EXPECT_EQ(GroundAt(from), pressed) << "nothing moved";
      EXPECT_EQ(View().Marks(), (std::set<navigation::Cell>{cell}));
      EXPECT_EQ(View().clickedCell, cell);
    }
  }
}

struct LayerCase {
  const char* what;
  int zoom, column, row, fromLayer, toLayer;
  int newZoom, newColumn, newRow;
  QPoint newOffset;
  bool clickedReset;
};

class LayerChange : public Navigation, public ::testing::WithParamInterface<LayerCase> {};

// A layer below the zoom shown climbs to its highest level about the middle.
TEST_P(LayerChange, ClimbsToTheLayersHighestZoomAboutTheMiddle) {
  const LayerCase& c = GetParam();
  form->ComboBox1->setCurrentIndex(c.fromLayer);
  View().Place({c.zoom, c.column, c.row}, {100, 200});
  View().clickedCell = navigation::Cell{1, 2};
  View().ToggleMark({0, 0});
  form->ComboBox1->setCurrentIndex(c.toLayer);
  EXPECT_EQ(View().Centre(), (TileKey{c.newZoom, c.newColumn, c.newRow})) << c.what;
  EXPECT_EQ(View().CentreOffset(), c.newOffset) << c.what;
  EXPECT_EQ(View().clickedCell.has_value(), !c.clickedReset) << c.what;
  EXPECT_EQ(View().Marks(), (std::set<navigation::Cell>{{0, 0}})) << c.what;
  EXPECT_EQ(View().LayerIndex(), c.toLayer);
  EXPECT_EQ(View().Layer().BaseUrl, form->Layers[static_cast<size_t>(c.toLayer)].BaseUrl);
  EXPECT_EQ(View().Layer().SubDir, form->Layers[static_cast<size_t>(c.toLayer)].SubDir);
  EXPECT_EQ(View().Layer().MaxZoom, form->Layers[static_cast<size_t>(c.toLayer)].MaxZoom);
}

// The middle (column * 256 + 100, row * 256 + 200) shifted right by the levels climbed.
INSTANTIATE_TEST_SUITE_P(
    Cases, LayerChange,
    ::testing::Values(
        LayerCase{"English from zoom 14", 14, 14549, 6451, 0, 2, 11, 1818, 806, {172, 121}, true},
        LayerCase{"standard map keeps zoom 11", 11, 113, 50, 2, 0, 11, 113, 50, {100, 200}, false},
        LayerCase{"equal to the highest zoom stays", 14, 909, 403, 0, 3, 14, 909, 403, {100, 200}, false},
        LayerCase{"a negative column floors", 15, -5, 7, 0, 3, 14, -3, 3, {178, 228}, true},
        LayerCase{"31 levels above, from the settings", 42, 2000000000, -2000000000, 0, 2, 11, 0, -1, {238, 17},
                  true},
        LayerCase{"photo layer", 5, 28, 12, 0, 4, 5, 28, 12, {100, 200}, false}));

// The layer list is a list to pick from: nothing typed changes it, and a
// "-" typed into it goes nowhere (it neither edits nor zooms).
TEST_F(Navigation, TheLayerListTakesNoTyping) {
  form->ComboBox1->setCurrentIndex(4);
  View().Place({7, 100, 50}, {10, 10});
  EXPECT_FALSE(form->ComboBox1->isEditable());
  EXPECT_EQ(form->ComboBox1->lineEdit(), nullptr);
  form->ComboBox1->setFocus();
  ForgetRedraw();
  QTest::keyClick(form->ComboBox1, Qt::Key_Minus, Qt::NoModifier);
  QTest::keyClicks(form->ComboBox1, "-");
  EXPECT_EQ(form->ComboBox1->currentIndex(), 4);
  EXPECT_EQ(form->ComboBox1->currentText(), form->ComboBox1->itemText(4));
  EXPECT_EQ(View().LayerIndex(), 4);
  EXPECT_EQ(View().Zoom(), 7);
  EXPECT_FALSE(Redrawn());
}

TEST_F(Navigation, PointerPanelsForTheDefaultView) {
  View().PlaceClassic({5, 28, 12});
  Settle();
  const QPoint classic = View().ClassicShift();
  // Old view pixel (384, 384) of the 3 x 3 block.
  const QPoint at = QPoint(384, 384) - classic;
  Move(at);
  ExpectReadoutsAt(at);
  EXPECT_EQ(form->StatusBar1->PanelText(4), "lon 140.625");
  EXPECT_EQ(form->StatusBar1->PanelText(6), "WX7296 WY3200");
  EXPECT_EQ(form->StatusBar1->PanelText(7), "12.34m");

  // Where this level's elevation tile is not at hand nothing is read.
  const QPoint far = QPoint(5 * 256 + 10, 100) - classic;  // column 32: outside the world at zoom 5
  Move(far);
  EXPECT_EQ(form->StatusBar1->PanelText(5), platform::PairText("X", far.x(), " Y", far.y()));
  EXPECT_EQ(form->StatusBar1->PanelText(7), "");

  // Above zoom 14 panel 7 keeps its last text.
  Move(at);
  View().Place({15, 29000, 12900}, {0, 0});
  Move(QPoint(101, 101));
  EXPECT_EQ(form->StatusBar1->PanelText(7), "12.34m");
  EXPECT_EQ(form->StatusBar1->PanelText(5), "X101 Y101");
}

// The cell of the press is toggled, anywhere on the map, in the numbering
// of the marks (quarter cells while the next level's cells are shown).
TEST_F(Navigation, ClickTogglesTheCellOfThePress) {
  form->CheckBox1->setChecked(true);
  struct Case {
    const char* what;
    QPoint at;
    bool quarters;
  } const cases[] = {
      {"near the top-left", {0, 0}, false},
      {"beyond the old 3 x 3 block", {1250, 10}, false},
      {"below it", {10, 800}, false},
      {"a quarter cell", {700, 300}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    form->CheckBox2->setChecked(c.quarters);
    View().ClearMarks();
    const navigation::Cell cell = View().CellAt(c.at);
    ForgetRedraw();
    LeftClick(c.at);
    EXPECT_TRUE(Redrawn());
    EXPECT_EQ(View().Marks(), (std::set<navigation::Cell>{cell}));
    EXPECT_EQ(View().clickedCell, cell);
    LeftClick(c.at);
    EXPECT_TRUE(View().Marks().empty()) << "the second click unmarks";
  }
}

TEST_F(Navigation, ClickComesBeforeTheReleaseAndUsesThePressPosition) {
  const navigation::Cell pressed = View().CellAt({10, 10});
  ASSERT_NE(pressed, View().CellAt({300, 10}));
  Press(Qt::LeftButton, QPoint(10, 10));
  Release(Qt::LeftButton, QPoint(300, 10));  // no move between: not a drag
  EXPECT_EQ(View().Marks(), (std::set<navigation::Cell>{pressed}));
}

TEST_F(Navigation, CheckBoxesEnableCashAndRaiseTheirHandlersOnlyOnChange) {
  View().clickedCell = navigation::Cell{2, 0};
  form->CheckBox1->setChecked(true);
  EXPECT_TRUE(View().showTileRects);
  EXPECT_TRUE(form->Button1->isEnabled());
  EXPECT_TRUE(form->CheckBox2->isEnabled());
  EXPECT_FALSE(View().clickedCell);
  View().clickedCell = navigation::Cell{2, 0};
  ForgetRedraw();
  form->CheckBox1->setChecked(true);  // already checked: no handler
  EXPECT_FALSE(Redrawn());
  EXPECT_TRUE(View().clickedCell);
  form->CheckBox2->setChecked(true);
  EXPECT_TRUE(View().showNextLevelRects);
  form->CheckBox1->setChecked(false);
  EXPECT_FALSE(form->CheckBox2->isEnabled());
  EXPECT_TRUE(form->CheckBox2->isChecked()) << "disabling keeps the state";
  EXPECT_TRUE(View().showNextLevelRects);
  EXPECT_FALSE(form->Button1->isEnabled());
}

// The keys of a map: the arrows step one tile, but never out of the world;
// + and - zoom as the buttons do (about the middle), also from the keypad;
// Page Up and Down do nothing. The middle starts at (128, 128) of its tile.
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
      // 28 * 256 + 128 doubled is 57 * 256: about the middle, not the tile's corner.
      {"plus zooms in", 5, 28, 12, Qt::Key_Plus, Qt::NoModifier, 6, 57, 25},
      {"the keypad's plus", 17, 100, 50, Qt::Key_Plus, Qt::KeypadModifier, 18, 201, 101},
      {"plus at 18 holds", 18, 100, 50, Qt::Key_Plus, Qt::NoModifier, 18, 100, 50},
      {"minus zooms out", 6, 57, 25, Qt::Key_Minus, Qt::NoModifier, 5, 28, 12},
      {"the keypad's minus at 5 holds", 5, 28, 12, Qt::Key_Minus, Qt::KeypadModifier, 5, 28, 12},
      {"page up", 5, 28, 12, Qt::Key_PageUp, Qt::NoModifier, 5, 28, 12},
      {"page down", 5, 28, 12, Qt::Key_PageDown, Qt::NoModifier, 5, 28, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.guards);
    View().Place({c.zoom, c.col, c.row}, {128, 128});
    ForgetRedraw();
    QTest::keyClick(form->Image1, c.key, c.modifiers);
    EXPECT_EQ(View().Centre(), (TileKey{c.toZoom, c.toCol, c.toRow}));
    EXPECT_EQ(Redrawn(), c.zoom != c.toZoom || c.col != c.toCol || c.row != c.toRow);
    EXPECT_EQ(View().LayerIndex(), 0) << "no key changes the layer";
  }

  // The marks move with the map and stay on their tiles, also where they
  // leave the old 3 x 3 block.
  View().Place({5, 28, 12}, {128, 128});
  View().ClearMarks();
  View().ToggleMark({0, 1});
  View().ToggleMark({2, 2});
  const std::vector<TileKey> tiles = View().MarkedTiles().tiles;
  ASSERT_EQ(tiles, (std::vector<TileKey>{{5, 27, 12}, {5, 29, 13}}));
  QTest::keyClick(form->Image1, Qt::Key_Left);
  EXPECT_EQ(View().Marks(), (std::set<navigation::Cell>{{1, 1}, {3, 2}}));
  EXPECT_EQ(View().MarkedTiles().tiles, tiles);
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
  EXPECT_EQ(View().LayerIndex(), OsmLayerIndex) << "Page Up and Down leave the layer";

  // Clicked, the list has the focus and its own keys; a choice gives it back.
  QTest::mouseClick(form->ComboBox1, Qt::LeftButton);
  if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
  EXPECT_TRUE(form->ComboBox1->hasFocus());
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
  EXPECT_EQ(View().LayerIndex(), TopoLayerIndex);
  EXPECT_EQ(QApplication::focusWidget(), form->Image1);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_PageUp);
  EXPECT_EQ(View().LayerIndex(), TopoLayerIndex);
  // The ZoomUp click above made it 6.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Minus);
  EXPECT_EQ(View().Zoom(), 5);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Plus);
  EXPECT_EQ(View().Zoom(), 6);
}

// Over the tool bar too, about the middle: the window sees the wheel first.
// Last of the suites in this file: until the window maps the point right,
// this ends the program.
class WheelOverTheToolBar : public Navigation, public ::testing::WithParamInterface<int> {};

TEST_P(WheelOverTheToolBar, ZoomsAboutTheMiddle) {
  QWidget* const controls[] = {form->ComboBox1, form->Button2, form->CheckBox1};
  QWidget* control = controls[GetParam()];
  View().Place({6, 57, 25}, {40, 90});
  const Ground middle = GroundAt(View().Middle());
  EXPECT_TRUE(Wheel(control, {5, 5}, -120));
  EXPECT_EQ(View().Zoom(), 5);
  EXPECT_EQ(GroundAt(View().Middle()), Ground(middle.first / 2, middle.second / 2));
  EXPECT_EQ(form->ComboBox1->currentIndex(), 0) << "the list's own wheel does not change the layer";
}

INSTANTIATE_TEST_SUITE_P(Controls, WheelOverTheToolBar, ::testing::Values(0, 1, 2));

}  // namespace
