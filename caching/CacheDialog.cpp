/*
 * Shows how much each layer of the tile cache holds and removes tiles by layer, by age or down to
 * a size limit. The click handlers and each showing hand a job to Start, which runs it on a single
 * worker thread; the job returns a function that WorkEnded runs back on the dialog's thread, so
 * widgets are touched only there. A removal is followed by a fresh survey, with the removal's
 * result kept in m_result and shown again when the survey ends. Two things tie the threads
 * together: m_stop, which the worker asks about as it goes, and the run number, by which queued
 * reports of earlier work are recognised and dropped.
 */
#include "caching/CacheDialog.h"

#include <QDateTime>
#include <QDir>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QShowEvent>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>
#include <chrono>
#include <cmath>

#include "platform/Controls.h"
#include "platform/Guarded.h"
#include "platform/IniFile.h"
#include "platform/MessageDialogs.h"
#include "platform/Shell.h"
#include "platform/ToolkitError.h"

namespace {

const QString kCache = QStringLiteral("Cache");
const QString kMaxSizeMB = QStringLiteral("MaxSizeMB");
constexpr int kMostMB = 16777216;  // the most MaxSizeMB the settings accept
constexpr int kMostDays = 36500;
constexpr std::int64_t kSecondsPerDay = 86400;
// Progress is shown no more often than this, however fast the files go.
constexpr std::chrono::milliseconds kProgressEvery{100};

// The columns from left to right, with kColumns as their count; the header labels in the
// constructor must keep the same order.
enum Column { kName, kTiles, kSize, kOldest, kColumns };

// A fixed locale, so that digits are grouped alike whatever the system's settings: 1234567 reads
// "1,234,567".
QLocale Numbers() { return QLocale(QLocale::Japanese, QLocale::Japan); }

QString CountText(std::int64_t count) { return Numbers().toString(static_cast<qlonglong>(count)); }

// The flags leave out editing. The item has no owner until setItem hands it to the table, which
// then deletes it.
QTableWidgetItem* Cell(const QString& text, Qt::Alignment alignment) {
  auto* item = new QTableWidgetItem(text);
  item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
  item->setTextAlignment(alignment | Qt::AlignVCenter);
  return item;
}

QPushButton* MakeButton(const QString& text, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  // Return presses the focused button; elsewhere, the close button.
  button->setAutoDefault(true);
  return button;
}

}  // namespace

QString CacheSizeText(std::int64_t bytes) {
  constexpr double kMB = 1024.0 * 1024.0;
  const double mb = static_cast<double>(bytes) / kMB;
  // Keeps a small size from reading as nothing: 1 to 52,428 bytes end here, while zero goes on and
  // reads "0.0 MB".
  if (bytes > 0 && mb < 0.05) return QStringLiteral("< 0.1 MB");
  // By what it shows: 1023.97 MB is "1.00 GB", not "1,024.0 MB".
  if (std::round(mb * 10.0) < 10240.0) return Numbers().toString(mb, 'f', 1) + QStringLiteral(" MB");
  // For example, 1,610,612,736 bytes are 1536 MB and read "1.50 GB".
  return Numbers().toString(mb / 1024.0, 'f', 2) + QStringLiteral(" GB");
}

QString CacheDateText(std::int64_t secondsSinceEpoch) {
  if (secondsSinceEpoch <= 0) return QStringLiteral("-");
  return QDateTime::fromSecsSinceEpoch(secondsSinceEpoch).toString(QStringLiteral("yyyy/MM/dd"));
}

