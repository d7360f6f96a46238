#include "main/CommandLine.h"

#include <QDir>

CommandLine ParseCommandLine(const QStringList& arguments) {
  CommandLine command;
  for (const QString& argument : arguments) {
    CommandLine::Action asked = CommandLine::Action::Error;
    if (argument == QLatin1String("--help") || argument == QLatin1String("-h")) asked = CommandLine::Action::Help;
    if (argument == QLatin1String("--version")) asked = CommandLine::Action::Version;
    if (asked == CommandLine::Action::Error) return {CommandLine::Action::Error, argument};
    // --help wins over --version, as most programs have it.
    if (command.action != CommandLine::Action::Help) command.action = asked;
  }
  return command;
}

QString UsageText() {
  return QStringLiteral("usage: tileviewer [--help] [--version]\n");
}

QString HelpText(const FileLocations& where, const QString& cacheRoot) {
  const auto shown = [](const QString& path) { return QDir::toNativeSeparators(QDir::cleanPath(QDir(path).absolutePath())); };
  return UsageText() + QStringLiteral(
                           "\n"
                           "A map-tile viewer for GSI, OpenStreetMap and OpenTopoMap tiles, with an offline cache.\n"
                           "\n"
                           "  -h, --help     show this text and exit\n"
                           "      --version  show the version and exit\n"
                           "\n"
                           "On this machine (%1):\n"
                           "  settings  %2\n"
                           "  cache     %3\n"
                           "\n"
                           "Portable: the settings beside the program, the cache under the working\n"
                           "folder; when a settings file lies beside the program or its folder can be\n"
                           "written to, and it is not installed (in /usr/bin, /usr/local/bin).\n"
                           "Installed: the user's own folders. Root in the settings' [Cache] section\n"
                           "names another cache folder.\n")
                           .arg(where.portable ? QStringLiteral("portable") : QStringLiteral("installed"),
                                shown(where.settingsPath), shown(cacheRoot));
}

QString VersionText() { return QStringLiteral("tileviewer %1\n").arg(QStringLiteral(TILEVIEWER_VERSION)); }

QString NoDisplayReason(const QString& qpaPlatform, const QString& x11Display, const QString& waylandDisplay) {
  if (!qpaPlatform.isEmpty() || !x11Display.isEmpty() || !waylandDisplay.isEmpty()) return QString();
  return QStringLiteral("tileviewer: no display to show the window on: neither DISPLAY nor WAYLAND_DISPLAY is set");
}
