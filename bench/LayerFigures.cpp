// Reading one's own layers from the settings: the cost of a layer among
// thousands against the cost of one among ten.
#include <QFile>
#include <QTemporaryDir>
#include <stdexcept>

#include "bench/Figures.h"
#include "bench/Measure.h"
#include "platform/IniFile.h"
#include "tiles/TileLayer.h"

namespace bench {
namespace {

// A settings file as the window's own writes leave it, with count [LayerN]
// sections after its own.
QString SettingsWithLayers(const QTemporaryDir& dir, int count) {
  QByteArray text = "[Form]\r\nTop=53\r\nLeft=230\r\nWidth=783\r\nHeight=703\r\nInitMax=0\r\n"
                    "[View]\r\nCurrentCol=28\r\nCurrentRow=12\r\nZoomLevel=5\r\n";
  for (int n = 1; n <= count; ++n) {
    const QByteArray number = QByteArray::number(n);
    text += "[Layer" + number + "]\r\nName=Club map " + number + "\r\nUrl=https://tiles" + number +
            ".example/{z}/{x}/{y}.png\r\nFolder=club" + number + "\r\nCredit=Club " + number +
            "\r\nCreditUrl=https://club.example/" + number + "\r\nMaxZoom=17\r\n";
  }
  const QString path = dir.filePath(QStringLiteral("layers-%1.ini").arg(count));
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
    throw std::runtime_error("cannot write the settings file");
  return path;
}

// The file read and its layers made, as the window's start does; seconds.
double ReadingTime(const QString& path, int repeats, int calls, size_t layers) {
  return MedianPerCall(repeats, calls, [&] {
    const platform::IniFile settings(path);
    const LayerTable table = MakeLayerTable(ServerSettings{}, settings, [](const QString&) {});
    if (table.size() != BuiltInLayerCount + layers) throw std::runtime_error("a layer was not read");
  });
}

}  // namespace

std::vector<Row> OwnLayersReading(const BenchSettings& settings) {
  QTemporaryDir dir;
  Checked(dir);
  constexpr int kMany = 3000, kFew = 10;
  const QString none = SettingsWithLayers(dir, 0), few = SettingsWithLayers(dir, kFew),
                many = SettingsWithLayers(dir, kMany);
  const int repeats = settings.quick ? 5 : 15;
  // Per own layer: what the file of a few or many costs beyond one of none.
  std::vector<double> perManyLayer, perFewLayer;
  for (int r = 0; r < repeats; ++r) {
    const double base = ReadingTime(none, 1, 200, 0);
    perFewLayer.push_back((ReadingTime(few, 1, 200, kFew) - base) / kFew);
    perManyLayer.push_back((ReadingTime(many, 1, 1, kMany) - base) / kMany);
  }
  return {LimitRow(QStringLiteral("T own layers read, 3,000 [LayerN] sections, per layer"),
                   QStringLiteral("3,000: ") + FormatSeconds(Median(perManyLayer)) + QStringLiteral(" a layer"),
                   QStringLiteral("10: ") + FormatSeconds(Median(perFewLayer)) + QStringLiteral(" a layer"),
                   PairedRatio(perManyLayer, perFewLayer), 1.2)};
}

}  // namespace bench
