#include "main/CommandLine.h"

#include <QDir>

#include "tiles/SettingsTable.h"
#include "tiles/TileStore.h"

namespace {

const QString kExport = QStringLiteral("--export-mbtiles");
const QString kLayer = QStringLiteral("--layer");
const QString kZoom = QStringLiteral("--zoom");
const QString kArea = QStringLiteral("--area");
const QString kForce = QStringLiteral("--force");

// Decimal digits only, few enough for an int.
bool ParseNumber(QStringView text, int& value) {
  if (text.isEmpty() || text.size() > 9) return false;
  value = 0;
  for (const QChar c : text) {
    if (c < u'0' || c > u'9') return false;
    value = value * 10 + (c.unicode() - u'0');
  }
  return true;
}

QString ParseZooms(const QString& text, ExportArguments& arguments) {
  const QStringList parts = text.split(u'-');
  if (parts.size() != 2 || !ParseNumber(parts[0], arguments.minZoom) || !ParseNumber(parts[1], arguments.maxZoom))
    return QStringLiteral("%1 %2 is not MIN-MAX").arg(kZoom, text);
  if (arguments.minZoom > arguments.maxZoom) return QStringLiteral("%1 %2 goes from high to low").arg(kZoom, text);
  return {};
}

QString ParseArea(const QString& text, ExportArguments& arguments) {
  for (const QString& item : text.split(u',')) {
    const QStringList parts = item.split(u'/');
    TileKey tile;
    if (parts.size() != 3 || !ParseNumber(parts[0], tile.zoom) || !ParseNumber(parts[1], tile.column) ||
        !ParseNumber(parts[2], tile.row))
      return QStringLiteral("%1: \"%2\" is not a tile Z/X/Y").arg(kArea, item);
    if (!tile.InWorld()) return QStringLiteral("%1: tile %2 is outside the world").arg(kArea, tile.Text());
    arguments.area.push_back(tile);
  }
  return {};
}

CommandLine Wrong(const QString& error) { return {CommandLine::Action::Error, error, {}, {}}; }

// The layers whose tiles an export can write.
QStringList PictureFolders(const LayerTable& layers) {
  QStringList folders;
  for (const TileLayer& layer : layers)
    if (!TilePictureSignature(layer.FileExt).isEmpty()) folders << FolderOf(layer);
  return folders;
}

}  // namespace

CommandLine ParseCommandLine(const QStringList& arguments) {
  CommandLine command;
  bool help = false;
  bool version = false;
  QStringList given;  // the export's options, in order
  ExportArguments& exported = command.exportMBTiles;
  for (qsizetype i = 0; i < arguments.size(); ++i) {
    const QString& argument = arguments[i];
    if (argument == QLatin1String("--help") || argument == QLatin1String("-h")) {
      help = true;
      continue;
    }
    if (argument == QLatin1String("--version")) {
      version = true;
      continue;
    }
    // Anything else that is no option is a file to open.
    if (!argument.startsWith(u'-') || argument == QLatin1String("-")) {
      command.files << argument;
      continue;
    }
    const bool takesValue = argument == kExport || argument == kLayer || argument == kZoom || argument == kArea;
    if (!takesValue && argument != kForce) return Wrong(QStringLiteral("unknown option %1").arg(argument));
    if (given.contains(argument)) return Wrong(QStringLiteral("%1 is given twice").arg(argument));
    given << argument;
    if (argument == kForce) {
      exported.force = true;
      continue;
    }
    // An option where its value should be is a value left out.
    if (i + 1 == arguments.size() || arguments[i + 1].startsWith(QLatin1String("--")) || arguments[i + 1].isEmpty()) {
      const char* wanted = argument == kExport ? "FILE" : argument == kLayer ? "FOLDER" : argument == kZoom ? "MIN-MAX" : "Z/X/Y";
      return Wrong(QStringLiteral("%1 needs %2").arg(argument, QLatin1String(wanted)));
    }
    const QString& value = arguments[++i];
    QString wrong;
    if (argument == kExport) exported.file = value;
    if (argument == kLayer) exported.folder = value;
    if (argument == kZoom) wrong = ParseZooms(value, exported);
    if (argument == kArea) wrong = ParseArea(value, exported);
    if (!wrong.isEmpty()) return Wrong(wrong);
  }
  if (!given.isEmpty() && !given.contains(kExport))
    return Wrong(QStringLiteral("%1 is only for %2").arg(given.front(), kExport));
  if (!given.isEmpty() && !command.files.isEmpty())
    return Wrong(QStringLiteral("%1 opens no file: %2").arg(kExport, command.files.front()));
  if (help) {
    command.action = CommandLine::Action::Help;
  } else if (version) {
    command.action = CommandLine::Action::Version;
  } else if (!given.isEmpty()) {
    for (const QString& needed : {kLayer, kZoom, kArea})
      if (!given.contains(needed)) return Wrong(QStringLiteral("%1 needs %2").arg(kExport, needed));
    command.action = CommandLine::Action::ExportMBTiles;
  }
  return command;
}

