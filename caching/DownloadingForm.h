#pragma once

#include <QDialog>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "caching/CountText.h"
#include "caching/DownloadThread.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTimer;

// The progress dialog of a bulk download. Each showing starts a worker; the
// dialog is a window beside the map (Start), so the map goes on meanwhile.
// The memo keeps the last MemoLines lines of the log; the whole log goes to
// a file in the cache folder, named in the dialog, after a header saying
// what the run was asked for, each line with its time.
class TFormDounloading : public QDialog {
  Q_OBJECT

 public:
  static constexpr int mrOk = 1;
  static constexpr int MemoLines = 5000;

  explicit TFormDounloading(QWidget* parent = nullptr);
  ~TFormDounloading() override;

  // A run shown modally, for a caller that waits for its end: mrOk, or 2
  // when the dialog was closed. The window starts its runs with Start.
  int ShowModal();
  // Shows the dialog and starts a run of Request, without holding the other
  // windows; a dialog still up from a run that has ended starts the new one
  // in place, in front.
  void Start();
  // A worker is on its way: one run at a time.
  bool Running() const { return m_runningWorker != nullptr; }
  // Stops the run and hides the dialog at once, as when the program ends;
  // the run's end still goes to its log.
  void StopAndClose();

  void FormShow();
  void Button1Click();
  void ExportButtonClick();
  void ShowRunning();
  // A report of the run: the log's new lines and the counts after them.
  void UpdateProgress(const DownloadProgress& progress);
  void ShowFinished();
  // A complete run that left tiles it could not fetch.
  void ShowIncomplete();
  // The other two ends: stopped by the user, or ended by an error.
  void ShowStopped();
  void ShowFailed();

  // Makes worker report to this dialog, until it ends or the dialog goes.
  void ConnectWorker(TDownloading& worker);

  // The worker of the current run; null whenever no worker exists.
  TDownloading* RunningWorker() const { return m_runningWorker; }
  // The file of the current or last run's whole log; empty before the first.
  const QString& LogPath() const { return m_logPath; }
  // The tiles of the request that the run has not put in the cache: those
  // it could not fetch and those it did not reach. The server's missing
  // tiles are not among them.
  std::int64_t MissingTiles() const;

  QLabel* Label1 = nullptr;  // the run's state
  QLabel* Label2 = nullptr;
  QLabel* Label3 = nullptr;  // downloaded
  QLabel* Label4 = nullptr;
  QLabel* Label5 = nullptr;  // already cached
  QLabel* Label6 = nullptr;
  QLabel* Label7 = nullptr;  // percentage in the cache
  QLabel* Label8 = nullptr;
  QLabel* Label9 = nullptr;  // damaged cached files fetched again
  QLabel* NotFoundTitle = nullptr;
  QLabel* NotFoundCount = nullptr;
  QLabel* FailedTitle = nullptr;
  QLabel* FailedCount = nullptr;
  QLabel* NoAnswerTitle = nullptr;
  QLabel* NoAnswerCount = nullptr;
  QLabel* RateTitle = nullptr;
  QLabel* RateValue = nullptr;  // tiles a second
  QLabel* BytesTitle = nullptr;
  QLabel* BytesValue = nullptr;
  QLabel* LeftTitle = nullptr;
  QLabel* LeftValue = nullptr;  // time left at the current pace
  QLabel* RetriesTitle = nullptr;
  QLabel* RetriesValue = nullptr;  // answers asked again after a pause; not tiles
  QLabel* MissingLabel = nullptr;  // at the end: how many tiles the cache lacks
  QProgressBar* ProgressBar1 = nullptr;
  QLabel* LogTitle = nullptr;
  QLineEdit* LogPathEdit = nullptr;  // where the whole log goes, or why it cannot
  QPushButton* Button1 = nullptr;  // stop, during a run
  QPushButton* Button2 = nullptr;  // OK, in stop's place after it
  QPushButton* ExportButton = nullptr;
  QPlainTextEdit* Memo1 = nullptr;

  int RequestZoom = 0;
  std::int64_t TotalTiles = 0;  // base of the percentage; 0 shows "-"
  DownloadRequest Request;      // copied into each run's worker; its zoom is the one fetched
  // Writes the area to a file; its button shows while this is set and can
  // be pressed once a run has ended.
  std::function<void()> OnExport;
  // OnExport is called once the run has ended neither stopped nor failed.
  bool ExportWhenEnded = false;
  // The tiles whose files a run has just written, by layer folder, so that a
  // map showing them can draw them anew.
  std::function<void(const std::vector<std::pair<QString, TileKey>>& stored)> OnTilesStored;

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void reject() override;

 private:
  void StartWorker();
  void OpenLog();
  // What the run was asked for, ahead of its lines.
  void WriteLogHeader(const QDateTime& start);
  // Each line with the time it came.
  void WriteLog(const QStringList& lines);
  // One write of text to the log; a failure is said and ends the log.
  void AppendToLog(const QString& text);
  // reason: the system's words.
  void LogFailed(const QString& reason);
  void ShowEnd(DownloadOutcome outcome);
  void UpdateCounts(const DownloadCounts& counts);
  // The pace, the bytes and the time left, as of now.
  void UpdateFigures();
  // Since the current run started; 0 before any run.
  std::int64_t ElapsedMs() const;
  void ShowEnded(const QString& status);
  void WorkerEnded(const TDownloading& worker, const std::optional<QString>& failure);
  void StopAndCloseWhenEnded();

  TDownloading* m_runningWorker = nullptr;  // owned by the live workers; emptied in its end callback
  bool m_closeWhenEnded = false;
  bool m_startWhenEnded = false;
  std::optional<DownloadOutcome> m_outcome;  // of the current run, once it has ended
  DownloadCounts m_counts;                   // of the current run, as last reported
  QElapsedTimer m_clock;                     // since the current run started
  RateMeter m_rate;
  QTimer* m_figuresTimer = nullptr;  // the pace and time left move on while no tile comes
  QFile m_log;
  QString m_logPath;
};
