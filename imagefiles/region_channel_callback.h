#pragma once

#include "utils/plugin_base.h"

namespace KUtils {

// The description of one channel of image region data: the render-image and
// EXR writers take a table of these when the channels are declared apart from
// the pixels. Only the describing operations live here; the region code that
// fills and combines pixels adds its own operations in a derived class.
class RegionChannelCallback : public PluginBase {
public:
  virtual int getType() = 0;         // channel type id, 1 to 6
  virtual int getAliasId() = 0;      // render-element id
  virtual const char *getName() = 0; // null when the channel has no name
  virtual int getFlags() = 0;        // value 2 set: the channel is not written to EXR
  // The channel's own rectangle; the base knows none and answers zeros.
  virtual void getBounds(int *x0, int *y0, int *x1, int *y1) {
    *x0 = *y0 = *x1 = *y1 = 0;
  }
};

}  // namespace KUtils
