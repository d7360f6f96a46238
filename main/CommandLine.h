#pragma once

#include <QString>
#include <QStringList>

#include "main/Locations.h"

// What the command line asks for. Nothing of it needs a display.
struct CommandLine {
  enum class Action { Run, Help, Version, Error };
  Action action = Action::Run;
  QString error;  // Error: the option that was not understood
};

// The arguments after the program's name.
CommandLine ParseCommandLine(const QStringList& arguments);

// For --help: the usage, and where this machine keeps the settings and the cache.
QString UsageText();
QString HelpText(const FileLocations& where, const QString& cacheRoot);
QString VersionText();

// Why no window can be shown here, in one line; empty when one can. A
// platform chosen by QT_QPA_PLATFORM is left to Qt.
QString NoDisplayReason(const QString& qpaPlatform, const QString& x11Display, const QString& waylandDisplay);
