#pragma once

#include <QString>
#include <cstdio>
#include <optional>
#include <vector>

namespace bench {

// One line of the table: a figure of the program, the baseline it is held
// against, their ratio and the target.
struct Row {
  QString figure;
  QString measured;
  QString baseline;
  QString ratio;   // empty where the figure is no ratio
  QString target;
  std::optional<bool> met;  // nothing: reported for comparison only
};

// A row whose ratio is met at limit or below.
Row LimitRow(QString figure, QString measured, QString baseline, double ratio, double limit);

// A Markdown table, aligned for a terminal as well.
void PrintTable(const std::vector<Row>& rows, std::FILE* out);

}  // namespace bench
