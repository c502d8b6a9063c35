// The peer of lenscal's correction batch at its best: the same work done directly
// with libjpeg-turbo, lensfun and OpenCV. Each image is decoded, corrected through
// lensfun's coordinate map of a poly5 calibration of similar strength
// (lfModifier::ApplyGeometryDistortion), computed once for each image size and
// turned into OpenCV's 16-bit fixed-point form by cv::convertMaps
// (PEER_NOCACHE=1 computes it for every image), resampled by cv::remap
// (INTER_LINEAR, black outside) and encoded at JPEG quality 90 (libjpeg's
// defaults, 4:2:0). THREADS threads take the images one after the other and keep
// their buffers from one image to the next, as the batch's workers do;
// PEER_CV_THREADS sets OpenCV's own threads (default 0: none, one image per
// thread). The map is made in bands of rows on THREADS threads (lensfun maps any
// rectangle of rows on its own, and cv::convertMaps any band): made on one, its
// half second of a 24 MP photo held every other worker, once each had decoded its
// photo, and set the harness's rate from four threads on.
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

#include <mutex>

// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>
#include <lensfun/lensfun.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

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

// A thread's buffers, kept between images.
struct Buffers {
  std::vector<unsigned char> src, dst;
};

// The map of one image size, computed once by lensfun and converted to OpenCV's fixed-point
// form; a thread holds its own reference, so a new size never changes a map in use.
struct RemapMaps {
  cv::Mat map1, map2;
};
std::mutex mapLock;
int mapW = 0, mapH = 0;
int mapThreads = 1;
RemapMaps maps;
RemapMaps ensureMap(int w, int h) {
  std::lock_guard<std::mutex> g(mapLock);
  static const bool nocache = getenv("PEER_NOCACHE") != nullptr;
  if (!nocache && mapW == w && mapH == h) return maps;
  lfLens lens;
  lens.Type = LF_RECTILINEAR;
  lens.CropFactor = 1.0f;
  lens.AspectRatio = static_cast<float>(std::max(w, h)) / std::min(w, h);
  lfLensCalibDistortion calib = {LF_DIST_MODEL_POLY5, 50.0f, {-0.06f, -0.01f, 0.0f}};
  lens.AddCalibDistortion(&calib);
  lfModifier modifier(&lens, 1.0f, w, h);
  modifier.Initialize(&lens, LF_PF_U8, 50.0f, 2.8f, 1000.0f, 1.0f, LF_RECTILINEAR, LF_MODIFY_DISTORTION, false);
  cv::Mat xy(h, w, CV_32FC2);
  RemapMaps made;
  made.map1.create(h, w, CV_16SC2);
  made.map2.create(h, w, CV_16UC1);
  const int bands = std::max(1, std::min(mapThreads, h));
  std::vector<std::thread> makers;
  for (int b = 0; b < bands; ++b)
    makers.emplace_back([&, b] {
      const int y0 = static_cast<int>(static_cast<long long>(h) * b / bands);
      const int y1 = static_cast<int>(static_cast<long long>(h) * (b + 1) / bands);
      if (y1 <= y0) return;
      modifier.ApplyGeometryDistortion(0.0f, static_cast<float>(y0), w, y1 - y0, xy.ptr<float>(y0));
      cv::Mat map1 = made.map1.rowRange(y0, y1), map2 = made.map2.rowRange(y0, y1);
      cv::convertMaps(xy.rowRange(y0, y1), cv::Mat(), map1, map2, CV_16SC2, false);
    });
  for (std::thread &t : makers) t.join();
  maps = made;
  mapW = w;
  mapH = h;
  return maps;
}

bool correct(const char *in, const std::string &out, Buffers &b) {
  int w, h;
  if (!decode(in, b.src, w, h)) return false;
  const RemapMaps m = ensureMap(w, h);
  b.dst.resize(b.src.size());
  cv::Mat src(h, w, CV_8UC3, b.src.data()), dst(h, w, CV_8UC3, b.dst.data());
  cv::remap(src, dst, m.map1, m.map2, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar());
  return encode(out.c_str(), b.dst, w, h);
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: lenscal_batch_peer THREADS OUTDIR IMAGE...\n");
    return 2;
  }
  const int threads = std::max(1, std::atoi(argv[1]));
  mapThreads = threads;
  const std::string outDir = argv[2];
  const int count = argc - 3;
  cv::setNumThreads(getenv("PEER_CV_THREADS") ? atoi(getenv("PEER_CV_THREADS")) : 0);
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
