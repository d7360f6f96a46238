// A failure said while the user drags: the drag's frames with the notice
// coming up half-way through it, against the same drag without, in one run.
#include <algorithm>
#include <stdexcept>

#include "bench/Figures.h"
#include "bench/Measure.h"
#include "bench/Steps.h"
#include "main/MainForm.h"

namespace bench {

// ---- L: a drag of 256 px in 16 moves over tiles in memory, a notice coming up at its eighth move

std::vector<Row> NoticeDuringDrag(const BenchSettings& settings) {
  MapWindow window(ViewSection({kViewZoom, kViewColumn, kViewRow}) + RefusingServers(),
                   [](const QString& maps) { WriteTiles(maps, {{kViewZoom, 6, 4}}); }, *settings.messages);
  TForm1& form = window.Form();
  constexpr int kMoves = 16;
  constexpr int kStep = 16;
  const int repeats = settings.quick ? 4 : 16;
  const int before = settings.messages->Count();
  int told = 0;
  // A drag right or back, one move a frame: its seconds from the first move to the last frame.
  const auto drag = [&](int direction, bool notice, double* longest) {
    const QPoint from = form.View().Middle();
    form.Image1MouseDown(platform::MouseButton::Left, Qt::NoModifier, from.x(), from.y());
    double total = 0;
    for (int m = 1; m <= kMoves; ++m) {
      const QPoint to = from + QPoint(direction * m * kStep, 0);
      const double frame = StepFrame(form, [&] {
        // A cause of its own each time, so that the bar comes up anew.
        if (notice && m == kMoves / 2) {
          ++told;
          form.Notice(QString::number(told),
                      QStringLiteral("タイル https://tiles.test/xyz/std/12/3637/%1.png の要求にサーバーがエラーを返しました "
                                     "(HTTP/1.1 503 Service Unavailable)")
                          .arg(told));
        }
        form.Image1MouseMove(Qt::LeftButton, Qt::NoModifier, to.x(), to.y());
      });
      if (longest) *longest = std::max(*longest, frame);
      total += frame;
    }
    const QPoint end = from + QPoint(direction * kMoves * kStep, 0);
    form.Image1MouseUp(platform::MouseButton::Left, Qt::NoModifier, end.x(), end.y());
    if (notice && form.NoticeBar->Text().isEmpty()) throw std::runtime_error("the notice did not come up");
    form.NoticeBar->Dismiss();
    WaitSharp(form, "the drag");
    return total;
  };
  drag(+1, false, nullptr);
  drag(-1, true, nullptr);
  // Interleaved, so that the machine's drift weighs on both alike.
  std::vector<double> without, with, longestWithout, longestWith;
  for (int r = 0; r < repeats; ++r) {
    for (const bool notice : {false, true}) {
      double longest = 0;
      const double seconds = drag(r % 2 == 0 ? +1 : -1, notice, &longest);
      (notice ? with : without).push_back(seconds);
      (notice ? longestWith : longestWithout).push_back(longest);
    }
  }
  settings.messages->ThrowIfMoreThan(before, "the drags");

  const QSize map = form.Image1->size();
  std::vector<Row> rows;
  Row whole;
  whole.figure = QStringLiteral("L drag of 256 px in 16 moves, map %1 x %2, a failure notice coming up in it")
                     .arg(map.width())
                     .arg(map.height());
  const double ratio = Median(with) / Median(without);
  whole.measured = QStringLiteral("a move's frame ") + FormatSeconds(Median(with) / kMoves);
  whole.baseline = QStringLiteral("the same drag without ") + FormatSeconds(Median(without) / kMoves);
  whole.ratio = FormatRatio(ratio);
  whole.target = QStringLiteral("≤ 1.2×");
  whole.met = ratio <= 1.2;
  rows.push_back(whole);
  Row longest;
  longest.figure = QStringLiteral("L the drag's longest frame, the notice's among them");
  longest.measured = FormatSeconds(Median(longestWith));
  longest.baseline = QStringLiteral("without ") + FormatSeconds(Median(longestWithout));
  longest.ratio = FormatRatio(Median(longestWith) / Median(longestWithout));
  longest.target = QStringLiteral("for comparison");
  rows.push_back(longest);
  return rows;
}

}  // namespace bench
