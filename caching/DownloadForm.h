#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>
#include <vector>

#include "caching/DownloadThread.h"

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

// Tiles of one level for one cell, and the whole count, for a request.
struct LevelCount {
  int level = 0;
  std::int64_t perCell = 0;
};
struct LevelCounts {
  std::vector<LevelCount> levels;  // the ticked levels that are counted, ascending
  std::int64_t total = 0;
  double megabytes = 0;  // at 70 kB a tile, 1000 kB a megabyte
};
LevelCounts CountLevels(int requestZoom, int requestCount, const LevelFlags& selected);

// The level dialog of a cache request.
class TFormDownload : public QDialog {
  Q_OBJECT

 public:
  static constexpr int mrOk = 1;
  static constexpr int mrCancel = 2;

  explicit TFormDownload(QWidget* parent = nullptr);

  int ShowModal();

  void FormCreate();
  void FormShow();
  void CheckBox9Click();
  void Button1Click();
  void StoreLevelSelection();
  std::int64_t RecountLevels();

  std::array<QCheckBox*, 14> LevelBoxes{};  // CheckBox1 .. CheckBox14
  QPlainTextEdit* Memo1 = nullptr;
  QLabel* Label1 = nullptr;
  QPushButton* Button1 = nullptr;
  QPushButton* Button2 = nullptr;

  int RequestZoom = 5;
  int RequestCount = 1;
  int LayerMaxZoom = 18;
  int LayerMinZoom = 5;
  LevelFlags LevelSelected{};
  std::int64_t TotalTiles = 0;

 protected:
  void showEvent(QShowEvent* event) override;
};
