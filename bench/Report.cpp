/*
 * Builds result rows and prints them as a padded Markdown table. LimitRow judges a ratio against
 * an upper limit and stores it as text; PrintTable turns rows into cells, finds the widest cell of
 * each column, and only then prints the header, the rule and the rows.
 */
#include "bench/Report.h"

#include "bench/Measure.h"

#include <QStringList>
#include <algorithm>
#include <array>

namespace bench {
namespace {

QString MetText(const std::optional<bool>& met) {
  if (!met) return QStringLiteral("—");
  return *met ? QStringLiteral("yes") : QStringLiteral("NO");
}

}  // namespace

void PrintTable(const std::vector<Row>& rows, std::FILE* out) {
  const QStringList header = {QStringLiteral("figure"), QStringLiteral("measured"), QStringLiteral("baseline"),
                              QStringLiteral("ratio"), QStringLiteral("target"), QStringLiteral("met")};
  std::vector<QStringList> lines{header};
  for (const Row& row : rows) {
    QStringList cells = {row.figure, row.measured, row.baseline, row.ratio, row.target, MetText(row.met)};
    // Must come before the widths are taken. A line break or a "|" inside a cell would split the
    // row, so whitespace runs become one space and bars become slashes.
    for (QString& cell : cells) cell = cell.simplified().replace(u'|', u'/');  // one table line per row
    lines.push_back(cells);
  }

  // Every character used here is one column wide.
  std::array<qsizetype, 6> widths{};
  // widths has one slot per heading; a seventh column needs a larger array, since the index is not
  // checked.
  for (const QStringList& line : lines)
    for (qsizetype c = 0; c < line.size(); ++c) widths[size_t(c)] = std::max(widths[size_t(c)], line[c].size());

  const auto print = [&](const QStringList& cells) {
    QString text = QStringLiteral("|");
    for (qsizetype c = 0; c < cells.size(); ++c) text += u' ' + cells[c].leftJustified(widths[size_t(c)]) + QStringLiteral(" |");
    std::fprintf(out, "%s\n", text.toUtf8().constData());
  };
  print(lines.front());
  QStringList rule;
  for (qsizetype width : widths) rule << QString(width, u'-');
  print(rule);
  for (size_t i = 1; i < lines.size(); ++i) print(lines[i]);
  std::fflush(out);
}

Row LimitRow(QString figure, QString measured, QString baseline, double ratio, double limit) {
  Row row;
  row.figure = std::move(figure);
  row.measured = std::move(measured);
  row.baseline = std::move(baseline);
  row.ratio = FormatRatio(ratio);
  row.target = QStringLiteral("≤ ") + FormatRatio(limit);
  // Compares the unrounded numbers: 1.104 against a limit of 1.10 prints as "1.10×" and is still
  // not met.
  row.met = ratio <= limit;
  return row;
}

}  // namespace bench
