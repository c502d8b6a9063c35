// Compositing of Photoshop layers and groups onto a canvas: opacity, masks,
// clipping to the layer below, pass-through groups, dissolve and the blend
// modes, in bytes per plane as the file holds them.

#include <algorithm>

#include "imagefiles/bitmap/psd/psd_blend.h"
#include "imagefiles/bitmap/psd/psd_document.h"

namespace {

// Byte (y, x) of plane k of a layer addressed through rect r; null outside.
uint8_t *planeAt(PsdLayer &layer, int k, const PsdRect &r, int y, int x) {
  // Asking for a plane the layer lacks, or one whose data is freed or too short, also gives null,
  // and callers then skip the pixel.
  if (!r.contains(y, x) || size_t(k) >= layer.channels.size()) return nullptr;
  std::vector<uint8_t> &d = layer.channels[size_t(k)].data;
  // For a rectangle with top 10, left 20 and width 100, pixel (12, 25) is at 2 * 100 + 5 = 205.
  const size_t i = size_t(int64_t(y - r.top) * r.width() + (x - r.left));
  return i < d.size() ? &d[i] : nullptr;
}

// Truncated like the arithmetic asks, inside the byte range.
uint8_t toByte(float v) { return uint8_t(std::min(std::max(v, 0.0f), 1.0f) * 255.0f); }

// Gives the layer red, green, blue and alpha planes in that order, all 0 and so transparent. The
// blending loops rely on alpha being plane 3.
void newPlanes(PsdLayer &layer, const PsdRect &r) {
  layer.channels.assign(4, PsdChannel());
  const int16_t ids[4] = {0, 1, 2, -1};
  for (int k = 0; k < 4; ++k) {
    layer.channels[size_t(k)].id = ids[k];
    // Points into the layer itself, so moving these channels to another layer means setting it
    // again.
    layer.channels[size_t(k)].rect = &layer.rect;
    layer.channels[size_t(k)].data.assign(size_t(r.area()), 0);
    layer.channels[size_t(k)].length = uint32_t(r.area());
  }
  if (layer.mask) layer.mask->plane = nullptr;
}

// The clipped layers above a base layer, blended onto the base's colour
// inside the base's rect; each is then hidden so the walk passes over it.
void applyClippedLayers(PsdDocument &doc, PsdLayer &base) {
  // base must be an element of doc.layers, since its index comes from its address. The clipped
  // layers follow it directly and end at the first one without the clipping flag.
  size_t i = size_t(&base - doc.layers.data()) + 1;
  for (; i < doc.layers.size() && doc.layers[i].clipping != 0; ++i) {
    PsdLayer &clip = doc.layers[i];
    if (!clip.visible) continue;
    loadLayerPixels(clip, doc);
    const PsdBlendFunction blend = findBlendFunction(clip.blendKey);
    const PsdRect &r = clip.rect;
    for (int y = r.top; y < r.bottom; ++y)
      for (int x = r.left; x < r.right; ++x) {
        if (!base.rect.contains(y, x)) continue;
        uint8_t *bp[4], *tp[4];
        bool ok = true;
        for (int k = 0; k < 4; ++k) {
          bp[k] = planeAt(base, k, base.rect, y, x);
          tp[k] = planeAt(clip, k, clip.rect, y, x);
          ok = ok && bp[k] && tp[k];
        }
        if (!ok) continue;
        // The base's mask only weighs the colours here. Its alpha plane is not written back, so
        // clipped layers cannot extend the base, and the mask still acts when the base itself is
        // composited.
        const PsdColor b{*bp[0] / 255.0f, *bp[1] / 255.0f, *bp[2] / 255.0f, *bp[3] * maskValue(base, y, x) / 255.0f};
        const PsdColor t{*tp[0] / 255.0f, *tp[1] / 255.0f, *tp[2] / 255.0f,
                         *tp[3] * (clip.opacity / 255.0f) * maskValue(clip, y, x) / 255.0f};
        PsdColor out;
        blend(b, t, out);
        *bp[0] = toByte(out.r);
        *bp[1] = toByte(out.g);
        *bp[2] = toByte(out.b);
      }
    // The pixels now live in the base, so compositeLayer must skip this layer when the walk
    // reaches it.
    clip.visible = 0;
    clip.freePlanes();
  }
}

} // namespace

void initCanvas(PsdDocument &doc, const PsdRect &r) {
  // The canvas gets kind 1 because compositeLayer loads pixels for kind 0 only.
  PsdLayer &c = doc.canvas;
  c.kind = 1;
  c.rect = c.bounds = r;
  newPlanes(c, r);
}

// Moves the canvas to planes of the image's size. What lies outside the image is cut off, and what
// the old canvas did not cover stays transparent: columns -20..79 on an image 100 wide keep 0..79.
void expandCanvasToImage(PsdDocument &doc) {
  PsdLayer &c = doc.canvas;
  PsdRect image;
  image.bottom = int32_t(doc.height);
  image.right = int32_t(doc.width);
  PsdLayer fresh;
  fresh.rect = fresh.bounds = image;
  newPlanes(fresh, image);
  for (int y = std::max(c.rect.top, 0); y < std::min<int64_t>(c.rect.bottom, image.bottom); ++y)
    for (int x = std::max(c.rect.left, 0); x < std::min<int64_t>(c.rect.right, image.right); ++x)
      for (int k = 0; k < 4; ++k) {
        const uint8_t *from = planeAt(c, k, c.rect, y, x);
        uint8_t *to = planeAt(fresh, k, image, y, x);
        if (from && to) *to = *from;
      }
  c.channels.swap(fresh.channels);
  // After the swap these pointers still lead to fresh.rect, which ends with this function.
  for (PsdChannel &ch : c.channels) ch.rect = &c.rect;
  // Changed only after the copy, which needs the old rectangle to address the old planes.
  c.rect = c.bounds = image;
}

