#include "caching/DownloadForm.h"

#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShowEvent>
#include <algorithm>

#include "caching/CountText.h"
#include "platform/Controls.h"
#include "platform/Guarded.h"
#include "platform/MessageDialogs.h"

namespace {

// The dialog's inside as designed; wider where the font needs it.
constexpr int kWidth = 315;
constexpr int kHeight = 365;

struct BoxPlace {
  int left;
  int top;
};

// CheckBox k stands for level k + 4 and reads "Level <k + 4>".
constexpr BoxPlace BoxPlaces[NumberOfLevels] = {
    {16, 16}, {88, 16}, {160, 16}, {232, 16}, {16, 40}, {88, 40}, {160, 40},
    {232, 40}, {16, 64}, {88, 64}, {160, 64}, {16, 88}, {88, 88}, {160, 88},
};

// Tiles of a level for all the cells; counts this large never come from a
// real request, but must not overflow.
std::int64_t ForCells(std::int64_t perCell, int cells) {
  std::int64_t tiles = 0;
  if (__builtin_mul_overflow(perCell, std::int64_t{cells}, &tiles)) return INT64_MAX;
  return tiles;
}

}  // namespace

bool ConfirmLargeRequest(std::int64_t tiles, double megabytes, SizeBasis basis, int confirmTiles) {
  if (tiles <= confirmTiles) return true;
  return platform::Messages().Question(QStringLiteral("%1 枚のタイル（予想容量 %2、%3）を取得します。よろしいですか？")
                                           .arg(GroupedNumber(tiles), MegabytesText(megabytes), SizeBasisText(basis)));
}

QString SizeBasisText(SizeBasis basis) {
  switch (basis) {
    case SizeBasis::Cached:
      return QStringLiteral("キャッシュにあるこのレイヤーのタイルの平均から");
    case SizeBasis::PartlyCached:
      return QStringLiteral("一部はキャッシュにあるタイルの平均から、ほかは目安");
    case SizeBasis::Rule:
      return QStringLiteral("目安");
  }
  return {};
}

QString SizeBasisNote(SizeBasis basis) {
  switch (basis) {
    case SizeBasis::Cached:
      return QStringLiteral("キャッシュの平均から");
    case SizeBasis::PartlyCached:
      return QStringLiteral("一部はキャッシュの平均から");
    case SizeBasis::Rule:
      return QStringLiteral("目安");
  }
  return {};
}

QStringList LevelLines(const LevelCounts& counts, int requestCount, const std::vector<LevelCompanion>& companions) {
  QStringList lines;
  lines << QStringLiteral("選択セル数:") + GroupedNumber(requestCount);
  for (const LevelCount& level : counts.levels) {
    const QString tiles = GroupedNumber(ForCells(level.perCell, requestCount));
    QString line = QStringLiteral("ZLevel") + QString::number(level.level) + QStringLiteral(" 取得枚数:") + tiles;
    // What an area needs offline comes along, and is said.
    for (int companion : level.companions)
      line += QStringLiteral(" ＋") + companions.at(static_cast<size_t>(companion)).name + u' ' + tiles;
    lines << line;
  }
  lines << QStringLiteral("総取得枚数:") + GroupedNumber(counts.total);
  lines << QStringLiteral("予想容量:") + MegabytesText(counts.megabytes) + QStringLiteral("（") +
               SizeBasisNote(counts.basis) + QStringLiteral("）");
  return lines;
}

