// The peer of lenscal's correction batch: the same work done directly with
// libjpeg-turbo and lensfun. Each image is decoded, corrected through
// lensfun's coordinate map of a poly5 calibration of similar strength
// (lfModifier::ApplyGeometryDistortion, one row at a time) with bilinear
// sampling of the 8-bit pixels, and encoded at JPEG quality 90; THREADS
// threads take the images one after the other and keep their buffers from
// one image to the next, as the batch's workers do.
//
//   lenscal_batch_peer THREADS OUTDIR IMAGE...

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>
#include <lensfun/lensfun.h>

namespace {

struct ErrorExit {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

void onError(j_common_ptr info) {
  (*info->err->output_message)(info);
  std::longjmp(reinterpret_cast<ErrorExit *>(info->err)->jump, 1);
}

bool decode(const char *path, std::vector<unsigned char> &rgb, int &w, int &h) {
  FILE *f = std::fopen(path, "rb");
  if (!f) return false;
  jpeg_decompress_struct info;
  ErrorExit err;
  info.err = jpeg_std_error(&err.manager);
  err.manager.error_exit = onError;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&info);
    std::fclose(f);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, f);
  jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  w = static_cast<int>(info.output_width);
  h = static_cast<int>(info.output_height);
  rgb.resize(static_cast<size_t>(w) * h * 3);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = rgb.data() + static_cast<size_t>(info.output_scanline) * w * 3;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  std::fclose(f);
  return true;
}

bool encode(const char *path, const std::vector<unsigned char> &rgb, int w, int h) {
  FILE *f = std::fopen(path, "wb");
  if (!f) return false;
  jpeg_compress_struct info;
  ErrorExit err;
  info.err = jpeg_std_error(&err.manager);
  err.manager.error_exit = onError;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&info);
    std::fclose(f);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, f);
  info.image_width = w;
  info.image_height = h;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 90, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<unsigned char *>(rgb.data()) + static_cast<size_t>(info.next_scanline) * w * 3;
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return std::fclose(f) == 0;
}

// Bilinear sample of 8-bit RGB at (x, y); black outside.
void sample(const std::vector<unsigned char> &rgb, int w, int h, float x, float y, unsigned char *out) {
  const float fx0 = std::floor(x), fy0 = std::floor(y);
  const int ix = static_cast<int>(fx0), iy = static_cast<int>(fy0);
  const float fx = x - fx0, fy = y - fy0;
  const float ws[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
  float sum[3] = {0, 0, 0};
  for (int k = 0; k < 4; ++k) {
    const int px = ix + (k & 1), py = iy + (k >> 1);
    if (px < 0 || py < 0 || px >= w || py >= h) continue;
    const unsigned char *p = &rgb[(static_cast<size_t>(py) * w + px) * 3];
    for (int c = 0; c < 3; ++c) sum[c] += ws[k] * p[c];
  }
  for (int c = 0; c < 3; ++c) out[c] = static_cast<unsigned char>(std::min(255.0f, sum[c] + 0.5f));
}

// A thread's buffers, kept between images.
struct Buffers {
  std::vector<unsigned char> src, dst;
  std::vector<float> coords;
};

bool correct(const char *in, const std::string &out, Buffers &b) {
  std::vector<unsigned char> &src = b.src, &dst = b.dst;
  std::vector<float> &coords = b.coords;
  int w, h;
  if (!decode(in, src, w, h)) return false;
  lfLens lens;
  lens.Type = LF_RECTILINEAR;
  lens.CropFactor = 1.0f;
  lens.AspectRatio = static_cast<float>(std::max(w, h)) / std::min(w, h);
  lfLensCalibDistortion calib = {LF_DIST_MODEL_POLY5, 50.0f, {-0.06f, -0.01f, 0.0f}};
  lens.AddCalibDistortion(&calib);
  lfModifier modifier(&lens, 1.0f, w, h);
  modifier.Initialize(&lens, LF_PF_U8, 50.0f, 2.8f, 1000.0f, 1.0f, LF_RECTILINEAR, LF_MODIFY_DISTORTION, false);
  dst.resize(src.size());
  coords.resize(static_cast<size_t>(w) * 2);
  for (int y = 0; y < h; ++y) {
    modifier.ApplyGeometryDistortion(0.0f, static_cast<float>(y), w, 1, coords.data());
    unsigned char *row = &dst[static_cast<size_t>(y) * w * 3];
    for (int x = 0; x < w; ++x) sample(src, w, h, coords[2 * x], coords[2 * x + 1], row + 3 * x);
  }
  return encode(out.c_str(), dst, w, h);
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: lenscal_batch_peer THREADS OUTDIR IMAGE...\n");
    return 2;
  }
  const int threads = std::max(1, std::atoi(argv[1]));
  const std::string outDir = argv[2];
  const int count = argc - 3;
  std::atomic<int> next{0}, failed{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      Buffers buffers;
      for (int i; (i = next++) < count;) {
        const std::string out = outDir + "/peer" + std::to_string(i) + ".jpg";
        if (!correct(argv[3 + i], out, buffers)) ++failed;
      }
    });
  for (std::thread &t : pool) t.join();
  std::printf("done %d failed %d\n", count - failed.load(), failed.load());
  return failed ? 1 : 0;
}
