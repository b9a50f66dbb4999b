// The duplication threshold rule: which percentage gates a run and whether the report breaches it.
#pragma once

#include "core/report/records.h"

#include <optional>

namespace kovrix::core::report {

/// The threshold state of a report: the command line's percentage when given (`option`), else
/// none when the command line clears it (`cleared`), else the configured one, else none.
/// Breached only when the duplication is strictly greater than the percentage; a NaN
/// duplication never breaches.
[[nodiscard]] ThresholdSummary decide_threshold(std::optional<double> option, bool cleared,
                                                std::optional<double> configured,
                                                double duplication_percent);

} // namespace kovrix::core::report