TFormDownload::TFormDownload(QWidget* parent) : QDialog(parent) {
  platform::SetUpFixedDialog(this, QStringLiteral("取得するレベルの選択"), QSize(kWidth, kHeight));

  for (size_t i = 0; i < LevelBoxes.size(); ++i) {
    LevelBoxes[i] = new QCheckBox(QStringLiteral("Level %1").arg(LowestLevel + static_cast<int>(i)), this);
  }
  AllLevelsButton = new QPushButton(QStringLiteral("すべて"), this);
  NoLevelsButton = new QPushButton(QStringLiteral("なし"), this);
  Memo1 = new QPlainTextEdit(this);
  Memo1->setGeometry(8, 144, 289, 153);
  Memo1->setReadOnly(true);
  Memo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  Label1 = new QLabel(QStringLiteral("取得枚数"), this);
  Label1->setTextFormat(Qt::PlainText);
  ExportButton = new QPushButton(QStringLiteral("MBTiles に書き出す…"), this);
  Button1 = new QPushButton(QStringLiteral("OK"), this);
  Button2 = new QPushButton(QStringLiteral("Cancel"), this);
  // Return and Enter press the focused button, and OK from a check box or the memo.
  for (QPushButton* button : {AllLevelsButton, NoLevelsButton, ExportButton, Button1, Button2})
    button->setAutoDefault(true);
  Button1->setDefault(true);
  AlignControls();

  // toggled, not clicked: a tick changed from code recounts as a click does,
  // and setting the state a box already has raises nothing.
  for (QCheckBox* box : LevelBoxes) {
    connect(box, &QCheckBox::toggled, this, platform::Handler(this, &TFormDownload::CheckBox9Click));
  }
  connect(Button1, &QPushButton::clicked, this, platform::Handler(this, &TFormDownload::Button1Click));
  connect(Button2, &QPushButton::clicked, this, [this] { done(mrCancel); });
  connect(ExportButton, &QPushButton::clicked, this, platform::Handler(this, &TFormDownload::ExportButtonClick));
  connect(AllLevelsButton, &QPushButton::clicked, this,
          platform::Handler(this, &TFormDownload::AllLevelsButtonClick));
  connect(NoLevelsButton, &QPushButton::clicked, this, platform::Handler(this, &TFormDownload::NoLevelsButtonClick));

  platform::Guarded([this] { FormCreate(); });
}

void TFormDownload::AlignControls() {
  // Row by row at the designed places; a box or the total that needs more
  // room for its text pushes what follows it right, and the dialog widens.
  int right = 0;
  std::vector<platform::DesignedPlace> row;
  for (size_t i = 0; i < LevelBoxes.size(); ++i) {
    row.push_back({LevelBoxes[i], BoxPlaces[i].left, BoxPlaces[i].top, 65, 17});
    if (i + 1 == LevelBoxes.size() || BoxPlaces[i + 1].top != BoxPlaces[i].top) {
      right = std::max(right, platform::PlaceRow(row));
      row.clear();
    }
  }
  right = std::max(right, platform::PlaceRow({{AllLevelsButton, 16, 112, 75, 23}, {NoLevelsButton, 96, 112, 75, 23}}));
  right = std::max(right, platform::PlaceRow({{Label1, 8, 305, 0, 0}}));
  right = std::max(right, platform::PlaceRow({{ExportButton, 8, 328, 120, 25},
                                              {Button1, 136, 328, 75, 25},
                                              {Button2, 216, 328, 75, 25}}));
  // The designed margin right of the buttons.
  constexpr int kMargin = kWidth - 291;
  setFixedSize(std::max(kWidth, right + kMargin), kHeight);
}

TFormDownload::~TFormDownload() { StopSampling(); }

int TFormDownload::ShowModal() {
  // The close box rejects, which gives 0; anything but OK and the export counts as Cancel.
  const int result = exec();
  return result == mrOk || result == mrExport ? result : mrCancel;
}

void TFormDownload::FormCreate() {
  QCheckBox* level18 = LevelBoxes.back();
  level18->setChecked(false);
  level18->setEnabled(true);
  for (size_t i = LevelBoxes.size() - 1; i-- > 0;) {
    LevelBoxes[i]->setChecked(true);
    LevelBoxes[i]->setEnabled(true);
  }
}

void TFormDownload::FormShow() {
  // Every showing starts from all levels on offer, so a level ruled out for
  // one request is offered again to the next; the ticks stay as they were.
  for (QCheckBox* box : LevelBoxes) box->setEnabled(true);

  auto ruleOut = [this](int level) {
    QCheckBox* box = LevelBoxes[LevelIndex(level)];
    box->setChecked(false);
    box->setEnabled(false);
  };
  // Levels above the request zoom are what a request can add.
  if (RequestZoom >= LowestLevel + 1 && RequestZoom <= HighestLevel) {
    for (int level = LowestLevel; level < RequestZoom; ++level) ruleOut(level);
  }
  // Levels the layer does not serve.
  for (int level = std::max(LayerMaxZoom, LowestLevel - 1) + 1; level <= HighestLevel; ++level) ruleOut(level);
  StartSampling();
  // The memo is this request's even where no tick changed: the last one
  // may have been for other cells.
  RecountLevels();
}

