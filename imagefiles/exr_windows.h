#pragma once

// Where an EXR file's pixels lie, in OpenEXR's own coordinates (boxes inclusive). The
// reader hands its callback a frame that holds the first part's display window and data
// window, and says here where they were; a scanline writer given the same windows writes
// that frame back with the file's own display and data windows, so a denoised file keeps
// its origin, its region and its overscan.
struct ExrWindows {
  bool known = false;
  int frameX = 0, frameY = 0;    // the frame's top-left pixel
  int display[4] = {0, 0, 0, 0}; // min x, min y, max x, max y
  int data[4] = {0, 0, 0, 0};
};