// Only builds the widgets and connects them. No work starts here: the first survey waits for
// showEvent, so a dialog that is never shown never reads the tree for one.
CacheDialog::CacheDialog(QString mapRoot, const LayerTable& layers, TileIndex* index, QString settingsPath,
                         QWidget* parent)
    : QDialog(parent), m_mapRoot(std::move(mapRoot)), m_layers(layers), m_index(index),
      m_settingsPath(std::move(settingsPath)) {
  setWindowTitle(QStringLiteral("キャッシュ"));
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  setFont(platform::WindowFont());
  QPalette colours = palette();
  colours.setColor(QPalette::Window, colours.color(QPalette::Button));
  setPalette(colours);

  auto* folderRow = new QHBoxLayout;
  FolderLabel = new QLabel(QDir::toNativeSeparators(QDir(m_mapRoot).absolutePath()), this);
  // Without this, QLabel guesses the format, and a path that looks like markup would be rendered
  // instead of shown as it is.
  FolderLabel->setTextFormat(Qt::PlainText);
  FolderLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
  OpenFolderButton = MakeButton(QStringLiteral("フォルダーを開く"), this);
  folderRow->addWidget(new QLabel(QStringLiteral("キャッシュのフォルダー:"), this));
  folderRow->addWidget(FolderLabel, 1);
  folderRow->addWidget(OpenFolderButton);

  const int layerRows = static_cast<int>(m_layers.size());
  LayerGrid = new QTableWidget(layerRows, kColumns, this);
  LayerGrid->setHorizontalHeaderLabels(
      {QStringLiteral("レイヤー"), QStringLiteral("タイル数"), QStringLiteral("容量"), QStringLiteral("最も古いタイル")});
  LayerGrid->verticalHeader()->hide();
  LayerGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
  LayerGrid->setSelectionMode(QAbstractItemView::SingleSelection);
  LayerGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  LayerGrid->horizontalHeader()->setSectionResizeMode(kName, QHeaderView::Stretch);
  // Every layer in sight, without scrolling.
  const int rowHeight = LayerGrid->fontMetrics().height() + 8;
  LayerGrid->verticalHeader()->setDefaultSectionSize(rowHeight);
  // The header, the rows and the frame's upper and lower edge add up to the height at which no row
  // is cut off.
  LayerGrid->setMinimumHeight(LayerGrid->horizontalHeader()->sizeHint().height() + layerRows * rowHeight +
                              2 * LayerGrid->frameWidth());
  // Every cell gets its item now, the number cells with empty text, because ShowContents calls
  // item() and sets the text without checking for null.
  for (int row = 0; row < layerRows; ++row) {
    LayerGrid->setItem(row, kName, Cell(m_layers[static_cast<size_t>(row)].Name, Qt::AlignLeft));
    for (int column = kTiles; column < kColumns; ++column) LayerGrid->setItem(row, column, Cell(QString(), Qt::AlignRight));
  }
  TotalLabel = new QLabel(this);
  TotalLabel->setTextFormat(Qt::PlainText);

  auto* clearRow = new QHBoxLayout;
  ClearLayerButton = MakeButton(QStringLiteral("このレイヤーを消去"), this);
  DaysBox = new QSpinBox(this);
  DaysBox->setRange(1, kMostDays);
  DaysBox->setValue(365);
  ClearOlderButton = MakeButton(QStringLiteral("日より古いタイルを消去"), this);
  clearRow->addWidget(ClearLayerButton);
  clearRow->addStretch(1);
  clearRow->addWidget(DaysBox);
  clearRow->addWidget(ClearOlderButton);

  auto* limitRow = new QHBoxLayout;
  LimitBox = new QSpinBox(this);
  LimitBox->setRange(0, kMostMB);
  LimitBox->setSuffix(QStringLiteral(" MB"));
  // A spin box shows this text in place of its minimum, so the value 0 reads as "none" rather than
  // "0 MB".
  LimitBox->setSpecialValueText(QStringLiteral("なし"));
  LimitBox->setGroupSeparatorShown(true);
  // What is wrong in the file the window has told at its start.
  LimitBox->setValue(ReadCacheSettings(platform::IniFile(m_settingsPath), [](const QString&) {}).maxSizeMB);
  ApplyLimitButton = MakeButton(QStringLiteral("適用"), this);
  limitRow->addWidget(new QLabel(QStringLiteral("容量の上限:"), this));
  limitRow->addWidget(LimitBox);
  limitRow->addWidget(ApplyLimitButton);
  limitRow->addWidget(new QLabel(QStringLiteral("（範囲を指定して取得したタイルは最後に消します）"), this));
  limitRow->addStretch(1);

  auto* endRow = new QHBoxLayout;
  ProgressLabel = new QLabel(this);
  ProgressLabel->setTextFormat(Qt::PlainText);
  ProgressLabel->setWordWrap(true);
  StopButton = MakeButton(QStringLiteral("中止"), this);
  CloseButton = MakeButton(QStringLiteral("閉じる"), this);
  CloseButton->setDefault(true);
  endRow->addWidget(ProgressLabel, 1);
  endRow->addWidget(StopButton);
  endRow->addWidget(CloseButton);

  auto* rows = new QVBoxLayout(this);
  rows->addLayout(folderRow);
  rows->addWidget(LayerGrid, 1);
  rows->addWidget(TotalLabel);
  rows->addLayout(clearRow);
  rows->addLayout(limitRow);
  rows->addLayout(endRow);
  resize(600, sizeHint().height());

  connect(OpenFolderButton, &QPushButton::clicked, this, platform::Handler(this, &CacheDialog::OpenFolderClick));
  connect(ClearLayerButton, &QPushButton::clicked, this, platform::Handler(this, &CacheDialog::ClearLayerClick));
  connect(ClearOlderButton, &QPushButton::clicked, this, platform::Handler(this, &CacheDialog::ClearOlderClick));
  connect(ApplyLimitButton, &QPushButton::clicked, this, platform::Handler(this, &CacheDialog::ApplyLimitClick));
  connect(StopButton, &QPushButton::clicked, this, platform::Handler(this, &CacheDialog::StopClick));
  // accept() ends in done(), which stops running work before the dialog closes.
  connect(CloseButton, &QPushButton::clicked, this, &QDialog::accept);
  connect(LayerGrid, &QTableWidget::itemSelectionChanged, this, [this] { UpdateButtons(); });
  UpdateButtons();
}

