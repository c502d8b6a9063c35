#pragma once

#include "utils/dvector2.h"
#include "utils/table.h"

// One grid point seen in a calibration photo: its grid indices ((0, 0) is the
// central point), where it was found and where it must lie once the lens's
// distortion is corrected. The fitters take both positions normalised.
struct CalibrationPoint {
  int column = 0;
  int row = 0;
  KUtils::DVector2 measured;
  KUtils::DVector2 ideal;
};

using CalibrationPoints = KUtils::Table<CalibrationPoint, 100>;
