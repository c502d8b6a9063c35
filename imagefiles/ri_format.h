#pragma once

// Byte layout of the render image (.klimg): a 32-byte file header followed by
// a gapless run of tags, each a 40-byte TAGHEADER and its data. Every number
// is little-endian and nothing is padded, so the records below are read and
// written as they stand in the file.

#include <bit>
#include <cstdint>

class PStream;

static_assert(std::endian::native == std::endian::little,
              "render images are read and written as raw little-endian records");

namespace RIFormat {

// "PMKL" read as a little-endian word.
constexpr uint32_t kMagic = 0x4C4B4D50u;
constexpr uint32_t kVersion1 = 1;
constexpr uint32_t kVersion2 = 3;
constexpr uint32_t kFlagCompressed = 1; // header flags bit 0: region data is zlib-compressed

constexpr int kHeaderSize = 32;
constexpr int kTagHeaderSize = 40;
constexpr int kInfoTagSize = 48;
constexpr int kChannelEntrySize = 80;
constexpr int kCameraInfoSize = 104;
constexpr int kRenderRegionSize = 20;
constexpr int kNoteDataSize = 1024;
constexpr int kNoteMaxText = 1023;
constexpr int kInfoNameMax = 256; // characters of an info name (and of what readers scan)
constexpr int kChannelNameMax = 63;

// Results of a walk over the tags beyond the per-tag codes of the readers (RIFile):
constexpr int kCodeFileCut = -27;      // a tag header, or a tag passed over, runs past the end of the file
constexpr int kCodeTableNotLast = -28; // the header names an info-tag table that does not end the file
// Parts of one file that disagree; every reader refuses them alike.
constexpr int kCodeRegionChannel = -29;     // a region names a channel that the channel list does not hold
constexpr int kCodeSecondResolution = -30;  // a resolution tag that differs from the first one
constexpr int kCodeSecondChannelList = -31; // a channel list after the first one
constexpr int kCodeFrameTooLarge = -32;     // a frame whose channels need more bytes than the data can inflate to
constexpr int kCodeOutOfMemory = -33;       // the memory for a part could not be had
constexpr int kCodeRegionFirst = -34;       // a region before the resolution or the channel list (readers' callbacks)
constexpr int kCodeRegionType = -35;        // a region whose pixels are not of its channel's type
constexpr int kCodeTableCount = -36;        // an info-tag table whose count is not what its length holds
// The most a zlib stream inflates (about 1032 to 1, with room to spare): no frame of a
// file can need more than this many times the file's bytes.
constexpr int64_t kMaxInflateRatio = 1040;
// Whether width x height pixels of `channels` channels (4 bytes each at the least) can be
// filled from fileBytes bytes of data; fileBytes below 0 is unknown and holds any frame.
bool frameFitsFile(int64_t width, int64_t height, int64_t channels, int64_t fileBytes);

// Pages of the paged buffers that readers hand out.
constexpr int kPageBytes = 33554432;

enum TagType : uint32_t {
  TAG_RESOLUTION = 0x100,
  TAG_TILE_INFO = 0x101,
  TAG_REGION_3F = 0x102,
  TAG_REGION_2F = 0x103,
  TAG_REGION_1F = 0x104,
  TAG_REGION_INT = 0x105,
  TAG_CHANNEL_LIST = 0x106,
  TAG_INFO_TABLE = 0x107,
  TAG_CAMERA = 0x108,
  TAG_RENDER_REGION = 0x109,
  TAG_PREVIEW = 0x10A,
  TAG_SCENE_INFO = 0x10B,
  TAG_STAMP = 0x10C,
  TAG_NOTE = 0x10D,
  TAG_REGION_4F = 0x10E,
  TAG_STAMP_TEXT = 0x10F,
  TAG_OVERLAY_TEXTS = 0x110,
  TAG_KELO_SETTINGS = 0x111,
  TAG_COLOR_CORRECTIONS = 0x112,
  TAG_INFO_PAIRS = 0x113,
};

// Channel type ids (p0 of region tags, `type` of channel entries).
enum ChannelType : int {
  CHANNEL_FLOAT = 1,
  CHANNEL_RGB = 2,
  CHANNEL_VECTOR2 = 3,
  CHANNEL_INT = 4,
  CHANNEL_VECTOR3 = 5,
  CHANNEL_RGBA = 6,
};

// Alias ids that code refers to by name; the full list lives in channelAliasName.
constexpr int kAliasZDepth = 117;
constexpr int kAliasAlpha = 125;
constexpr int kAliasColor = 126;
constexpr int kAliasUserFirst = 1000;

// Channel-flag bit of a channel that EXR output leaves out.
constexpr uint32_t kChannelFlagNoOutput = 2;

} // namespace RIFormat

