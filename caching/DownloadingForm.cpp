#include "caching/DownloadingForm.h"

#include <QCloseEvent>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>
#include <QTimer>
#include <algorithm>
#include <cstdlib>
#include <memory>

#include "platform/Controls.h"
#include "platform/Guarded.h"
#include "platform/MessageDialogs.h"

namespace {

// The dialog's inside as designed.
constexpr QSize kSize(480, 415);

// Labels size themselves to their text, as the program's labels always have.
void SetCaption(QLabel* label, const QString& text) {
  label->setText(text);
  label->adjustSize();
}

QLabel* MakeLabel(QWidget* parent, const QString& text, int left, int top) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->move(left, top);
  SetCaption(label, text);
  return label;
}

// Tiles settled for good: in the cache, or known not to be on the server.
std::int64_t Settled(const DownloadCounts& c) { return c.downloaded + c.cached + c.damaged + c.notOnServer; }

// settled * 100 / total, truncated toward zero; none without a total.
std::optional<std::int64_t> Percent(const DownloadCounts& counts, std::int64_t total) {
  if (total <= 0) return std::nullopt;
  const __int128 percent = static_cast<__int128>(Settled(counts)) * 100 / total;
  if (percent > INT64_MAX) return std::nullopt;
  return static_cast<std::int64_t>(percent);
}

// Shows one button in the other's place; the focus goes along, so Return
// presses the button that is there (a hidden button takes no keys). OK is
// the default again even if stop, focused, had taken that part for itself.
void SwapButtons(QPushButton* shown, QPushButton* hidden, QPushButton* ok) {
  shown->show();
  const QWidget* focus = hidden->window()->focusWidget();
  const bool hadFocus = !focus || focus == hidden;
  hidden->hide();
  if (hadFocus) shown->setFocus();
  ok->setDefault(true);
}

// A log line's time: local, to the second, as a person reading the file
// beside the run's start would look for it.
QString LineTime(const QDateTime& at) { return at.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss")); }

// ISO 8601 with the offset from UTC, so that the start stays exact wherever
// the file is read.
QString StartTime(const QDateTime& at) {
  const int offset = at.offsetFromUtc();
  const int minutes = std::abs(offset) / 60;
  return LineTime(at) + (offset < 0 ? u'-' : u'+') + QStringLiteral("%1:%2")
                                                         .arg(minutes / 60, 2, 10, QChar(u'0'))
                                                         .arg(minutes % 60, 2, 10, QChar(u'0'));
}

QString LayerText(const TileLayer& layer) { return QStringLiteral("%1 (%2)").arg(layer.Name, FolderOf(layer)); }

// The run's log file in the cache folder, named by its start; never one
// that is there already.
QString LogFileName(const QDateTime& start, int attempt) {
  const QString stamp = start.toString(QStringLiteral("yyyyMMdd-HHmmss"));
  return attempt == 0 ? QStringLiteral("download-%1.log").arg(stamp)
                      : QStringLiteral("download-%1-%2.log").arg(stamp).arg(attempt + 1);
}

}  // namespace

