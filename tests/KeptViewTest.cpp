// The tiles of the view kept in the settings, which the cache's size limit
// leaves for the next start: from the kept centre, offset and window size.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <algorithm>
#include <set>

#include "main/ViewSettings.h"
#include "platform/IniFile.h"

namespace {

// Index 0 in the layer table: the layer the tests expect when the settings name none.
constexpr int kStd = 0;
const QSize kDesignedWindow(783, 703);
// As wide as the designed window but 48 pixels lower (703 - 655). KeptMapSize is given both sizes,
// and that difference is what a kept window loses: 800 high leaves 752.
const QSize kDesignedMap(783, 655);

class KeptView : public ::testing::Test {
 protected:
  KeptView() : layers(MakeLayerTable(ServerSettings{})) {}
  void SetUp() override { ASSERT_TRUE(dir.isValid()); }

  // Writes each "Section/Key" number into an INI file of its own and hands back the settings on
  // it. The key is cut at its first slash, so "View/OffsetX" becomes section View, key OffsetX.
  // The counter in the file's name keeps one case's values out of the next, and an empty layer
  // name leaves the Layer key unwritten.
  platform::IniFile Settings(const std::vector<std::pair<QString, int>>& numbers, const QString& layer = {}) {
    const QString path = dir.filePath(QStringLiteral("tileviewer%1.INI").arg(++files));
    platform::IniFile settings(path);
    for (const auto& [key, value] : numbers) {
      const qsizetype slash = key.indexOf(u'/');
      settings.WriteInteger(key.left(slash), key.mid(slash + 1), value);
    }
    if (!layer.isEmpty()) settings.WriteString(QStringLiteral("View"), QStringLiteral("Layer"), layer);
    // Opened anew on the same path, so the tests read what went through the file and not the
    // object that wrote it.
    return platform::IniFile(path);
  }

