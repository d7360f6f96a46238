// Stand-ins from the cache on disk at a first start with no server: a cell
// whose own tile cannot come shows a part of the nearest cached level up to
// six above, else its cached tiles of the level below, read by the loader
// without the network; the map through MapView and a real loader, and
// through the window.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "main/MainForm.h"
#include "main/MapView.h"
#include "main/Overlays.h"
#include "tests/support/ViewerFixture.h"
#include "tools/demo/TlsServer.h"

static void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace {

// The ground of every case: zoom 15's tile (29099, 12902), central Tokyo,
// and the tiles over it at the other levels.
constexpr int kColumn15 = 29099;
constexpr int kRow15 = 12902;
TileKey CentreAt(int zoom) { return {zoom, kColumn15 >> (15 - zoom), kRow15 >> (15 - zoom)}; }

// Each tile its own colour: red and green from its place, blue from its
// level, so a pixel tells which tile of which level it came from.
QRgb ColourOf(const TileKey& tile) {
  return qRgb(20 + tile.column % 8 * 25, 20 + tile.row % 8 * 25, 40 + 10 * tile.zoom);
}

// The tile's colour with noise in the lowest bit of blue, so that its PNG
// is well over the size a usable cached file has.
void WriteTile(const TileKey& tile) {
  const QString path = QStringLiteral("./Maps/std/%1.png").arg(tile.Text());
  QDir().mkpath(QFileInfo(path).path());
  QImage image(256, 256, QImage::Format_RGB32);
  const QRgb colour = ColourOf(tile);
  std::mt19937 random(static_cast<unsigned>(tile.column * 31 + tile.row));
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 256; ++x)
      image.setPixel(x, y, qRgb(qRed(colour), qGreen(colour), qBlue(colour) ^ static_cast<int>(random() & 1)));
  ASSERT_TRUE(image.save(path, "PNG"));
  ASSERT_GE(QFileInfo(path).size(), 1000);
}

// Whether a pixel shows the tile's colour, scaled smoothly or not.
bool Shows(QRgb pixel, const TileKey& tile) {
  const QRgb colour = ColourOf(tile);
  return qRed(pixel) == qRed(colour) && qGreen(pixel) == qGreen(colour) && std::abs(qBlue(pixel) - qBlue(colour)) <= 1;
}

std::string Describe(QRgb pixel) {
  return std::to_string(qRed(pixel)) + "," + std::to_string(qGreen(pixel)) + "," + std::to_string(qBlue(pixel));
}

// One cell of the view: its tile, and a point of it inside the part of its
// top-left child that shows.
struct Cell {
  TileKey tile;
  QPoint probe;
};

std::vector<Cell> CellsOf(const MapView& view) {
  int worldX = 0;
  int worldY = 0;
  view.WorldPixelAt({0, 0}, worldX, worldY);
  const QRect shown(QPoint(0, 0), view.Size());
  std::vector<Cell> cells;
  for (int top = -(worldY % 256); top < shown.height(); top += 256) {
    for (int left = -(worldX % 256); left < shown.width(); left += 256) {
      const QRect visible = QRect(left, top, 256, 256) & shown;
      const QPoint probe = visible.topLeft() + QPoint(std::min(64, visible.width() / 2), std::min(64, visible.height() / 2));
      cells.push_back({view.TileAt(probe), probe});
    }
  }
  return cells;
}

// The tile of a level under a view pixel.
TileKey TileOfLevelAt(const MapView& view, QPoint at, int zoom) {
  int worldX = 0;
  int worldY = 0;
  view.WorldPixelAt(at, worldX, worldY);
  const int d = zoom - view.Zoom();
  const auto of = [d](std::int64_t pixel) {
    return static_cast<int>(d >= 0 ? (pixel << d) >> 8 : pixel >> (8 - d));
  };
  return {zoom, of(worldX), of(worldY)};
}

// The cached tiles of a level that cover the view's cells: the level above
// each cell, or its four children below.
void CacheLevelFor(const std::vector<Cell>& cells, int zoom) {
  std::set<std::tuple<int, int, int>> written;
  for (const Cell& cell : cells) {
    std::vector<TileKey> sources;
    if (zoom < cell.tile.zoom) {
      const int up = cell.tile.zoom - zoom;
      sources.push_back({zoom, cell.tile.column >> up, cell.tile.row >> up});
    } else {
      for (const TileKey& child : cell.tile.Children()) sources.push_back(child);
    }
    for (const TileKey& source : sources)
      if (written.insert({source.zoom, source.column, source.row}).second) WriteTile(source);
  }
}

// The map of the window without the window: a view, its memory and a real
// loader over a cache written here, taking the tiles in as the window does.
class DiskStandIns {
 protected:
  explicit DiskStandIns(const QString& host) {
    ServerSettings servers;
    servers.gsiHost = servers.osmHost = servers.topoHost = host;
    layers = MakeLayerTable(servers);
    view.Resize({783, 655});
  }