TFormDounloading::TFormDounloading(QWidget* parent) : QDialog(parent) {
  platform::SetUpFixedDialog(this, QStringLiteral("取得中"), kSize);

  // The values are empty until a run shows its own.
  Label1 = MakeLabel(this, QString(), 16, 12);
  Label6 = MakeLabel(this, QStringLiteral("進行状況"), 300, 12);
  Label7 = MakeLabel(this, QString(), 370, 12);
  ProgressBar1 = new QProgressBar(this);
  ProgressBar1->setGeometry(16, 34, 448, 18);
  ProgressBar1->setRange(0, 100);
  ProgressBar1->setValue(0);
  ProgressBar1->setTextVisible(false);  // Label7 says it

  // One counter for each way a tile can end.
  Label2 = MakeLabel(this, QStringLiteral("ダウンロードカウント"), 16, 62);
  Label3 = MakeLabel(this, QString(), 176, 62);
  Label4 = MakeLabel(this, QStringLiteral("キャッシュ済みカウント"), 16, 82);
  Label5 = MakeLabel(this, QString(), 176, 82);
  NotFoundTitle = MakeLabel(this, QStringLiteral("サーバーになし"), 16, 102);
  NotFoundCount = MakeLabel(this, QString(), 176, 102);
  FailedTitle = MakeLabel(this, QStringLiteral("失敗"), 16, 122);
  FailedCount = MakeLabel(this, QString(), 176, 122);
  NoAnswerTitle = MakeLabel(this, QStringLiteral("応答なし"), 16, 142);
  NoAnswerCount = MakeLabel(this, QString(), 176, 142);
  Label8 = MakeLabel(this, QStringLiteral("エラーファイル"), 16, 162);
  Label9 = MakeLabel(this, QString(), 176, 162);
  Label8->setToolTip(QStringLiteral("キャッシュにあった壊れたファイルを消して取り直したタイル"));
  RateTitle = MakeLabel(this, QStringLiteral("速度"), 300, 62);
  RateValue = MakeLabel(this, QString(), 370, 62);
  BytesTitle = MakeLabel(this, QStringLiteral("保存した量"), 300, 82);
  BytesValue = MakeLabel(this, QString(), 370, 82);
  LeftTitle = MakeLabel(this, QStringLiteral("残り時間"), 300, 102);
  LeftValue = MakeLabel(this, QString(), 370, 102);
  RetriesTitle = MakeLabel(this, QStringLiteral("再試行"), 300, 122);
  RetriesValue = MakeLabel(this, QString(), 370, 122);
  RetriesTitle->setToolTip(QStringLiteral("サーバーが一時的に応じられず（5xx、429）、待ってから聞き直した回数"));
  MissingLabel = MakeLabel(this, QString(), 16, 186);

  Memo1 = new QPlainTextEdit(this);
  Memo1->setGeometry(16, 208, 448, 130);
  Memo1->setReadOnly(true);
  Memo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  // A long run's log lives in its file; the memo keeps only the last lines.
  Memo1->setMaximumBlockCount(MemoLines);
  LogTitle = MakeLabel(this, QStringLiteral("ログファイル"), 16, 350);
  LogPathEdit = new QLineEdit(this);
  LogPathEdit->setGeometry(96, 346, 368, 22);
  LogPathEdit->setReadOnly(true);

  ExportButton = new QPushButton(QStringLiteral("MBTiles に書き出す…"), this);
  ExportButton->hide();
  Button1 = new QPushButton(QStringLiteral("やめる"), this);
  Button2 = new QPushButton(QStringLiteral("OK"), this);
  // Stop and OK take turns in one place.
  platform::PlaceRow({{ExportButton, 16, 378, 120, 25}});
  const int buttonLeft = kSize.width() - 16 - 75;
  Button1->setGeometry(buttonLeft, 378, 75, 25);
  Button2->setGeometry(buttonLeft, 378, 75, 25);
  // Return and Enter press the focused button; from the memo, OK once it shows.
  Button1->setAutoDefault(true);
  Button2->setAutoDefault(true);
  ExportButton->setAutoDefault(true);
  Button2->setDefault(true);

  m_figuresTimer = new QTimer(this);
  m_figuresTimer->setInterval(500);

  connect(Button1, &QPushButton::clicked, this, platform::Handler(this, &TFormDounloading::Button1Click));
  connect(Button2, &QPushButton::clicked, this, [this] { done(mrOk); });
  connect(ExportButton, &QPushButton::clicked, this, platform::Handler(this, &TFormDounloading::ExportButtonClick));
  connect(m_figuresTimer, &QTimer::timeout, this, platform::Handler(this, &TFormDounloading::UpdateFigures));
}

TFormDounloading::~TFormDounloading() {
  // Nothing may wait for the worker here (it may be waiting for this thread):
  // it is told to stop and that no dialog is left for it to report to.
  if (m_runningWorker) {
    m_runningWorker->SetOnEnded({});
    m_runningWorker->SetReports({});
    m_runningWorker->Terminate();
  }
}

int TFormDounloading::ShowModal() { return exec() == mrOk ? mrOk : 2; }

void TFormDounloading::Start() {
  if (!isVisible()) {
    show();  // whose show event starts the run
  } else {
    platform::Guarded([this] { FormShow(); });
  }
  raise();
  activateWindow();
}

void TFormDounloading::StopAndClose() {
  if (m_runningWorker) {
    m_closeWhenEnded = true;
    m_runningWorker->Terminate();
  }
  hide();
}

