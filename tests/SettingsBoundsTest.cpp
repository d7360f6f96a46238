// Every number of the settings file against its bounds: a value outside
// them, one that is no number and one past 64 bits are each said once, in
// one form naming the section, the key, the value and the bounds, and the
// default is used with nothing else changed. Then the settings files in
// UTF-32 without a byte-order mark, which the window says once and leaves
// as they are.
#include <gtest/gtest.h>

#include <QFile>
#include <QStringEncoder>
#include <cstdint>
#include <functional>
#include <vector>

#include "main/ConFirmForm.h"
#include "main/MainForm.h"
#include "main/ViewSettings.h"
#include "platform/IniFile.h"
#include "tests/support/ViewerFixture.h"
#include "tests/support/WindowSupport.h"
#include "tiles/TileLayer.h"

static void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace {

// The one form every number is said in; instead: what is used in its place.
QString Said(const char* section, const char* key, const QString& value, std::int64_t least, std::int64_t most,
             const QString& instead) {
  return QStringLiteral("設定 [%1] %2 の値「%3」は %4 から %5 までの整数ではありません。%6")
      .arg(QLatin1String(section), QLatin1String(key), value)
      .arg(least)
      .arg(most)
      .arg(instead);
}

QString DefaultUsed(std::int64_t def) { return QStringLiteral("既定の %1 を使います").arg(def); }

// A value of each kind that no bounds take, besides those just outside them.
const char* const kNoNumbers[] = {
    "1e9",                              // no exponents
    "12abc",                            // trailing junk
    "99999999999999999999",             // past 64 bits
    "-9223372036854775809",             // below 64 bits
};

QStringList BadValues(std::int64_t least, std::int64_t most, const std::vector<const char*>& more) {
  QStringList values = {QString::number(least - 1), QString::number(most + 1)};
  for (const char* value : kNoNumbers) values << QLatin1String(value);
  for (const char* value : more) values << QLatin1String(value);
  return values;
}

// ---- The numbers the tile readers take

// A layer of one's own that is acceptable but for the key under test.
const char kOwnLayer[] = "Name=Own\nUrl=https://tiles.example/{z}/{x}/{y}.png\nFolder=own\n";

struct Read {
  ServerSettings servers;
  CacheSettings cache;
  LayerTable layers;
  QStringList said;
};

Read ReadSettings(const support::WorkingFolder& folder, const QString& text) {
  folder.WriteSettings(text);
  const platform::IniFile settings(folder.SettingsPath());
  Read read;
  const auto report = [&](const QString& message) { read.said << message; };
  read.servers = ReadServerSettings(settings, report);
  read.cache = ReadCacheSettings(settings, report);
  read.layers = MakeLayerTable(read.servers, settings, report);
  return read;
}

struct ReaderNumber {
  const char* section;
  const char* key;
  std::int64_t least, most, def;
  std::function<std::int64_t(const Read&)> taken;
  const char* beside;  // what an end of the range needs beside it to be taken
  std::vector<const char*> more;  // further values that must not pass
};

const TileLayer& Own(const Read& read) { return read.layers.at(BuiltInLayerCount); }

const std::vector<ReaderNumber>& ReaderNumbers() {
  static const std::vector<ReaderNumber> numbers = {
      {"Servers", "ConnectTimeout", 1, 600, 10, [](const Read& r) { return r.servers.connectTimeoutSeconds; }, "", {"-5"}},
      {"Servers", "StallTimeout", 1, 600, 30, [](const Read& r) { return r.servers.stallTimeoutSeconds; }, "", {"0"}},
      {"Servers", "TransferTimeout", 1, 3600, 60, [](const Read& r) { return r.servers.transferTimeoutSeconds; }, "", {}},
      {"Servers", "MaxTileBytes", 1024, 1 << 30, 16 << 20, [](const Read& r) { return r.servers.maxTileBytes; }, "",
       {"lots"}},
      {"Servers", "MaxConnections", 1, 8, 2, [](const Read& r) { return r.servers.maxConnections; }, "", {}},
      {"Servers", "MaxRequests", 1, 64, 8, [](const Read& r) { return r.servers.maxRequests; }, "",
       {"99999999999999"}},
      {"Cache", "ConfirmTiles", 1, 100000000, 10000, [](const Read& r) { return r.cache.confirmTiles; }, "",
       {"99999999999", "many"}},
      // The ages' relation holds apart from the bounds: each end is taken with the other beside it.
      {"Cache", "MinAgeDays", 0, 36500, 7, [](const Read& r) { return r.cache.minAgeDays; }, "MaxAgeDays=36500\n", {}},
      {"Cache", "MaxAgeDays", 0, 36500, 365, [](const Read& r) { return r.cache.maxAgeDays; }, "MinAgeDays=0\n", {}},
      {"Cache", "MaxSizeMB", 0, 16777216, 0, [](const Read& r) { return r.cache.maxSizeMB; }, "", {"12MB"}},
      {"View", "MemoryMB", 1, 4096, 128, [](const Read& r) { return r.cache.memoryMB; }, "", {}},
      {"Layer1", "MaxZoom", 5, 18, 18, [](const Read& r) { return Own(r).MaxZoom; }, "", {"12x"}},
      {"Layer1", "Bulk", 0, 1, 0, [](const Read& r) { return std::int64_t{Own(r).BulkRefusal.isEmpty()}; }, "",
       {"yes"}},
  };
  return numbers;
}

// The layer of one's own and the row's line in its section; beside: with what the ends need.
QString FileWith(const ReaderNumber& number, const QString& line, bool beside) {
  const bool ownLayer = number.section == std::string("Layer1");
  return (ownLayer ? QString() : QStringLiteral("[Layer1]\n") + kOwnLayer) +
         QStringLiteral("[%1]\n%2%3%4\n")
             .arg(QLatin1String(number.section), ownLayer ? QLatin1String(kOwnLayer) : QLatin1String(),
                  beside ? QLatin1String(number.beside) : QLatin1String(), line);
}

void ExpectDefaults(const Read& read, const std::string& trace) {
  for (const ReaderNumber& number : ReaderNumbers()) EXPECT_EQ(number.taken(read), number.def) << trace << ": " << number.key;
}

TEST(SettingsBounds, TheReadersSayEveryNumberOutsideItsBoundsOnceAndUseItsDefault) {
  support::WorkingFolder folder;
  // Nothing set: the layer of one's own is there, and every number at its default.
  const Read plain = ReadSettings(folder, QStringLiteral("[Layer1]\n") + kOwnLayer);
  ASSERT_EQ(plain.layers.size(), size_t{BuiltInLayerCount + 1});
  EXPECT_TRUE(plain.said.isEmpty()) << plain.said.join("; ").toStdString();
  ExpectDefaults(plain, "nothing set");

  for (const ReaderNumber& number : ReaderNumbers()) {
    for (const QString& value : BadValues(number.least, number.most, number.more)) {
      const std::string trace = std::string(number.key) + "=" + value.toStdString();
      const Read read = ReadSettings(folder, FileWith(number, QLatin1String(number.key) + '=' + value, false));
      EXPECT_EQ(read.said, QStringList{Said(number.section, number.key, value, number.least, number.most,
                                            DefaultUsed(number.def))})
          << trace;
      ASSERT_EQ(read.layers.size(), size_t{BuiltInLayerCount + 1}) << trace << ": the layer stays";
      ExpectDefaults(read, trace);
    }
  }
}

TEST(SettingsBounds, TheReadersTakeBothEndsOfEveryRangeUnsaid) {
  support::WorkingFolder folder;
  for (const ReaderNumber& number : ReaderNumbers()) {
    for (const std::int64_t end : {number.least, number.most}) {
      const std::string trace = std::string(number.key) + "=" + std::to_string(end);
      const Read read =
          ReadSettings(folder, FileWith(number, QStringLiteral("%1=%2").arg(QLatin1String(number.key)).arg(end), true));
      EXPECT_TRUE(read.said.isEmpty()) << trace << ": " << read.said.join("; ").toStdString();
      EXPECT_EQ(number.taken(read), end) << trace;
    }
  }
  // An empty value is no value: the default, unsaid.
  const Read empty = ReadSettings(folder, QStringLiteral("[Servers]\nMaxRequests=\n[Cache]\nMaxSizeMB=  \n"));
  EXPECT_TRUE(empty.said.isEmpty()) << empty.said.join("; ").toStdString();
  EXPECT_EQ(empty.servers.maxRequests, 8);
  EXPECT_EQ(empty.cache.maxSizeMB, 0);
}

// ---- The numbers of the window and the view, read by the window itself

struct WindowNumber {
  const char* section;
  const char* key;
  std::int64_t least, most;
  QString instead;
  const char* beside;  // further lines of the key's section
};

const QString kGivenView = QStringLiteral("既定の表示（ズーム 5、列 28、行 12）を使います");
const QString kClassic = QStringLiteral("中央のタイルを従来の位置に置きます");
constexpr std::int64_t kFlagLeast = INT32_MIN;
constexpr std::int64_t kFlagMost = INT32_MAX;

const std::vector<WindowNumber>& WindowNumbers() {
  static const std::vector<WindowNumber> numbers = {
      {"Form", "Top", -100000, 100000, DefaultUsed(53), ""},
      {"Form", "Left", -100000, 100000, DefaultUsed(230), ""},
      {"Form", "Width", 1, 100000, DefaultUsed(783), ""},
      {"Form", "Height", 1, 100000, DefaultUsed(703), ""},
      // Any integer is a flag; only text that is none is said.
      {"Form", "InitMax", kFlagLeast, kFlagMost, DefaultUsed(0), ""},
      {"Form", "confirm", kFlagLeast, kFlagMost, DefaultUsed(0), ""},
      {"View", "ZoomLevel", 5, 18, kGivenView, "CurrentCol=3637\nCurrentRow=1612\n"},
      // A column of zoom 6 beside zoom 5 makes a view that does not exist.
      {"View", "CurrentCol", 0, 31, kGivenView, "ZoomLevel=5\nCurrentRow=12\n"},
      {"View", "CurrentRow", 0, 31, kGivenView, "CurrentCol=28\n"},
      // The bounds follow the zoom read.
      {"View", "CurrentCol", 0, 4095, kGivenView, "ZoomLevel=12\nCurrentRow=1612\n"},
      {"View", "OffsetX", 0, 255, kClassic, "OffsetY=5\n"},
      {"View", "OffsetY", 0, 255, kClassic, "OffsetX=5\n"},
  };
  return numbers;
}

TEST(SettingsBounds, TheWindowSaysEachOfItsNumbersOutsideItsBoundsOnceAtStart) {
  for (const WindowNumber& number : WindowNumbers()) {
    const bool isConfirm = number.key == std::string("confirm");
    for (const QString& value : BadValues(number.least, number.most, {})) {
      const std::string trace = std::string(number.section) + " " + number.key + "=" + value.toStdString();
      SCOPED_TRACE(trace);
      support::WorkingFolder folder;
      const QString line = QLatin1String(number.key) + '=' + value + '\n';
      folder.WriteSettings(support::UnreachableServers() +
                           (number.section == std::string("Form")
                                ? QStringLiteral("[Form]\n") + (isConfirm ? QString() : QStringLiteral("confirm=1\n")) +
                                      line
                                : QStringLiteral("[Form]\nconfirm=1\n[View]\n") + QLatin1String(number.beside) + line));
      support::MessageRecorder messages;
      {
        TForm1 form(folder.SettingsPath());
        TForm2 terms(form.Servers().termsUrl);
        if (isConfirm)
          EXPECT_TRUE(support::ShowAcceptingTerms(form, terms)) << "confirm read as its default, 0";
        else
          form.show();
        support::ServeEventsOnce();
        EXPECT_EQ(messages.Texts(), QStringList{Said(number.section, number.key, value, number.least, number.most,
                                                     number.instead)});
        EXPECT_EQ(form.frameGeometry(), QRect(230, 53, 783, 703));
        EXPECT_FALSE(form.isMaximized());
        EXPECT_EQ(form.View().Centre(), (TileKey{5, 28, 12})) << "the view as the window gave it";
        EXPECT_EQ(form.View().ClassicShift(), QPoint(0, 0)) << "the centre tile where it always stood";
        form.close();
      }
      EXPECT_EQ(messages.entries.size(), 1u) << "said once: " << messages.Texts().join("; ").toStdString();
    }
  }
}

TEST(SettingsBounds, TheWindowsReadersTakeBothEndsOfEveryRangeUnsaid) {
  support::WorkingFolder folder;
  const QRect frame(230, 53, 783, 703);
  const LayerTable layers = MakeLayerTable(ServerSettings{});
  const auto fail = [](const QString& message) { ADD_FAILURE() << message.toStdString(); };
  const struct {
    const char* text;
    WindowSettings expected;
  } windows[] = {
      {"Top=-100000\nLeft=-100000\nWidth=1\nHeight=1\nconfirm=-2147483648\nInitMax=-2147483648\n",
       {QRect(-100000, -100000, 1, 1), true, true}},
      {"Top=100000\nLeft=100000\nWidth=100000\nHeight=100000\nconfirm=2147483647\nInitMax=0\n",
       {QRect(100000, 100000, 100000, 100000), true, false}},
  };
  for (const auto& c : windows) {
    folder.WriteSettings(QStringLiteral("[Form]\n") + c.text);
    const WindowSettings read = ReadWindowSettings(platform::IniFile(folder.SettingsPath()), frame, fail);
    EXPECT_EQ(read.frame, c.expected.frame) << c.text;
    EXPECT_EQ(read.termsAccepted, c.expected.termsAccepted) << c.text;
    EXPECT_EQ(read.maximized, c.expected.maximized) << c.text;
  }
  const struct {
    const char* text;
    TileKey centre;
    QPoint offset;
  } views[] = {
      {"ZoomLevel=5\nCurrentCol=0\nCurrentRow=31\nOffsetX=0\nOffsetY=255\n", {5, 0, 31}, {0, 255}},
      {"ZoomLevel=18\nCurrentCol=262143\nCurrentRow=0\nOffsetX=255\nOffsetY=0\n", {18, 262143, 0}, {255, 0}},
  };
  for (const auto& c : views) {
    folder.WriteSettings(QStringLiteral("[View]\n") + c.text);
    MapView view(layers);
    view.Resize({768, 768});
    view.PlaceClassic({5, 28, 12});
    RestoreView(view, layers, platform::IniFile(folder.SettingsPath()), fail);
    EXPECT_EQ(view.Centre(), c.centre) << c.text;
    EXPECT_EQ(view.CentreOffset(), c.offset) << c.text;
  }
}

// Right clicks can take the view off the world; what the close keeps is the
// nearest tile of it, which the next start takes without a word.
TEST(SettingsBounds, AViewOffTheWorldIsKeptAtItsNearestTile) {
  support::WorkingFolder folder;
  folder.WriteSettings(support::UnreachableServers() + "[Form]\nconfirm=1\n");
  support::MessageRecorder messages;
  {
    TForm1 form(folder.SettingsPath());
    form.show();
    form.View().Place({5, -3, 40}, {17, 201});
    form.close();
  }
  TForm1 again(folder.SettingsPath());
  again.show();
  support::ServeEventsOnce();
  EXPECT_EQ(again.View().Centre(), (TileKey{5, 0, 31}));
  EXPECT_EQ(again.View().CentreOffset(), QPoint(17, 201));
  again.close();
  EXPECT_TRUE(messages.entries.empty()) << messages.Texts().join("; ").toStdString();
}

// ---- Settings in UTF-32 without a byte-order mark

QByteArray ReadAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

TEST(SettingsBounds, AUtf32FileWithoutAMarkIsSaidOnceAndLeftByteForByte) {
  const QString text = support::UnreachableServers() +
                       QStringLiteral("[Form]\r\nconfirm=1\r\nTop=10\r\n[Layer1]\r\nName=自分の地図\r\n[View]\r\nZoomLevel=7\r\n");
  for (const QStringConverter::Encoding encoding : {QStringConverter::Utf32LE, QStringConverter::Utf32BE}) {
    SCOPED_TRACE(encoding == QStringConverter::Utf32LE ? "LE" : "BE");
    support::WorkingFolder folder;
    // The file names no server: the first view comes from the cache.
    for (const char* layer : {"/std", "/dem_png"}) {
      support::CacheViewTiles("./Maps", layer, 5, 28, 12);
      support::CacheViewTiles("./Maps", layer, 5, 29, 12);
    }
    QStringEncoder encode(encoding);
    const QByteArray bytes = encode(text);
    {
      QFile file(folder.SettingsPath());
      ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
    }
    const QString said = QStringLiteral("設定ファイル %1 を読めません: UTF-32 で保存されています。UTF-8 で保存し直してください")
                             .arg(folder.SettingsPath());
    support::MessageRecorder messages;
    {
      TForm1 form(folder.SettingsPath());
      TForm2 terms(form.Servers().termsUrl);
      EXPECT_TRUE(support::ShowAcceptingTerms(form, terms)) << "nothing of the file is read: the terms are asked for";
      support::ServeEventsOnce();
      EXPECT_EQ(form.View().Zoom(), 5);
      EXPECT_EQ(messages.Texts(), QStringList{said});
      form.close();
    }
    EXPECT_EQ(messages.Texts(), QStringList{said}) << "not again when the terms were accepted or the window closed";
    EXPECT_EQ(ReadAll(folder.SettingsPath()), bytes) << "the file is left byte for byte";
  }
}

}  // namespace
