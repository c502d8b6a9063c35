// Test helper: loads a bitmap through the bitmap library and shows what the
// loader delivered.
//
//   image_dump FILE [OUT]        LoadImageFileSimple; prints
//                                "width height channels bitsPerPixel bytesPerPixel"
//                                and with OUT writes width x height x 4 floats
//                                (little-endian RGBA, top row first)
//   image_dump -header FILE      the same line from LoadImageHeader
//   image_dump -array FILE [OUT] the PNG or JPEG memory loader on the file's bytes
//   image_dump -save OUT FILE    loads FILE and saves it with SaveImageFile
//   image_dump -savef OUT FILE   loads FILE and saves it with SaveImageFileFloat
//   image_dump -hash FILE        getImageContentHash: prints the hash, exit 1 when none
//   image_dump -detect FILE      prints getImageFileType and the detection row
//   image_dump -versions         the image libraries' versions, one per line
//   image_dump -savepb OUT FILE BITS ALPHA [INTERLEAVED]
//                                loads FILE and saves it through the pixel-buffer
//                                writer of OUT's extension (jpg, bmp, tga, sgi/rgb, pic,
//                                hdr, tif, else png; BITS for PNG, SGI and TIFF; alpha
//                                channel when ALPHA is 1; TIFF samples interleaved when
//                                INTERLEAVED is 1)
//   image_dump -write OUT FILE [-format N] [-flags F] [-frame K] [options]
//                                loads FILE into a pixel buffer of colour (id 1) and alpha
//                                (id 2) channels and writes it with the image writer's
//                                writeImage; prints the main output name and the result,
//                                exits with the first record's code. Options: -render (ids
//                                126/125), -channel/-intchannel/-failchannel/-nosave NAME
//                                (extra channels), -digits, -separator, -folders,
//                                -colorfolder, -corrections, -exr-compression, -exr-bits,
//                                -exr-extra, -png-bits, -tiff-bits, -tiff-interleaved,
//                                -sgi-bits, -jpeg-quality, -tga-type, -aspect, -info N=V,
//                                -camera FOCAL
//                                In correction mode 0 the buffer delivers the square roots
//                                of red, green and blue (a visible stand-in correction).
//   image_dump -benchwrite N OUT FILE [options of -write]
//                                writes FILE's picture N times through writeImage;
//                                prints the fastest write in seconds (for bench/)
//   image_dump -select FILE LAYER ALPHA [OUT]
//                                LoadImageFile with the two selection texts (the
//                                Photoshop layer group and alpha channel; "" for none),
//                                printing and writing as image_dump FILE [OUT]
//   image_dump -tiles FILE [LEVEL OUT]
//                                the tile loader of FILE (EXR or TIFF): prints
//                                "mipmapped tileW tileH levels roundUp width height channels",
//                                the value range, one "level i nx ny w h" line per level and
//                                "tiles N" after loading every tile of every level; with LEVEL
//                                and OUT writes that level's floats
//   image_dump -bench N FILE     loads FILE N times into a plain image; prints the
//                                fastest load in seconds (for bench/)
//
// A failure prints the result's text and exits with its first code. The image
// checks every pixel call: a pixel outside the image, or before allocate,
// ends the program with exit code 99. Anything thrown that nothing caught
// (out of memory) is reported on standard error with exit code 98.

#include <Imath/half.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <algorithm>
#include <memory>
#include <new>
#include <functional>
#include <string>
#include <vector>

#include "imagefiles/bitmap/bmp/bmp_file.h"
#include "imagefiles/bitmap/hdr/hdr_file.h"
#include "imagefiles/bitmap/image_formats.h"
#include "imagefiles/bitmap/jpeg/jpeg_file.h"
#include "imagefiles/bitmap/pic/pic_file.h"
#include "imagefiles/bitmap/png/png_file.h"
#include "imagefiles/bitmap/sgi/sgi_file.h"
#include "imagefiles/bitmap/tga/tga_file.h"
#include "imagefiles/bitmap/tiff/tiff_file.h"
#include "imagefiles/bitmap/tiff/tiff_tile_loader.h"
#include "imagefiles/bitmap/exr/exr_tile_loader.h"
#include "imagefiles/pixel_buffer.h"
#include "imagefiles/writer/default_image_writer.h"
#include "imagefiles/writer/image_writer_settings.h"
#include "utils/escaped_exception.h"
#include "utils/file_replacement.h"
#include "utils/page_block.h"
#include "utils/console.h"
#include "utils/process_start.h"
#include "utils/program_options.h"

