#pragma once

#include <QString>
#include <QStringList>
#include <vector>

#include "main/Locations.h"
#include "tiles/MBTiles.h"
#include "tiles/TileGeometry.h"
#include "tiles/TileLayer.h"

// --export-mbtiles FILE --layer FOLDER --zoom MIN-MAX
//     (--area Z/X/Y[,Z/X/Y...] | --bbox WEST,SOUTH,EAST,NORTH) [--force]
struct ExportArguments {
  QString file;
  QString folder;  // the layer, by its cache folder
  int minZoom = 0;  // MIN <= MAX <= 30
  int maxZoom = 0;
  // Each in the world at its zoom. A box gives the tiles at MIN that it
  // touches, four of them that make one tile above given as that tile.
  std::vector<TileKey> area;
  bool force = false;
};

// What the command line asks for. Nothing of it needs a display.
struct CommandLine {
  enum class Action { Run, Help, Version, ExportMBTiles, Error };
  Action action = Action::Run;
  QString error;  // Error: what is wrong, in a few words
  ExportArguments exportMBTiles;
  QStringList files;  // Run: MBTiles files to open as layers
};

// The arguments after the program's name. A wrong one is an Error whatever
// else is given; otherwise --help wins over the rest, then --version. An
// export's values are checked here for their form, its tiles for lying in
// the world; its layer needs the layer table (CheckExportLayer).
CommandLine ParseCommandLine(const QStringList& arguments);

// What is wrong with the export's layer and zooms: a folder no layer has, or
// zooms outside the layer's range; empty when nothing. layerIndex is the layer's.
QString CheckExportLayer(const ExportArguments& arguments, const LayerTable& layers, int& layerIndex);
// The writer's job for the checked arguments.
MBTilesExport ExportJobOf(const ExportArguments& arguments, const LayerTable& layers, int layerIndex,
                          const QString& cacheRoot);
// What a finished export prints, line by line: "N tiles written, M not in
// the cache", and for GSI's maps the Survey Act's notice.
QString ExportSummary(const MBTilesResult& result, const TileLayer& layer);
// Why an export was not written, in one line: the writer's words, and how
// to replace a file that is there.
QString ExportProblem(const MBTilesResult& result);

// For --help: the usage, and where this machine keeps the settings and the cache.
QString UsageText();
QString HelpText(const FileLocations& where, const QString& cacheRoot);
QString VersionText();

// Why no window can be shown here, in one line; empty when one can. A
// platform chosen by QT_QPA_PLATFORM is left to Qt.
QString NoDisplayReason(const QString& qpaPlatform, const QString& x11Display, const QString& waylandDisplay);
