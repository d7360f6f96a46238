#pragma once

#include <QString>
#include <QStringList>
#include <vector>

#include "tiles/Levels.h"
#include "tiles/TileGeometry.h"
#include "tiles/TileLayer.h"

class QWidget;
namespace platform {
class IniFile;
}

// The marked cells at the ticked levels, as an area download of them would
// store them.
struct AreaToExport {
  TileLayer layer;
  QString mapRoot;
  int zoom = 0;  // of the listed tiles
  std::vector<TileKey> tiles;
  LevelFlags levels{};
};

enum class AreaExportStep {
  Done,        // written, stopped or given up; the user was told
  FetchFirst,  // the user wants what the cache lacks fetched first: run the download, then export again
};

// Writes the area from the cache into an MBTiles file the user picks, with
// progress and a stop. With offerFetch, tiles the cache lacks are counted
// first and the user may have them fetched before.
AreaExportStep ExportMarkedArea(QWidget* parent, const AreaToExport& area, bool offerFetch);

// The folders exports went into, kept in the settings as [Export] Folders
// so that the next start removes the part files a kill left there. Most
// recent first, each once, at most this many.
inline constexpr int kKeptExportFolders = 16;
// The folders the settings keep: absolute ones only, cleaned; another
// entry is left out.
QStringList KeptExportFolders(const platform::IniFile& settings);
// Puts folders before those the settings keep, dropping the oldest past the bound.
void KeepExportFolders(platform::IniFile& settings, const QStringList& folders);
// The folders this run's exports from the window went into, most recent first.
QStringList FoldersExportedInto();
// The settings file each export from the window keeps its folder in at
// once, off the window's thread and before it writes, so that a kill of
// the window still leaves the folder kept; empty: none.
void KeepExportFoldersIn(const QString& settingsPath);
