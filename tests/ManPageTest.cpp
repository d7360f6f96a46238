// The manual page as the build writes it: after the options its KEYS,
// SETTINGS, ENVIRONMENT and FILES, every key of the settings table in its
// section, and a page man reads without a warning.
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <cstdio>

#include "tiles/SettingsTable.h"

namespace {

// Runs the page maker anew for each test, as gtest builds a fresh fixture every time, so no test
// depends on what another left. A fatal failure in SetUp keeps the test's body from running, so no
// test searches a page that was not made.
class ManPage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_dir.isValid());
    const QString path = m_dir.filePath("tileviewer.1");
    QProcess maker;
    maker.start(QStringLiteral(TILEVIEWER_MAN_PAGE), {QStringLiteral("2027-01-05"), path});
    // False when the maker could not start as well as when it takes over a minute, so the exit
    // code is read only from a run that ended.
    ASSERT_TRUE(maker.waitForFinished(60000));
    ASSERT_EQ(maker.exitCode(), 0) << maker.readAllStandardError().toStdString();
    QFile page(path);
    ASSERT_TRUE(page.open(QIODevice::ReadOnly));
    m_page = QString::fromUtf8(page.readAll());
  }

  // The text of a section, up to the next; empty when there is none.
  QString Section(const QString& name) const {
    // The line break after the name makes the whole heading match: a heading that merely begins
    // with the name is passed over.
    const qsizetype start = m_page.indexOf(QStringLiteral(".SH ") + name + u'\n');
    if (start < 0) return {};
    // Searching from start + 1 finds the next heading, not this one. The last section has none
    // after it, and the length -1 takes the rest of the page.
    const qsizetype end = m_page.indexOf(QLatin1String("\n.SH "), start + 1);
    return m_page.mid(start, end < 0 ? -1 : end - start);
  }

  // Keeps the page on disk until the fixture goes, for the readers that take it by path; the
  // folder is removed with it.
  QTemporaryDir m_dir;
  QString m_page;
};

TEST_F(ManPage, TheSectionsFollowTheOptionsInTheirOrder) {
  QStringList heads;
  // Without the multiline option ^ and $ would match only at the ends of the whole page, not at
  // each line.
  static const QRegularExpression head(QStringLiteral("^\\.SH (.+)$"), QRegularExpression::MultilineOption);
  for (const QRegularExpressionMatch& match : head.globalMatch(m_page)) heads << match.captured(1);
  EXPECT_EQ(heads, (QStringList{"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "KEYS", "SETTINGS", "ENVIRONMENT",
                                "FILES"}));
}

TEST_F(ManPage, KeysTellTheMouseTheKeysAndTheToolBar) {
  const QString keys = Section("KEYS");
  for (const char* key : {"Drag", "Mouse wheel", "+, \\-", "Arrow keys", "Right click", "Left click", "Ctrl+C",
                          "Ctrl+G", "Ctrl+O", "Ctrl+K", "F5", "ZoomUp, ZoomDown", "ViewTileRect", "NextLevelRect",
                          "Cash", "The layer list", "The credit link"})
    EXPECT_TRUE(keys.contains(QStringLiteral("\\fB%1\\fR").arg(QString::fromUtf8(key)))) << key;
}

// Every key under its own section's heading, with its bounds and default.
TEST_F(ManPage, SettingsHoldEveryKeyOfTheTable) {
  const QString settings = Section("SETTINGS");
  // The split takes the macro away, so each part after the first begins with its quoted heading,
  // as "[View]" for the section View. The first part is what stands before any subsection.
  const QStringList parts = settings.split(QStringLiteral("\n.SS "));
  for (const setting::Key& key : setting::Keys()) {
    const QString heading = QStringLiteral("\"[%1]\"\n").arg(key.section);
    qsizetype at = -1;
    for (qsizetype i = 0; i < parts.size(); ++i)
      if (parts[i].startsWith(heading)) at = i;
    ASSERT_GE(at, 0) << key.section.toStdString();
    // The key must fill its whole line, so one key's name inside another's cannot match.
    const QString entry = QStringLiteral(".TP\n\\fB%1\\fR\n").arg(key.key);
    const qsizetype start = parts[at].indexOf(entry);
    ASSERT_GE(start, 0) << key.key.toStdString();
    // Its text, bounds and default, filled as the page's lines are.
    const QString text = parts[at].mid(start + entry.size()).section(QStringLiteral(".TP"), 0, 0).simplified();
    // Copies, since replace changes the string in place and the table is const. The page writes a
    // minus as \-, so bounds of 1-8 are looked for as 1\-8. Empty bounds match any text.
    QString bounds = key.bounds;
    QString def = key.def;
    EXPECT_TRUE(text.contains(bounds.replace(u'-', QStringLiteral("\\-")))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("default ") + def.replace(u'-', QStringLiteral("\\-")))) << text.toStdString();
  }
}

TEST_F(ManPage, EnvironmentAndFilesNameWhatTheProgramUses) {
  const QString environment = Section("ENVIRONMENT");
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "HOME",
                           "LC_ALL", "LANG"})
    EXPECT_TRUE(environment.contains(QStringLiteral("\\fB%1\\fR").arg(QLatin1String(name)))) << name;
  const QString files = Section("FILES");
  // The \fR after Maps ends the bold type there, so the folder needs its own entry: the longer
  // path of tileindex.db does not satisfy it.
  for (const char* path : {"~/.config/tileviewer/tileviewer.INI", "~/.local/share/tileviewer/Maps\\fR",
                           "~/.local/share/tileviewer/Maps/tileindex.db", "Maps/download\\-YYYYMMDD\\-HHMMSS.log"})
    EXPECT_TRUE(files.contains(QString::fromUtf8(path))) << path << "\n" << files.toStdString();
  EXPECT_FALSE(m_page.contains(QLatin1String("Settings ("))) << "the help's summary is the page's SETTINGS";
}

// As Debian's tools read it: man-db's man, and mandoc's lint.
TEST_F(ManPage, ManAndMandocReadItWithoutAWarning) {
  const QString path = m_dir.filePath("tileviewer.1");
  const struct {
    const char* program;
    QStringList arguments;
    bool output;  // what it writes on its output is a finding
  } readers[] = {
      {"man", {"--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", path}, false},
      {"mandoc", {"-Tlint", "-W", "all", path}, true},
  };
  for (const auto& reader : readers) {
    const QString program = QStandardPaths::findExecutable(QLatin1String(reader.program));
    if (program.isEmpty()) {
      // A reader that is missing is named and skipped, and the test can still pass without it.
      std::printf("%s is not installed: not asked\n", reader.program);
      continue;
    }
    QProcess run;
    // Starts from the caller's environment and overrides only these, so the locale and line width
    // do not vary with the machine.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    environment.insert(QStringLiteral("MANWIDTH"), QStringLiteral("80"));
    environment.insert(QStringLiteral("MANROFFSEQ"), QString());
    run.setProcessEnvironment(environment);
    run.start(program, reader.arguments);
    ASSERT_TRUE(run.waitForFinished(60000)) << reader.program;
    EXPECT_EQ(run.exitCode(), 0) << reader.program;
    const std::string errors = run.readAllStandardError().toStdString();
    const std::string output = run.readAllStandardOutput().toStdString();
    // Checked beside the exit code, because a reader can warn and still exit with 0.
    EXPECT_EQ(errors, "") << reader.program;
    // man writes the page; mandoc's lint only what it finds.
    if (reader.output) {
      EXPECT_EQ(output, "") << reader.program;
    }
  }
}

}  // namespace
