// Figure S: the level dialog's showing over a cache of 20,000 tiles, whose
// sizes it samples for its estimate, against the same showing with no cache
// to sample; and when the sample is in.
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <stdexcept>

#include "bench/Figures.h"
#include "bench/Measure.h"
#include "caching/DownloadForm.h"

namespace bench {

std::vector<Row> LevelDialogShowing(const BenchSettings& settings) {
  QTemporaryDir root;
  Checked(root);
  // 5,000 tiles at each of levels 12 to 15 around Tokyo, of 2 to 30 kB
  // (sparse: only their sizes are read).
  constexpr int kPerLevel = 5000;
  for (int level = 12; level <= 15; ++level) {
    const int side = 1 << level;
    for (int i = 0; i < kPerLevel; ++i) {
      const int column = side / 8 * 7 + i / 100;
      const QString folder = root.filePath(QStringLiteral("std/%1/%2").arg(level).arg(column));
      if (i % 100 == 0 && !QDir().mkpath(folder)) throw std::runtime_error("cannot make the cache tree");
      QFile tile(folder + QStringLiteral("/%1.png").arg(side / 8 * 3 + i % 100));
      if (!tile.open(QIODevice::WriteOnly) || !tile.resize(2000 + (i * 7919) % 28000))
        throw std::runtime_error("cannot write a tile of the cache tree");
    }
  }

  TFormDownload form;
  form.RequestZoom = 12;
  form.RequestCount = 9;
  form.LayerExt = QStringLiteral(".png");
  // One showing: the window's time in show(), and the time until the sample is in.
  const auto showing = [&](bool sampled, double& inSeconds) {
    form.MapRoot = sampled ? root.path() : QString();
    form.LayerFolder = sampled ? QStringLiteral("std") : QString();
    const Clock::time_point start = Clock::now();
    form.show();
    const double shown = SecondsSince(start);
    if (sampled) {
      QEventLoop loop;
      QObject::connect(&form, &TFormDownload::SizesSampled, &loop, &QEventLoop::quit);
      QTimer::singleShot(60000, &loop, &QEventLoop::quit);
      if (form.Sampling()) loop.exec();
      if (form.Sampling()) throw std::runtime_error("the dialog's sample did not come in a minute");
      inSeconds = SecondsSince(start);
    }
    form.hide();
    QCoreApplication::processEvents();
    return shown;
  };
  const int repeats = settings.quick ? 5 : 21;
  std::vector<double> measured, baseline, sampleIn;
  double unused = 0;
  for (int r = 0; r < repeats; ++r) {
    baseline.push_back(showing(false, unused));
    double in = 0;
    measured.push_back(showing(true, in));
    sampleIn.push_back(in);
  }
  Row shown = LimitRow(QStringLiteral("S level dialog's showing, 20,000 tiles cached"),
                       QStringLiteral("show() sampling ") + FormatSeconds(Median(measured)),
                       QStringLiteral("show() with nothing to sample ") + FormatSeconds(Median(baseline)),
                       PairedRatio(measured, baseline), 1.5);
  Row in;
  in.figure = QStringLiteral("S the estimate from the cache, in");
  in.measured = QStringLiteral("after ") + FormatSeconds(Median(sampleIn)) + QStringLiteral(", off the window's thread");
  in.baseline = QStringLiteral("show() ") + FormatSeconds(Median(measured));
  return {shown, in};
}

}  // namespace bench
