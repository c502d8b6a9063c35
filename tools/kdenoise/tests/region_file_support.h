#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "imagefiles/paged_buffer.h"
#include "imagefiles/region_data.h"
#include "imagefiles/ri_file.h"
#include "utils/scratch_folder.h"

// Writes a render image of w x h pixels: one channel of every type (and a
// second colour), each in buckets of `bucket` pixels, the bottom row of
// buckets first, with values that differ per channel, pixel and component.
// With storedTwice every bucket is stored once more right after an earlier
// copy of other values, as a renderer that renders a bucket again writes it.
inline bool writeBucketImage(const std::string &path, int w, int h, int bucket, int extraFloatChannels = 0,
                             bool storedTwice = false) {
  struct Def {
    int type, alias;
    const char *name;
  };
  std::vector<Def> defs = {{2, 126, "RGB color"},    {2, 125, "Alpha"},        {1, 117, "Z"},
                           {5, 145, "worldNormals"}, {3, 1001, "UV"},          {4, 116, "ObjectID"},
                           {6, 1002, "Beauty4"},     {2, 101, "diffuseFilter"}};
  static std::vector<std::string> extraNames;
  extraNames.clear();
  for (int i = 0; i < extraFloatChannels; ++i) extraNames.push_back("Extra_" + std::to_string(i));
  for (int i = 0; i < extraFloatChannels; ++i)
    defs.push_back({1, 2000 + i, extraNames[static_cast<size_t>(i)].c_str()});

  RIFile file;
  if (file.Create(path.c_str(), nullptr).isError()) return false;
  file.WriteHeader(32);
  file.WTResolution(w, h, 1.0f);
  KUtils::KLRegionData list;
  for (const Def &d : defs) list.addChannel(d.type, d.name, d.alias, 0, nullptr);
  if (file.WTChannelInfo(&list).isError()) return false;
  for (int by = ((h - 1) / bucket) * bucket; by >= 0; by -= bucket)
    for (int bx = 0; bx < w; bx += bucket) {
      const int bw = std::min(bucket, w - bx), bh = std::min(bucket, h - by);
      for (int copy = storedTwice ? 0 : 1; copy < 2; ++copy)
        for (size_t c = 0; c < defs.size(); ++c) {
          const int earlier = copy == 0 ? 1 : 0;
          const int e = KUtils::KLRegionData::bytesPerChannelType(defs[c].type);
          KUtils::PagedBuffer block(e, RIFormat::kPageBytes);
          block.resize(bw * bh, e, RIFormat::kPageBytes, bw);
          for (int y = 0; y < bh; ++y)
            for (int x = 0; x < bw; ++x) {
              char *p = static_cast<char *>(block.getElement(x + y * bw));
              for (int k = 0; k < e / 4; ++k) {
                const int px = bx + x, py = by + y;
                if (defs[c].type == 4) {
                  const int v = (px * 3 + py * 5 + static_cast<int>(c)) % 100000 + earlier * 100000;
                  std::memcpy(p, &v, 4);
                } else {
                  const float v = static_cast<float>(
                      ((px * 7 + py * 13 + static_cast<int>(c) * 31 + k * 17) % 1024) / 64.0 - 4.0 + earlier * 100.0);
                  std::memcpy(p + 4 * k, &v, 4);
                }
              }
            }
          if (file.WTChan(&block, static_cast<int>(c), defs[c].type, bx, by, bw, bh, 0, 0).isError()) return false;
        }
    }
  return !file.Close().isError();
}

// The serialised form of a region, for comparing whole regions.
inline std::vector<unsigned char> regionBytes(KUtils::KLRegionData &r) {
  std::vector<unsigned char> bytes(static_cast<size_t>(r.getBufferSize()));
  r.getBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  return bytes;
}

inline std::string tempFolder() {
  std::string templ = KUtils::scratchPattern("kdenoise_test");
  // Without a folder of its own the test has nowhere to write: it stops at once.
  if (!mkdtemp(templ.data())) std::abort();
  return templ;
}
