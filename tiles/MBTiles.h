#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "tiles/TileGeometry.h"
#include "tiles/TileLayer.h"
#include "platform/FailureText.h"

// An area of the cache as one MBTiles 1.3 file, the SQLite format phone apps
// and GIS read: what the cache holds is written, nothing is fetched. The
// file is made under a temporary name beside it and renamed over it only
// once complete, so a stop or a failure leaves it as it was and no
// temporary file behind. Its metadata tells what it holds, not what was
// asked: minzoom and maxzoom are the least and greatest zoom written, so
// that GDAL, which reads maxzoom as full resolution, never renders a level
// of no tile.

struct MBTilesExport {
  QString file;     // the file to make
  QString mapRoot;  // the cache root the layer's folder lies in
  TileLayer layer;  // its tiles must be pictures (PNG or JPEG)
  QString layerName;   // the file's name; empty: the layer's folder
  LayerCredit credit;  // its text is the file's attribution
  int minZoom = 0;
  int maxZoom = 0;
  // The tiles listed, each at its own zoom, and every tile under them, from
  // minZoom down to maxZoom: what an area download of them stores. A tile
  // listed under another one adds nothing.
  std::vector<TileKey> area;
  // The zooms from minZoom to maxZoom that are written, as an area download
  // stores only its ticked levels; empty: all of them.
  std::set<int> zooms;
  bool force = false;  // replace a file already there
};

struct MBTilesProgress {
  std::int64_t seen = 0;     // files and folders of the area looked at in the cache
  std::int64_t written = 0;  // tiles written so far
};
// Called at every file and column folder; false stops at once.
using MBTilesGoOn = std::function<bool(const MBTilesProgress&)>;

// Switched on without default, so that a new case is met everywhere.
enum class MBTilesOutcome {
  Written,  // the file is in place
  Stopped,  // goOn said stop: nothing was written
  NoTile,   // the cache holds no tile of the area: no file was made; problem says so
  Failed,   // nothing was written; problem says why
};

struct MBTilesResult {
  MBTilesOutcome outcome = MBTilesOutcome::Written;
  std::int64_t written = 0;     // tiles in the file; short of the whole unless Written
  std::int64_t notInCache = 0;  // the area's tiles without a usable file (Written only)
  QString problem;              // Failed, NoTile: what went wrong, naming the file
  bool fileThere = false;       // Failed because the file is there and force was not given
  // Failed on the file itself (a full disk, no permission, another error
  // of the system or SQLite): the failure's kind, the file and the reason;
  // none for a job refused before anything was made.
  std::optional<platform::Failure> failure;
};

// Cache files that are no usable tile (under UsableTileBytes, not starting
// with the layer's picture signature) count as not in the cache. A layer
// whose tiles are no pictures, a zoom range outside 0 to 30 or upside down,
// an empty area or a tile outside the world, and a file already there
// without force are refused as Failed before anything is made; a run that
// finds no usable tile is NoTile and leaves nothing behind.
//
// The metadata: minzoom and maxzoom of the tiles written; bounds, west,
// south, east, north in degrees, the union of the tiles written at every
// zoom; center, longitude, latitude and zoom, at the least zoom written,
// on one of its tiles (the middle of bounds when a tile lies there);
// description with the zooms written and, for GSI's maps, SurveyActNotice.
// Part files of ended runs beside the file, left by a kill, are removed
// first; those of runs still going stay.
MBTilesResult ExportMBTiles(const MBTilesExport& job, const MBTilesGoOn& goOn = {});

// Removes from folder the part files of exports whose process has ended (a
// kill, a crash); those of a run still going stay. How many went.
int RemoveStalePartFiles(const QString& folder);

// How many tiles the area covers from minZoom to maxZoom, cached or not.
std::int64_t AreaTileCount(const std::vector<TileKey>& area, int minZoom, int maxZoom);
std::int64_t AreaTileCount(const MBTilesExport& job);

// What an export of the job would write, counted without making a file:
// Written with written the usable tiles the cache holds and notInCache the
// rest, Stopped, or Failed for a job ExportMBTiles refuses (its file may
// exist).
MBTilesResult CountMBTiles(const MBTilesExport& job, const MBTilesGoOn& goOn = {});

// GSI's standard, pale and English maps are maps under the Survey Act: the
// notice that copies of an export of them are for one's own use, in
// Japanese and in English. Empty for every other layer: GSI's photos and
// elevation need only the credit, which every export carries.
QString SurveyActNotice(const TileLayer& layer);
QString SurveyActNoticeInEnglish(const TileLayer& layer);

// The steps of an export at which a test ends its process, to see what a
// kill leaves: the part file just made, and the file whole just before its
// rename. Between them goOn is asked at every file.
enum class MBTilesStep { PartMade, Rename };
using MBTilesStepHook = void (*)(MBTilesStep);
// For tests only; nullptr takes the hook away.
void SetMBTilesStepHook(MBTilesStepHook hook);
