#pragma once

#include <QString>
#include <QStringList>
#include <vector>

#include "bench/Report.h"

namespace bench {

class StderrMessages;

struct BenchSettings {
  bool quick = false;            // fewer repeats and smaller runs
  QString programDir;            // where bench-first-redraw and bench-minimal-window lie
  QString benchProgram;          // this program, for the memory figure's child runs
  const StderrMessages* messages = nullptr;
};

// Each figure against its baseline, measured in the same run; they throw
// std::runtime_error when a run cannot be made.
std::vector<Row> WarmStep(const BenchSettings& settings);  // figure 1, and A′
Row CachedTileLookup(const BenchSettings& settings);
std::vector<Row> BulkDownload(const BenchSettings& settings);
Row Walk(const BenchSettings& settings);
Row PointerMove(const BenchSettings& settings);
std::vector<Row> Memory(const BenchSettings& settings);
std::vector<Row> StartToFirstRedraw(const BenchSettings& settings);
std::vector<Row> ColdZoomThroughLatency(const BenchSettings& settings);
std::vector<Row> BulkThroughLatency(const BenchSettings& settings);
// The living map's figures, through a link of 150 ms to nginx where they fetch.
std::vector<Row> ColdStepFrames(const BenchSettings& settings);  // E
std::vector<Row> QuickSteps(const BenchSettings& settings);      // F
std::vector<Row> Drag(const BenchSettings& settings);            // G
std::vector<Row> StalledServer(const BenchSettings& settings);   // H
// Fresh tiles and the tile index.
std::vector<Row> Revalidation(const BenchSettings& settings);  // I, through a link of 50 ms to nginx
std::vector<Row> IndexCost(const BenchSettings& settings);     // J
std::vector<Row> LargeCache(const BenchSettings& settings);    // K
std::vector<Row> NoticeDuringDrag(const BenchSettings& settings);  // L: a failure notice during a drag
// An area download over a server busy for one request in ten.
std::vector<Row> RetriesOverABusyServer(const BenchSettings& settings);  // N
std::vector<Row> LevelDialogShowing(const BenchSettings& settings);  // S
std::vector<Row> OwnLayersReading(const BenchSettings& settings);    // T: 3,000 [LayerN] sections against 10

// The child side of Memory: one bulk run, or its log alone, in a fresh
// process; prints what it measured on stdout. Returns the exit code.
int MemoryChild(const QStringList& arguments);

}  // namespace bench