// The worker holds a pointer to this dialog, and destroying a std::thread that was not joined ends
// the program, so the thread has to be over before the members go.
CacheDialog::~CacheDialog() { StopWork(); }

void CacheDialog::showEvent(QShowEvent* event) {
  // Our own show() surveys; the window system's re-shows do not.
  if (!event->spontaneous()) platform::Guarded([this] { FormShow(); });
  QDialog::showEvent(event);
}

// Accepting, rejecting and closing the window all come through here. The work is stopped first, so
// nothing goes on removing tiles behind a closed dialog.
void CacheDialog::done(int result) {
  StopWork();
  QDialog::done(result);
}

// The result of a change made in an earlier showing is forgotten, or the new survey would end by
// showing it again. Work already running is left alone, since Start would stop it.
void CacheDialog::FormShow() {
  m_result.clear();
  if (!m_working) StartSurvey();
}

void CacheDialog::OpenFolderClick() { platform::OpenFolder(QDir(m_mapRoot).absolutePath()); }

void CacheDialog::ClearLayerClick() {
  const int row = LayerGrid->currentRow();
  if (m_working || row < 0 || row >= static_cast<int>(m_layers.size())) return;
  const size_t at = static_cast<size_t>(row);
  QString heldText;
  // The question names counts only after a complete survey; before that heldText stays empty and
  // the sentence reads on without them.
  if (m_surveyed && at < m_contents.layers.size()) {
    const LayerContents& held = m_contents.layers[at];
    heldText = QStringLiteral("（%1 枚、%2）").arg(CountText(held.tiles), CacheSizeText(held.bytes));
  }
  // A copy, because the job uses the layer on the worker thread after this method has returned.
  const TileLayer layer = m_layers[at];
  if (!platform::Messages().Question(QStringLiteral("レイヤー「%1」のキャッシュ%2を消去しますか？").arg(layer.Name, heldText)))
    return;
  StartChange(QStringLiteral("「%1」を消去中").arg(layer.Name),
              [root = m_mapRoot, layer, index = m_index](const CacheGoOn& goOn) {
                return ClearCachedLayer(root, layer, index, goOn);
              });
}

void CacheDialog::ClearOlderClick() {
  if (m_working) return;
  const int days = DaysBox->value();
  if (!platform::Messages().Question(
          QStringLiteral("%1 日より古いタイルを、すべてのレイヤーから消去しますか？").arg(CountText(days))))
    return;
  // The cut-off is taken once, after the question is answered, and counts whole spans of 24 hours
  // back from now. The product needs 64 bits: 36,500 days are 3,153,600,000 seconds, more than an
  // int holds.
  const std::int64_t olderThan = QDateTime::currentSecsSinceEpoch() - std::int64_t{days} * kSecondsPerDay;
  StartChange(QStringLiteral("古いタイルを消去中"),
              [root = m_mapRoot, layers = m_layers, index = m_index, olderThan](const CacheGoOn& goOn) {
                return ClearCachedOlderThan(root, layers, index, olderThan, goOn);
              });
}

