// The table of the settings file's keys against what uses it: README's copy
// of it, the readers' bounds and defaults, and the help's summary.
#include <gtest/gtest.h>

#include <QFile>
#include <QRect>
#include <QStringList>
#include <cstdint>

#include "main/CommandLine.h"
#include "main/MapView.h"
#include "main/ViewSettings.h"
#include "platform/IniFile.h"
#include "tests/support/ViewerFixture.h"
#include "tiles/SettingsTable.h"
#include "tiles/TileLayer.h"

// Compares the keys that setting::Keys() lists, and the texts made from them, with the code that
// uses them, so that a bound, default or name changed on one side alone fails a test. Two tests
// compare text: the README's table and the help's summary. The bounds test writes a settings file
// for each value and judges by the messages SaidOf gathers from all the readers. The defaults
// tests look at default-constructed settings, and at a layer and a view read from a file that
// leaves their numbers out. The readers run in order, since the layer table takes the servers and
// the view takes the layers.
static void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace {

// README's table: the lines from its head to the first that is no row.
QString ReadmeTable() {
  QFile readme(QStringLiteral(TILEVIEWER_SOURCE_DIR "/README.md"));
  // The error goes back as the table's text, so the comparison fails and prints the reason.
  if (!readme.open(QIODevice::ReadOnly)) return QStringLiteral("README.md: ") + readme.errorString();
  const QStringList lines = QString::fromUtf8(readme.readAll()).split(u'\n');
  // The head is matched as a whole line. If it differs from the README's, indexOf gives -1, the
  // loop does not run and an empty table is compared.
  const QString head = setting::MarkdownTable().section(u'\n', 0, 0);
  QString table;
  const qsizetype start = lines.indexOf(head);
  // Split took the line ends away, so each row gets its own back; the last row ends in one too.
  for (qsizetype i = start; start >= 0 && i < lines.size() && lines[i].startsWith(u'|'); ++i) table += lines[i] + u'\n';
  return table;
}

TEST(SettingsTable, ReadmeHoldsTheProgramsTable) {
  EXPECT_EQ(ReadmeTable(), setting::MarkdownTable())
      << "README.md's settings table differs from the program's; write it anew with "
         "build/data/tileviewer-man-page --settings-table";
}

TEST(SettingsTable, EveryKeyIsOnceInItsSectionWithItsBoundsAndDefault) {
  QStringList seen;
  for (const setting::Key& key : setting::Keys()) {
    // The section is part of the name, so two sections may share a key but one section may not
    // repeat it.
    const QString name = key.section + u'/' + key.key;
    EXPECT_FALSE(seen.contains(name)) << name.toStdString();
    seen << name;
    EXPECT_FALSE(key.bounds.isEmpty() || key.def.isEmpty() || key.text.isEmpty()) << name.toStdString();
    // A key without a number has a null pointer here. Where there is one, it carries its own
    // section and key, which must agree with the entry's.
    if (key.number) {
      EXPECT_EQ(QLatin1String(key.number->section), key.section);
      EXPECT_EQ(QLatin1String(key.number->key), key.key);
      EXPECT_LE(key.number->least, key.number->most) << name.toStdString();
    }
  }
  // The order counts as well as the names, since the lists are compared item by item.
  EXPECT_EQ(setting::Sections(), (QStringList{"Servers", "Cache", "View", "Form", "Export", "LayerN"}));
}

// The texts' defaults are the servers' own.
TEST(SettingsTable, TheTextDefaultsAreTheReadersOwn) {
  const ServerSettings servers;
  const struct {
    const char* key;
    QString def;
  } texts[] = {
      {"GsiHost", servers.gsiHost},
      {"OsmHost", servers.osmHost},
      {"TopoHost", servers.topoHost},
      {"TermsUrl", servers.termsUrl},
  };
  for (const auto& text : texts) {
    // Without this flag, a key missing from the table would pass, as nothing would be compared.
    bool found = false;
    for (const setting::Key& key : setting::Keys()) {
      if (key.section != QLatin1String("Servers") || key.key != QLatin1String(text.key)) continue;
      found = true;
      EXPECT_EQ(key.def, text.def) << text.key;
    }
    EXPECT_TRUE(found) << text.key;
  }
}

// A layer of one's own acceptable but for the number under test.
const char kOwnLayer[] = "Name=Own\nUrl=https://tiles.example/{z}/{x}/{y}.png\nFolder=own\n";

// What every reader says of a settings file.
QStringList SaidOf(const support::WorkingFolder& folder, const QString& text) {
  folder.WriteSettings(text);
  const platform::IniFile settings(folder.SettingsPath());
  QStringList said;
  const auto report = [&](const QString& message) { said << message; };
  const ServerSettings servers = ReadServerSettings(settings, report);
  ReadCacheSettings(settings, report);
  const LayerTable layers = MakeLayerTable(servers, settings, report);
  // What the readers return is dropped where no later one needs it; only their messages count
  // here.
  ReadWindowSettings(settings, QRect(230, 53, 783, 703), report);
  MapView view(layers);
  RestoreView(view, layers, settings, report);
  return said;
}

// Each number's readers take the table's bounds: just inside them nothing is
// said, just outside them the one message names the table's bounds.
TEST(SettingsTable, TheReadersTakeTheTablesBounds) {
  support::WorkingFolder folder;
  for (const setting::Key& key : setting::Keys()) {
    if (!key.number) continue;
    const setting::Number& number = *key.number;
    // LayerN stands for numbered sections, so the file needs a real one, Layer1, with the other
    // lines a layer requires.
    const bool own = key.section == QLatin1String("LayerN");
    const QString section = own ? QStringLiteral("Layer1") : key.section;
    // The column and row are bounded by the zoom: at the deepest, the table's.
    const QString beside = (own ? QString::fromLatin1(kOwnLayer) : QString()) +
                           (key.key.startsWith(QLatin1String("Current")) ? QStringLiteral("ZoomLevel=18\n") : QString()) +
                           (key.key == QLatin1String("MinAgeDays") ? QStringLiteral("MaxAgeDays=36500\n") : QString()) +
                           (key.key == QLatin1String("MaxAgeDays") ? QStringLiteral("MinAgeDays=0\n") : QString());
    // Bounds of 1 and 10 would give 0, 1, 10 and 11: one message each for 0 and 11, none for 1 and
    // 10. The steps past the bounds need room in the number's type.
    for (const std::int64_t value : {number.least - 1, number.least, number.most, number.most + 1}) {
      const std::string trace = key.key.toStdString() + "=" + std::to_string(value);
      const QString text = QString::number(value);
      // The companion lines come before the number under test and keep other checks quiet.
      // MinAgeDays, for instance, is tried beside MaxAgeDays=36500, so its upper bound does not
      // clash with a smaller maximum age.
      const QStringList said =
          SaidOf(folder, QStringLiteral("[%1]\n%2%3=%4\n").arg(section, beside, key.key, text));
      if (value >= number.least && value <= number.most) {
        EXPECT_TRUE(said.isEmpty()) << trace << ": " << said.join("; ").toStdString();
        continue;
      }
      // The last argument is empty, so only the front of the message is compared; whatever a
      // reader adds after it is left unchecked.
      const QString form = platform::OutOfBoundsMessage(section, key.key, text, number.least, number.most, QString());
      // This must stop the test, because front() below needs an entry. It also catches two readers
      // reporting the same number.
      ASSERT_EQ(said.size(), 1) << trace << ": " << said.join("; ").toStdString();
      EXPECT_TRUE(said.front().startsWith(form)) << trace << ": " << said.front().toStdString();
    }
  }
}

// The numbers' defaults are what the readers use where nothing is set.
TEST(SettingsTable, TheNumbersDefaultsAreTheReadersOwn) {
  const ServerSettings servers;
  const CacheSettings cache;
  const struct {
    const setting::Number& number;
    // One wide type lets settings of different integer types share the table.
    std::int64_t used;
  } numbers[] = {
      {setting::ConnectTimeout, servers.connectTimeoutSeconds}, {setting::StallTimeout, servers.stallTimeoutSeconds},
      {setting::TransferTimeout, servers.transferTimeoutSeconds}, {setting::MaxTileBytes, servers.maxTileBytes},
      {setting::MaxConnections, servers.maxConnections},        {setting::MaxRequests, servers.maxRequests},
      {setting::ConfirmTiles, cache.confirmTiles},              {setting::MinAgeDays, cache.minAgeDays},
      {setting::MaxAgeDays, cache.maxAgeDays},                  {setting::MaxSizeMB, cache.maxSizeMB},
      {setting::MemoryMB, cache.memoryMB},
  };
  for (const auto& n : numbers) EXPECT_EQ(n.number.def, n.used) << n.number.key;

  // The view and the layer of one's own, from a file that sets nothing of them.
  support::WorkingFolder folder;
  folder.WriteSettings(QStringLiteral("[Layer1]\n") + kOwnLayer);
  const platform::IniFile settings(folder.SettingsPath());
  // A message of any kind is a failure here: leaving a number out must be accepted in silence.
  const auto fail = [](const QString& message) { ADD_FAILURE() << message.toStdString(); };
  const LayerTable layers = MakeLayerTable(ServerSettings{}, settings, fail);
  // The layer from the file follows the built-in ones, so back() is that layer only if the count
  // is right.
  ASSERT_EQ(layers.size(), size_t{BuiltInLayerCount + 1});
  EXPECT_EQ(layers.back().MaxZoom, setting::LayerMaxZoom.def);
  EXPECT_FALSE(layers.back().BulkRefusal.isEmpty()) << "Bulk 0 by default";
  MapView view(layers);
  RestoreView(view, layers, settings, fail);
  EXPECT_EQ(view.Zoom(), setting::ZoomLevel.def);
  EXPECT_EQ(view.Centre().column, setting::CurrentCol.def);
  EXPECT_EQ(view.Centre().row, setting::CurrentRow.def);
  // With no layer named in the file, the view stays on the one whose folder is std, not on the
  // added layer.
  EXPECT_EQ(FolderOf(view.Layer()), "std");
}

// --help names every section and every key, and where their bounds are.
TEST(SettingsTable, TheHelpSummarisesEveryKey) {
  // Fixed paths keep the help's text, and so its line lengths, independent of the machine's own
  // folders.
  FileLocations where;
  where.settingsPath = QStringLiteral("/home/u/.config/tileviewer/tileviewer.INI");
  where.cacheRoot = QStringLiteral("/home/u/.local/share/tileviewer/Maps");
  const QString help = HelpText(where, where.cacheRoot);
  const QString summary = help.mid(help.indexOf(QLatin1String("\nSettings (")));
  ASSERT_GT(summary.size(), 1) << help.toStdString();
  EXPECT_TRUE(summary.contains(QLatin1String("tileviewer(1), SETTINGS")));
  // Line breaks and runs of blanks become single spaces, so keys are matched as whole words:
  // MaxAgeDays would not count as found within a longer word, nor with a comma attached.
  const QStringList words = summary.simplified().split(u' ');
  for (const setting::Key& key : setting::Keys()) {
    EXPECT_TRUE(words.contains(key.key)) << key.key.toStdString();
    EXPECT_TRUE(words.contains(u'[' + key.section + u']')) << key.section.toStdString();
  }
  // The summary runs to the end of the help, so this limit holds for every line from its heading
  // on.
  for (const QString& line : summary.split(u'\n')) EXPECT_LE(line.size(), 80) << line.toStdString();
}

}  // namespace
