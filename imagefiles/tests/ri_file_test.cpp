// The render image written and read back through the callback interface:
// the exact sequence of calls, random access through the info-tag table,
// appending, closing, note replacement in place and the writer's errors.

#include "imagefiles/ri_file.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "imagefiles/ri_file_note.h"
#include "ri_test_support.h"
#include "utils/tests/files_test_support.h"
#include "utils/file_stream.h"
#include "utils/mem_stream.h"
#include "utils/scratch_folder.h"

using namespace ritest;
using namespace RIFormat;
namespace fs = std::filesystem;

namespace {

// mkdtemp fills in the pattern where it stands, so the pattern has to be a writable string. Tests
// declare a TempDir before the files they put in it, so it is destroyed last and the folder goes
// after those objects.
class TempDir {
public:
  TempDir() {
    std::string tmpl = KUtils::scratchPattern("klimg_test");
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
  std::string file(const char *name) const { return path + "/" + name; }
  std::string path;
};

// Cuts each recorded line to the text before its first blank, so the order of calls can be
// compared without their arguments. A line with no blank, such as "note?", stays whole, because
// find gives npos and substr then takes everything.
std::vector<std::string> callNames(const std::vector<std::string> &lines) {
  std::vector<std::string> names;
  for (const auto &l : lines) {
    size_t end = l.find(' ');
    std::string name = l.substr(0, end);
    // Keep the tag type of filter calls: it is what orders the walk.
    if (name == "filterTag") name = l;
    names.push_back(name);
  }
  return names;
}

// Records the note question too, so that the whole call sequence shows.
class SequenceCallback : public RecordingCallback {
public:
  SequenceCallback() { recordFilter = true; }
  // A null text is the reader asking whether the note is wanted, and it is logged as "note?".
  // Answering true brings a second call with the text itself, so a note that is read leaves two
  // lines.
  bool note(const char *text) override {
    add(text ? "note " + hexText(text) : std::string("note?"));
    return true;
  }
};

// Hands back the code of readTags, 0 for a complete walk. The open is checked with EXPECT because
// gtest's ASSERT macros return without a value and cannot stand in a function that returns int.
int readFile(const std::string &path, RIFileCallback *callback) {
  RIFile file;
  EXPECT_FALSE(file.Open(path.c_str(), nullptr).isError());
  int rc = file.readTags(callback);
  file.Close();
  return rc;
}

TEST(RIFile, EveryTagIsDeliveredInFileOrderWithTheExactCalls) {
  TempDir dir;
  std::string path = dir.file("everything.klimg");
  RIFile writer;
  ASSERT_TRUE(writeEverything(writer, path.c_str(), true));

  SequenceCallback callback;
  ASSERT_EQ(readFile(path, &callback), 0);

  // Tag types show in hexadecimal. Tag 101 is filtered but no callback follows it, so 106, the
  // channel list, comes straight after.
  std::vector<std::string> want = {"filterTag 100", "resolution", "filterTag 101", "filterTag 106", "channelCount"};
  for (int i = 0; i < 8; ++i) want.push_back("channelInfo");
  // Two bands, channels from the last to the first (channel 6 has no pixels).
  const char *bandTags[] = {"filterTag 104", "filterTag 10e", "filterTag 102", "filterTag 105",
                            "filterTag 103", "filterTag 104", "filterTag 102"};
  // Seven of the eight channels have pixels, so the two bands give 14 pairs of filter call and
  // region call, the same 14 band regions that the info-tag table lists.
  for (int band = 0; band < 2; ++band)
    for (const char *t : bandTags) {
      want.push_back(t);
      want.push_back("region");
    }
  for (const char *t : {"filterTag 104", "filterTag 103", "filterTag 105", "filterTag 102", "filterTag 102"}) {
    want.push_back(t);
    want.push_back("region");
  }
  for (const char *t :
       {"filterTag 108", "cameraInfo",       "filterTag 109", "renderRegion", "filterTag 10a", "preview",
        "filterTag 10b", "sceneInfo",        "filterTag 10c", "stamp",        "filterTag 10d", "note?",
        "note",          "filterTag 10f",    "filterTag 110", "overlayTexts", "filterTag 111", "keloSettings",
        "filterTag 112", "colorCorrections", "filterTag 113", "keloInfo",     "filterTag 107"})
    want.push_back(t);
  EXPECT_EQ(callNames(callback.lines), want);

  // A few values that only the callback arguments show.
  EXPECT_EQ(callback.lines[1], "resolution 37 23 3fc00000"); // aspect 1.5
  // Indexes follow from the list above: 0 to 4 are the calls up to channelCount, 5 to 12 the eight
  // channelInfo calls, 13 the first region's filter call and 14 that region.
  EXPECT_EQ(callback.lines[5], "channelInfo 0 2 126 " + hexText("RGB color"));
  // At most 63 characters of a channel name are expected back, so the name given to the writer is
  // cut the same way before comparing.
  EXPECT_EQ(callback.lines[12],
            "channelInfo 7 1 117 " + hexText(std::string(allChannels()[7].name).substr(0, 63).c_str()));
  // The 27 characters cover the pixel count, channel, position, size and the two extra values: 444
  // is 37 x 12. The last channel, 7, comes first in the band. What the line holds after them is
  // not compared.
  EXPECT_EQ(callback.lines[14].substr(0, 27), "region 444 7 0 0 37 12 7 9 ");
  EXPECT_NE(std::find(callback.lines.begin(), callback.lines.end(), "renderRegion -1 3 4 20 10"), callback.lines.end());
  // The line ends after the blank because this scene info has a render time, 99, and no name.
  EXPECT_NE(std::find(callback.lines.begin(), callback.lines.end(), "sceneInfo 99 "), callback.lines.end());
}

// Looks tags up by index instead of walking the file, and reads the data of each one through the
// table.
TEST(RIFile, InfoTagTableGivesRandomAccessToTags) {
  TempDir dir;
  std::string path = dir.file("table.klimg");
  {
    RIFile writer;
    ASSERT_TRUE(writeEverything(writer, path.c_str(), true));
  }
  RIFile file;
  ASSERT_FALSE(file.Open(path.c_str(), nullptr).isError());
  ASSERT_EQ(file.readInfoTags(), 0);
  // resolution, tile info, 14 band regions + channel list, 5 typed regions,
  // preview, stamp, note, stamp text, overlay, settings, corrections.
  ASSERT_EQ(file.getNumInfoTags(), 2 + 1 + 14 + 5 + 7);
  // An index below zero or equal to the count has to be refused by all three accessors: a null
  // entry, or -1 for the size and for the read.
  EXPECT_EQ(file.getInfoTag(-1), nullptr);
  EXPECT_EQ(file.getInfoTag(file.getNumInfoTags()), nullptr);
  EXPECT_EQ(file.getInfoTagDataSize(-1), -1);
  EXPECT_EQ(file.getInfoTagDataSize(file.getNumInfoTags()), -1);
  EXPECT_EQ(file.readInfoTagData(file.getNumInfoTags(), nullptr), -1);

  int found = 0;
  for (int i = 0; i < file.getNumInfoTags(); ++i) {
    const INFOTAG *entry = file.getInfoTag(i);
    // The extra byte keeps the buffer non-empty for a tag without data, and leaves a zero after
    // the data.
    std::vector<char> data(static_cast<size_t>(file.getInfoTagDataSize(i)) + 1);
    ASSERT_EQ(file.readInfoTagData(i, data.data()), 0);
    if (entry->tag.type == TAG_NOTE) {
      ASSERT_EQ(file.getInfoTagDataSize(i), 1024);
      EXPECT_STREQ(data.data(), "A note about this render.");
      ++found;
    } else if (entry->tag.type == TAG_REGION_INT) {
      // The data of a region tag is the zlib stream of its pixels.
      std::vector<int32_t> pixels(entry->tag.p3 * entry->tag.p4);
      // zlib uses this length both ways: it goes in as the room in the buffer, in bytes at four a
      // pixel, and comes out as the number of bytes produced. That is why it is compared again
      // after the call.
      uLongf length = pixels.size() * 4;
      ASSERT_EQ(uncompress(reinterpret_cast<Bytef *>(pixels.data()), &length, reinterpret_cast<Bytef *>(data.data()),
                           file.getInfoTagDataSize(i)),
                Z_OK);
      ASSERT_EQ(length, pixels.size() * 4);
      // Test pixels follow a rule: 100000 times the channel index plus the pixel index. Channel 3
      // therefore starts at 300000, and a shifted or swapped pixel shows at once.
      for (size_t k = 0; k < pixels.size(); ++k) ASSERT_EQ(pixels[k], 3 * 100000 + static_cast<int>(k));
      ++found;
    }
  }
  // Each of the two bands has one integer region and the single typed regions add a third. The
  // count also guards against a loop that matches nothing and passes.
  EXPECT_EQ(found, 4); // the note and three integer regions
  file.Close();
}

TEST(RIFile, HeaderOnlyFileClosesWithAnEmptyTableAndSecondCloseFails) {
  TempDir dir;
  std::string path = dir.file("empty.klimg");
  RIFile file;
  ASSERT_FALSE(file.Create(path.c_str(), nullptr).isError());
  ASSERT_FALSE(file.WriteHeader(32).isError());
  ASSERT_FALSE(file.Close().isError());
  // 32 bytes of header and a 40-byte tag for a table with no entries. The table's offset is
  // therefore 32, right behind the header.
  EXPECT_EQ(fs::file_size(path), 72u);
  EXPECT_EQ(uint64_t{file.getHeader().infoTagsOffset}, 32u);
  KUtils::ErrorChain again = file.Close();
  ASSERT_TRUE(again.isError());
  EXPECT_STREQ(again.getText().ptr(), "[RIFile::Close] No file stream.\n");

  SequenceCallback callback;
  EXPECT_EQ(readFile(path, &callback), 0);
  // The table is itself a tag and passes through the filter, but no data callback belongs to it.
  EXPECT_EQ(callNames(callback.lines), std::vector<std::string>{"filterTag 107"});
}

TEST(RIFile, AppendingKeepsOldTagsAndExtendsTheTable) {
  TempDir dir;
  std::string path = dir.file("append.klimg");
  {
    RIFile writer;
    ASSERT_TRUE(writeDenoiserOrder(writer, path.c_str()));
  }
  // Taken while the old table still ends the file, so that its start can be worked out below.
  uintmax_t before = fs::file_size(path);
  {
    RIFile appender;
    ASSERT_TRUE(appendNoteAndRegion(appender, path.c_str()));
  }
  // Table of 3 entries (resolution, channel list, region) replaced by one of 5.
  RIFile file;
  ASSERT_FALSE(file.Open(path.c_str(), nullptr).isError());
  ASSERT_EQ(file.readInfoTags(), 0);
  ASSERT_EQ(file.getNumInfoTags(), 5);
  EXPECT_EQ(file.getInfoTag(3)->tag.type, static_cast<uint32_t>(TAG_NOTE));
  // The old table took 40 bytes of tag header and 3 entries of 48, that is 184 bytes at the end of
  // the file. The note starts exactly there, so appending writes over the old table and leaves no
  // stale one between the tags.
  EXPECT_EQ(uint64_t{file.getInfoTag(3)->offset}, before - 40 - 3 * 48);
  EXPECT_EQ(file.getInfoTag(4)->tag.type, static_cast<uint32_t>(TAG_REGION_3F));
  file.Close();

  SequenceCallback callback;
  ASSERT_EQ(readFile(path, &callback), 0);
  std::vector<std::string> names = callNames(callback.lines);
  // The last six calls are the two appended tags, in the order written, and then the new table.
  EXPECT_EQ(std::vector<std::string>(names.end() - 6, names.end()),
            (std::vector<std::string>{"filterTag 10d", "note?", "note", "filterTag 102", "region", "filterTag 107"}));
}

TEST(RIFile, UnclosedFileReadsAndRebuildsItsIndex) {
  TempDir dir;
  std::string path = dir.file("unclosed.klimg");
  {
    // What a writer that stopped half way leaves (through a stream of the caller's:
    // a file the writer creates by name is dropped unless closed).
    PFileStream stream;
    ASSERT_EQ(stream.create(path.c_str(), 0), 0);
    RIFile writer;
    // The false leaves out the close, so neither the table nor its offset in the header gets
    // written.
    ASSERT_TRUE(writeEverything(writer, path.c_str(), false, &stream));
  } // destroyed without Close: no table, header offset 0
  RIFile file;
  ASSERT_FALSE(file.Open(path.c_str(), nullptr).isError());
  // With a header offset of 0 there is no table to load, and the index is built by scanning the
  // tags. The header keeps its 0 afterwards.
  ASSERT_EQ(file.readInfoTags(), 0);
  EXPECT_EQ(uint64_t{file.getHeader().infoTagsOffset}, 0u);
  // Every tag is listed by the scan, the unindexed ones too.
  EXPECT_EQ(file.getNumInfoTags(), 2 + 1 + 14 + 5 + 11);
  EXPECT_EQ(uint64_t{file.getInfoTag(0)->offset}, 32u);
  RecordingCallback callback;
  // The walk works on the same open file after the scan has moved through it, and reaching the end
  // without a table tag is no error.
  EXPECT_EQ(file.readTags(&callback), 0);
  file.Close();
}

TEST(RIFile, FilterDecidesWhatIsRead) {
  TempDir dir;
  std::string path = dir.file("filter.klimg");
  RIFile writer;
  ASSERT_TRUE(writeSaverOrder(writer, path.c_str()));

  // Logs the tag through the base class and then gives a fixed answer. The answer has no default,
  // so set it before reading.
  struct SkipAll : SequenceCallback {
    int answer;
    int filterTag(const TAGHEADER *tag) override {
      SequenceCallback::filterTag(tag);
      return answer;
    }
  };
  SkipAll skip;
  skip.answer = 2;
  // Answer 2 passes over the tag's data and goes on, so the walk still ends with 0. Answer 0
  // breaks it off at the first tag with -9.
  EXPECT_EQ(readFile(path, &skip), 0);
  // rfind with position 0 matches at the start of the line alone, so this asks whether the line
  // begins with "filterTag". A data callback in the log would fail it.
  for (const auto &line : skip.lines) EXPECT_EQ(line.rfind("filterTag", 0), 0u) << line;
  SkipAll stop;
  stop.answer = 0;
  EXPECT_EQ(readFile(path, &stop), -9);
  EXPECT_EQ(stop.lines, std::vector<std::string>{"filterTag 100"});
}

TEST(RIFile, FalseAnswersStopWithTheTagsCode) {
  TempDir dir;
  std::string path = dir.file("codes.klimg");
  RIFile writer;
  ASSERT_TRUE(writeEverything(writer, path.c_str(), true));

  // Accepts everything except the one callback named in which, so the code returned by the walk
  // can come from that refusal alone.
  struct Refuse : RecordingCallback {
    std::string which;
    bool no(const std::string &name) { return name != which; }
    bool resolution(int, int, float) override { return no("resolution"); }
    bool channelCount(int) override { return no("channelCount"); }
    bool channelInfo(int, int, int, const char *) override { return no("channelInfo"); }
    bool region(KUtils::PagedBuffer &, int, int, int, int, int, int, int, int) override { return no("region"); }
    bool cameraInfo(const RICameraInfo *) override { return no("cameraInfo"); }
    bool keloInfo(RIInfoMap *) override { return no("keloInfo"); }
    bool renderRegion(const RIRenderRegion *) override { return no("renderRegion"); }
    bool preview(KUtils::PagedBuffer &, int, int, int) override { return no("preview"); }
    bool sceneInfo(RISceneInfo) override { return no("sceneInfo"); }
    bool stamp(PBufStream *) override { return no("stamp"); }
    bool overlayTexts(PBufStream *) override { return no("overlayTexts"); }
    bool keloSettings(PBufStream *) override { return no("keloSettings"); }
    bool colorCorrections(PBufStream *) override { return no("colorCorrections"); }
  };
  // The stamp, overlay texts and settings share -23, and a refused scene info gives the general
  // -1. Kelo info is the last of these tags in the file, so its case also shows that a walk gets
  // past all the others when they answer true.
  const std::pair<const char *, int> cases[] = {
      {"resolution", -12},   {"channelCount", -10},     {"channelInfo", -11}, {"region", -17}, {"cameraInfo", -18},
      {"renderRegion", -19}, {"preview", -21},          {"sceneInfo", -1},    {"stamp", -23},  {"overlayTexts", -23},
      {"keloSettings", -23}, {"colorCorrections", -25}, {"keloInfo", -26}};
  for (const auto &c : cases) {
    Refuse callback;
    callback.which = c.first;
    EXPECT_EQ(readFile(path, &callback), c.second) << c.first;
  }
}

TEST(RIFile, NoteIsReplacedInPlaceThroughTheCallback) {
  TempDir dir;
  std::string path = dir.file("note.klimg");
  {
    RIFile writer;
    ASSERT_TRUE(writeEverything(writer, path.c_str(), true));
  }
  uintmax_t size = fs::file_size(path);
  // Longer than the 1024 bytes a note tag holds. The note is cut to 1023 characters and a closing
  // zero, and the file keeps its size.
  std::string longNote(2000, 'q');
  RIFileNoteInfo info;
  ASSERT_TRUE(ReplaceRIFileNote(path.c_str(), longNote.c_str(), &info));
  EXPECT_EQ(fs::file_size(path), size);
  EXPECT_EQ(info.width, kWidth);
  EXPECT_EQ(info.height, kHeight);
  EXPECT_EQ(info.renderTime, 99);
  EXPECT_EQ(info.sceneName, nullptr); // the file's scene info has no name
  // Has more room than a note can fill, so the cut at 1023 characters comes from the file and not
  // from this buffer.
  char note[2048];
  ASSERT_TRUE(ReadRIFileNote(path.c_str(), note, sizeof note));
  EXPECT_EQ(std::string(note), std::string(1023, 'q'));
  // A buffer that is too small is no error: nine characters and the closing zero fit in ten bytes.
  char small[10];
  ASSERT_TRUE(ReadRIFileNote(path.c_str(), small, sizeof small));
  EXPECT_STREQ(small, "qqqqqqqqq");
}

TEST(RIFile, NoteAccessOnFilesWithoutThoseTags) {
  TempDir dir;
  std::string path = dir.file("plain.klimg");
  {
    RIFile writer;
    ASSERT_TRUE(writeDenoiserOrder(writer, path.c_str()));
  }
  // Filled beforehand, so that the empty string below proves the call cleared it. A file without a
  // note counts as a success with no text.
  char note[64] = "left over";
  EXPECT_TRUE(ReadRIFileNote(path.c_str(), note, sizeof note));
  EXPECT_STREQ(note, "");
  PBufStream settings;
  // Same idea as for the note: the stream starts with five bytes and has to come back with none
  // when the file has no settings.
  settings.allocBuffer(5);
  EXPECT_TRUE(ReadRIFileKeloSettings(path.c_str(), &settings));
  EXPECT_EQ(settings.size(), 0);

  // Appending a note: the table lists it and the note reads back.
  uintmax_t size = fs::file_size(path);
  RIFileNoteInfo info;
  info.sceneName = nullptr;
  ASSERT_TRUE(ReplaceRIFileNote(path.c_str(), "new note", &info));
  // The new note tag takes 40 bytes of header and 1024 of data, 1064 together, and the rewritten
  // table grows by one entry of 48.
  EXPECT_EQ(fs::file_size(path), size + 1064 + 48);
  EXPECT_TRUE(ReadRIFileNote(path.c_str(), note, sizeof note));
  EXPECT_STREQ(note, "new note");
  RIFile file;
  ASSERT_FALSE(file.Open(path.c_str(), nullptr).isError());
  ASSERT_EQ(file.readInfoTags(), 0);
  EXPECT_EQ(file.getInfoTag(file.getNumInfoTags() - 1)->tag.type, static_cast<uint32_t>(TAG_NOTE));
  file.Close();

  std::string missing = dir.file("missing.klimg");
  EXPECT_FALSE(ReadRIFileNote(missing.c_str(), note, sizeof note));
  EXPECT_FALSE(ReplaceRIFileNote(missing.c_str(), "x", nullptr));
  // Replacing a note must not create the file as a side effect of opening it for writing.
  EXPECT_FALSE(fs::exists(missing));
  // A note goes only into a regular file: a pipe would be waited on for ever, a device
  // written to.
  const std::vector<std::string> others = files_test::nonRegularTargets(dir.path);
  for (const std::string &other : others) {
    EXPECT_FALSE(ReplaceRIFileNote(other.c_str(), "x", nullptr)) << other;
    RIFile appended;
    EXPECT_TRUE(appended.Append(other.c_str(), nullptr).isError()) << other;
    // The refusal must also leave the target what it was, not put a regular file in its place.
    EXPECT_FALSE(fs::is_regular_file(other)) << other;
  }
  EXPECT_FALSE(ReadRIFileKeloSettings(missing.c_str(), nullptr));
  EXPECT_FALSE(ReadRIFileColorCorrections(missing.c_str(), nullptr));
}

TEST(RIFile, SettingsAndColourCorrectionsAreRead) {
  TempDir dir;
  std::string path = dir.file("blobs.klimg");
  RIFile writer;
  ASSERT_TRUE(writeEverything(writer, path.c_str(), true));
  PBufStream out;
  ASSERT_TRUE(ReadRIFileKeloSettings(path.c_str(), &out));
  ASSERT_EQ(out.size(), 11);
  EXPECT_EQ(std::string(static_cast<char *>(out.getBuffer()), 11), "<settings/>");
  // Reuses the stream that still holds the 11 bytes of settings. A size of 5 afterwards shows that
  // reading replaces the content and does not add to it.
  ASSERT_TRUE(ReadRIFileColorCorrections(path.c_str(), &out));
  ASSERT_EQ(out.size(), 5);
  // The length is given because the data has zero bytes inside; without it the expected string
  // would end after "cc".
  EXPECT_EQ(std::string(static_cast<char *>(out.getBuffer()), 5), std::string("cc\0\0\x7f", 5));
}

TEST(RIFile, WriteErrorsAreReportedNeverSuccess) {
  // Fail at every byte boundary of a whole file: some operation must report it.
  PMemStream probe(4096);
  probe.open();
  {
    RIFile file;
    ASSERT_TRUE(writeEverything(file, nullptr, true, &probe));
  }
  // The size of an undisturbed run bounds the budgets below. A budget of exactly this size would
  // let the whole file through, so the loop stops short of it.
  const int64_t total = probe.size();
  // Shared with the test support code, so it is set back after the loop and the later tests check
  // as usual.
  quietChecks = true;
  // Samples the budgets in even steps: a file of 10000 bytes gives steps of 63 and 159 runs. The
  // minimum of 1 keeps the loop moving when the file is shorter than 157 bytes.
  for (int64_t budget = 0; budget < total; budget += std::max<int64_t>(1, total / 157)) {
    FullDiskStream stream(budget);
    stream.open();
    RIFile file;
    EXPECT_FALSE(writeEverything(file, nullptr, true, &stream)) << "budget " << budget;
  }
  quietChecks = false;

  // The region writer's chain names the channel failure; the file is closed.
  FullDiskStream stream(200);
  stream.open();
  RIFile file;
  ASSERT_FALSE(file.Create(nullptr, &stream).isError());
  ASSERT_FALSE(file.WriteHeader(32).isError());
  // The file header and the tag header take 72 of the 200 bytes, so the space runs out in the
  // pixel data and not before it.
  Band band({{2, 126, 0, "RGB", true}}, 0, 0, 8, 8);
  KUtils::ErrorChain err = file.WTRegion(&band.region, -1, 0, 0);
  ASSERT_TRUE(err.isError());
  EXPECT_STREQ(err.getText().ptr(),
               "[RIFile::WTRegion] Error writing channel buffer. | [RIFile::WTChan] Error writing data buffer.");
  EXPECT_TRUE(file.Close().isError()); // already closed by the failed region
}

TEST(RIFile, MissingInputsAreRefusedBeforeWriting) {
  PMemStream stream(4096);
  stream.open();
  RIFile file;
  EXPECT_STREQ(file.WTNote("x").getText().ptr(), "[RIFile::WTNote] No file stream");
  ASSERT_FALSE(file.Create(nullptr, &stream).isError());
  ASSERT_FALSE(file.WriteHeader(32).isError());
  KUtils::PagedBuffer store(1, 64);
  // Valid pixels, so that in the first two cases below the type, 0 or 7, is what gets refused.
  fillStore(store, 0, 1, 2, 2);
  // A null text means that the call has to fail with code -1 but its message is not compared. The
  // calls run while the array is being built, in the order listed, all on the same open file.
  struct Case {
    KUtils::ErrorChain err;
    const char *text;
  } cases[] = {
      {file.WTChan(&store, 0, 0, 0, 0, 2, 2, 0, 0), nullptr},
      {file.WTChan(&store, 0, 7, 0, 0, 2, 2, 0, 0), nullptr},
      {file.WTChan(nullptr, 0, 1, 0, 0, 2, 2, 0, 0), "[RIFile::WTChan] No buffer channel."},
      {file.WTStamp(nullptr, 3), "[RIFile::WTStamp] No stamp"},
      {file.WTOverlayTexts(nullptr, 3), "[RIFile::WTOverlayTexts] No overlay texts"},
      {file.WTKeloSettings(nullptr, 3), "[RIFile::WTKeloSettings] No Kelo Settings buffer"},
      {file.WTColorCorrections(nullptr, 3), "[RIFile::WTColorCorrections] No Color Corrections buffer"},
      {file.WTPreview(nullptr, 3, 3), "[RIFile::WTPreview] No data buffer."},
      {file.WTStampText(nullptr), "[RIFile::WTStampText] No stamp text"},
      {file.WTNote(nullptr), "[RIFile::WTNote] No note"},
      {file.WTRegion(nullptr, -1, 0, 0), nullptr},
      {file.WTChannelInfo(static_cast<const RIChannelTable *>(nullptr)), "[RIFile::WTChannelInfo] No channel list."},
      {file.WTChannelInfo(static_cast<const KUtils::KLRegionData *>(nullptr)),
       "[RIFile::WTChannelInfo] No region data."},
      {file._WT3Float(nullptr, 2, 0, 0, 1, 1, 0, 0, 0), "[RIFile::_WT3Float] No data buffer."},
  };
  for (auto &c : cases) {
    EXPECT_TRUE(c.err.isError());
    EXPECT_EQ(c.err.getCode(0), -1);
    if (c.text) {
      EXPECT_STREQ(c.err.getText().ptr(), c.text);
    }
  }
  // Just the header. Each refusal comes before the first byte of its tag, so the file stays usable
  // and the info map below can still be written.
  EXPECT_EQ(stream.size(), 32) << "a refused tag wrote something";

  // An empty info map is a tag of 40 bytes.
  RIInfoMap empty;
  ASSERT_FALSE(file.WTKeloInfo(&empty).isError());
  EXPECT_EQ(stream.size(), 72);
}

} // namespace
