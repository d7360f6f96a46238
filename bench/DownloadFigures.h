#pragma once

#include <vector>

#include "bench/Figures.h"

namespace bench {

// M: a warm step's frame while an area download of 5,461 tiles runs beside
// the map, against the same step with no download, in the same window.
std::vector<Row> BrowsingDuringDownload(const BenchSettings& settings);

}  // namespace bench
