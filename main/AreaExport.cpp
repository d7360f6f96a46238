#include "main/AreaExport.h"

// Stands in until the export is written: nothing is written, and no fetch is offered.
AreaExportStep ExportMarkedArea(QWidget*, const AreaToExport&, bool) { return AreaExportStep::Done; }