QString CheckExportLayer(const ExportArguments& arguments, const LayerTable& layers, int& layerIndex) {
  layerIndex = LayerOfFolder(layers, arguments.folder);
  if (layerIndex < 0)
    return QStringLiteral("%1 %2 is no layer's folder; the layers are %3")
        .arg(kLayer, arguments.folder, PictureFolders(layers).join(QStringLiteral(", ")));
  const TileLayer& layer = layers[static_cast<size_t>(layerIndex)];
  if (arguments.minZoom < layer.MinZoom || arguments.maxZoom > layer.MaxZoom)
    return QStringLiteral("%1 %2-%3 is outside the %4 layer's zooms %5-%6")
        .arg(kZoom)
        .arg(arguments.minZoom)
        .arg(arguments.maxZoom)
        .arg(arguments.folder)
        .arg(layer.MinZoom)
        .arg(layer.MaxZoom);
  return {};
}

MBTilesExport ExportJobOf(const ExportArguments& arguments, const LayerTable& layers, int layerIndex,
                          const QString& cacheRoot) {
  MBTilesExport job;
  job.file = arguments.file;
  job.mapRoot = cacheRoot;
  job.layer = layers[static_cast<size_t>(layerIndex)];
  job.layerName = job.layer.Name;
  job.credit = job.layer.Credit;
  job.minZoom = arguments.minZoom;
  job.maxZoom = arguments.maxZoom;
  job.area = arguments.area;
  job.force = arguments.force;
  return job;
}

QString ExportSummary(const MBTilesResult& result) {
  return QStringLiteral("%1 tiles written, %2 not in the cache").arg(result.written).arg(result.notInCache);
}

QString UsageText() {
  return QStringLiteral(
      "usage: tileviewer [--help] [--version] [FILE.mbtiles...]\n"
      "       tileviewer --export-mbtiles FILE --layer FOLDER --zoom MIN-MAX --area Z/X/Y[,Z/X/Y...] [--force]\n");
}

namespace {

// The keys of each section of the settings file, on lines of at most 80.
QString SettingsSummary() {
  QString text = QStringLiteral("Settings (every key's bounds and default: tileviewer(1), SETTINGS):\n");
  constexpr int kKeysAt = 13;
  for (const QString& section : setting::Sections()) {
    QString line = QStringLiteral("  [%1]").arg(section).leftJustified(kKeysAt - 1) + u' ';
    bool first = true;
    for (const setting::Key& key : setting::Keys()) {
      if (key.section != section) continue;
      if (!first && line.size() + 1 + key.key.size() > 80) {
        text += line + u'\n';
        line = QString(kKeysAt, u' ');
        first = true;
      }
      line += (first ? QString() : QStringLiteral(" ")) + key.key;
      first = false;
    }
    text += line + u'\n';
  }
  return text;
}

}  // namespace

QString HelpText(const FileLocations& where, const QString& cacheRoot) {
  const auto shown = [](const QString& path) { return QDir::toNativeSeparators(QDir::cleanPath(QDir(path).absolutePath())); };
  return UsageText() + QStringLiteral(
                           "\n"
                           "A map-tile viewer for GSI, OpenStreetMap and OpenTopoMap tiles, with an offline cache.\n"
                           "\n"
                           "  FILE.mbtiles               show an MBTiles file as a layer after the\n"
                           "                             others: read only, never fetched (also Ctrl+O)\n"
                           "  -h, --help                 show this text and exit\n"
                           "      --version              show the version and exit\n"
                           "      --export-mbtiles FILE  write an area's cached tiles to FILE, an MBTiles\n"
                           "                             file for phone apps and GIS, and exit; nothing\n"
                           "                             is fetched\n"
                           "      --layer FOLDER         the layer, by its cache folder:\n"
                           "                             %4\n"
                           "                             or a [LayerN] section's Folder\n"
                           "      --zoom MIN-MAX         the zoom levels written\n"
                           "      --area Z/X/Y,...       the area's tiles, each with every tile under it\n"
                           "      --force                replace FILE when it is there already\n"
                           "\n"
                           "On this machine (%1):\n"
                           "  settings  %2\n"
                           "  cache     %3\n"
                           "\n"
                           "Portable: the settings beside the program, the cache under the working\n"
                           "folder; when a settings file lies beside the program or its folder can be\n"
                           "written to, and it is not installed (in /usr/bin, /usr/local/bin).\n"
                           "Installed: the user's own folders. Root in the settings' [Cache] section\n"
                           "names another cache folder.\n"
                           "\n")
                           .arg(where.portable ? QStringLiteral("portable") : QStringLiteral("installed"),
                                shown(where.settingsPath), shown(cacheRoot),
                                PictureFolders(MakeLayerTable(ServerSettings{})).join(QStringLiteral(", "))) +
         SettingsSummary();
}

QString VersionText() { return QStringLiteral("tileviewer %1\n").arg(QStringLiteral(TILEVIEWER_VERSION)); }

QString NoDisplayReason(const QString& qpaPlatform, const QString& x11Display, const QString& waylandDisplay) {
  if (!qpaPlatform.isEmpty() || !x11Display.isEmpty() || !waylandDisplay.isEmpty()) return QString();
  return QStringLiteral("tileviewer: no display to show the window on: neither DISPLAY nor WAYLAND_DISPLAY is set");
}