namespace {

class CheckedImage : public ImgBuffer {
public:
  void setSize(int w, int h) override {
    width = w;
    height = h;
  }
  int allocate() override {
    if (width <= 0 || height <= 0) fail("allocate with size %d x %d", width, height);
    const size_t n = size_t(width) * size_t(height);
    // A picture this process cannot hold is the reader's out-of-memory failure.
    try {
      floats.assign(n * 4, 0.0f);
      argb.assign(n, 0);
    } catch (const std::bad_alloc &) {
      deallocate();
      return 0;
    }
    allocated = true;
    return 1;
  }
  void deallocate() override {
    floats.clear();
    argb.clear();
    allocated = false;
  }
  void setPixel(int x, int y, uint32_t v) override {
    float *p = at(x, y);
    argb[size_t(y) * size_t(width) + size_t(x)] = v;
    p[0] = float((v >> 16) & 0xFF) / 255.0f;
    p[1] = float((v >> 8) & 0xFF) / 255.0f;
    p[2] = float(v & 0xFF) / 255.0f;
    p[3] = float(v >> 24) / 255.0f;
  }
  void setPixelFloat(int x, int y, const float rgba[4]) override {
    std::memcpy(at(x, y), rgba, 4 * sizeof(float));
    usedFloats = true;
  }

  int width = 0, height = 0;
  bool allocated = false;
  bool usedFloats = false;
  std::vector<float> floats;
  std::vector<uint32_t> argb;

private:
  [[noreturn]] static void fail(const char *format, int a, int b) {
    std::fprintf(stderr, "image_dump: ");
    std::fprintf(stderr, format, a, b);
    std::fprintf(stderr, "\n");
    std::exit(99);
  }
  float *at(int x, int y) {
    if (!allocated) fail("pixel (%d, %d) before allocate", x, y);
    if (x < 0 || y < 0 || x >= width || y >= height) fail("pixel (%d, %d) outside the image", x, y);
    return &floats[(size_t(y) * size_t(width) + size_t(x)) * 4];
  }
};

// The loaded picture as a pixel buffer with all three views: colour (index
// 0, id 1) and alpha (index 1, id 2), or the render ids 126 and 125, and any
// extra channels a test asks for. Every pixel format is delivered: integer
// formats clamp to 0..1 and scale, float and half formats carry the values.
class ImagePixelBuffer : public PluginBase, public KUtils::PixelBufferInterface3 {
public:
  struct Channel {
    std::string name;
    int type;
    int id;
    int flags = 0;
    bool fails = false;
  };

