#pragma once

// The processor engine: one element pass over all rows of the output, one row
// per work item on the thread pool. Every row writes only its own row of the
// output and of the preview and reads the inputs only, so rows need no lock
// and the result does not depend on the number of threads.

#include <climits>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tools/kdenoise/denoise_options.h"
#include "utils/multi_threaded_for.h"

class DenoiseChannel;

class DenoiseMultithreaded : public KUtils::MultiThreadedFor {
public:
  static constexpr int kMaxFrames = 21;

  // The channels of one frame for the pass; every one may be null.
  struct FrameInputs {
    const DenoiseChannel *element = nullptr; // tone-mapped, divided by its filter
    const DenoiseChannel *filter = nullptr;
    const DenoiseChannel *normals = nullptr;
    const DenoiseChannel *positions = nullptr;
    const DenoiseChannel *noiseLevel = nullptr;
    const DenoiseChannel *defocusAmount = nullptr;
    const DenoiseChannel *diffuseFilter = nullptr; // features, single pass only
    const DenoiseChannel *reflectionFilter = nullptr;
    const DenoiseChannel *refractionFilter = nullptr;
    float frameNumber = 0.0f;
    // The channels may hold a band of the frame's rows only: their row 0 is frame row
    // bandTop, and the frame has frameHeight rows (0: the channels' own height).
    int bandTop = 0, frameHeight = 0;
  };

  // frames[0] is the frame being denoised; at most kMaxFrames are used. The
  // output must be a three-float channel of frame 0's element size. The
  // result is added to its pixels, or with replaceOutput written over them
  // (0 where a pixel is left alone): the output may then be frame 0's element
  // itself, as each block's result is held until every block that reads its
  // rows has finished, and written then.
  DenoiseMultithreaded(const FrameInputs *frames, int frameCount, DenoiseChannel *output, const DenoiseOptions &options,
                       PreviewTarget *preview, bool replaceOutput = false);

  // How many rows above and below its own a block reads with these options: the reach of
  // its pixels and the patches' two beyond.
  static int rowsAround(const DenoiseOptions &options);

  // Rows go to the pool in blocks of this many: a candidate offset's
  // differences are shared by the patches of neighbouring rows too.
  static constexpr int kBlockRows = 16;

  // The rows this pass works on (the region's rows with useRegion).
  int rowCount() const;
  // The blocks of kBlockRows rows of the pass.
  int blockCount() const;
  // The work items: the blocks, each cut into parts of its columns when several threads
  // share the pass, so that its last blocks keep them all busy to the end. The result
  // does not depend on the cut.
  int itemCount() const { return blockCount() * blockParts; }
  // A block's result held until it may be written (a replaced output).
  struct HeldBlock {
    int yFirst = 0, yLast = -1;
    std::vector<float> rows; // kBlockRows rows of the output's width, three floats a pixel
  };
  // Rows first .. last of the pass (counted as rowCount counts them), into the
  // output or into the held block: runs runFirst .. runEnd - 1 of kdenoise::kRunLanes
  // columns each, counted from the pass's first column.
  void denoiseRows(int first, int last, HeldBlock *block = nullptr, int runFirst = 0, int runEnd = INT_MAX);
  void body(int item, int *abort, int threadIndex, int numThreads) override;
  const char *getThreadName() override { return "kdenoise rows"; }
  // Why a block of rows failed (out of memory, ...); empty while none did. A failed block
  // stops the job; read it once the job has ended.
  const std::string &failure() const { return failureText; }

  // The row pointers of one input, made before the rows run so that the row
  // kernel allocates nothing and reads a pixel with one multiply.
  struct View {
    std::vector<const float *> rows;
    int width = 0, height = 0, floats = 0;
    bool present() const { return floats > 0; }
    // The channel's rows as rows top .. of a frame of frameHeight rows (0: its own
    // height); the frame's other rows are null and never read.
    void set(const DenoiseChannel *c, int top = 0, int frameHeight = 0);
    void rgb(int x, int y, double out[3]) const {
      const float *p = rows[y] + static_cast<long>(x) * floats;
      if (floats == 1) {
        out[0] = out[1] = out[2] = p[0];
      } else if (floats == 2) {
        out[0] = p[0];
        out[1] = p[1];
        out[2] = 0.0;
      } else {
        out[0] = p[0];
        out[1] = p[1];
        out[2] = p[2];
      }
    }
    double grey(int x, int y) const { return rows[y][static_cast<long>(x) * floats]; }
  };

  // A worker's memory for the runs of its rows.
  struct RunScratch;

private:
  std::mutex failureLock;
  std::string failureText;

  // The blocks of a replaced output: results held, blocks finished, and how
  // many blocks on either side read a block's rows.
  std::mutex heldLock;
  std::vector<char> blockDone;
  std::map<int, HeldBlock> held;
  std::vector<std::vector<float>> spareRows;
  int readingBlocks = 0;
  // The blocks whose parts are under way, and how many parts of each block are left.
  std::map<int, HeldBlock> working;
  std::vector<int> partsLeft;
  // How many parts a block is cut into, and the runs of columns of each.
  int blockParts = 1, runsPerPart = INT_MAX;
  // The image rows of the pass's rows first .. last that exist in the image and the output,
  // and its columns; false when no row does.
  bool imageRows(int first, int last, int &yFirst, int &yLast) const;
  void columns(int &xBegin, int &xEnd) const;
  // Counts a part of the block done; true for its last part (under heldLock).
  bool partFinishes(int blockIndex);
  // Asks the window to show image rows yFirst .. yLast.
  void repaintRows(int yFirst, int yLast);
  // Writes the held blocks that no unfinished block reads any more; under heldLock.
  void writeFinishedBlocks();
  // The block's result row y (output width x 3 floats); null when the output is written directly.
  float *resultRow(HeldBlock *block, int y);
  // Pixels x0 .. x1-1 of image rows yFirst .. yLast (at most kBlockRows).
  void denoiseRun(int yFirst, int yLast, int x0, int x1, RunScratch *scratch, HeldBlock *block);

  struct FrameViews {
    View element, filter, normals, positions, noiseLevel, defocusAmount, features[3];
    double frameNumber = 0.0;
  };

  FrameViews frames_[kMaxFrames];
  int frameCount_ = 0;
  DenoiseChannel *output_;
  DenoiseOptions options_;
  PreviewTarget *preview_;
  bool inverseToneCurve_ = true;
  bool replaceOutput_ = false;
};
