#pragma once

#include <QString>
#include <QStringList>
#include <functional>

#include "tiles/TileLayer.h"

// Where the settings file and the tile cache lie. Portable, as a program
// unpacked into a folder of one's own: the settings beside the program, the
// cache under the working folder. Installed, as a packaged program in a
// folder the user cannot write: both in the user's own folders of the desktop.
struct FileLocations {
  bool portable = true;
  QString settingsPath;
  QString cacheRoot;  // unless the settings name another
};

// The settings file a program keeps beside itself: its name with ".INI".
QString SettingsPathFor(const QString& programPath);

// Portable when a settings file lies beside the program or its folder can be
// written to, unless the program lies in a folder programs are installed to
// (also for root, who may write there). configDir and dataDir are the user's
// folders for this program.
struct LocationInputs {
  QString programPath;
  QStringList installedDirs;
  QString configDir;
  QString dataDir;
  std::function<bool(const QString& folder)> canWrite;
};
FileLocations LocateFiles(const LocationInputs& inputs);
// The same for this process, with the desktop's folders.
FileLocations LocateFiles();

// The cache root: the settings' Root, a relative one taken from the working
// folder, or else where the program's way of running puts it.
QString CacheRootOf(const CacheSettings& cache, const FileLocations& where);
