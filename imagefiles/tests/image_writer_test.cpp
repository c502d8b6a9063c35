// The image writer object: its interfaces by id, its format rows, and which
// settings belong to the object and which to the process.

#include <gtest/gtest.h>

#include <OpenEXR/ImfInputFile.h>

#include <cstring>

#include "imagefiles/bitmap/image_formats.h"
#include "imagefiles/bitmap/exr/exr_bitmap.h"
#include "imagefiles/writer/channel_files.h"
#include "imagefiles/writer/default_image_writer.h"
#include "imagefiles/writer/raw_image_saving.h"
#include "utils/path_utils.h"
#include "imagefiles/tests/bitmap_test_support.h"

namespace {

using namespace KUtils;

// Pairs newDefaultImageWriter with deleteDefaultImageWriter instead of a plain delete, so a test
// that returns early from a failed ASSERT still gives the writer back the right way.
struct WriterDeleter {
  void operator()(ImageWriterInterface *w) const { deleteDefaultImageWriter(w); }
};
using WriterPtr = std::unique_ptr<ImageWriterInterface, WriterDeleter>;

// Goes from the writer to its plugin, looks the id up there and then checks the type. Null
// therefore means either an unknown id or an object that is not an I, so the type and the id
// passed in must belong together; several callers below use the result without testing it.
template <typename I> I *query(ImageWriterInterface *w, int64_t id) {
  PluginInterface *i = w->getPlugin()->getInterface(id);
  return i ? dynamic_cast<I *>(i) : nullptr;
}

TEST(ImageWriter, InterfacesById) {
  WriterPtr writer(newDefaultImageWriter());
  ASSERT_TRUE(writer);
  PluginBase *plugin = writer->getPlugin();
  // The writer's own id must lead back to the very object that was created, not to a second one
  // beside it.
  EXPECT_EQ(plugin->getInterface(kImageWriterInterfaceId), writer.get());
  const struct {
    int64_t id;
    const char *name;
  } table[] = {
      {2005120902, "EXT_IMAGE_WRITER_INTERFACE"},
      {2007020801, "EXT_EXRSETTINGS"},
      {2007101701, "EXT_IMAGE_WRITER_FILENAME_FORMAT"},
      {2007111501, "EXT_PNGSETTINGS"},
      {2007111505, "EXT_JPEGSETTINGS"},
      {2008012306, "EXT_TIFFSETTINGS"},
      {2010050702, "EXT_SGISETTINGS"},
      {2010081801, "EXT_RAW_IMAGE_SETTINGS"},
      {2010110901, "EXT_TGASETTINGS"},
      {2014100901, "EXT_COLOR_CORRECTION_SETTINGS"},
      {2015111116, "EXT_KELO_INFO"},
  };
  // Ids and names are spelled out as literals above, so changing one of them in the plugin shows
  // up here as a failure. Each interface must also report the id it was asked for and point back
  // to the one plugin.
  for (const auto &row : table) {
    PluginInterface *i = plugin->getInterface(row.id);
    // An ASSERT, because the lines after it dereference the pointer.
    ASSERT_NE(i, nullptr) << row.id;
    EXPECT_EQ(i->getInterfaceID(), row.id);
    EXPECT_STREQ(i->getInterfaceName(), row.name);
    EXPECT_EQ(i->getPlugin(), plugin);
    i->release();
  }
  // Near misses as well as nonsense: 2005120901 is one below the writer's own id in the table. An
  // id that is not matched exactly gives null, not the nearest interface.
  for (int64_t id : {int64_t(0), int64_t(2005120901), int64_t(2010111001), int64_t(2016060856), int64_t(-1)})
    EXPECT_EQ(plugin->getInterface(id), nullptr) << id;
  // Deleting null must do nothing; the check is simply that the call returns.
  deleteDefaultImageWriter(nullptr);
}

TEST(ImageWriter, FormatRows) {
  WriterPtr writer(newDefaultImageWriter());
  EXPECT_EQ(writer->getNumFormats(), 11);
  ImageFormatDesc row;
  // Filling the row with a known byte makes it possible to see afterwards that a refused call
  // wrote nothing into it.
  std::memset(&row, 'x', sizeof row);
  // With 11 formats the valid indices are 0 to 10, so 11 and -1 are the first values outside on
  // either side.
  EXPECT_FALSE(writer->getFormat(11, &row));
  EXPECT_FALSE(writer->getFormat(-1, &row));
  EXPECT_EQ(row.extensions[0], 'x');
  ASSERT_TRUE(writer->getFormat(10, &row));
  EXPECT_STREQ(row.extensions, "klimg");
  EXPECT_STREQ(row.description, "Kelo image file (*.klimg)");
  // Extensions are joined by semicolons without a dot, while the description repeats them as
  // patterns parted by spaces. The first row checked has one extension, this one has three.
  ASSERT_TRUE(writer->getFormat(4, &row));
  EXPECT_STREQ(row.extensions, "sgi;rgb;rgba");
  EXPECT_STREQ(row.description, "Silicon Graphics (*.sgi *.rgb *.rgba)");
}

TEST(ImageWriter, ProcessWideAndPerObjectSettings) {
  // These settings live as long as the process, so they are copied here and put back at the end;
  // changed values left behind would reach every later test. The one ASSERT in this test stands
  // before the first setter, so an early return leaves nothing altered.
  ImageWriterSettings saved = imageWriterSettings();
  WriterPtr first(newDefaultImageWriter());
  auto *exr = query<ExrSettingsInterface>(first.get(), kExrSettingsInterfaceId);
  auto *png = query<PngSettingsInterface>(first.get(), kPngSettingsInterfaceId);
  auto *jpeg = query<JpegSettingsInterface>(first.get(), kJpegSettingsInterfaceId);
  auto *tiff = query<TiffSettingsInterface>(first.get(), kTiffSettingsInterfaceId);
  auto *sgi = query<SgiSettingsInterface>(first.get(), kSgiSettingsInterfaceId);
  ASSERT_TRUE(exr && png && jpeg && tiff && sgi);
  // These are the starting values, and they hold only as long as no earlier test in the same
  // process has left its own settings behind.
  EXPECT_EQ(exr->getCompression(), 0);
  EXPECT_EQ(exr->getBitsPerChannel(), 32);
  EXPECT_EQ(png->getCompressionLevel(), 5);
  EXPECT_EQ(png->getBitsPerChannel(), 8);
  EXPECT_EQ(jpeg->getQuality(), 85);
  EXPECT_EQ(tiff->getBitsPerChannel(), 8);
  EXPECT_EQ(tiff->getInterleaved(), 0);
  EXPECT_EQ(sgi->getBitsPerChannel(), 8);
  EXPECT_FALSE(exr->getCameraInfo().valid);

  // Same-named setters of different interfaces keep to their own settings.
  exr->setBitsPerChannel(16);
  png->setBitsPerChannel(16);
  sgi->setBitsPerChannel(12);
  tiff->setBitsPerChannel(32);
  jpeg->setQuality(40);
  query<FileNameFormatInterface>(first.get(), kFileNameFormatInterfaceId)->setFrameDigits(6);
  query<FileNameFormatInterface>(first.get(), kFileNameFormatInterfaceId)->setChannelSeparator('_');
  query<ColorCorrectionSettingsInterface>(first.get(), kColorCorrectionSettingsInterfaceId)
      ->setWriteColorCorrections(0);
  // Frame digits, separator and the colour correction switch are fields of the object itself, so
  // they are read from it directly and not from imageWriterSettings().
  auto *firstObject = static_cast<DefaultImageWriter *>(first->getPlugin());
  EXPECT_EQ(firstObject->frameDigits, 6);
  EXPECT_EQ(firstObject->writeColorCorrections, 0);

  // Created after all the changes made through the first writer. The format settings must show up
  // here, while the object's own fields must start from their defaults: 4 digits although the
  // first writer has 6, and '.' although it has '_'.
  WriterPtr second(newDefaultImageWriter());
  EXPECT_EQ(query<ExrSettingsInterface>(second.get(), kExrSettingsInterfaceId)->getBitsPerChannel(), 16);
  EXPECT_EQ(query<PngSettingsInterface>(second.get(), kPngSettingsInterfaceId)->getBitsPerChannel(), 16);
  EXPECT_EQ(query<SgiSettingsInterface>(second.get(), kSgiSettingsInterfaceId)->getBitsPerChannel(), 12);
  EXPECT_EQ(query<TiffSettingsInterface>(second.get(), kTiffSettingsInterfaceId)->getBitsPerChannel(), 32);
  EXPECT_EQ(query<JpegSettingsInterface>(second.get(), kJpegSettingsInterfaceId)->getQuality(), 40);
  auto *secondObject = static_cast<DefaultImageWriter *>(second->getPlugin());
  EXPECT_EQ(secondObject->channelSeparator, '.');
  EXPECT_EQ(secondObject->frameDigits, 4);
  EXPECT_FALSE(secondObject->channelFolders);
  EXPECT_FALSE(secondObject->colorChannelFolder);
  EXPECT_EQ(secondObject->writeColorCorrections, 1);
  // Nothing queried from the first writer is used after this point.
  first.reset();
  EXPECT_EQ(imageWriterSettings().jpegQuality, 40); // outlives the writer that set it

  auto *tga = query<TgaSettingsInterface>(second.get(), kTgaSettingsInterfaceId);
  // Set through the interface and read from the struct, which shows that the interface works on
  // the process-wide settings and keeps no value of its own.
  tga->setImageType(10);
  EXPECT_EQ(imageWriterSettings().tgaImageType, 10);
  imageWriterSettings() = saved;
}

TEST(ImageWriter, SharedTextsTablesAndRecords) {
  ImageWriterSettings saved = imageWriterSettings();
  WriterPtr writer(newDefaultImageWriter());
  auto *exr = query<ExrSettingsInterface>(writer.get(), kExrSettingsInterfaceId);
  CharString text("float exposure=1.5");
  exr->setExtraAttributes(text);
  // The two holders are the local variable and the settings.
  EXPECT_EQ(text.refCount(), 2); // shared, not copied
  // Setting the same text again must let go of the old reference as it takes the new one;
  // otherwise the count would climb to 3.
  exr->setExtraAttributes(text);
  EXPECT_EQ(text.refCount(), 2);
  {
    // A third holder, alive only inside this block, which is why the count below is 3 and not 2.
    CharString stored = exr->getExtraAttributes();
    EXPECT_EQ(stored.ptr(), text.ptr());
    exr->setExtraAttributes(imageWriterSettings().exrExtraAttributes); // the stored text itself
    EXPECT_EQ(text.refCount(), 3);
  }
  ExrCameraInfo camera;
  camera.valid = true;
  camera.fov = 0.75f;
  exr->setCameraInfo(camera);
  EXPECT_TRUE(exr->getCameraInfo().valid);
  EXPECT_EQ(exr->getCameraInfo().fov, 0.75f);

  auto *raw = query<RawImageSettingsInterface>(writer.get(), kRawImageSettingsInterfaceId);
  // The addresses are made up. The test works because the table is only stored and compared, and
  // no callback is called through it.
  Table<RegionChannelCallback *> channels;
  channels.append(reinterpret_cast<RegionChannelCallback *>(0x10));
  channels.append(reinterpret_cast<RegionChannelCallback *>(0x20));
  raw->setChannels(&channels);
  ASSERT_EQ(raw->getChannels()->count(), 2);
  EXPECT_EQ((*raw->getChannels())[1], reinterpret_cast<RegionChannelCallback *>(0x20));
  // Null empties the list; the getter still returns a table, now with a count of 0.
  raw->setChannels(nullptr);
  EXPECT_EQ(raw->getChannels()->count(), 0);
  raw->setWidth(640);
  raw->setHeight(480);
  raw->setPixelAspect(1.25f);
  // Five different numbers, so that a field stored in the wrong place would not go unnoticed:
  // height is the last and must come back as 5.
  RIRenderRegion region{1, 2, 3, 4, 5};
  raw->setRenderRegion(&region);
  EXPECT_EQ(raw->getRenderRegion()->height, 5);
  EXPECT_EQ(raw->getWidth(), 640);
  EXPECT_EQ(raw->getPixelAspect(), 1.25f);
  RISceneInfo scene;
  scene.renderTime = 1234;
  scene.setSceneName("kitchen");
  raw->setSceneInfo(&scene);
  // Changing the caller's scene after the call must not reach the stored one, so the setter has to
  // keep its own copy of the name.
  scene.setSceneName("other");
  EXPECT_EQ(raw->getSceneInfo()->renderTime, 1234u);
  EXPECT_STREQ(raw->getSceneInfo()->sceneName, "kitchen");
  // The argument is the stored record itself. A setter that freed the old name before copying the
  // new one would read freed memory here.
  raw->setSceneInfo(raw->getSceneInfo());
  EXPECT_STREQ(raw->getSceneInfo()->sceneName, "kitchen");

  auto *info = query<KeloInfoInterface>(writer.get(), kKeloInfoInterfaceId);
  RIInfoMap pairs;
  insertInfoPair(pairs, "camera", "cam1");
  info->setInfoPairs(pairs);
  RIInfoMap back = info->getInfoPairs();
  int found = 0;
  // Counting instead of stopping at the first match proves that the pair is there exactly once,
  // whatever else the map holds.
  for (auto it = back.begin(); it != back.end(); ++it)
    if (std::strcmp(infoKeyText(it), "camera") == 0 && std::strcmp(infoValueText(it), "cam1") == 0) ++found;
  EXPECT_EQ(found, 1);
  // The same case as with the stored text above: the process-wide map is handed back to its own
  // setter.
  info->setInfoPairs(imageWriterSettings().infoPairs);

  imageWriterSettings() = saved;
}

TEST(ImageWriter, ChannelFileNames) {
  // A name is built as folder, stem, channel, frame, extension. RGB adds nothing to it, unless the
  // colour folder is on, when it is called rgba: out/ + rgba/ + beauty + .rgba + .0012 + .exr.
  // Spaces become underscores in the file name but stay in the folder name. Slashes and dots in a
  // channel name become underscores in both, so "a/../b" turns into a____b and cannot lead out of
  // the folder. Without an extension the frame follows the stem directly, as in shot0012.
  const struct {
    const char *file;
    const char *channel;
    int id;
    char separator;
    bool insertFrame, folders, colorFolder;
    const char *expected;
    bool folder;
  } table[] = {
      {"beauty.png", "RGB", 1, '.', false, false, false, "beauty.png", false},
      {"beauty.png", "Diffuse", 1000, '.', false, false, false, "beauty.Diffuse.png", false},
      {"beauty.png", "Raw GI", 1000, '_', false, false, false, "beauty_Raw_GI.png", false},
      {"out/beauty.exr", "Diffuse", 1000, '.', false, true, false, "out/Diffuse/beauty.Diffuse.exr", true},
      {"out/beauty.exr", "Raw GI", 1000, '.', false, true, false, "out/Raw GI/beauty.Raw_GI.exr", true},
      {"out/beauty.exr", "RGB", 126, '.', false, true, false, "out/beauty.exr", false},
      {"out/beauty.exr", "RGB", 126, '.', true, true, true, "out/rgba/beauty.rgba.0012.exr", true},
      {"beauty.exr", "Diffuse", 1000, '.', false, true, false, "beauty.Diffuse.exr", true},
      {"out\\beauty.exr", "Alpha", 2, '.', true, true, false, "out\\Alpha\\beauty.Alpha.0012.exr", true},
      {"out/beauty.exr", "a/../b", 1000, '.', false, true, false, "out/a____b/beauty.a____b.exr", true},
      {"shot", "RGB", 1, '.', true, false, false, "shot0012", false},
  };
  for (const auto &row : table) {
    PixelChannelInfo info;
    info.name = row.channel;
    info.id = row.id;
    info.type = kPixelChannelColor;
    char out[512];
    // Frame 12 at 4 digits gives 0012. The return value says that the channel calls for a folder,
    // not that the name contains one: "beauty.exr" has no directory part, so its result stays bare
    // and the call still returns true.
    const bool folder = makeChannelFileName(row.file, &info, row.separator, row.insertFrame, 12, 4, out, sizeof out,
                                            row.folders, row.colorFolder);
    EXPECT_STREQ(out, row.expected) << row.file << " " << row.channel;
    EXPECT_EQ(folder, row.folder) << row.file << " " << row.channel;
  }
  // Eight bytes hold seven characters and the terminator, so beauty.Diffuse.png is cut to
  // "beauty." and still ends properly.
  char small[8];
  PixelChannelInfo info;
  info.name = "Diffuse";
  info.id = 1000;
  makeChannelFileName("beauty.png", &info, '.', false, 0, 4, small, sizeof small, false, false);
  EXPECT_STREQ(small, "beauty.");
}

TEST(ImageWriter, DispatchAndRefusals) {
  bitmap_test::TempDir dir;
  bitmap_test::TestPixelBuffer pb(4, 3);
  WriterPtr writer(newDefaultImageWriter());
  // No buffer, an unknown extension, a row without a pixel-buffer writer.
  EXPECT_EQ(writer->writeImage((dir / "x.png").c_str(), -1, nullptr, 0, 0).getCode(0), 7);
  // The last argument is the format index, and -1 leaves the choice to the extension. Indices
  // outside the table, 11 and -2, get the same code 5 as an unknown extension.
  EXPECT_EQ(SaveImageFile_pb((dir / "x.xyz").c_str(), &pb, 0, 1, -1).getCode(0), 5);
  EXPECT_EQ(SaveImageFile_pb((dir / "x.png").c_str(), &pb, 0, 1, 11).getCode(0), 5);
  EXPECT_EQ(SaveImageFile_pb((dir / "x.png").c_str(), &pb, 0, 1, -2).getCode(0), 5);
  EXPECT_EQ(SaveImageFile_pb((dir / "x.psd").c_str(), &pb, 0, 1, -1).getCode(0), 5);
  // Index 10 is the klimg row. A given index wins over the name, so the .png ending does not help.
  EXPECT_EQ(SaveImageFile_pb((dir / "x.png").c_str(), &pb, 0, 1, 10).getCode(0), 5);
  EXPECT_FALSE(SaveImageFile_pb((dir / "x.png").c_str(), &pb, 0, 1, 0).isError());
  // Flags 2: the colour channel only. Flags 0: the alpha channel too, which
  // this buffer cannot deliver: one code-7 record, the colour file written.
  EXPECT_FALSE(writer->writeImage((dir / "y.tga").c_str(), -1, &pb, 2, 0).isError());
  EXPECT_TRUE(fileExists((dir / "y.tga").c_str()));
  ErrorChain result = writer->writeImage((dir / "z.tga").c_str(), -1, &pb, 0, 0);
  EXPECT_EQ(result.getCode(0), 7);
  EXPECT_EQ(result.getCode(1), 0);
  EXPECT_TRUE(fileExists((dir / "z.tga").c_str()));
  // A folder that does not exist: the message names the file and why.
  const std::string missing = dir / "none/w.png";
  result = writer->writeImage(missing.c_str(), -1, &pb, 2, 0);
  EXPECT_EQ(result.getCode(0), 7);
  // Once, in words: no function names of the saver, the file not named twice.
  EXPECT_EQ(std::string(result.getText().ptr()), "Could not write \"" + missing + "\": No such file or directory");
}

TEST(ImageWriter, ExrRowFailureAndUnwritableFile) {
  bitmap_test::TempDir dir;
  bitmap_test::TestPixelBuffer pb(5, 4);
  // Every sample gets a value that depends on its column, row and channel.
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x)
      for (int k = 0; k < 4; ++k) pb.at(x, y)[k] = float(x + 10 * y) + 0.25f * k;
  const std::string ok = dir / "ok.exr";
  ASSERT_FALSE(SaveEXRFile_pb(ok.c_str(), &pb, 0, 1, 0, 1.0f).isError());
  // The EXR path always asks without corrections, through the version-2 view.
  EXPECT_EQ(pb.lastMode, kPixelNoCorrections);
  // One call for each of the buffer's four rows.
  EXPECT_EQ(pb.version2Calls, 4);
  pb.failAtRow = 2;
  // Read before the failing save, as the bytes to compare with afterwards.
  const std::string before = files_test::readFile(ok);
  ErrorChain result = SaveEXRFile_pb(ok.c_str(), &pb, 0, 1, 0x200, 1.0f);
  EXPECT_EQ(result.getCode(0), 7);
  EXPECT_EQ(result.getCode(1), 0);
  // A save that failed half way keeps the file that was there.
  EXPECT_EQ(files_test::readFile(ok), before);
  // Switches the row failure off again, so that the next two refusals come from the path alone.
  pb.failAtRow = -1;
  EXPECT_EQ(SaveEXRFile_pb((dir / "missing/x.exr").c_str(), &pb, 0, 1, 0, 1.0f).getCode(0), 7);
  // A pipe is refused, never opened (the open would wait for a reader).
  ASSERT_EQ(mkfifo((dir / "pipe.exr").c_str(), 0600), 0);
  EXPECT_EQ(SaveEXRFile_pb((dir / "pipe.exr").c_str(), &pb, 0, 1, 0, 1.0f).getCode(0), 7);
}

