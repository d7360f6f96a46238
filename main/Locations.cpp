/*
 * Works out the settings path and the default cache folder from where the program lies. The
 * overload without arguments collects the process's real paths and hands them to the one taking
 * LocationInputs, which decides using only those inputs and the file system. CacheRootOf later
 * lets a root from the settings override that default.
 */
#include "main/Locations.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include "platform/Folders.h"

QString SettingsPathFor(const QString& programPath) {
  const QFileInfo program(programPath);
  const QString name = program.fileName();
  // Only the last extension goes: "a.b.exe" gives "a.b.INI". A dot at position 0 is part of the
  // name, so ".tool" gives ".tool.INI".
  const qsizetype dot = name.lastIndexOf(u'.');
  const QString base = dot > 0 ? name.left(dot) : name;
  return program.dir().filePath(base + QStringLiteral(".INI"));
}

FileLocations LocateFiles(const LocationInputs& inputs) {
  const QString beside = SettingsPathFor(inputs.programPath);
  const QString programDir = QFileInfo(inputs.programPath).absolutePath();
  bool installedHere = false;
  // Canonical paths have their symbolic links resolved, so a program reached through a link to an
  // installed folder counts as installed too.
  for (const QString& installed : inputs.installedDirs)
    installedHere = installedHere || QDir(installed).canonicalPath() == QDir(programDir).canonicalPath();
  FileLocations where;
  where.portable = !installedHere && (QFileInfo::exists(beside) || inputs.canWrite(programDir));
  if (where.portable) {
    where.settingsPath = beside;
    where.cacheRoot = QStringLiteral("./Maps");
  } else {
    where.settingsPath = QDir(inputs.configDir).filePath(QFileInfo(beside).fileName());
    where.cacheRoot = QDir(inputs.dataDir).filePath(QStringLiteral("Maps"));
  }
  return where;
}

// Needs the QCoreApplication to exist, with its names already set, since the program path and the
// desktop's per-program folders come from it.
FileLocations LocateFiles() {
  LocationInputs inputs;
  inputs.programPath = QCoreApplication::applicationFilePath();
  inputs.installedDirs = {QStringLiteral("/usr/bin"), QStringLiteral("/usr/local/bin")};
#ifdef TILEVIEWER_INSTALLED_BINDIR
  inputs.installedDirs << QStringLiteral(TILEVIEWER_INSTALLED_BINDIR);
#endif
  inputs.configDir = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
  inputs.dataDir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  inputs.canWrite = &platform::CanWriteFolder;
  return LocateFiles(inputs);
}

QString CacheRootOf(const CacheSettings& cache, const FileLocations& where) {
  return cache.root.isEmpty() ? where.cacheRoot : cache.root;
}