  explicit ImagePixelBuffer(const CheckedImage &i, bool renderIds = false) : image(i) {
    channels.push_back({"RGB", KUtils::kPixelChannelColor, renderIds ? 126 : 1});
    channels.push_back({"Alpha", KUtils::kPixelChannelFloat, renderIds ? 125 : 2});
  }
  PluginBase *getPlugin() override { return this; }
  PluginInterface *getInterface(int64_t id) override {
    if (id == KUtils::kPixelBufferInterfaceId || id == KUtils::kPixelBufferInterface2Id ||
        id == KUtils::kPixelBufferInterface3Id)
      return static_cast<KUtils::PixelBufferInterface3 *>(this);
    return nullptr;
  }
  int getWidth() override { return image.width; }
  int getHeight() override { return image.height; }
  int getNumChannels() override { return int(channels.size()); }
  int getChannelInfo(int index, KUtils::PixelChannelInfo *out) override {
    if (index < 0 || index >= getNumChannels()) return 0;
    out->type = channels[size_t(index)].type;
    out->name = channels[size_t(index)].name.c_str();
    out->id = channels[size_t(index)].id;
    return 1;
  }
  int findChannel(int id) override {
    for (size_t i = 0; i < channels.size(); ++i)
      if (channels[i].id == id) return int(i);
    return -1;
  }
  int getChannelFlags(int index) override {
    return index >= 0 && index < getNumChannels() ? channels[size_t(index)].flags : 0;
  }
  int getChannelPixels(int channel, int alpha, const KUtils::PixelRect *rect, int format, int bytes, void *buffer,
                       int bgr, int, void **) override {
    if (channel < 0 || channel >= getNumChannels() || channels[size_t(channel)].fails || !rect || rect->x0 < 0 ||
        rect->y0 < 0 || rect->x1 > image.width || rect->y1 > image.height || rect->width <= 0 || rect->height <= 0)
      return 0;
    const int pixelBytes = KUtils::getBytesPerPixel(format);
    const int components = format / 100 == 1 ? 1 : format / 100 == 2 ? 3 : 4;
    const int sample = format % 100;
    if (pixelBytes == 0 || int64_t(rect->width) * rect->height * pixelBytes > bytes) return 0;
    const Channel &c = channels[size_t(channel)];
    uint8_t *out = static_cast<uint8_t *>(buffer);
    for (int y = rect->y0; y < rect->y1; ++y)
      for (int x = rect->x0; x < rect->x1; ++x) {
        const float *p = &image.floats[(size_t(y) * size_t(image.width) + size_t(x)) * 4];
        const uint32_t index = uint32_t(y) * uint32_t(image.width) + uint32_t(x);
        float v[4] = {p[0], p[1], p[2], alpha >= 0 ? p[3] : 1.0f};
        if (corrected)
          for (int k = 0; k < 3; ++k) v[k] = std::sqrt(std::max(v[k], 0.0f));
        if (c.type == KUtils::kPixelChannelInt) {
          if (format == KUtils::kPixelGrey32) {
            std::memcpy(out, &index, 4);
            out += 4;
            continue;
          }
          v[0] = v[1] = v[2] = float(index) / float(uint32_t(image.width) * uint32_t(image.height));
        } else if (c.id == 2 || c.id == 125) {
          v[0] = v[1] = v[2] = p[3];
        }
        if (components == 1) v[0] = (v[0] + v[1] + v[2]) / 3.0f;
        if (bgr && components > 1) std::swap(v[0], v[2]);
        for (int k = 0; k < components; ++k) {
          const float f = std::min(std::max(v[k], 0.0f), 1.0f);
          const bool halfSample = (components == 1 && sample == 3) || (components > 1 && sample == 2);
          const bool floatSample = (components == 1 && sample == 4) || (components > 1 && sample == 3);
          if (floatSample) {
            std::memcpy(out, &v[k], 4);
            out += 4;
          } else if (halfSample) {
            const half h(v[k]);
            std::memcpy(out, &h, 2);
            out += 2;
          } else if (sample == 2) { // one-component unsigned 32-bit
            const uint32_t u = uint32_t(double(f) * 4294967295.0 + 0.5);
            std::memcpy(out, &u, 4);
            out += 4;
          } else if (sample == 1) {
            const uint16_t u = uint16_t(f * 65535.0f + 0.5f);
            std::memcpy(out, &u, 2);
            out += 2;
          } else {
            *out++ = uint8_t(f * 255.0f + 0.5f);
          }
        }
      }
    return 1;
  }
  int getChannelPixels(int channel, int alpha, const KUtils::PixelRect *rect, int format, int bytes, void *buffer,
                       int bgr, int n, void **filters, int mode) override {
    corrected = mode == KUtils::kPixelApplyCorrections;
    const int ok = getChannelPixels(channel, alpha, rect, format, bytes, buffer, bgr, n, filters);
    corrected = false;
    return ok;
  }

