#pragma once

// The converter's one process-wide record of settings: filled from the
// command line and read by every conversion and listing.

namespace Klimg2Exr {

struct ConverterSettings {
  int half = 0;
  int sRGB = 0;
  int info = 0;
  int dataWindow = 0;
  int outputMode = 0; // 0 one single-part file, 1 one file per channel, 2 one multi-part file
  int maxChannelNameLength = 31;
  int compression = 3;               // index into the compression table ("zip")
  float dwaCompressionLevel = -1.0f; // below 0: not set
  char *channelName = nullptr;       // owned copy of -channel's value
  int bufferSizeMB = 500;            // 0: no limit
  float gamma = 1.0f;
  int gammaSet = 0;
  int threads = 0;
  int verbose = 1;
};

ConverterSettings &settings();
// Back to the defaults (the channel name freed); for tests and start-up.
void resetSettings();

// The compression table: names as -compression takes them, and the lines
// per OpenEXR block that the band plan rounds to.
constexpr int kCompressionCount = 10;
const char *compressionName(int index);
int compressionLinesPerBlock(int index);
// Index of the name (ASCII case ignored); -1 when unknown.
int findCompression(const char *name);

} // namespace Klimg2Exr
