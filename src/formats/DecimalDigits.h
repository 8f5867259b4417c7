#pragma once

#include <QString>

// Shared by the number and text formats; not part of the formats' public interface.
namespace formats_detail {

// The general form with at most `digits` significant digits (formatGeneral uses 15; "%g" may
// ask for another count).
QString generalForm(double value, int digits);

} // namespace formats_detail