  std::vector<Channel> channels;
  bool corrected = false; // the test's colour correction: square roots of red, green and blue

private:
  const CheckedImage &image;
};

int report(const KUtils::ErrorChain &result) {
  std::printf("%s\n", result.getText().ptr());
  const int code = result.getCode(0);
  return code ? code : 1;
}

void printInfo(const IMGINFO &info) {
  std::printf("%d %d %d %d %d\n", info.width, info.height, info.channels, info.bitsPerPixel, info.bytesPerPixel);
}

bool writeFloats(const char *name, const CheckedImage &image) {
  FILE *f = std::fopen(name, "wb");
  if (!f) return false;
  const size_t n = image.floats.size();
  const bool ok = std::fwrite(image.floats.data(), sizeof(float), n, f) == n;
  return std::fclose(f) == 0 && ok;
}

// The whole file, read only when it is a regular file (a pipe would wait for a writer, a
// device be read without end); 0 or the reason's code (utils/file_replacement.h).
int readBytes(const char *name, std::vector<uint8_t> &bytes) {
  std::string content;
  const int code = KUtils::readRegularFile(name, content);
  bytes.assign(content.begin(), content.end());
  return code;
}

// The cheapest destination: floats for float pixels, bytes for byte pixels,
// and rows in the type the file stores them (what OpenImageIO's read_image
// gives in the native type), no checks, so a benchmark measures the decoder.
// Its storage is taken the way the tools' own images take theirs (PageBlock:
// fresh pages, huge where the kernel offers them), so the load costs what it
// costs them; only the storage the decoder writes is ever touched.
class PlainImage : public ImgBuffer {
public:
  void setSize(int w, int h) override {
    width = w;
    height = h;
  }
  int allocate() override {
    const size_t n = size_t(width) * size_t(height);
    return argb.allocate(n * sizeof(uint32_t)) && floats.allocate(n * 4 * sizeof(float)) ? 1 : 0;
  }
  void deallocate() override {}
  void setPixel(int x, int y, uint32_t v) override { argb.as<uint32_t>()[size_t(y) * size_t(width) + size_t(x)] = v; }
  void setPixelFloat(int x, int y, const float rgba[4]) override {
    std::memcpy(&floats.as<float>()[(size_t(y) * size_t(width) + size_t(x)) * 4], rgba, 4 * sizeof(float));
  }
  // Storage for whole rows is made at the first one, when their type is known.
  void setRow(int x, int y, int count, int channels, ImgSampleType type, const void *samples) override {
    const size_t pixelBytes = size_t(channels) * size_t(type);
    if (!rows.data() && !rows.allocate(size_t(width) * size_t(height) * pixelBytes)) {
      outOfMemory = true;
      return;
    }
    std::memcpy(&rows.as<uint8_t>()[(size_t(y) * size_t(width) + size_t(x)) * pixelBytes], samples,
                size_t(count) * pixelBytes);
  }
  int width = 0, height = 0;
  bool outOfMemory = false;
  KUtils::PageBlock argb, floats, rows;
};

int bench(int runs, const char *file) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    PlainImage image;
    const auto t0 = std::chrono::steady_clock::now();
    KUtils::ErrorChain result = LoadImageFileSimple(file, &image, nullptr);
    const auto t1 = std::chrono::steady_clock::now();
    if (result.isError()) return report(result);
    if (image.outOfMemory) {
      std::fprintf(stderr, "image_dump: no memory for the rows of %s\n", file);
      return 4;
    }
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  std::printf("%.6f\n", best);
  return 0;
}

void printUsage(FILE *out) {
  std::fputs("usage: image_dump [-header|-array|-hash|-detect] FILE [OUT] | -save OUT FILE | "
             "-savef OUT FILE | -versions\n",
             out);
}

int usage() {
  printUsage(stderr);
  return 2;
}

// A number argument is the whole text: the tool ends with its usage status at anything else,
// before it has written a file.
int wholeArgument(const char *text) {
  long long v = 0;
  if (KUtils::readIntegerValue(text, INT_MIN, INT_MAX, &v) == KUtils::ValueReading::Taken) return int(v);
  KUtils::refuseCommandLine("image_dump", nullptr, "\"%s\" is not a whole number", text ? text : "");
  std::exit(2);
}

int load(const char *file, const char *out) {
  CheckedImage image;
  IMGINFO info;
  KUtils::ErrorChain result = LoadImageFileSimple(file, &image, &info);
  if (result.isError()) return report(result);
  printInfo(info);
  if (out && !writeFloats(out, image)) return 7;
  return 0;
}