void TFormDounloading::FormShow() {
  Memo1->clear();
  SwapButtons(Button1, Button2, Button2);
  SetCaption(Label1, QStringLiteral("始めました"));
  SetCaption(MissingLabel, QString());
  ExportButton->setVisible(static_cast<bool>(OnExport));
  ExportButton->setEnabled(false);
  // Not the last run's values: this run has counted nothing yet.
  m_outcome.reset();
  m_counts = {};
  m_rate.Reset();
  m_clock.start();
  m_rate.Add(0, 0);
  UpdateCounts(m_counts);
  UpdateFigures();
  m_figuresTimer->start();
  OpenLog();
  // Only possible in the moment between a run's finished state and its
  // worker's end: the new run waits for that end, so one worker runs at a time.
  if (m_runningWorker) {
    m_startWhenEnded = true;
    return;
  }
  StartWorker();
}

void TFormDounloading::OpenLog() {
  m_log.close();
  const QString root = Request.mapRoot;
  // The cache folder is where the run's tiles go; it is made here if the
  // run is the first to use it, so the log of a run that fetches nothing is kept too.
  QDir().mkpath(root);
  const QDateTime start = QDateTime::currentDateTime();
  for (int attempt = 0; attempt < 100; ++attempt) {
    m_log.setFileName(QDir(root).filePath(LogFileName(start, attempt)));
    // Unbuffered: each report is one write(2), so its lines are in the file
    // at once and a kill or a full disk loses no more than that report.
    if (m_log.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered)) break;
    if (m_log.exists()) continue;
    break;
  }
  m_logPath = QFileInfo(m_log.fileName()).absoluteFilePath();
  if (m_log.isOpen()) {
    LogPathEdit->setText(m_logPath);
    LogPathEdit->setCursorPosition(0);
    LogPathEdit->setToolTip(m_logPath);
    WriteLogHeader(start);
  } else {
    LogFailed(m_log.errorString());
  }
}

void TFormDounloading::AppendToLog(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  const qint64 before = m_log.size();
  // One write unless the disk fills inside it: the rest is tried once more,
  // so that the failure comes with its reason.
  for (qint64 done = 0; done < bytes.size();) {
    const qint64 written = m_log.write(bytes.constData() + done, bytes.size() - done);
    if (written <= 0) {
      const QString reason = m_log.errorString();
      m_log.resize(before);  // whole lines only, and the room given back
      LogFailed(reason);
      return;
    }
    done += written;
  }
}

void TFormDounloading::LogFailed(const QString& reason) {
  // Said once, in the field that names the log; the run goes on without it.
  LogPathEdit->setText(QStringLiteral("ログファイル %1 に書き込めません（%2）").arg(m_logPath, reason));
  LogPathEdit->setCursorPosition(0);
  LogPathEdit->setToolTip(LogPathEdit->text());
  m_log.close();
}

void TFormDounloading::WriteLogHeader(const QDateTime& start) {
  QStringList area;
  for (const TileKey& tile : Request.tiles) area << tile.Text();
  QStringList levels;
  for (int level = LowestLevel; level <= HighestLevel; ++level)
    if (Ticked(Request.levels, level)) levels << QString::number(level);
  QStringList header{
      QStringLiteral("tileviewer %1").arg(QStringLiteral(TILEVIEWER_VERSION)),
      QStringLiteral("Layer: ") + LayerText(Request.layer),
      QStringLiteral("Area: %1 (%2 %3)")
          .arg(area.join(QStringLiteral(", ")))
          .arg(area.size())
          .arg(area.size() == 1 ? QStringLiteral("tile") : QStringLiteral("tiles")),
      QStringLiteral("Levels: ") + (levels.isEmpty() ? QStringLiteral("none ticked") : levels.join(QStringLiteral(", "))),
  };
  for (const CompanionLayer& companion : Request.companions)
    header << QStringLiteral("With: %1 up to zoom %2").arg(LayerText(companion.layer)).arg(companion.upToZoom);
  header << QStringLiteral("Started: ") + StartTime(start);
  QString text;
  for (const QString& line : header) text += QStringLiteral("# ") + line + u'\n';
  AppendToLog(text);
}

