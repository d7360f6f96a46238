#include "caching/DownloadingForm.h"

#include <QCloseEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShowEvent>
#include <memory>

#include "platform/Guarded.h"
#include "platform/Controls.h"
#include "platform/MessageDialogs.h"

namespace {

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

// done * 100 / total, truncated toward zero; wide enough for any counts.
QString PercentText(std::int64_t downloaded, std::int64_t cached, std::int64_t errors, std::int64_t total) {
  if (total == 0) return QStringLiteral("-");
  const __int128 done = static_cast<__int128>(downloaded) + cached + errors;
  const __int128 percent = done * 100 / total;
  if (percent > INT64_MAX || percent < INT64_MIN) return QStringLiteral("-");
  return QString::number(static_cast<std::int64_t>(percent)) + u'%';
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

}  // namespace

TFormDounloading::TFormDounloading(QWidget* parent) : QDialog(parent) {
  platform::SetUpFixedDialog(this, QStringLiteral("取得中"), QSize(291, 278));

  // The values are empty until a run shows its own.
  Label1 = MakeLabel(this, QString(), 24, 16);
  Label6 = MakeLabel(this, QStringLiteral("進行状況"), 128, 8);
  Label7 = MakeLabel(this, QString(), 184, 8);
  Label2 = MakeLabel(this, QStringLiteral("ダウンロードカウント"), 32, 40);
  Label3 = MakeLabel(this, QString(), 160, 40);
  Label4 = MakeLabel(this, QStringLiteral("キャッシュ済みカウント"), 32, 64);
  Label5 = MakeLabel(this, QString(), 160, 64);
  Label8 = MakeLabel(this, QStringLiteral("エラーファイル"), 32, 88);
  Label9 = MakeLabel(this, QString(), 160, 88);
  Button1 = new QPushButton(QStringLiteral("やめる"), this);
  Button1->setGeometry(80, 104, 75, 25);
  Button2 = new QPushButton(QStringLiteral("OK"), this);
  Button2->setGeometry(168, 104, 75, 25);
  // Return and Enter press the focused button; from the memo, OK once it shows.
  Button1->setAutoDefault(true);
  Button2->setAutoDefault(true);
  Button2->setDefault(true);
  Memo1 = new QPlainTextEdit(this);
  Memo1->setGeometry(16, 136, 249, 97);
  Memo1->setReadOnly(true);
  Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);

  connect(Button1, &QPushButton::clicked, this, platform::Handler(this, &TFormDounloading::Button1Click));
  connect(Button2, &QPushButton::clicked, this, [this] { done(mrOk); });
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

void TFormDounloading::FormShow() {
  Memo1->clear();
  SwapButtons(Button1, Button2, Button2);
  SetCaption(Label1, QStringLiteral("始めました"));
  // Not the last run's values: this run has counted nothing yet.
  UpdateCounts(0, 0, 0);
  // Only possible in the moment between a run's finished state and its
  // worker's end: the new run waits for that end, so one worker runs at a time.
  if (m_runningWorker) {
    m_startWhenEnded = true;
    return;
  }
  StartWorker();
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
  // Until the dialog shows each count of its own, the last one sums what is not cached nor downloaded.
  reports.progress = [this](const DownloadProgress& progress) {
    for (const QString& line : progress.lines) Memo1->appendPlainText(line);
    const DownloadCounts& c = progress.counts;
    UpdateCounts(c.downloaded, c.cached, c.notOnServer + c.failed + c.noAnswer + c.damaged);
  };
  reports.finished = [this](DownloadOutcome outcome) { ShowEnd(outcome); };
  reports.directoryFailure = [](const QString& message) { platform::Messages().Error(message); };
  worker.SetReports(std::move(reports));
}

void TFormDounloading::Button1Click() {
  if (m_runningWorker) m_runningWorker->Terminate();
}

void TFormDounloading::ShowRunning() { SetCaption(Label1, QStringLiteral("やっとります")); }

void TFormDounloading::UpdateProgress(const QString& line, std::int64_t downloaded, std::int64_t cached,
                                      std::int64_t errors) {
  Memo1->appendPlainText(line);
  UpdateCounts(downloaded, cached, errors);
}

void TFormDounloading::UpdateCounts(std::int64_t downloaded, std::int64_t cached, std::int64_t errors) {
  SetCaption(Label3, QString::number(downloaded));
  SetCaption(Label5, QString::number(cached));
  SetCaption(Label9, QString::number(errors));
  SetCaption(Label7, PercentText(downloaded, cached, errors, TotalTiles));
}

void TFormDounloading::ShowFinished() { ShowEnded(QStringLiteral("終わりました")); }

void TFormDounloading::ShowStopped() { ShowEnded(QStringLiteral("中止しました")); }

void TFormDounloading::ShowFailed() { ShowEnded(QStringLiteral("失敗しました")); }

void TFormDounloading::ShowEnded(const QString& status) {
  SwapButtons(Button2, Button1, Button2);
  SetCaption(Label1, status);
}

void TFormDounloading::ShowEnd(DownloadOutcome outcome) {
  switch (outcome) {
    case DownloadOutcome::Complete:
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
    if (failure) Memo1->appendPlainText(QStringLiteral("Error ") + *failure);
    const DownloadOutcome outcome = failure ? DownloadOutcome::Failed : DownloadOutcome::Stopped;
    const DownloadCounts& c = worker.Counts();
    UpdateProgress(DownloadEndLine(outcome, c.downloaded), c.downloaded, c.cached,
                   c.notOnServer + c.failed + c.noAnswer + c.damaged);
    ShowEnd(outcome);
  }
  if (m_closeWhenEnded) {
    m_closeWhenEnded = false;
    m_startWhenEnded = false;
    done(0);
  } else if (m_startWhenEnded) {
    m_startWhenEnded = false;
    StartWorker();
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
