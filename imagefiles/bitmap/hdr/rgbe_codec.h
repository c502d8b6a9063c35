#pragma once

// Radiance RGBE: header lines, float <-> RGBE conversion, flat and run-length
// scanlines. Every operation answers 0, or -1 after printing its message on
// standard error.

#include <cstdint>
#include <cstdio>

struct RGBEHeaderInfo {
  int valid = 0; // bit 0 programType, bit 1 gamma, bit 2 exposure
  char programType[16] = {};
  float gamma = 1.0f;
  float exposure = 1.0f;
};

enum { RGBE_VALID_PROGRAMTYPE = 0x01, RGBE_VALID_GAMMA = 0x02, RGBE_VALID_EXPOSURE = 0x04 };

// Four bytes for one pixel; black below 1e-32.
void float2rgbe(uint8_t rgbe[4], float red, float green, float blue);
void rgbe2float(float *red, float *green, float *blue, const uint8_t rgbe[4]);

int RGBE_WriteHeader(FILE *fp, int width, int height, const RGBEHeaderInfo *info);
// info may be null. height is the count of scanlines, width their length.
int RGBE_ReadHeader(FILE *fp, int *width, int *height, RGBEHeaderInfo *info);

int RGBE_WritePixels(FILE *fp, const float *rgb, int count);
int RGBE_WritePixels_RLE(FILE *fp, const float *rgb, int scanlineWidth, int scanlines);

// out: three floats per pixel, or four (alpha 1) with withAlpha.
int RGBE_ReadPixels(FILE *fp, float *out, int count, bool withAlpha);
int RGBE_ReadPixels_RLE(FILE *fp, float *out, int scanlineWidth, int scanlines, bool withAlpha);
// The fewest bytes that can hold width x height pixels: flat, or every
// scanline run-length coded in runs of the longest length.
uint64_t RGBE_SmallestPixelBytes(int width, int height);
// out: one word per pixel, the four bytes as stored (little-endian).
int RGBE_ReadPixelsRaw(FILE *fp, uint32_t *out, int count);
int RGBE_ReadPixelsRaw_RLE(FILE *fp, uint32_t *out, int scanlineWidth, int scanlines);
