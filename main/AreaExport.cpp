#include "main/AreaExport.h"

#include <QCloseEvent>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStandardPaths>
#include <QTimer>
#include <QVBoxLayout>
#include <atomic>
#include <thread>

#include "platform/IniFile.h"
#include "platform/ToolkitError.h"
#include "tiles/MBTiles.h"
#include "tiles/TileStore.h"
#include "platform/MessageDialogs.h"

namespace {

// The job an area download's set of tiles makes: the listed tiles at their
// zoom and, under them, the ticked levels the layer has.
MBTilesExport JobOf(const AreaToExport& area) {
  MBTilesExport job;
  job.mapRoot = area.mapRoot;
  job.layer = area.layer;
  job.layerName = area.layer.Name;
  job.credit = area.layer.Credit;
  job.area = area.tiles;
  job.zooms.insert(area.zoom);
  for (int level = area.zoom + 1; level <= std::min(HighestLevel, area.layer.MaxZoom); ++level)
    if (Ticked(area.levels, level)) job.zooms.insert(level);
  job.minZoom = *job.zooms.begin();
  job.maxZoom = *job.zooms.rbegin();
  return job;
}

// Runs a walk of the cache on a thread of its own while a small modal
// dialog shows how far it is and offers to stop; the window's events are
// served meanwhile.
class ExportProgress : public QDialog {
 public:
  ExportProgress(QWidget* parent, const QString& title, std::int64_t expected) : QDialog(parent) {
    setWindowTitle(title);
    setModal(true);
    auto* layout = new QVBoxLayout(this);
    m_text = new QLabel(this);
    m_bar = new QProgressBar(this);
    // Past an int the bar counts in thousands.
    m_scale = expected > 1'000'000'000 ? 1000 : 1;
    m_bar->setRange(0, expected > 0 ? static_cast<int>(expected / m_scale) : 0);
    auto* stop = new QPushButton(QStringLiteral("中止"), this);
    layout->addWidget(m_text);
    layout->addWidget(m_bar);
    layout->addWidget(stop, 0, Qt::AlignRight);
    connect(stop, &QPushButton::clicked, this, [this] { m_stop = true; });
    resize(420, sizeHint().height());
    if (parent) move(parent->frameGeometry().center() - rect().center());
  }

  // Runs walk(goOn) to its end; stopped when the user says so.
  MBTilesResult Run(const std::function<MBTilesResult(const MBTilesGoOn&)>& walk) {
    MBTilesResult result;
    std::atomic<bool> done{false};
    std::thread worker([&] {
      result = walk([this](const MBTilesProgress& progress) {
        m_written = progress.written;
        return !m_stop.load();
      });
      done = true;
      QMetaObject::invokeMethod(this, [this] { accept(); }, Qt::QueuedConnection);
    });
    QTimer tick;
    connect(&tick, &QTimer::timeout, this, [this] { Show(); });
    tick.start(50);
    Show();
    // Until the walk ends, whatever closes the dialog only asks it to stop.
    while (!done) {
      exec();
      if (!done) m_stop = true;
    }
    worker.join();
    return result;
  }

 protected:
  void closeEvent(QCloseEvent* event) override {
    m_stop = true;
    event->ignore();
  }
  void reject() override { m_stop = true; }

 private:
  void Show() {
    const std::int64_t written = m_written.load();
    m_text->setText(m_stop ? QStringLiteral("中止しています…") : QStringLiteral("%L1 枚").arg(written));
    if (m_bar->maximum() > 0) m_bar->setValue(static_cast<int>(std::min<std::int64_t>(written / m_scale, m_bar->maximum())));
  }

  QLabel* m_text = nullptr;
  QProgressBar* m_bar = nullptr;
  std::int64_t m_scale = 1;
  std::atomic<std::int64_t> m_written{0};
  std::atomic<bool> m_stop{false};
};

// Touched on the window's thread only.
QStringList g_exportedInto;
QString g_keepIn;

const QString kExport = QStringLiteral("Export");
const QString kFolders = QStringLiteral("Folders");
constexpr qsizetype kLongestFolder = 4096;  // PATH_MAX

// Entries are joined by ';'. '%', ';', control characters and a blank at an
// entry's end (the settings trim the value) are written as %XX.
QString Encoded(const QString& folder) {
  const QByteArray bytes = folder.toUtf8();
  QByteArray out;
  for (qsizetype i = 0; i < bytes.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '%' || c == ';' || c < 0x20 || c == 0x7f || (c == ' ' && i == bytes.size() - 1))
      out += '%' + QByteArray::number(c, 16).rightJustified(2, '0').toUpper();
    else
      out += char(c);
  }
  return QString::fromUtf8(out);
}

// Encoded's reverse; a '%' without two hex digits stands for itself.
QString Decoded(const QString& entry) {
  const QByteArray bytes = entry.toUtf8();
  QByteArray out;
  const auto hex = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  };
  for (qsizetype i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '%' && i + 2 < bytes.size() && hex(bytes[i + 1]) >= 0 && hex(bytes[i + 2]) >= 0) {
      out += char(hex(bytes[i + 1]) * 16 + hex(bytes[i + 2]));
      i += 2;
    } else {
      out += bytes[i];
    }
  }
  return QString::fromUtf8(out);
}

QStringList Merged(const QStringList& first, const QStringList& then) {
  QStringList folders;
  for (const QStringList* list : {&first, &then})
    for (const QString& folder : *list)
      if (folders.size() < kKeptExportFolders && !folders.contains(folder)) folders << folder;
  return folders;
}