  QTemporaryDir dir;
  int files = 0;
  LayerTable layers;
};

// Both ends of each range belong to the block: columns 3635 to 3639 and rows 1611 to 1613 make 5 x
// 3 = 15 tiles.
std::set<LayerTileKey> Block(int layer, int zoom, int firstColumn, int lastColumn, int firstRow, int lastRow) {
  std::set<LayerTileKey> tiles;
  for (int column = firstColumn; column <= lastColumn; ++column)
    for (int row = firstRow; row <= lastRow; ++row) tiles.insert({layer, {zoom, column, row}});
  return tiles;
}

std::set<LayerTileKey> Joined(std::set<LayerTileKey> a, const std::set<LayerTileKey>& b) {
  a.insert(b.begin(), b.end());
  return a;
}

TEST_F(KeptView, TheKeptCentreAndOffsetInTheMapsSizeGiveItsTilesAndTheirElevation) {
  const std::vector<std::pair<QString, int>> at12 = {
      {"View/ZoomLevel", 12}, {"View/CurrentCol", 3637}, {"View/CurrentRow", 1612},
      {"View/OffsetX", 128},  {"View/OffsetY", 128}};
  struct Case {
    const char* guards;
    std::vector<std::pair<QString, int>> numbers;
    QSize map;
    std::set<LayerTileKey> tiles;
  };
  // For the designed map the centre tile starts at x = 391 - 128 = 263, so two columns reach in on
  // its left (256 + 7 pixels) and two on its right (256 + 8). It starts at y = 327 - 128 = 199 and
  // ends at 455 of 655, which leaves room for one row above and one below.
  const Case cases[] = {
      // The middle (391, 327) is the centre tile's pixel (128, 128): five columns, three rows.
      {"the designed map", at12, kDesignedMap,
       Joined(Block(kStd, 12, 3635, 3639, 1611, 1613), Block(ElevationLayerIndex, 12, 3635, 3639, 1611, 1613))},
      // The middle (128, 128) of a map of one tile's size is the centre tile's (0, 0).
      {"a map one tile wide, the middle at the tile's corner",
       {{"View/ZoomLevel", 12}, {"View/CurrentCol", 3637}, {"View/CurrentRow", 1612}, {"View/OffsetX", 0},
        {"View/OffsetY", 0}},
       QSize(256, 256),
       Joined(Block(kStd, 12, 3636, 3637, 1611, 1612), Block(ElevationLayerIndex, 12, 3636, 3637, 1611, 1612))},
      {"above zoom 14 no elevation tile",
       {{"View/ZoomLevel", 15}, {"View/CurrentCol", 29096}, {"View/CurrentRow", 12902}, {"View/OffsetX", 128},
        {"View/OffsetY", 128}},
       kDesignedMap, Block(kStd, 15, 29094, 29098, 12901, 12903)},
      // At zoom 5 the world is 32 tiles wide: the columns above it are left out.
      {"at the world's edge only tiles in the world",
       {{"View/ZoomLevel", 5}, {"View/CurrentCol", 31}, {"View/CurrentRow", 0}, {"View/OffsetX", 128},
        {"View/OffsetY", 128}},
       kDesignedMap, Joined(Block(kStd, 5, 29, 31, 0, 1), Block(ElevationLayerIndex, 5, 29, 31, 0, 1))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.guards);
    const std::vector<LayerTileKey> kept = KeptViewTiles(layers, Settings(c.numbers), c.map);
    EXPECT_EQ(std::set<LayerTileKey>(kept.begin(), kept.end()), c.tiles);
    // The set in the line before swallows duplicates; only the vector's own size shows a tile
    // listed twice.
    EXPECT_EQ(kept.size(), c.tiles.size()) << "each tile once";
  }
}

TEST_F(KeptView, TheKeptLayerIsTheOneWhoseTilesAreKept) {
  const int pale = LayerOfFolder(layers, QStringLiteral("pale"));
  // Stops here if the table has no such folder, as a negative index would make the expected block
  // meaningless. Zoom 15 below keeps elevation tiles out of the expected set.
  ASSERT_GE(pale, 0);
  const std::vector<LayerTileKey> kept = KeptViewTiles(
      layers,
      Settings({{"View/ZoomLevel", 15}, {"View/CurrentCol", 29096}, {"View/CurrentRow", 12902},
                {"View/OffsetX", 128}, {"View/OffsetY", 128}},
               QStringLiteral("pale")),
      kDesignedMap);
  EXPECT_EQ(std::set<LayerTileKey>(kept.begin(), kept.end()), Block(pale, 15, 29094, 29098, 12901, 12903));
}

TEST_F(KeptView, WithoutAKeptViewTheFirstStartsViewIsKept) {
  const std::vector<LayerTileKey> kept = KeptViewTiles(layers, Settings({}), kDesignedMap);
  EXPECT_FALSE(kept.empty());
  for (const LayerTileKey& key : kept) EXPECT_EQ(key.tile.zoom, 5);
  // With nothing kept, the view falls back to zoom 5 around column 28, row 12, on layer 0.
  const LayerTileKey centre{kStd, {5, 28, 12}};
  EXPECT_EQ(std::count(kept.begin(), kept.end(), centre), 1);
}

TEST_F(KeptView, TheMapsSizeComesFromTheKeptWindowLessWhatSurroundsTheMap) {
  struct Case {
    const char* guards;
    std::vector<std::pair<QString, int>> numbers;
    QSize screen;
    QSize map;
  };
  // Each side is judged alone: a width of 0 falls back to the designed 783, while the kept height
  // still gives 800 - 48 = 752. A height of 40 would leave -8 for the map, so there the whole
  // designed size is taken, the width of 300 included.
  const Case cases[] = {
      {"nothing kept: the designed map", {}, QSize(1920, 1040), kDesignedMap},
      {"a kept size, less the bars above and below", {{"Form/Width", 1000}, {"Form/Height", 800}}, QSize(1920, 1040),
       QSize(1000, 752)},
      {"maximized: the screen's", {{"Form/Width", 1000}, {"Form/Height", 800}, {"Form/InitMax", 1}},
       QSize(1920, 1040), QSize(1920, 992)},
      {"maximized on no known screen: the designed map", {{"Form/InitMax", 1}}, QSize(), kDesignedMap},
      {"a window too small for any map: the designed map", {{"Form/Width", 300}, {"Form/Height", 40}},
       QSize(1920, 1040), kDesignedMap},
      {"out of bounds: as if not kept", {{"Form/Width", 0}, {"Form/Height", 800}}, QSize(1920, 1040),
       QSize(783, 752)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.guards);
    EXPECT_EQ(KeptMapSize(Settings(c.numbers), kDesignedWindow, kDesignedMap, c.screen), c.map);
  }
}

}  // namespace