TEST(ImageWriter, RawSaversReportFailures) {
  bitmap_test::TempDir dir;
  WriterPtr writer(newDefaultImageWriter());
  auto *raw = query<RawImageSettingsInterface>(writer.get(), kRawImageSettingsInterfaceId);
  auto *info = query<KeloInfoInterface>(writer.get(), kKeloInfoInterfaceId);
  ErrorChain result = SaveKLIMGFile((dir / "missing/x.klimg").c_str(), raw, info);
  EXPECT_EQ(result.getCode(0), -3);
  // A device that takes nothing: the failure is reported, never success.
  EXPECT_TRUE(SaveKLIMGFile("/dev/full", raw, info).isError());
  // The info interface is optional: null still gives a written file.
  EXPECT_FALSE(SaveKLIMGFile((dir / "x.klimg").c_str(), raw, nullptr).isError());
  EXPECT_EQ(SaveRawImageFile((dir / "x.png").c_str(), raw, false, 0, 4, info).getCode(0), 5);
  EXPECT_EQ(SaveRawImageFile((dir / "x.xyz").c_str(), raw, false, 0, 4, info).getCode(0), 5);
  // Frame 5 at 3 digits, put before the extension: y.005.klimg.
  EXPECT_FALSE(SaveRawImageFile((dir / "y.klimg").c_str(), raw, true, 5, 3, info).isError());
  EXPECT_TRUE(fileExists((dir / "y.005.klimg").c_str()));
  // klimg goes the raw way whatever the index; the frame number too.
  EXPECT_FALSE(writer->writeImage((dir / "z.klimg").c_str(), 0, nullptr, 0x4, 9).isError());
  EXPECT_TRUE(fileExists((dir / "z.0009.klimg").c_str()));
}

} // namespace