int loadArray(const char *file, const char *out) {
  std::vector<uint8_t> bytes;
  if (const int code = readBytes(file, bytes)) {
    std::printf("Cannot read \"%s\": %s\n", file, KUtils::fileOpenErrorText(code).c_str());
    return 1;
  }
  const bool png = bytes.size() >= 4 && bytes[1] == 'P' && bytes[2] == 'N' && bytes[3] == 'G';
  CheckedImage image;
  IMGINFO info;
  IMGINFO header;
  const uint8_t *data = bytes.empty() ? nullptr : bytes.data();
  const int size = int(bytes.size());
  KUtils::ErrorChain result = png ? LoadPNGArrayHeader(data, size, &header) : LoadJPGArrayHeader(data, size, &header);
  if (!result.isError())
    result = png ? LoadPNGArray(data, size, &image, &info) : LoadJPGArray(data, size, &image, &info);
  if (result.isError()) return report(result);
  printInfo(info);
  if (out && !writeFloats(out, image)) return 7;
  return 0;
}

int save(const char *out, const char *file, bool asFloat) {
  CheckedImage image;
  IMGINFO info;
  KUtils::ErrorChain result = LoadImageFileSimple(file, &image, &info);
  if (result.isError()) return report(result);
  IMGINFO outInfo = info;
  outInfo.width = image.width;
  outInfo.height = image.height;
  if (asFloat) {
    result = SaveImageFileFloat(out, &outInfo, image.floats.data());
  } else if (image.usedFloats) {
    IMGINFO converted;
    uint32_t *argb = convertFloatToArgb(&outInfo, image.floats.data(), &converted);
    if (!argb) return 4;
    result = SaveImageFile(out, &converted, argb);
    std::free(argb);
  } else {
    result = SaveImageFile(out, &outInfo, image.argb.data());
  }
  if (result.isError()) return report(result);
  printInfo(info);
  return 0;
}