  void StartLoader() {
    platform::HttpOptions options;
    options.userAgent = "tileviewer-test";
    loader = std::make_unique<TileLoader>(
        options, "./Maps", false,
        [this](TileLoader::Loaded loaded) {
          std::lock_guard lock(mutex);
          arriving.push_back(std::move(loaded));
        },
        [](const QString&) {});
  }

  // As the window takes a tile in.
  void TakeIn() {
    std::vector<TileLoader::Loaded> taken;
    {
      std::lock_guard lock(mutex);
      taken.swap(arriving);
    }
    for (TileLoader::Loaded& loaded : taken) {
      if (loaded.standIn) standInReads.push_back(loaded.key.tile);
      if (!loaded.picture.isNull())
        memory.Put(loaded.key, std::move(loaded.picture), loaded.standIn);
      else if (loaded.standIn)
        memory.PutNotCached(loaded.key);
      else
        memory.PutOutcome(loaded.key, {loaded.result, loaded.problem});
    }
  }

  bool Settle() {
    return support::WaitFor([&] {
      TakeIn();
      std::lock_guard lock(mutex);
      return loader->OnTheirWay() == 0 && arriving.empty();
    });
  }

  RedrawNotes Compose() {
    surface = QImage(view.Size(), QImage::Format_RGB32);
    platform::Canvas canvas(&surface);
    RedrawNotes notes;
    view.Compose(canvas, memory, notes);
    return notes;
  }

  support::WorkingFolder folder;
  LayerTable layers;
  MapView view{layers};
  TileMemory memory{256 << 20};
  std::mutex mutex;
  std::vector<TileLoader::Loaded> arriving;
  std::vector<TileKey> standInReads;  // every tile handed over as a stand-in, in order
  QImage surface;
  std::unique_ptr<TileLoader> loader;  // last: gone before what it hands over to
};

struct LevelsCase {
  const char* name;
  std::vector<int> cached;  // the levels the cache holds over the view
  int viewed;
  int drawnFrom;            // the level the cells show; 0: none, all hatched
};

void PrintTo(const LevelsCase& c, std::ostream* out) { *out << c.name; }

const LevelsCase kLevels[] = {
    {"OneAbove", {8}, 9, 8},
    {"TwoAbove", {8}, 10, 8},  // two levels below a cached area, as in the field
    {"ThreeAbove", {8}, 11, 8},
    {"FourAbove", {8}, 12, 8},  // with the scale bar over the top-right cells
    {"FiveAbove", {8}, 13, 8},
    {"SixAbove", {8}, 14, 8},  // the furthest a stand-in comes from
    {"SevenAboveShowsNothing", {8}, 15, 0},
    {"ChildrenBelow", {10}, 9, 10},
    {"TheNearestLevelAboveServesAndTheDeeperIsNeverRead", {6, 8}, 10, 8},
    {"ALevelAboveComesBeforeTheChildren", {8, 10}, 9, 8},
};

class StandInsAtFirstStart : public DiskStandIns, public ::testing::TestWithParam<LevelsCase> {
 protected:
  // Port 9 on loopback refuses at once: every tile of the view's own ends without an answer.
  StandInsAtFirstStart() : DiskStandIns(QStringLiteral("127.0.0.1:9")) {}
};

TEST_P(StandInsAtFirstStart, EveryCellShowsTheNearestCachedLevelOrIsHatched) {
  const LevelsCase& c = GetParam();
  view.PlaceClassic(CentreAt(c.viewed));
  const std::vector<Cell> cells = CellsOf(view);
  ASSERT_EQ(cells.size(), 12u);
  for (const int level : c.cached) CacheLevelFor(cells, level);

  StartLoader();
  loader->Wish(view.Wanted(memory));
  ASSERT_TRUE(Settle());
  const RedrawNotes notes = Compose();

  for (const Cell& cell : cells) {
    const QRgb pixel = surface.pixel(cell.probe);
    if (c.drawnFrom == 0) {
      const QRgb opaque = pixel | 0xFF000000;
      EXPECT_TRUE(opaque == overlays::EmptyCellFill || opaque == overlays::EmptyCellHatch)
          << cell.tile.Text().toStdString() << " shows " << Describe(pixel);
      continue;
    }
    const TileKey source = TileOfLevelAt(view, cell.probe, c.drawnFrom);
    EXPECT_TRUE(Shows(pixel, source)) << cell.tile.Text().toStdString() << " shows " << Describe(pixel)
                                      << ", not " << source.Text().toStdString();
  }
  if (c.drawnFrom == 0) {
    EXPECT_EQ(notes.StandIns(), 0);
    EXPECT_EQ(notes.PanelText(), "12枚 応答なし");
  } else {
    EXPECT_EQ(notes.StandIns(), 12);
    EXPECT_EQ(notes.EmptyCells(), 0);
    EXPECT_EQ(notes.WaitingCells(), 0);
    EXPECT_EQ(notes.PanelText(), "代替 12枚");
  }

  // Read once each, and no further than the level that serves: one tile
  // above stands in for many cells.
  std::map<std::tuple<int, int, int>, int> reads;
  for (const TileKey& tile : standInReads) {
    const std::string text = tile.Text().toStdString();
    EXPECT_EQ(++reads[std::make_tuple(tile.zoom, tile.column, tile.row)], 1) << "read twice: " << text;
    EXPECT_GE(tile.zoom, c.viewed - MapView::StandInLevelsUp) << text;
    if (c.drawnFrom != 0 && c.drawnFrom < c.viewed) {
      EXPECT_GE(tile.zoom, c.drawnFrom) << "read past the level that serves: " << text;
      EXPECT_LT(tile.zoom, c.viewed) << "children read though a level above serves: " << text;
    }
  }
  // Twelve cells have at most 48 children; the levels above are shared.
  EXPECT_LE(reads.size(), 12u * 4 + 30);

  // What the cache lacks is not looked for again at the next step.
  for (const TileLoader::Want& want : view.Wanted(memory))
    EXPECT_FALSE(want.standIns) << "asks again for " << want.key.tile.Text().toStdString();
  const size_t before = standInReads.size();
  ASSERT_TRUE(view.PanBy({-1, 0}));  // the same cells
  loader->Wish(view.Wanted(memory));
  ASSERT_TRUE(Settle());
  EXPECT_EQ(standInReads.size(), before) << "asked the disk again";
}

