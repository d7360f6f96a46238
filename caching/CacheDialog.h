#pragma once

// The cache dialog, "キャッシュ": what the cache tree holds layer by layer,
// and its upkeep (a layer cleared, old tiles cleared, the size limit). The
// main window opens it over itself with
//   CacheDialog dialog(CacheRoot(), Layers, index, settingsPath, this);
//   dialog.exec();
// (modeless with show() works as well). It surveys the tree at each showing.
// Its work runs on a thread of its own, so neither it nor the window waits;
// closing it stops the work, waiting only for the file at hand.

#include <QDialog>
#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include "tiles/CacheContents.h"
#include "tiles/TileLayer.h"

class QLabel;
class QPushButton;
class QSpinBox;
class QTableWidget;
class TileIndex;

// The table's texts: a size in MB below a GB, else in GB, digits grouped;
// a day as yyyy/MM/dd in local time, "-" for none.
QString CacheSizeText(std::int64_t bytes);
QString CacheDateText(std::int64_t secondsSinceEpoch);

class CacheDialog : public QDialog {
  Q_OBJECT

 public:
  // index may be null; it and the layers' table must outlive the dialog.
  // The size limit is read from and saved to the settings file at settingsPath.
  CacheDialog(QString mapRoot, const LayerTable& layers, TileIndex* index, QString settingsPath,
              QWidget* parent = nullptr);
  ~CacheDialog() override;

  // Whether work runs now.
  bool Working() const { return m_working; }
  // What the last complete survey found.
  const CacheContents& Contents() const { return m_contents; }

  QLabel* FolderLabel = nullptr;
  QPushButton* OpenFolderButton = nullptr;
  QTableWidget* LayerGrid = nullptr;  // a row a layer, in table order
  QLabel* TotalLabel = nullptr;
  QPushButton* ClearLayerButton = nullptr;
  QSpinBox* DaysBox = nullptr;
  QPushButton* ClearOlderButton = nullptr;
  QSpinBox* LimitBox = nullptr;  // MB; 0: no limit
  QPushButton* ApplyLimitButton = nullptr;
  QLabel* ProgressLabel = nullptr;
  QPushButton* StopButton = nullptr;
  QPushButton* CloseButton = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;
  void done(int result) override;

 private:
  void FormShow();
  void OpenFolderClick();
  void ClearLayerClick();
  void ClearOlderClick();
  void ApplyLimitClick();
  void StopClick();

  // A job runs on the worker with the stop check it is given and returns
  // what is to run on this thread once it has ended.
  using Job = std::function<std::function<void()>(const CacheGoOn& goOn)>;
  void Start(const QString& doing, Job job);
  void StartSurvey();
  void StartChange(const QString& doing, std::function<CacheChange(const CacheGoOn& goOn)> change);
  // Stops the work and waits for its thread; what it would still report is dropped.
  void StopWork();
  void WorkEnded(int run, const std::function<void()>& then);
  void ShowProgress(int run, const CacheProgress& progress);
  void ShowContents(const CacheContents& contents);
  void ShowChange(const CacheChange& change);
  void UpdateButtons();

  QString m_mapRoot;
  LayerTable m_layers;
  TileIndex* m_index;
  QString m_settingsPath;
  CacheContents m_contents;
  bool m_surveyed = false;
  bool m_working = false;
  QString m_doing;   // what the progress line says the work is
  QString m_result;  // what the last change came to, kept under the surveys after it
  int m_run = 0;     // the current work's number; reports of another are stale
  std::atomic<bool> m_stop{false};
  std::thread m_worker;
};