int savePixelBuffer(const char *out, const char *file, int bits, bool alpha, bool interleaved) {
  CheckedImage image;
  IMGINFO info;
  KUtils::ErrorChain result = LoadImageFileSimple(file, &image, &info);
  if (result.isError()) return report(result);
  ImagePixelBuffer pb(image);
  const char *dot = std::strrchr(out, '.');
  std::string ext = dot ? dot + 1 : "";
  for (char &c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  const int alphaChannel = alpha ? 1 : -1;
  KUtils::imageWriterSettings().pngBitsPerChannel = bits;
  KUtils::imageWriterSettings().sgiBitsPerChannel = bits;
  if (ext == "jpg") {
    result = SaveJPGFile_pb(out, &pb, 0, alphaChannel, 0);
  } else if (ext == "bmp") {
    result = SaveBMPFile_pb(out, &pb, 0, alphaChannel, 0);
  } else if (ext == "tga") {
    result = SaveTGAFile_pb(out, &pb, 0, alphaChannel, 0);
  } else if (ext == "sgi" || ext == "rgb") {
    result = SaveSGIFile_pb(out, &pb, 0, alphaChannel, 0);
  } else if (ext == "pic") {
    result = SavePICFile_pb(out, &pb, 0, alphaChannel, 0);
  } else if (ext == "hdr") {
    result = SaveHDRFile_pb(out, &pb, 0, alphaChannel, 0);
  } else if (ext == "tif" || ext == "tiff") {
    KUtils::imageWriterSettings().tiffBitsPerChannel = bits;
    KUtils::imageWriterSettings().tiffInterleaved = interleaved ? 1 : 0;
    result = SaveTIFFile_pb(out, &pb, 0, alphaChannel, 0);
  } else {
    result = SavePNGFile_pb(out, &pb, 0, alphaChannel, 0);
  }
  if (result.isError()) return report(result);
  printInfo(info);
  return 0;
}

// -write OUT FILE [options]: FILE loaded into the test pixel buffer and
// written with the image writer's writeImage. Prints the main output name
// (getOutputFileName) and the result's text; exits with the first code.
// With runs > 0 (-benchwrite N OUT FILE [options]) the picture is written N
// times and only the fastest writeImage in seconds is printed.
int writeThroughWriter(int argc, char **argv, int runs = 0) {
  const int first = runs > 0 ? 3 : 2;
  const char *out = argv[first];
  CheckedImage image;
  IMGINFO info;
  KUtils::ErrorChain result = LoadImageFileSimple(argv[first + 1], &image, &info);
  if (result.isError()) return report(result);
  KUtils::ImageWriterInterface *writer = KUtils::newDefaultImageWriter();
  KUtils::DefaultImageWriter *w = static_cast<KUtils::DefaultImageWriter *>(writer);
  int format = -1, flags = 0, frame = 0;
  bool renderIds = false;
  std::vector<ImagePixelBuffer::Channel> channels;
  // A channel's id is 1000 plus the position of its name among the arguments, as the tests
  // that read the ids back count them.
  auto channelId = [argc, argv](const char *text) {
    for (int k = 0; k < argc; ++k)
      if (text >= argv[k] && text <= argv[k] + std::strlen(argv[k])) return 1000 + k;
    return 1000;
  };
  auto whole = [](const char *name, std::function<void(int)> apply) {
    return KUtils::integerOption(name, INT_MIN, INT_MAX, [apply](long long v) { apply(int(v)); });
  };
  auto channel = [&](const char *name, int kind, int flags_, bool fails) {
    KUtils::OptionSpec o = KUtils::textOption(name, nullptr);
    o.apply = [&, kind, flags_, fails](const KUtils::OptionValue &v) {
      channels.push_back({v.text, kind, channelId(v.text), flags_, fails});
      return std::string();
    };
    return o;
  };
  KUtils::CommandLineTable table;
  table.program = "image_dump";
  table.usage = printUsage;
  table.refusedStatus = 2;
  table.options = {
      KUtils::switchOption("-render", [&] { renderIds = true; }),
      whole("-format", [&](int v) { format = v; }),
      whole("-frame", [&](int v) { frame = v; }),
      whole("-digits", [&](int v) { w->setFrameDigits(v); }),
      KUtils::textOption("-separator", [&](const char *v) { w->setChannelSeparator(v[0]); }),
      whole("-folders", [&](int v) { w->setChannelFolders(v != 0); }),
      whole("-colorfolder", [&](int v) { w->setColorChannelFolder(v != 0); }),
      whole("-corrections", [&](int v) { w->setWriteColorCorrections(v); }),
      channel("-channel", KUtils::kPixelChannelColor, 0, false),
      channel("-intchannel", KUtils::kPixelChannelInt, 0, false),
      channel("-failchannel", KUtils::kPixelChannelColor, 0, true),
      channel("-nosave", KUtils::kPixelChannelColor, 0x20, false),
      whole("-exr-compression", [&](int v) { w->KUtils::writer_detail::ExrSettings::setCompression(v); }),
      whole("-exr-bits", [&](int v) { w->KUtils::writer_detail::ExrSettings::setBitsPerChannel(v); }),
      KUtils::textOption(
          "-exr-extra",
          [&](const char *v) { w->KUtils::writer_detail::ExrSettings::setExtraAttributes(KUtils::CharString(v)); }),
      whole("-png-bits", [&](int v) { w->KUtils::writer_detail::PngSettings::setBitsPerChannel(v); }),
      whole("-tiff-bits", [&](int v) { w->KUtils::writer_detail::TiffSettings::setBitsPerChannel(v); }),
      whole("-tiff-interleaved", [&](int v) { w->setInterleaved(v); }),
      whole("-sgi-bits", [&](int v) { w->KUtils::writer_detail::SgiSettings::setBitsPerChannel(v); }),
      whole("-jpeg-quality", [&](int v) { w->setQuality(v); }),
      whole("-tga-type", [&](int v) { w->setImageType(v); }),
      KUtils::realOption("-aspect", KUtils::kAnyFloat, [&](double v) { w->setPixelAspect(float(v)); }),
      KUtils::realOption("-camera", KUtils::kAnyFloat,
                         [&](double v) {
                           // A camera with focal length and f-number VALUE; the rest identity / zero.
                           KUtils::ExrCameraInfo camera;
                           camera.valid = true;
                           for (int k = 0; k < 16; k += 5) camera.transform[k] = 1.0f;
                           camera.focalLength = float(v);
                           camera.fNumber = camera.focalLength / 10.0f;
                           w->KUtils::writer_detail::ExrSettings::setCameraInfo(camera);
                         }),
  };
  // Flags in C's forms (0x20, 040, 32), whole.
  KUtils::OptionSpec flagsOption = KUtils::textOption("-flags", nullptr);
  flagsOption.apply = [&flags](const KUtils::OptionValue &v) {
    char *end = nullptr;
    errno = 0;
    const long n = std::strtol(v.text, &end, 0);
    if (!*end && errno == 0 && n >= INT_MIN && n <= INT_MAX && !std::isspace(static_cast<unsigned char>(*v.text))) {
      flags = int(n);
      return std::string();
    }
    return std::string("is not a number of flags");
  };
  table.options.push_back(flagsOption);
  KUtils::OptionSpec infoOption = KUtils::textOption("-info", nullptr);
  infoOption.apply = [&w](const KUtils::OptionValue &v) {
    const char *eq = std::strchr(v.text, '=');
    if (!eq) return std::string("is no NAME=VALUE");
    RIInfoMap pairs = w->getInfoPairs();
    pairs.insert(std::string(v.text, size_t(eq - v.text)).c_str(), KUtils::CharString(eq + 1));
    w->setInfoPairs(pairs);
    return std::string();
  };
  table.options.push_back(infoOption);
  const KUtils::CommandLineResult line = KUtils::parseCommandLine(table, argc, argv, first + 2);
  if (!line.run) {
    KUtils::deleteDefaultImageWriter(writer);
    return line.status;
  }
  ImagePixelBuffer pb(image, renderIds);
  pb.channels.insert(pb.channels.end(), channels.begin(), channels.end());
  if (runs > 0) {
    double best = 1e30;
    for (int i = 0; i < runs && !result.isError(); ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      result = writer->writeImage(out, format, &pb, flags, frame);
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    KUtils::deleteDefaultImageWriter(writer);
    if (result.isError()) return report(result);
    std::printf("%.6f\n", best);
    return 0;
  }
  result = writer->writeImage(out, format, &pb, flags, frame);
  char name[512];
  writer->getOutputFileName(out, format, flags, frame, name, sizeof name);
  KUtils::deleteDefaultImageWriter(writer);
  std::printf("%s\n", name);
  std::printf("%s\n", result.getText().ptr());
  return result.getCode(0);
}

// -tiles FILE [LEVEL OUT]: describes FILE with the tile loader of its kind
// (EXR by the extension .exr, else TIFF), then loads every tile of every level
// into an image of the level's size; with LEVEL and OUT writes that level's
// floats. Prints the description and "tiles N" (tiles loaded), or the first
// failing tile and its result (exit code = its code).
int loadTiles(const char *file, int keepLevel, const char *out) {
  const char *dot = std::strrchr(file, '.');
  const bool exr = dot && strcasecmp(dot, ".exr") == 0;
  std::unique_ptr<MipMapTileLoaderParams> loader;
  KUtils::ErrorChain result;
  if (exr) {
    auto *params = new EXRTileLoaderParams;
    loader.reset(params);
    params->fileName = file;
    LoadEXRMipMapInfo(result, file, params);
  } else {
    auto *params = new TIFTileLoaderParams;
    loader.reset(params);
    params->fileName = file;
    result = LoadTIFHeaderEx(file, params);
  }
  if (result.isError()) return report(result);
  MipMapTileLoaderParams &l = *loader;
  std::printf("%d %d %d %d %d %d %d %d\n", l.isMipMapped, l.tileWidth, l.tileHeight, l.numLevels, l.roundUp, l.width,
              l.height, l.channels);
  std::printf("%g %g %g %g %g %g %g %g\n", l.minValue[0], l.minValue[1], l.minValue[2], l.minValue[3], l.maxValue[0],
              l.maxValue[1], l.maxValue[2], l.maxValue[3]);
  int loaded = 0;
  for (int level = 0; level < l.numLevels; ++level) {
    const MipMapLevel &m = l.levels[level];
    std::printf("level %d %d %d %d %d\n", level, m.numXTiles, m.numYTiles, m.width, m.height);
    CheckedImage image;
    image.setSize(m.width, m.height);
    image.allocate();
    for (int ty = 0; ty < m.numYTiles; ++ty)
      for (int tx = 0; tx < m.numXTiles; ++tx) {
        l.loadTile(result, tx, ty, level, &image);
        if (result.isError()) {
          std::printf("tile %d %d %d\n", level, tx, ty);
          return report(result);
        }
        ++loaded;
      }
    if (level == keepLevel && out && !writeFloats(out, image)) return 7;
  }
  std::printf("tiles %d\n", loaded);
  return 0;
}

} // namespace

int run(int argc, char **argv) {
  if (argc < 2) return usage();
  int answered = 0;
  for (int a = 1; a < argc; ++a)
    if (KUtils::answerStandardRequest(argv[a], "image_dump", printUsage, &answered)) return answered;
  const std::string first = argv[1];
  // Every mode's operands stand in fixed places (those of -write, -benchwrite before their
  // options): a word there that begins with '-' is a mistyped option, never a file to write.
  const int optionsFrom = first == "-write" ? 4 : first == "-benchwrite" ? 5 : argc;
  if (const char *stray = KUtils::firstOptionLikeOperand(std::min(argc, optionsFrom), argv, 2)) {
    KUtils::refuseUnknownOption("image_dump", stray, printUsage);
    return 2;
  }
  if (first == "-versions") {
    KUtils::Table<ImageLibraryVersion> list;
    getImageLibraryVersions(list);
    for (int i = 0; i < list.count(); ++i) std::printf("%s %s\n", list[i].name.ptr(), list[i].version.ptr());
    return 0;
  }
  if (first == "-savepb" && (argc == 6 || argc == 7))
    return savePixelBuffer(argv[2], argv[3], wholeArgument(argv[4]), argv[5][0] == '1', argc == 7 && argv[6][0] == '1');
  if (first == "-write" && argc >= 4) return writeThroughWriter(argc, argv);
  if (first == "-benchwrite" && argc >= 5) return writeThroughWriter(argc, argv, std::max(1, wholeArgument(argv[2])));
  if (first == "-select" && (argc == 5 || argc == 6)) {
    // LoadImageFile with the two selection texts ("" for none).
    CheckedImage image;
    IMGINFO info;
    KUtils::ErrorChain result = LoadImageFile(argv[2], argv[3], argv[4], &image, &info);
    if (result.isError()) return report(result);
    printInfo(info);
    if (argc == 6 && !writeFloats(argv[5], image)) return 7;
    return 0;
  }
  if (first == "-tiles" && (argc == 3 || argc == 5))
    return loadTiles(argv[2], argc == 5 ? wholeArgument(argv[3]) : -1, argc == 5 ? argv[4] : nullptr);
  if (first == "-bench" && argc == 4) return bench(std::max(1, wholeArgument(argv[2])), argv[3]);
  if (first == "-header" && argc == 3) {
    IMGINFO info;
    KUtils::ErrorChain result = LoadImageHeader(argv[2], &info);
    if (result.isError()) return report(result);
    printInfo(info);
    return 0;
  }
  if (first == "-array" && (argc == 3 || argc == 4)) return loadArray(argv[2], argc == 4 ? argv[3] : nullptr);
  if ((first == "-save" || first == "-savef") && argc == 4) return save(argv[2], argv[3], first == "-savef");
  if (first == "-hash" && argc == 3) {
    char hash[64] = {};
    if (!getImageContentHash(argv[2], hash, sizeof hash)) return 1;
    std::printf("%s\n", hash);
    return 0;
  }
  if (first == "-detect" && argc == 3) {
    KUtils::ErrorChain result;
    const int row = detectImageTypeInternal(&result, argv[2]);
    std::printf("%d %d %s\n", getImageFileType(argv[2]), row, result.getText().ptr());
    return 0;
  }
  static const char *const kModes[] = {"-versions", "-savepb", "-write", "-benchwrite", "-select", "-tiles", "-bench",
                                       "-header",   "-array",  "-save",  "-savef",      "-hash",   "-detect"};
  if (KUtils::looksLikeOption(argv[1])) {
    for (const char *mode : kModes)
      if (first == mode) return usage(); // a mode with the wrong number of operands
    KUtils::refuseUnknownOption("image_dump", argv[1], printUsage);
    return 2;
  }
  if (argc > 3) return usage();
  return load(argv[1], argc == 3 ? argv[2] : nullptr);
}

int main(int argc, char **argv) {
  KUtils::startProcess();
  // Whatever escapes (out of memory outside a picture's own storage) fails the run with its
  // reason instead of ending it by SIGABRT.
  // What it prints is its result: output that cannot be written fails the run.
  return KUtils::finishStandardOutput(KUtils::runCatchingAll("image_dump", 98, [&] { return run(argc, argv); }));
}