// Blends one layer, or the finished buffer of a group, onto dst. It consumes the layer: dissolve
// rewrites alpha, mask and blend key, and the planes of kind 0 are freed at the end.
void compositeLayer(PsdDocument &doc, PsdLayer &layer, PsdLayer &dst) {
  // After a channel the file does not hold, the picture is refused: nothing more is worth doing.
  if (!layer.visible || doc.damagedChannel) return;
  if (layer.kind == 0) {
    loadLayerPixels(layer, doc);
    applyClippedLayers(doc, layer);
  }
  float o = layer.opacity / 255.0f;
  const PsdRect &r = layer.rect;
  if (layer.hasKey("diss")) {
    // A fixed seed for every dissolved layer makes repeated runs give the same pattern.
    seedRandom(737893334u);
    for (int y = r.top; y < r.bottom; ++y)
      for (int x = r.left; x < r.right; ++x) {
        uint8_t *alpha = planeAt(layer, 3, r, y, x);
        if (!alpha) continue;
        // The chance that the pixel stays: an opacity of 128 without a mask keeps about half of
        // the opaque pixels. For kind 0 the pixel's own alpha joins in and the result is 0 or 255;
        // a group's pixel keeps its alpha or loses it.
        float a = maskValue(layer, y, x) * o;
        if (layer.kind == 0) {
          a = a * *alpha / 255.0f;
          if (a == 0.0f)
            *alpha = 0;
          else if (a == 1.0f)
            *alpha = 255;
          else
            *alpha = randomUnit() < a ? 255 : 0;
        } else if (a == 0.0f || (a != 1.0f && a <= randomUnit())) {
          *alpha = 0;
        }
      }
    // Mask and opacity are already spent in the alpha plane, so they are neutralised here and not
    // applied twice.
    layer.mask.reset();
    std::copy_n("norm", 4, layer.blendKey);
    o = 1.0f;
  }
  // Pass-through groups have no buffer to which their opacity could be applied, so it falls on
  // their children. Two nested ones at 128 leave about a quarter. The walk ends at the first
  // parent with a buffer of its own.
  for (const PsdLayer *a = layer.parent; a && a->hasKey("pass"); a = a->parent) o *= a->opacity / 255.0f;
  const PsdBlendFunction blend = findBlendFunction(layer.blendKey);
  for (int y = r.top; y < r.bottom; ++y)
    for (int x = r.left; x < r.right; ++x) {
      uint8_t *tp[4], *bp[4];
      bool ok = true;
      for (int k = 0; k < 4; ++k) {
        tp[k] = planeAt(layer, k, r, y, x);
        // Addressed through bounds, not rect: a group's buffer covers its bounds, and its rect is
        // set to them only after the children are drawn.
        bp[k] = planeAt(dst, k, dst.bounds, y, x);
        ok = ok && tp[k] && bp[k];
      }
      if (!ok) continue;
      const PsdColor t{*tp[0] / 255.0f, *tp[1] / 255.0f, *tp[2] / 255.0f,
                       (*tp[3] / 255.0f) * o * effectiveMaskValue(layer, y, x)};
      const PsdColor b{*bp[0] / 255.0f, *bp[1] / 255.0f, *bp[2] / 255.0f, *bp[3] / 255.0f};
      PsdColor out;
      blend(b, t, out);
      *bp[0] = toByte(out.r);
      *bp[1] = toByte(out.g);
      *bp[2] = toByte(out.b);
      *bp[3] = toByte(out.a);
    }
  // A group's planes are freed by compositeGroup instead.
  if (layer.kind == 0) layer.freePlanes();
}

// Draws the children in list order, later ones over earlier ones, and calls itself for nested
// groups.
void compositeGroup(PsdDocument &doc, PsdLayer &group, PsdLayer &dst) {
  if (group.children.empty() || !group.visible || group.opacity == 0 || doc.damagedChannel) return;
  loadLayerPixels(group, doc);
  // The children blend straight onto dst and so see what lies below the group. In the other branch
  // they see only the group's own buffer, which is then blended as one layer.
  if (group.hasKey("pass")) {
    for (PsdLayer *child : group.children) {
      if (child->kind == 1)
        compositeGroup(doc, *child, dst);
      else
        compositeLayer(doc, *child, dst);
    }
  } else {
    // The group's own buffer over its bounds; the mask plane stays.
    for (int k = 0; k < 4 && size_t(k) < group.channels.size(); ++k)
      group.channels[size_t(k)].data.assign(size_t(group.bounds.area()), 0);
    for (PsdLayer *child : group.children) {
      if (child->kind == 1)
        compositeGroup(doc, *child, group);
      else
        compositeLayer(doc, *child, group);
    }
    // compositeLayer reads its source through rect, which must match the buffer just filled.
    group.rect = group.bounds;
    compositeLayer(doc, group, dst);
  }
  group.freePlanes();
}