#pragma pack(push, 1)

struct RIFileHeader {
  uint32_t magic;
  uint32_t version1;
  uint32_t version2;
  uint64_t infoTagsOffset; // 0 until the file is closed
  uint32_t flags;
  uint8_t reserved[8];
};

struct TAGHEADER {
  uint32_t type;
  uint32_t size; // the whole tag, this header included
  uint32_t p0, p1, p2, p3, p4, p5, p6, p7;
};

struct INFOTAG {
  TAGHEADER tag;
  uint64_t offset; // file offset of the tag's header
};

struct RIChannelEntry {
  uint32_t index;
  uint32_t type;
  uint32_t aliasId;
  uint32_t flags;
  char name[64];
};

struct RICameraInfo {
  float transform[16]; // row by row: camera axes in rows 0-2, position in row 3
  uint32_t projection;
  float aperture;
  float fov;
  float targetDistance;
  float nearRange;
  float farRange;
  float nearClip;
  float farClip;
  float focalLength;
  float fNumber;
};

struct RIRenderRegion {
  int32_t kind; // -1: no render region set
  int32_t left;
  int32_t top;
  int32_t width;
  int32_t height;
};

#pragma pack(pop)

namespace RIFormat {
// The pixels a render region stores (a render region's file holds only those): -1 for none
// set, one of no pixels, or one that does not lie inside the frame of width x height, which
// holds no fewer pixels than the frame for what the file must fill.
int64_t renderRegionPixels(const RIRenderRegion &region, int64_t width, int64_t height);
} // namespace RIFormat

static_assert(sizeof(RIFileHeader) == RIFormat::kHeaderSize);
static_assert(sizeof(TAGHEADER) == RIFormat::kTagHeaderSize);
static_assert(sizeof(INFOTAG) == RIFormat::kInfoTagSize);
static_assert(sizeof(RIChannelEntry) == RIFormat::kChannelEntrySize);
static_assert(sizeof(RICameraInfo) == RIFormat::kCameraInfoSize);
static_assert(sizeof(RIRenderRegion) == RIFormat::kRenderRegionSize);

// Bytes per pixel of a region tag type; -1 for every type that is not a region.
int regionElementSize(int tagType);

// Region tag type and bytes per pixel of a channel type id; false for ids
// outside 1 to 6.
bool channelTypeLayout(int typeId, uint32_t *tagType, int *bytesPerPixel);

// The name that users see for an alias id ("Atmosphere" .. "Color"); null for
// user channels (1000 and above), which go by their own names; "unknown" for
// every other id.
const char *channelAliasName(int aliasId);

// The name of a channel type id as users see it ("float", "RGB color", ...);
// "unknown" outside 1 to 6.
const char *channelTypeName(int typeId);

// True when the file holds at least a whole header that starts with the magic.
bool isRenderImageFile(const char *fileName);

// A file whose header names its info-tag table (one that was closed) ends with that
// table: a tag of type TAG_INFO_TABLE at the header's offset whose p0 entries fill it
// and that ends at the end of the file. RIFormat::kCodeTableNotLast when it does not
// (the file was cut), RIFormat::kCodeTableCount when its count and its length disagree,
// else 0; also 0 for a file that was never
// closed (offset 0) and for a stream that reports no size. Moves the stream.
int checkInfoTable(PStream *stream, const RIFileHeader &header);

// A tag met by a walk over the tags: its header at start, the file fileSize bytes long
// (-1: unknown) and closed with its table at tableOffset (0: not closed).
// RIFormat::kCodeFileCut when the tag runs past the end of the file,
// RIFormat::kCodeTableNotLast when it runs over the start of the table, else 0.
int checkTagPlace(int64_t start, const TAGHEADER &tag, int64_t fileSize, uint64_t tableOffset);

// What a negative result of a render-image read means, for messages: "the file is cut
// short", "the file is damaged", ...; null for the codes of a callback that stopped the
// read (its answers false or 0), whose reasons are the callback's own.
const char *renderImageReadError(int code);