void TFormDownload::StartSampling() {
  StopSampling();
  m_sizes = {};
  const int showing = ++m_showing;
  m_sampling = !MapRoot.isEmpty() && !LayerFolder.isEmpty();
  if (!m_sampling) return;
  struct Folder {
    QString path, ext;
  };
  const QDir root(MapRoot);
  const auto folder = [&](const QString& name, const QString& ext) {
    return Folder{name.isEmpty() ? QString() : root.filePath(name), ext};
  };
  const Folder layer = folder(LayerFolder, LayerExt);
  std::vector<Folder> companions;
  for (const LevelCompanion& companion : Companions) companions.push_back(folder(companion.folder, companion.fileExt));
  m_stopSampling = false;
  m_sampler = std::thread([this, showing, layer, companions] {
    TileSizes sizes;
    try {
      sizes.layer = SampleLevelMeans(layer.path, layer.ext, SampledTilesPerLevel, &m_stopSampling);
      for (const Folder& companion : companions)
        sizes.companions.push_back(SampleLevelMeans(companion.path, companion.ext, SampledTilesPerLevel, &m_stopSampling));
    } catch (...) {
      sizes = {};  // no sample: the rule alone
    }
    // The queued call is dropped if the dialog is gone, which joins this thread first.
    QMetaObject::invokeMethod(
        this, [this, showing, sizes = std::move(sizes)]() mutable { TakeSizes(showing, std::move(sizes)); },
        Qt::QueuedConnection);
  });
}

void TFormDownload::StopSampling() {
  if (!m_sampler.joinable()) return;
  // The walk ends between two files.
  m_stopSampling = true;
  m_sampler.join();
}

void TFormDownload::TakeSizes(int showing, TileSizes sizes) {
  if (showing != m_showing) return;
  // The thread has nothing left to do but end.
  if (m_sampler.joinable()) m_sampler.join();
  m_sizes = std::move(sizes);
  m_sampling = false;
  RecountLevels();
  Q_EMIT SizesSampled();
}

void TFormDownload::CheckBox9Click() {
  if (!m_ticking) RecountLevels();
}

void TFormDownload::Button1Click() {
  KeepRequest();
  done(mrOk);
}

void TFormDownload::ExportButtonClick() {
  KeepRequest();
  done(mrExport);
}

void TFormDownload::AllLevelsButtonClick() { TickOffered(true); }

void TFormDownload::NoLevelsButtonClick() { TickOffered(false); }

void TFormDownload::TickOffered(bool ticked) {
  m_ticking = true;
  for (QCheckBox* box : LevelBoxes)
    if (box->isEnabled()) box->setChecked(ticked);
  m_ticking = false;
  RecountLevels();
}

void TFormDownload::KeepRequest() {
  StoreLevelSelection();
  TotalTiles = RecountLevels();
  const LevelCounts counts = CountLevels(RequestZoom, RequestCount, LevelSelected, Companions, m_sizes);
  TotalMegabytes = counts.megabytes;
  TotalBasis = counts.basis;
}

void TFormDownload::StoreLevelSelection() {
  for (size_t i = 0; i < LevelBoxes.size(); ++i) LevelSelected[i] = LevelBoxes[i]->isChecked();
}

std::int64_t TFormDownload::RecountLevels() {
  StoreLevelSelection();
  const LevelCounts counts = CountLevels(RequestZoom, RequestCount, LevelSelected, Companions, m_sizes);
  const QStringList lines = LevelLines(counts, RequestCount, Companions);
  Memo1->setPlainText(lines.join(u'\n'));
  Label1->setText(lines.at(lines.size() - 2));
  AlignControls();
  return counts.total;
}

void TFormDownload::showEvent(QShowEvent* event) {
  // Only our own show() starts a showing; the window system's re-shows do not.
  if (!event->spontaneous()) platform::Guarded([this] { FormShow(); });
  QDialog::showEvent(event);
}