void TFormDounloading::WriteLog(const QStringList& lines) {
  if (!m_log.isOpen()) return;
  // A report holds a frame's lines: they share its time.
  const QString stamp = LineTime(QDateTime::currentDateTime()) + u' ';
  QString text;
  qsizetype size = 0;
  for (const QString& line : lines) size += stamp.size() + line.size() + 1;
  text.reserve(size);
  for (const QString& line : lines) {
    text += stamp;
    text += line;
    text += u'\n';
  }
  AppendToLog(text);
}

void TFormDounloading::StartWorker() {
  // The worker works on its own copy of the request.
  auto worker = std::make_unique<TDownloading>(Request);
  TDownloading* started = worker.get();
  ConnectWorker(*started);
  started->SetOnEnded(
      [this, started](const std::optional<QString>& failure) { WorkerEnded(*started, failure); });
  m_runningWorker = platform::WorkerThread::Resume(std::move(worker));
}

void TFormDounloading::ConnectWorker(TDownloading& worker) {
  DownloadReports reports;
  reports.started = [this] { ShowRunning(); };
  reports.progress = [this](const DownloadProgress& progress) { UpdateProgress(progress); };
  reports.finished = [this](DownloadOutcome outcome) { ShowEnd(outcome); };
  reports.directoryFailure = [](const QString& message) { platform::Messages().Error(message); };
  worker.SetReports(std::move(reports));
}

void TFormDounloading::Button1Click() {
  if (m_runningWorker) m_runningWorker->Terminate();
}

void TFormDounloading::ExportButtonClick() {
  if (OnExport && m_outcome) OnExport();
}

void TFormDounloading::ShowRunning() { SetCaption(Label1, QStringLiteral("やっとります")); }

void TFormDounloading::UpdateProgress(const DownloadProgress& progress) {
  if (!progress.lines.isEmpty()) {
    // One append for the whole report: each line is a block of its own.
    const QString text = progress.lines.join(u'\n');
    Memo1->appendPlainText(text);
    WriteLog(progress.lines);
  }
  if (!progress.stored.empty() && OnTilesStored) platform::Guarded([&] { OnTilesStored(progress.stored); });
  m_counts = progress.counts;
  UpdateCounts(m_counts);
  m_rate.Add(ElapsedMs(), m_counts.Tiles());
  UpdateFigures();
}

void TFormDounloading::UpdateCounts(const DownloadCounts& counts) {
  SetCaption(Label3, GroupedNumber(counts.downloaded));
  SetCaption(Label5, GroupedNumber(counts.cached));
  SetCaption(NotFoundCount, GroupedNumber(counts.notOnServer));
  SetCaption(FailedCount, GroupedNumber(counts.failed));
  SetCaption(NoAnswerCount, GroupedNumber(counts.noAnswer));
  SetCaption(Label9, GroupedNumber(counts.damaged));
  SetCaption(RetriesValue, GroupedNumber(counts.retries));
  SetCaption(BytesValue, BytesText(counts.bytes));
  const std::optional<std::int64_t> percent = Percent(counts, TotalTiles);
  SetCaption(Label7, percent ? QString::number(*percent) + u'%' : QStringLiteral("-"));
  ProgressBar1->setValue(static_cast<int>(std::clamp<std::int64_t>(percent.value_or(0), 0, 100)));
}

void TFormDounloading::UpdateFigures() {
  if (m_outcome) {
    // The run's own pace, start to end.
    const std::int64_t ms = std::max<std::int64_t>(ElapsedMs(), 1);
    SetCaption(RateValue, RateText(static_cast<double>(m_counts.Tiles()) * 1000.0 / static_cast<double>(ms)));
    SetCaption(LeftValue, QStringLiteral("-"));
    return;
  }
  m_rate.Add(ElapsedMs(), m_counts.Tiles());
  const std::optional<double> pace = m_rate.PerSecond();
  SetCaption(RateValue, pace ? RateText(*pace) : QStringLiteral("-"));
  const std::int64_t remaining = std::max<std::int64_t>(TotalTiles - m_counts.Tiles(), 0);
  const std::optional<std::int64_t> left = m_rate.SecondsFor(remaining);
  SetCaption(LeftValue, left ? DurationText(*left) : QStringLiteral("-"));
}

