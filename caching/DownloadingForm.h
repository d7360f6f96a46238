#pragma once

#include <QDialog>
#include <QString>
#include <cstdint>
#include <optional>

#include "caching/DownloadThread.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;

// The progress dialog of a bulk download. Each showing starts a worker.
class TFormDounloading : public QDialog {
  Q_OBJECT

 public:
  static constexpr int mrOk = 1;

  explicit TFormDounloading(QWidget* parent = nullptr);
  ~TFormDounloading() override;

  int ShowModal();

  void FormShow();
  void Button1Click();
  void ShowRunning();
  void UpdateProgress(const QString& line, std::int64_t downloaded, std::int64_t cached, std::int64_t errors);
  void ShowFinished();
  // The other two ends: stopped by the user, or ended by an error.
  void ShowStopped();
  void ShowFailed();

  // Makes worker report to this dialog, until it ends or the dialog goes.
  void ConnectWorker(TDownloading& worker);

  // The worker of the current run; null whenever no worker exists.
  TDownloading* RunningWorker() const { return m_runningWorker; }

  QLabel* Label1 = nullptr;
  QLabel* Label2 = nullptr;
  QLabel* Label3 = nullptr;
  QLabel* Label4 = nullptr;
  QLabel* Label5 = nullptr;
  QLabel* Label6 = nullptr;
  QLabel* Label7 = nullptr;
  QLabel* Label8 = nullptr;
  QLabel* Label9 = nullptr;
  QPushButton* Button1 = nullptr;
  QPushButton* Button2 = nullptr;
  QPlainTextEdit* Memo1 = nullptr;

  int RequestZoom = 0;
  std::int64_t TotalTiles = 0;  // base of the percentage; 0 shows "-"
  DownloadRequest Request;      // copied into each run's worker; its zoom is the one fetched

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void reject() override;

 private:
  void StartWorker();
  void ShowEnd(DownloadOutcome outcome);
  void UpdateCounts(std::int64_t downloaded, std::int64_t cached, std::int64_t errors);
  void ShowEnded(const QString& status);
  void WorkerEnded(const TDownloading& worker, const std::optional<QString>& failure);
  void StopAndCloseWhenEnded();

  TDownloading* m_runningWorker = nullptr;  // owned by the live workers; emptied in its end callback
  bool m_closeWhenEnded = false;
  bool m_startWhenEnded = false;
};