void CacheDialog::ApplyLimitClick() {
  if (m_working) return;
  const int limitMB = LimitBox->value();
  try {
    platform::IniFile(m_settingsPath).WriteInteger(kCache, kMaxSizeMB, limitMB);
  } catch (const platform::ToolkitError& error) {
    // Kept for this run all the same: the user asked for it now.
    platform::Messages().Error(error.Message());
  }
  // Zero means no limit, so there is nothing to remove and no work to start; passed on as a byte
  // count it would mean a limit of nothing at all.
  if (limitMB == 0) {
    m_result = QStringLiteral("容量の上限をなくしました");
    ProgressLabel->setText(m_result);
    return;
  }
  // MB to bytes: 100 becomes 104,857,600. The widening comes before the shift because the largest
  // limit, 2^24 MB, is 2^44 bytes.
  const std::int64_t maxBytes = std::int64_t{limitMB} << 20;
  // Tiles shown in this run stay: the index knows them.
  StartChange(QStringLiteral("容量の上限まで消去中"),
              [root = m_mapRoot, layers = m_layers, index = m_index, maxBytes](const CacheGoOn& goOn) {
                return KeepCacheWithin(root, layers, index, maxBytes, goOn);
              });
}

void CacheDialog::StopClick() {
  // Not waited for: the work stops at its next file and reports its end.
  m_stop = true;
}

// Runs on the dialog's thread. StopWork comes first for two reasons: assigning to m_worker while
// it still holds a thread would end the program, and the new run number must be in place before it
// is copied below.
void CacheDialog::Start(const QString& doing, Job job) {
  StopWork();
  m_working = true;
  m_doing = doing;
  ProgressLabel->setText(doing);
  UpdateButtons();
  // The worker carries its own copy of the number. m_run itself is read and changed only on the
  // dialog's thread and so needs no lock.
  const int run = m_run;
  // The job calls this on the worker as it goes, and false tells it to stop. The time of the last
  // report lives in the lambda, hence mutable; it starts at the clock's zero, so the first report
  // is normally not held back. A call that comes 30 ms after a report sends nothing.
  CacheGoOn goOn = [this, run, shown = std::chrono::steady_clock::time_point()](const CacheProgress& progress) mutable {
    if (m_stop.load()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now - shown >= kProgressEvery) {
      shown = now;
      // Queued, because widgets may be used only on the dialog's thread; progress is copied, since
      // the worker has moved on by the time it is shown.
      QMetaObject::invokeMethod(this, [this, run, progress] { ShowProgress(run, progress); }, Qt::QueuedConnection);
    }
    return true;
  };
  m_worker = std::thread([this, run, job = std::move(job), goOn = std::move(goOn)] {
    // What the dialog's thread is to do once the job is over. An exception leaving a thread's
    // function would end the program, so a failure is turned into such a function too and its
    // message appears on the dialog's thread.
    std::function<void()> then;
    try {
      then = job(goOn);
    } catch (const std::exception& error) {
      // Only memory can run out here; the disk's failures are results.
      then = [message = QString::fromLocal8Bit(error.what())] {
        platform::Messages().Error(QStringLiteral("キャッシュの作業が失敗しました: %1").arg(message));
      };
    }
    QMetaObject::invokeMethod(
        this, [this, run, then = std::move(then)] { platform::Guarded([&] { WorkEnded(run, then); }); },
        Qt::QueuedConnection);
  });
}

// The job gets its own copies of the root and the table. The dialog pointer is used only in the
// function it returns, which runs on the dialog's thread.
void CacheDialog::StartSurvey() {
  Start(QStringLiteral("集計中"), [this, root = m_mapRoot, layers = m_layers, index = m_index](const CacheGoOn& goOn) {
    const CacheContents contents = SurveyCache(root, layers, index, goOn);
    return std::function<void()>([this, contents] { ShowContents(contents); });
  });
}

// Wraps a removal as a job: change runs on the worker, and its counts travel by value to
// ShowChange.
void CacheDialog::StartChange(const QString& doing, std::function<CacheChange(const CacheGoOn& goOn)> change) {
  Start(doing, [this, change = std::move(change)](const CacheGoOn& goOn) {
    const CacheChange changed = change(goOn);
    return std::function<void()>([this, changed] { ShowChange(changed); });
  });
}