std::int64_t TFormDounloading::ElapsedMs() const { return m_clock.isValid() ? m_clock.elapsed() : 0; }

std::int64_t TFormDounloading::MissingTiles() const {
  // The tiles could not be fetched, and those of the total the walk did not reach.
  const __int128 missing = static_cast<__int128>(m_counts.failed) + m_counts.noAnswer +
                           std::max<std::int64_t>(TotalTiles - m_counts.Tiles(), 0);
  return missing > INT64_MAX ? INT64_MAX : static_cast<std::int64_t>(missing);
}

void TFormDounloading::ShowFinished() { ShowEnded(QStringLiteral("終わりました")); }

void TFormDounloading::ShowIncomplete() { ShowEnded(QStringLiteral("一部のタイルを取得できませんでした")); }

void TFormDounloading::ShowStopped() { ShowEnded(QStringLiteral("中止しました")); }

void TFormDounloading::ShowFailed() { ShowEnded(QStringLiteral("失敗しました")); }

void TFormDounloading::ShowEnded(const QString& status) {
  SwapButtons(Button2, Button1, Button2);
  SetCaption(Label1, status);
  const std::int64_t missing = MissingTiles();
  SetCaption(MissingLabel,
             missing > 0 ? QStringLiteral("取得できていないタイル: %1 枚").arg(GroupedNumber(missing)) : QString());
  m_figuresTimer->stop();
  UpdateFigures();
  ExportButton->setEnabled(true);
}

void TFormDounloading::ShowEnd(DownloadOutcome outcome) {
  m_outcome = outcome;
  switch (outcome) {
    case DownloadOutcome::Complete:
      if (MissingTiles() > 0)
        ShowIncomplete();
      else
        ShowFinished();
      break;
    case DownloadOutcome::Stopped:
      ShowStopped();
      break;
    case DownloadOutcome::Failed:
      ShowFailed();
      break;
  }
}

void TFormDounloading::WorkerEnded(const TDownloading& worker, const std::optional<QString>& failure) {
  m_runningWorker = nullptr;
  // A worker that did not reach its own end steps (an error escaped, or a
  // stop came before its body began) still gets its end shown.
  if (!worker.ReachedEnd()) {
    const DownloadOutcome outcome = failure ? DownloadOutcome::Failed : DownloadOutcome::Stopped;
    DownloadProgress last{{}, worker.Counts(), {}};
    if (failure) last.lines << QStringLiteral("Error ") + *failure;
    last.lines << DownloadEndLine(outcome, worker.Counts().downloaded);
    UpdateProgress(last);
    ShowEnd(outcome);
  }
  if (m_startWhenEnded && !m_closeWhenEnded) {
    // The log open now is the next run's.
    m_startWhenEnded = false;
    StartWorker();
    return;
  }
  // Every line has come: the log is on disk in full.
  m_log.close();
  // The export waits for this run alone, however it ended.
  const bool exportNow = ExportWhenEnded && m_outcome == DownloadOutcome::Complete && OnExport;
  ExportWhenEnded = false;
  if (m_closeWhenEnded) {
    m_closeWhenEnded = false;
    m_startWhenEnded = false;
    done(0);
  } else if (exportNow) {
    // After this callback, so the export's own dialogs run outside the worker's end.
    QTimer::singleShot(0, this, [this] {
      if (OnExport) platform::Guarded([this] { OnExport(); });
    });
  }
}

void TFormDounloading::StopAndCloseWhenEnded() {
  m_closeWhenEnded = true;
  if (m_runningWorker) m_runningWorker->Terminate();
}

void TFormDounloading::showEvent(QShowEvent* event) {
  // Only our own show() starts a run; the window system's re-shows do not.
  if (!event->spontaneous()) platform::Guarded([this] { FormShow(); });
  QDialog::showEvent(event);
}

void TFormDounloading::closeEvent(QCloseEvent* event) {
  // During a run the close box stops the worker; the dialog closes at its end.
  if (m_runningWorker) {
    StopAndCloseWhenEnded();
    event->ignore();
    return;
  }
  QDialog::closeEvent(event);
}

void TFormDounloading::reject() {
  if (m_runningWorker) {
    StopAndCloseWhenEnded();
    return;
  }
  QDialog::reject();
}
