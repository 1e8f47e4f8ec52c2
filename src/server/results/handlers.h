// What other areas reach of the results handlers: the one JSON form of an exam's results table.
#pragma once

#include "http/response.h"
#include "report/results.h"

namespace tavi::server::results {

// 200 with {"results": <the table>, "finished", "average", "max", "min"}.
void writeExamResults(http::ResponseWriter& w, const report::ExamResults& results);

}  // namespace tavi::server::results
