#pragma once

#include <QImage>
#include <QPoint>
#include <QSize>
#include <QString>
#include <QTemporaryDir>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "bench/Scene.h"
#include "tiles/TileGeometry.h"
#include "tools/demo/NginxServer.h"
#include "tools/demo/TlsServer.h"

class TForm1;

// Driving the main window step by step: waiting for the tiles it asked for,
// timing a step to its painted frame, and the windows the step figures share.
namespace bench {

// Runs the event loop until done() holds or timeoutSeconds pass; whether it held.
bool WaitFor(const std::function<bool()>& done, double timeoutSeconds);
// Runs the event loop for that long.
void RunEventsFor(double seconds);

// Every cell shows its own tile and nothing asked for is on its way.
bool Sharp(const TForm1& form);
// Throws std::runtime_error naming `during` and the last panel when the
// window is not sharp within timeoutSeconds.
void WaitSharp(TForm1& form, const char* during, double timeoutSeconds = 60);

// Seconds from the start of step (a handler call) to the end of the paint
// that shows what it did, the paint forced at once.
double StepFrame(TForm1& form, const std::function<void()>& step);

// Resizes the window so that its map is `size`; throws when it cannot be.
void SizeMapTo(TForm1& form, QSize size);

// The decoded pictures of the cells the view shows, where each goes, taken
// from the window's memory; throws when a cell's own picture is not there.
struct PlacedPicture {
  QPoint at;
  QImage picture;
};
std::vector<PlacedPicture> ShownPictures(TForm1& form);
// Seconds to paint them with a bare QPainter into an image of the map's size:
// the least a frame of the same pictures can cost.
double BarePaint(const std::vector<PlacedPicture>& pictures, QImage& into);

// The tiles of one level around the middle of the view at kViewZoom's
// kViewColumn / kViewRow, that many whole tiles on each side of the one under it.
struct TileBlock {
  int zoom = kViewZoom;
  int columnsEachSide = 3;
  int rowsEachSide = 3;
};
// The tile under that middle at a zoom.
TileKey TileUnderViewMiddle(int zoom);
// Writes the standard map's tiles and, up to zoom 14, the elevation tiles of
// each block, each with the demo servers' picture of the block's middle
// tile: root/std/z/x/y.png and root/dem_png/z/x/y.png (root is a cache's
// Maps folder, or nginx's xyz).
void WriteTiles(const QString& root, const std::vector<TileBlock>& blocks);

// nginx serving the blocks' tiles (WriteTiles) from folder/xyz over HTTP/2,
// with a certificate of its own authority; no server where nginx is missing.
struct NginxTiles {
  NginxTiles(const QString& folder, const std::vector<TileBlock>& blocks);
  NginxTiles(const NginxTiles&) = delete;
  NginxTiles& operator=(const NginxTiles&) = delete;

  demo::Certificates certificates;
  QString caFile;
  std::optional<demo::NginxServer> server;
};

// A settings file's [View] section on a centre tile, with the middle's
// pixel in it or, without one, placed as before the map could move.
QString ViewSection(const TileKey& centre, std::optional<QPoint> offset = {});
// The view at zoom 11 that a step in turns into the 3 x 3 tiles around
// kViewColumn / kViewRow at kViewZoom, on a map of 768 x 768.
QString ViewBeforeColdStep();
// The same for three steps in, to zoom 14.
QString ViewBeforeThreeSteps();
constexpr QSize kThreeByThree{768, 768};
// A "Servers" section naming one host for all three servers, with its
// authority and caps.
QString ServersAt(const QString& hostAndPort, const QString& caFile, int connections = 2, int requests = 8);

// The main window in a scratch folder that is the current directory while
// it lives, shown, and waited for until sharp. fill writes the folder's
// cache (its Maps folder is passed) before the window starts.
class MapWindow {
 public:
  MapWindow(const QString& settingsText, const std::function<void(const QString& maps)>& fill,
            const StderrMessages& messages, std::optional<QSize> mapSize = {});
  ~MapWindow();
  MapWindow(const MapWindow&) = delete;
  MapWindow& operator=(const MapWindow&) = delete;

  TForm1& Form() { return *m_form; }
  QString Folder() const { return m_dir.path(); }

 private:
  QTemporaryDir m_dir;
  std::optional<WorkIn> m_in;
  std::unique_ptr<TForm1> m_form;  // last: goes first
};

// Warm steps: one level in and back out again and again, every tile of both
// levels in memory (the window must show the outer one, sharp). Each step's
// frame, and painting the same pictures bare right after it.
struct WarmSteps {
  std::vector<double> frames;
  std::vector<double> bare;
  int cells = 0;  // of the last step's frame
};
WarmSteps MeasureWarmSteps(TForm1& form, int steps);

// A cold zoom step: from ViewBeforeColdStep, sharp, one level in with none
// of the new level's tiles at hand. Seconds to its first frame and to sharp.
struct ColdStep {
  double firstFrame = 0;
  double sharp = 0;
};
ColdStep MeasureColdStep(MapWindow& window);

}  // namespace bench
