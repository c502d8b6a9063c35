#include "imagefiles/ri_format.h"

#include <cstdio>
#include <cstring>

using namespace RIFormat;

int regionElementSize(int tagType) {
  switch (tagType) {
  case TAG_REGION_3F: return 12;
  case TAG_REGION_2F: return 8;
  case TAG_REGION_1F: return 4;
  case TAG_REGION_INT: return 4;
  case TAG_REGION_4F: return 16;
  default: return -1;
  }
}

bool channelTypeLayout(int typeId, uint32_t *tagType, int *bytesPerPixel) {
  uint32_t tag = 0;
  int bpp = 0;
  switch (typeId) {
  case CHANNEL_FLOAT:
    tag = TAG_REGION_1F;
    bpp = 4;
    break;
  case CHANNEL_RGB:
  case CHANNEL_VECTOR3:
    tag = TAG_REGION_3F;
    bpp = 12;
    break;
  case CHANNEL_VECTOR2:
    tag = TAG_REGION_2F;
    bpp = 8;
    break;
  case CHANNEL_INT:
    tag = TAG_REGION_INT;
    bpp = 4;
    break;
  case CHANNEL_RGBA:
    tag = TAG_REGION_4F;
    bpp = 16;
    break;
  default: return false;
  }
  if (tagType) *tagType = tag;
  if (bytesPerPixel) *bytesPerPixel = bpp;
  return true;
}

const char *channelAliasName(int aliasId) {
  static const char *const names[] = {
      "Atmosphere", "Diffuse",   "Reflect",  "Refract",    "SelfIllum",     "Shadow",     "Specular",
      "Light",      "GI",        "Caustics", "RawGI",      "RawLight",      "RawShadow",  nullptr,
      "RenderID",   "MtlID",     "ObjectID", "ZDepth",     "ReflectFilter", "RawReflect", "RefractFilter",
      "RawRefract", "RealColor", "Normal",   "Background", "Alpha",         "Color"};
  if (aliasId >= kAliasUserFirst) return nullptr;
  if (aliasId >= 100 && aliasId <= 126 && names[aliasId - 100]) return names[aliasId - 100];
  return "unknown";
}

const char *channelTypeName(int typeId) {
  switch (typeId) {
  case CHANNEL_FLOAT: return "float";
  case CHANNEL_RGB: return "RGB color";
  case CHANNEL_VECTOR2: return "2D vector";
  case CHANNEL_INT: return "integer";
  case CHANNEL_VECTOR3: return "3D vector";
  case CHANNEL_RGBA: return "RGBA color";
  default: return "unknown";
  }
}

bool isRenderImageFile(const char *fileName) {
  if (!fileName) return false;
  FILE *f = std::fopen(fileName, "rb");
  if (!f) return false;
  unsigned char head[kHeaderSize];
  size_t got = std::fread(head, 1, sizeof head, f);
  std::fclose(f);
  uint32_t magic = 0;
  std::memcpy(&magic, head, 4);
  return got == sizeof head && magic == kMagic;
}