INSTANTIATE_TEST_SUITE_P(Levels, StandInsAtFirstStart, ::testing::ValuesIn(kLevels),
                         [](const auto& info) { return std::string(info.param.name); });

// Takes every connection and never says a word; made before the map that names it.
struct SilentServer {
  demo::TlsServer silent{demo::Certificates::Make(), [](const demo::HttpRequest&) { return demo::HttpReply{}; },
                         demo::ServerOptions{false}};
};

class SilentHost : public SilentServer, public DiskStandIns, public ::testing::Test {
 protected:
  SilentHost() : DiskStandIns(silent.HostAndPort()) {}
};

// The stand-ins are there while every request of the view's own still waits
// for a host that never answers: nothing of them waits for the network.
TEST_F(SilentHost, StandInsShowWhileTheViewsOwnTilesAreStillOnTheirWay) {
  view.PlaceClassic(CentreAt(10));
  const std::vector<Cell> cells = CellsOf(view);
  CacheLevelFor(cells, 8);
  StartLoader();
  loader->Wish(view.Wanted(memory));
  RedrawNotes notes;
  ASSERT_TRUE(support::WaitFor([&] {
    TakeIn();
    notes = Compose();
    return notes.StandIns() == 12;
  })) << notes.PanelText().toStdString();
  EXPECT_GT(loader->OnTheirWay(), 0) << "the view's own tiles are still asked for";
  EXPECT_EQ(notes.PanelText(), "代替 12枚");
  for (const Cell& cell : cells)
    EXPECT_TRUE(Shows(surface.pixel(cell.probe), TileOfLevelAt(view, cell.probe, 8))) << cell.tile.Text().toStdString();
}

// The window started two levels below the only cached level, no server
// reachable: its cells show that level once the loader has delivered,
// without a step.
TEST(StandInsInTheWindow, AStartAtZoomTenWithOnlyZoomEightCachedDrawsEveryCell) {
  support::WorkingFolder folder;
  support::MessageRecorder messages;
  const TileKey centre = CentreAt(10);
  folder.WriteSettings(support::UnreachableServers() +
                       QStringLiteral("[Form]\nconfirm=1\n[View]\nZoomLevel=10\nCurrentCol=%1\nCurrentRow=%2\n")
                           .arg(centre.column)
                           .arg(centre.row));
  // Zoom 8 around the place, wider than any window shows.
  for (int column = (centre.column >> 2) - 2; column <= (centre.column >> 2) + 2; ++column)
    for (int row = (centre.row >> 2) - 2; row <= (centre.row >> 2) + 2; ++row) WriteTile({8, column, row});

  TForm1 form(folder.SettingsPath());
  form.show();
  ASSERT_EQ(form.View().Zoom(), 10);
  ASSERT_TRUE(support::WaitForTiles(form));

  EXPECT_EQ(form.View().Zoom(), 10) << "no step taken";
  const QImage& screen = form.Image1->GetCanvas().Image();
  const std::vector<Cell> cells = CellsOf(form.View());
  ASSERT_FALSE(cells.empty());
  for (const Cell& cell : cells) {
    const QRgb pixel = screen.pixel(cell.probe);
    EXPECT_TRUE(Shows(pixel, TileOfLevelAt(form.View(), cell.probe, 8)))
        << cell.tile.Text().toStdString() << " shows " << Describe(pixel);
  }
  const QString panel = form.StatusBar1->PanelText(8);
  EXPECT_EQ(panel, QStringLiteral("代替 %1枚").arg(cells.size()));
  EXPECT_TRUE(messages.entries.empty()) << messages.Texts().join("; ").toStdString();
}

}  // namespace