// Blocks the calling thread until the worker is done. With no work running it only moves the run
// number on, so calling it twice, as closing and then destroying the dialog does, is harmless.
void CacheDialog::StopWork() {
  if (m_worker.joinable()) {
    m_stop = true;
    m_worker.join();
  }
  // Cleared only after the join: cleared earlier, the worker could miss the request and run to its
  // end while this thread waits.
  m_stop = false;
  ++m_run;  // what the ended work posted is stale now
  m_working = false;
}

void CacheDialog::WorkEnded(int run, const std::function<void()>& then) {
  // A newer work may be running by now, and going on would join its thread and mark it as ended.
  if (run != m_run) return;
  // The thread has posted this as its last act: the join is at once.
  if (m_worker.joinable()) m_worker.join();
  m_stop = false;
  m_working = false;
  UpdateButtons();
  // Last, because it may start the next work, as ShowChange does with its survey; clearing
  // m_working after that would make the new work look idle.
  if (then) then();
}

void CacheDialog::ShowProgress(int run, const CacheProgress& progress) {
  if (run != m_run || !m_working) return;
  QString text = QStringLiteral("%1: %2 個のファイルを調べました").arg(m_doing, CountText(progress.seen));
  // A survey removes nothing, so its line shows only the files looked at.
  if (progress.removed > 0) text += QStringLiteral("、%1 枚を消去しました").arg(CountText(progress.removed));
  ProgressLabel->setText(text);
}

void CacheDialog::ShowContents(const CacheContents& contents) {
  // A survey cut short has partial sums, so the table and m_contents keep what the last complete
  // one found.
  if (!contents.complete) {
    ProgressLabel->setText(QStringLiteral("集計を中止しました"));
    return;
  }
  m_contents = contents;
  m_surveyed = true;
  std::int64_t tiles = 0;
  std::int64_t bytes = 0;
  for (int row = 0; row < static_cast<int>(contents.layers.size()) && row < LayerGrid->rowCount(); ++row) {
    const LayerContents& layer = contents.layers[static_cast<size_t>(row)];
    LayerGrid->item(row, kTiles)->setText(CountText(layer.tiles));
    LayerGrid->item(row, kSize)->setText(CacheSizeText(layer.bytes));
    LayerGrid->item(row, kOldest)->setText(CacheDateText(layer.oldest));
    tiles += layer.tiles;
    bytes += layer.bytes;
  }
  LayerGrid->resizeColumnsToContents();
  // The number columns have just taken the width of their new texts; the name column fills what
  // remains.
  LayerGrid->horizontalHeader()->setSectionResizeMode(kName, QHeaderView::Stretch);
  TotalLabel->setText(QStringLiteral("合計 %1 枚、%2（タイルの索引 %3）")
                          .arg(CountText(tiles), CacheSizeText(bytes), CacheSizeText(contents.indexBytes)));
  // Replaces the progress text with what the last change came to, or empties the line when there
  // was none in this showing.
  ProgressLabel->setText(m_result);
  UpdateButtons();
}

void CacheDialog::ShowChange(const CacheChange& change) {
  m_result = QStringLiteral("%1 枚（%2）を消去しました")
                 .arg(CountText(change.removedTiles), CacheSizeText(change.removedBytes));
  // A stopped removal has still removed tiles, so its counts stay in the message behind the note
  // that it was stopped.
  if (!change.complete) m_result = QStringLiteral("中止しました。") + m_result;
  // Only the size limit reaches them, and only once nothing else was left to go.
  if (change.removedAreaTiles > 0) m_result += QStringLiteral("。エリア取得のタイルも削除しました");
  ProgressLabel->setText(m_result);
  if (change.failures > 0) {
    platform::Messages().Error(QStringLiteral("%1 枚のタイルを消去できませんでした。\n%2")
                                   .arg(CountText(change.failures), change.firstFailure));
  }
  StartSurvey();  // the table shows what is left
}

void CacheDialog::UpdateButtons() {
  const bool idle = !m_working;
  const int row = LayerGrid->currentRow();
  // The current row can outlast the selection, so both are checked: the clear button needs a row
  // the user can see selected.
  const bool selected = row >= 0 && row < LayerGrid->rowCount() && !LayerGrid->selectedItems().isEmpty();
  ClearLayerButton->setEnabled(idle && selected);
  ClearOlderButton->setEnabled(idle);
  ApplyLimitButton->setEnabled(idle);
  StopButton->setEnabled(m_working);
}