QString ProposedFile(const MBTilesExport& job) {
  QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  if (folder.isEmpty() || !QFileInfo(folder).isDir()) folder = QDir::homePath();
  return QDir(folder).filePath(QStringLiteral("%1-z%2-%3.mbtiles").arg(FolderOf(job.layer)).arg(job.minZoom).arg(job.maxZoom));
}

}  // namespace

QStringList KeptExportFolders(const platform::IniFile& settings) {
  QStringList folders;
  const QString value = settings.ReadString(kExport, kFolders, QString());
  for (const QString& entry : value.split(u';', Qt::SkipEmptyParts)) {
    if (entry.size() > 3 * kLongestFolder) continue;
    const QString folder = Decoded(entry);
    if (folder.size() > kLongestFolder || folder.contains(QChar(0)) || !folder.startsWith(u'/')) continue;
    folders << QDir::cleanPath(folder);
  }
  return Merged(folders, {});
}

void KeepExportFolders(platform::IniFile& settings, const QStringList& folders) {
  QStringList encoded;
  for (const QString& folder : Merged(folders, KeptExportFolders(settings))) encoded << Encoded(folder);
  settings.WriteString(kExport, kFolders, encoded.join(u';'));
}

QStringList FoldersExportedInto() { return g_exportedInto; }

void KeepExportFoldersIn(const QString& settingsPath) { g_keepIn = settingsPath; }

AreaExportStep ExportMarkedArea(QWidget* parent, const AreaToExport& area, bool offerFetch) {
  if (TilePictureSignature(area.layer.FileExt).isEmpty()) {
    platform::Messages().Information(
        QStringLiteral("%1 のタイルは画像ではないため、MBTiles ファイルに書き出せません。").arg(area.layer.Name));
    return AreaExportStep::Done;
  }
  if (area.tiles.empty()) {
    platform::Messages().Information(QStringLiteral("選択されていません"));
    return AreaExportStep::Done;
  }
  MBTilesExport job = JobOf(area);
  const std::int64_t total = AreaTileCount(job);

  // What the cache holds, so that the bar has its end and the user knows
  // what will be missing.
  const MBTilesResult counted = ExportProgress(parent, QStringLiteral("キャッシュを調べています"), total)
                                    .Run([&](const MBTilesGoOn& goOn) { return CountMBTiles(job, goOn); });
  if (counted.outcome == MBTilesOutcome::Stopped) return AreaExportStep::Done;
  if (counted.outcome == MBTilesOutcome::Failed) {
    platform::Messages().Error(QStringLiteral("MBTiles ファイルに書き出せません: %1").arg(counted.problem));
    return AreaExportStep::Done;
  }
  if (offerFetch && counted.notInCache > 0 && area.layer.BulkRefusal.isEmpty() &&
      platform::Messages().Question(QStringLiteral("全 %L1 枚のうち %L2 枚がキャッシュにありません。先に取得しますか？\n"
                                                   "「いいえ」でキャッシュにあるタイルだけを書き出します。")
                                        .arg(total)
                                        .arg(counted.notInCache)))
    return AreaExportStep::FetchFirst;
  if (counted.written == 0) {
    platform::Messages().Information(QStringLiteral("書き出すタイルがキャッシュにありません。"));
    return AreaExportStep::Done;
  }

  QString file = platform::Messages().SaveFileName(QStringLiteral("MBTiles に書き出す"), ProposedFile(job),
                                                   QStringLiteral("MBTiles (*.mbtiles)"));
  if (file.isEmpty()) return AreaExportStep::Done;
  if (QFileInfo(file).suffix().isEmpty()) file += QStringLiteral(".mbtiles");
  job.file = file;
  job.force = true;  // the file dialog asked before a file is replaced
  const QString folder = QDir::cleanPath(QFileInfo(file).absolutePath());
  g_exportedInto.removeAll(folder);
  g_exportedInto.prepend(folder);
  const QString keepIn = g_keepIn;
  const MBTilesResult result = ExportProgress(parent, QStringLiteral("MBTiles に書き出しています"), counted.written)
                                   .Run([&](const MBTilesGoOn& goOn) {
                                     if (!keepIn.isEmpty()) {
                                       // A settings file that cannot be written keeps it at the close, or not at all.
                                       try {
                                         platform::IniFile settings(keepIn);
                                         KeepExportFolders(settings, {folder});
                                       } catch (const platform::ToolkitError&) {
                                       }
                                     }
                                     return ExportMBTiles(job, goOn);
                                   });
  const QString shown = QDir::toNativeSeparators(file);
  const QString notice = SurveyActNotice(area.layer);
  switch (result.outcome) {
    case MBTilesOutcome::Written: {
      QString done = result.notInCache > 0
                         ? QStringLiteral("%L1 枚を %2 に書き出しました。キャッシュになかった %L3 枚は含まれていません。")
                               .arg(result.written)
                               .arg(shown)
                               .arg(result.notInCache)
                         : QStringLiteral("%L1 枚を %2 に書き出しました。").arg(result.written).arg(shown);
      if (!notice.isEmpty()) done += u'\n' + notice;
      platform::Messages().Information(done);
      break;
    }
    case MBTilesOutcome::NoTile:
      // The cache lost its tiles since they were counted.
      platform::Messages().Information(QStringLiteral("書き出すタイルがキャッシュにありません。"));
      break;
    case MBTilesOutcome::Stopped:
      platform::Messages().Information(QStringLiteral("書き出しを中止しました。%1 には何も書き込まれていません。").arg(shown));
      break;
    case MBTilesOutcome::Failed:
      // A failure of the file in the words of every file failure; any other, as the writer said it.
      platform::Messages().Error(result.failure
                                     ? platform::FailureText(*result.failure)
                                     : QStringLiteral("MBTiles ファイル %1 を書き出せません: %2").arg(shown, result.problem));
      break;
  }
  return AreaExportStep::Done;
}
