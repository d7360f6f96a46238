// Where the settings file and the cache lie, portable or installed, and the
// command line that needs no window.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPushButton>
#include <QTemporaryDir>
#include <unistd.h>

#include "main/CommandLine.h"
#include "main/Locations.h"
#include "main/MainForm.h"
#include "platform/IniFile.h"
#include "tests/support/ViewerFixture.h"

namespace {

// Three separate temporary folders stand in for the program, configuration and data places, so a
// path that lands in the wrong one shows up in a comparison. They are deleted with this object, so
// it has to outlive each use of the paths it hands out.
struct Folders {
  QTemporaryDir program, config, data;
  QString ProgramPath() const { return program.filePath(QStringLiteral("tileviewer")); }
  LocationInputs Inputs(bool programFolderWritable) const {
    LocationInputs inputs;
    inputs.programPath = ProgramPath();
    // Only the temporary parent exists; the "tileviewer" folder below it is not made here, so a
    // test that writes settings there has to create it first.
    inputs.configDir = config.filePath(QStringLiteral("tileviewer"));
    inputs.dataDir = data.filePath(QStringLiteral("tileviewer"));
    const QString programDir = program.path();
    // Write access is answered from the flag rather than from real permissions, which would not
    // hold back root. Only the program folder can be refused; any other folder counts as writable.
    // The captures are copies, so the function does not depend on this object.
    inputs.canWrite = [programDir, programFolderWritable](const QString& folder) {
      return folder != programDir || programFolderWritable;
    };
    return inputs;
  }
};

struct ModeCase {
  // Becomes the last part of the test's name, so it has to be unique in its table and made of
  // letters, digits and underscores.
  const char* name;
  bool programFolderWritable;
  bool settingsBeside;
  bool installedThere;  // the program lies where programs are installed to
  bool portable;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name; without it a
// failure would show the struct as raw bytes.
void PrintTo(const ModeCase& row, std::ostream* out) { *out << row.name; }

class Modes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(Modes, ChooseTheSettingsFileAndTheCache) {
  const ModeCase& row = GetParam();
  Folders folders;
  // The file stays empty: its presence alone has to decide the mode, not its content.
  if (row.settingsBeside) {
    QFile file(folders.program.filePath(QStringLiteral("tileviewer.INI")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  }
  LocationInputs inputs = folders.Inputs(row.programFolderWritable);
  if (row.installedThere) inputs.installedDirs << folders.program.path();
  const FileLocations where = LocateFiles(inputs);
  EXPECT_EQ(where.portable, row.portable);
  if (row.portable) {
    EXPECT_EQ(where.settingsPath, folders.program.filePath(QStringLiteral("tileviewer.INI")));
    // The portable cache root is relative, so it follows the working folder and not the program
    // folder.
    EXPECT_EQ(where.cacheRoot, QStringLiteral("./Maps"));
  } else {
    EXPECT_EQ(where.settingsPath, inputs.configDir + QStringLiteral("/tileviewer.INI"));
    EXPECT_EQ(where.cacheRoot, inputs.dataDir + QStringLiteral("/Maps"));
  }
}

// Either a writable program folder or settings beside the program makes the copy portable, but a
// program lying in an installed folder is not portable even when both hold, as the last row shows.
const ModeCase kModes[] = {
    {"WritableProgramFolder", true, false, false, true},
    {"SettingsBesideTheProgram", false, true, false, true},
    {"Neither", false, false, false, false},
    {"InstalledFolderThatRootMayWrite", true, false, true, false},
    {"InstalledFolderWithSettingsBeside", true, true, true, false},
};
INSTANTIATE_TEST_SUITE_P(Locations, Modes, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

// A missing, empty or blank Root falls back to the default. Section and key match in any case, and
// a relative folder is passed on as written.
TEST(Locations, CacheRootSettingNamesAnotherFolder) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("tileviewer.INI"));
  const struct {
    const char* text;
    QString root;
  } rows[] = {
      {"", QStringLiteral("/default/Maps")},
      {"[Cache]\nRoot=\n", QStringLiteral("/default/Maps")},
      {"[Cache]\nRoot=  \n", QStringLiteral("/default/Maps")},
      {"[Cache]\nRoot=/media/field/Maps\n", QStringLiteral("/media/field/Maps")},
      {"[cache]\nroot=tiles\n", QStringLiteral("tiles")},  // taken from the working folder
  };
  for (const auto& row : rows) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(row.text);
    // Closing flushes the text to disk; the settings are read through the path next, not through
    // this object.
    file.close();
    // The callback fails the test if it is called, so none of these texts may cause a report.
    const CacheSettings cache = ReadCacheSettings(platform::IniFile(path), [](const QString&) { FAIL(); });
    EXPECT_EQ(CacheRootOf(cache, FileLocations{false, path, QStringLiteral("/default/Maps")}), row.root) << row.text;
  }
}

// The window in each mode and working folder: which files it uses, and no
// message but the one for a cache root that cannot be made.
struct WindowCase {
  const char* name;
  bool portable;
  bool workingFolderWritable;
  bool rootUnmakeable;  // Root names a folder below a file
  // The exact number expected, so an extra message fails a row just as a missing one does.
  int messages;
};

void PrintTo(const WindowCase& row, std::ostream* out) { *out << row.name; }

class WindowInMode : public ::testing::TestWithParam<WindowCase> {
 protected:
  support::WorkingFolder working;
  support::MessageRecorder messages;
};

TEST_P(WindowInMode, UsesItsFilesAndSaysOnlyWhatMatters) {
  const WindowCase& row = GetParam();
  // No permission stops root; /proc takes no folder from anyone.
  const QString unwritable = QStringLiteral("/proc");
  // Tried only for rows that need an unwritable working folder. If the folder can be made after
  // all, the row's premise is gone and it is skipped.
  if (!row.workingFolderWritable && QDir(unwritable).mkdir(QStringLiteral("Maps")))
    GTEST_SKIP() << "a folder could be made in /proc";
  Folders folders;
  const FileLocations where = LocateFiles(folders.Inputs(row.portable));
  ASSERT_EQ(where.portable, row.portable);
  // In installed mode the settings folder does not exist yet, and opening a file for writing does
  // not create its parent.
  QDir().mkpath(QFileInfo(where.settingsPath).path());
  QString settings = support::UnreachableServers() + QStringLiteral("[Form]\nconfirm=1\n");
  // A regular file: no folder can be made below it, whatever the user's rights.
  const QString blocker = folders.data.filePath(QStringLiteral("a-file"));
  if (row.rootUnmakeable) {
    QFile file(blocker);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    settings += QStringLiteral("[Cache]\nRoot=%1/Maps\n").arg(blocker);
  }
  {
    QFile file(where.settingsPath);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(settings.toUtf8());
  }
  // The working folder belongs to the whole process, so it is put back before the message count is
  // asserted; a failure there returns early and would leave later tests in /proc.
  const QString before = QDir::currentPath();
  if (!row.workingFolderWritable) {
    ASSERT_TRUE(QDir::setCurrent(unwritable));
  }
  {
    // The window lives in its own block, so it is closed and destroyed before its messages are
    // counted and the settings file is read back.
    TForm1 form(where);
    form.show();
    support::ServeEventsOnce();  // what waited for the show is told
    form.Button2->click();
    const QString expectedRoot = row.rootUnmakeable ? blocker + QStringLiteral("/Maps") : where.cacheRoot;
    EXPECT_EQ(form.CacheRoot(), expectedRoot);
    // Checked while the working folder is still the row's own, since a portable root is relative
    // to it. Rows that expect a message have a root that could not be made.
    if (row.messages == 0) {
      EXPECT_TRUE(QFileInfo(form.CacheRoot()).isDir());
    }
    form.close();
  }
  QDir::setCurrent(before);
  // Has to stop the test on a mismatch, because the first entry is read next.
  ASSERT_EQ(static_cast<int>(messages.entries.size()), row.messages) << messages.Texts().join("; ").toStdString();
  if (row.messages == 1) {
    EXPECT_TRUE(messages.entries[0].text.startsWith(QStringLiteral("タイルを保存するフォルダー ")));
  }
  // The window's place was kept where the settings are.
  EXPECT_EQ(platform::IniFile(where.settingsPath).ReadInteger(QStringLiteral("View"), QStringLiteral("ZoomLevel"), 0), 6);
}

// An unwritable working folder costs a message only in portable mode, where "./Maps" would fall
// inside it; the installed cache lies under the data folder and is made regardless.
const WindowCase kWindows[] = {
    {"PortableWritableWorkingFolder", true, true, false, 0},
    {"PortableUnwritableWorkingFolder", true, false, false, 1},
    {"InstalledWritableWorkingFolder", false, true, false, 0},
    {"InstalledUnwritableWorkingFolder", false, false, false, 0},
    {"InstalledRootThatCannotBeMade", false, true, true, 1},
};
INSTANTIATE_TEST_SUITE_P(Locations, WindowInMode, ::testing::ValuesIn(kWindows),
                         [](const ::testing::TestParamInfo<WindowCase>& info) { return std::string(info.param.name); });

// ---- the command line, run as a user runs it

support::ProgramRun RunProgram(const QStringList& arguments, bool withDisplay) {
  return support::RunProgram(QStringLiteral(TILEVIEWER_PROGRAM), arguments, {}, withDisplay);
}

// Exit code 0 goes with an answer on standard output, 2 with an unknown option and 1 with no
// display, both told on standard error. The other stream has to stay empty.
TEST(CommandLine, AnswersWithoutAWindowOrADisplay) {
  const struct {
    QStringList arguments;
    int exitCode;
    bool onStdout;
    QString firstLine;
  } rows[] = {
      {{"--help"}, 0, true, QStringLiteral("usage: tileviewer [--help] [--version] [FILE.mbtiles...]")},
      {{"-h", "--version"}, 0, true, QStringLiteral("usage: tileviewer [--help] [--version] [FILE.mbtiles...]")},
      {{"--version"}, 0, true, QStringLiteral("tileviewer %1").arg(QStringLiteral(TILEVIEWER_VERSION))},
      {{"--frobnicate"}, 2, false, QStringLiteral("tileviewer: unknown option --frobnicate")},
      // A file to open in the window, which needs a display.
      {{"map.mbtiles"}, 1, false,
       QStringLiteral("tileviewer: no display to show the window on: neither DISPLAY nor WAYLAND_DISPLAY is set")},
      {{}, 1, false,
       QStringLiteral("tileviewer: no display to show the window on: neither DISPLAY nor WAYLAND_DISPLAY is set")},
  };
  for (const auto& row : rows) {
    const support::ProgramRun run = RunProgram(row.arguments, false);
    const QString& text = row.onStdout ? run.out : run.err;
    EXPECT_EQ(run.exitCode, row.exitCode) << row.arguments.join(' ').toStdString();
    EXPECT_EQ(text.section(u'\n', 0, 0), row.firstLine) << row.arguments.join(' ').toStdString();
    EXPECT_EQ((row.onStdout ? run.err : run.out), QString()) << row.arguments.join(' ').toStdString();
  }
  const support::ProgramRun unknown = RunProgram({"--frobnicate"}, false);
  EXPECT_TRUE(unknown.err.contains(QStringLiteral("usage: tileviewer"))) << "the usage follows";
}

TEST(CommandLine, HelpNamesTheFilesOfThisMachine) {
  const support::ProgramRun help = RunProgram({"--help"}, false);
  ASSERT_EQ(help.exitCode, 0);
  // The test build's program folder can be written: a portable copy.
  const QString programDir = QFileInfo(QStringLiteral(TILEVIEWER_PROGRAM)).absolutePath();
  EXPECT_TRUE(help.out.contains(QStringLiteral("On this machine (portable):"))) << help.out.toStdString();
  EXPECT_TRUE(help.out.contains(QStringLiteral("  settings  ") + programDir + QStringLiteral("/tileviewer.INI")))
      << help.out.toStdString();
  // The relative "./Maps" is expected as a full path, resolved against the working folder the
  // tests run in.
  EXPECT_TRUE(help.out.contains(QStringLiteral("  cache     ") + QDir::currentPath() + QStringLiteral("/Maps")))
      << help.out.toStdString();
}

// An empty reason means a window can be tried, and any one of the three values is enough for that.
// They are passed in as arguments, so the result does not hang on the environment of the test run.
TEST(CommandLine, NoDisplayIsSaidOnlyWhenNoneCanBeFound) {
  EXPECT_FALSE(NoDisplayReason({}, {}, {}).isEmpty());
  EXPECT_TRUE(NoDisplayReason({}, QStringLiteral(":0"), {}).isEmpty());
  EXPECT_TRUE(NoDisplayReason({}, {}, QStringLiteral("wayland-0")).isEmpty());
  EXPECT_TRUE(NoDisplayReason(QStringLiteral("offscreen"), {}, {}).isEmpty());
}

}  // namespace
