#pragma once

// Saving a pixel buffer channel by channel: each channel goes into its own
// file named after the channel (beauty.png, beauty.Diffuse.png ...), with
// optional channel folders and frame numbers, through the pixel-buffer
// writer of the chosen format.

#include "imagefiles/pixel_buffer.h"
#include "utils/error_chain.h"

namespace KUtils {

// Writes every channel that the flags and the buffer's own channel flags
// leave (see DefaultImageWriter::writeImage), each paired with the first
// alpha channel. One code-7 record per channel that failed; empty when all
// were written.
ErrorChain SaveChannelFiles_pb(const char *fileName, PixelBufferInterface *buffer, int formatIndex, int frame,
                               char separator, int frameDigits, bool channelFolders, int flags, bool colorChannelFolder,
                               float pixelAspect);

// The output name of one channel; true when the name got a channel folder.
bool makeChannelFileName(const char *fileName, const PixelChannelInfo *channel, char separator, bool insertFrame,
                         int frame, int frameDigits, char *out, int outSize, bool channelFolders,
                         bool colorChannelFolder);

// One channel through the writer of formatIndex's row (-1: by the name's
// extension). Code 5 for an unknown extension or index and for formats
// without a pixel-buffer writer (psd, klimg).
ErrorChain SaveImageFile_pb(const char *fileName, PixelBufferInterface *buffer, int channel, int alphaChannel,
                            int formatIndex, int flags, float pixelAspect);
ErrorChain SaveImageFile_pb(const char *fileName, PixelBufferInterface *buffer, int channel, int alphaChannel,
                            int formatIndex);

} // namespace KUtils
