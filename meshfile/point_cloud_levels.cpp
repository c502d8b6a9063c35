/*
 * Turns a triangle mesh into levels of disks and appends them to the voxel as point-cloud
 * channels. MeshVoxel::buildPointCloud drives it: PCTriProcessor collects the valid triangles, and
 * DiskExtractOctree halves a cube around them, making one disk for each cell that a triangle
 * touches. clipTriangleToBox decides both that contact and which triangle covers the cell best.
 * The root cell has the highest level number and level 0 is the finest. The disk, map, normal and
 * material channels of a level keep the same order, so one index names the same disk in all of
 * them.
 */
#include "meshfile/point_cloud_levels.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <new>

#include "meshfile/mesh_channel.h"
#include "meshfile/mesh_voxel.h"
#include "meshfile/mesh_voxel_private.h"
#include "scenelang/matrix.h"

namespace KUtils {

namespace {

// A vector in double precision for the clipping and matrix work; results are rounded to float when
// they are stored.
struct D3 {
  double x, y, z;
  D3() : x(0), y(0), z(0) {}
  D3(double a, double b, double c) : x(a), y(b), z(c) {}
  explicit D3(const Vector &v) : x(v.x), y(v.y), z(v.z) {}
  D3 operator-(const D3 &o) const { return D3(x - o.x, y - o.y, z - o.z); }
  D3 operator+(const D3 &o) const { return D3(x + o.x, y + o.y, z + o.z); }
  D3 operator*(double s) const { return D3(x * s, y * s, z * s); }
  double operator[](int i) const { return i == 0 ? x : i == 1 ? y : z; }
  Vector toVector() const { return Vector(float(x), float(y), float(z)); }
};

D3 cross(const D3 &a, const D3 &b) { return D3(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x); }
double dot(const D3 &a, const D3 &b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// A point in a triangle's plane, given as fractions of its two edges from the first corner.
struct UV {
  double u, v;
};

// 3x3 matrix by columns, with an offset: the 48-byte map record.
struct Affine {
  D3 c[3];
  D3 offset;
  D3 apply(const D3 &p) const { return c[0] * p.x + c[1] * p.y + c[2] * p.z + offset; }
  // Leaves the offset out, as needed for directions and for the columns of another matrix.
  D3 turn(const D3 &p) const { return c[0] * p.x + c[1] * p.y + c[2] * p.z; }
};

// The inverse of the columns (a, b, c) through the determinant; false when singular.
bool invert(const D3 &a, const D3 &b, const D3 &c, D3 out[3]) {
  const double det = dot(a, cross(b, c));
  if (det == 0.0 || !std::isfinite(det)) return false;
  // Rows of the inverse are the cross products over the determinant.
  const D3 r0 = cross(b, c) * (1.0 / det), r1 = cross(c, a) * (1.0 / det), r2 = cross(a, b) * (1.0 / det);
  // The cross products are the rows of the inverse while matrices here are kept by columns, so
  // this step transposes them.
  out[0] = D3(r0.x, r1.x, r2.x);
  out[1] = D3(r0.y, r1.y, r2.y);
  out[2] = D3(r0.z, r1.z, r2.z);
  return true;
}

// The map from world position to map coordinates over one face; zero when either
// triangle is degenerate (no NaN reaches the file).
void mapRecord(const Vector *v, const IndexTriple &f, const Vector *w, const IndexTriple &g, float out[12]) {
  // Zeroed first, so the early return below already leaves a valid empty record.
  std::fill(out, out + 12, 0.0f);
  const D3 v0(v[f[0]]), e1 = D3(v[f[1]]) - v0, e2 = D3(v[f[2]]) - v0;
  const D3 w0(w[g[0]]), d1 = D3(w[g[1]]) - w0, d2 = D3(w[g[2]]) - w0;
  D3 inv[3];
  // The two edges and their cross product form a square matrix. For a triangle without area the
  // cross product is zero, hence the determinant too, and the record stays zero.
  if (!invert(e1, e2, cross(e1, e2), inv)) return;
  // Takes edge coordinates to map space: (1, 0, 0) becomes the first map edge and (0, 1, 0) the
  // second, both measured from w0.
  Affine u{{d1, d2, cross(d1, d2)}, w0};
  Affine r{{inv[0], inv[1], inv[2]}, D3()};
  // Together with the inverse columns this computes inverse * (p - v0), so the first corner lands
  // on the origin.
  r.offset = r.turn(v0) * -1.0;
  Affine m;
  // Chains both steps into one matrix, transforming the inverse's columns one by one. Tracing the
  // first corner through the result gives w0, since the two offset terms in v0 cancel.
  for (int i = 0; i < 3; ++i) m.c[i] = u.turn(r.c[i]);
  m.offset = u.turn(r.offset) + w0;
  // The record holds the three columns in its first nine floats and the offset in the last three.
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 3; ++k) out[3 * i + k] = float(m.c[i][k]);
  for (int k = 0; k < 3; ++k) out[9 + k] = float(m.offset[k]);
  // Tested on the floats because a finite double can overflow to infinity when narrowed, and a
  // nearly singular triangle can give such values.
  for (int i = 0; i < 12; ++i)
    if (!std::isfinite(out[i])) {
      std::fill(out, out + 12, 0.0f);
      return;
    }
}

// Adds a zero-filled channel, so records that the caller skips stay zero, or throws bad_alloc. An
// element size of 0 makes a placeholder without an owned buffer. The returned descriptor may move
// with the next added channel, so callers take its data pointer at once.
MeshChannel *appendChannel(MeshVoxel *voxel, uint32_t elementSize, uint32_t count, uint16_t id, uint32_t flags) {
  MeshChannel *c = voxel->addChannel();
  if (!c || !c->init(elementSize, count, id, 0, flags, elementSize > 0)) throw std::bad_alloc();
  if (c->data && c->byteSize() > 0) memset(c->data, 0, size_t(c->byteSize()));
  return c;
}

bool indicesBelow(const IndexTriple &t, uint32_t n) {
  // Negative indices are ruled out before the casts, which would turn them into large unsigned
  // numbers.
  return t[0] >= 0 && t[1] >= 0 && t[2] >= 0 && uint32_t(t[0]) < n && uint32_t(t[1]) < n && uint32_t(t[2]) < n;
}

} // namespace

// Leaves in corners the part of the triangle inside the box as a convex polygon in order, or
// nothing when they do not meet. The polygon is cut by the six box planes in turn.
void clipTriangleToBox(const Vector &v0, const Vector &v1, const Vector &v2, const Box &box,
                       std::vector<Vector> &corners) {
  corners.clear();
  // A triangle wholly outside one of the box's slabs cannot touch the box. The margin
  // keeps triangles that only touch a face (or round onto it) for the clipper to decide.
  for (int axis = 0; axis < 3; ++axis) {
    const float lo = std::min({v0[axis], v1[axis], v2[axis]}), hi = std::max({v0[axis], v1[axis], v2[axis]});
    // Scales with the sizes involved: a box from 0 to 1 and a triangle 2 long on this axis give
    // 1e-5 * (0 + 1 + 2) = 3e-5.
    const float margin = 1e-5f * (std::fabs(box.pmin[axis]) + std::fabs(box.pmax[axis]) + (hi - lo));
    if (hi < box.pmin[axis] - margin || lo > box.pmax[axis] + margin) return;
  }
  const D3 p0(v0), e1 = D3(v1) - p0, e2 = D3(v2) - p0;
  // The polygon lives in the triangle's own parameter plane, P = V0 + u e1 + v e2. The
  // two lists are kept per thread: this runs once per triangle and cell.
  thread_local std::vector<UV> poly, next;
  // Starts as the whole triangle, whose corners V0, V1 and V2 are (0,0), (1,0) and (0,1) in these
  // coordinates.
  poly.assign({{0.0, 0.0}, {1.0, 0.0}, {0.0, 1.0}});
  for (int axis = 0; axis < 3; ++axis)
    for (int side = 0; side < 2; ++side) {
      const double bound = side == 0 ? box.pmin[axis] : box.pmax[axis];
      const double sign = side == 0 ? 1.0 : -1.0;
      // The sign turns the distance to the plane so that inside is positive for the lower and the
      // upper bound alike; points on the plane count as inside.
      auto value = [&](const UV &q) { return sign * (p0[axis] + q.u * e1[axis] + q.v * e2[axis] - bound); };
      next.clear();
      for (size_t i = 0; i < poly.size(); ++i) {
        // The modulo joins the last corner to the first, so the closing edge is clipped too.
        const UV &a = poly[i], &b = poly[(i + 1) % poly.size()];
        const double sa = value(a), sb = value(b);
        if (sa >= 0.0) next.push_back(a);
        if ((sa >= 0.0) != (sb >= 0.0) && sa != sb) {
          // The crossing lies where the distance reaches zero: with sa = 1 and sb = -3, t is 1 /
          // 4, a quarter of the way from a to b.
          const double t = sa / (sa - sb);
          next.push_back(UV{a.u + t * (b.u - a.u), a.v + t * (b.v - a.v)});
        }
      }
      poly.swap(next);
      if (poly.empty()) return;
    }
  if (poly.size() < 3) return;
  for (const UV &q : poly) corners.push_back((p0 + e1 * q.u + e2 * q.v).toVector());
}

void PCProcessor::getTriangles(std::vector<const TriDataInd *> &out) const {
  out.reserve(out.size() + triangles.size());
  // These pointers lead into the processor's own array, so they hold while the processor lives and
  // init is not run again.
  for (const TriDataInd &t : triangles) out.push_back(&t);
}

void PCTriProcessor::init(const IndexTriple *faces, int faceCount, const Vector *vertexArray, int vertexTotal) {
  vertices = vertexArray;
  vertexCount = vertexTotal;
  triangles.clear();
  bounds.init();
  for (int i = 0; i < faceCount; ++i) {
    // Faces naming missing vertices are dropped here, so the octree can index vertices without
    // checks. The record keeps the original face number i, because later lookups in maps, normals
    // and face info go by it.
    if (!indicesBelow(faces[i], uint32_t(vertexTotal))) continue;
    triangles.push_back(TriDataInd{{faces[i][0], faces[i][1], faces[i][2]}, i});
    // Vertices that no accepted triangle uses do not widen the bounds.
    for (int c = 0; c < 3; ++c) bounds += vertices[faces[i][c]];
  }
  count = int32_t(triangles.size());
}

void DiskExtractOctree::clear() {
  processor = nullptr;
  levels = -1;
  levelCounts.clear();
  disks.clear();
  disks.shrink_to_fit();
}

int DiskExtractOctree::build(float pointSize, const PCTriProcessor *source) {
  clear();
  processor = source;
  const Box &b = source->bounds;
  float side = 0.0f;
  for (int a = 0; a < 3; ++a) side = std::max(side, b.pmax[a] - b.pmin[a]);
  // The added 1 keeps the geometry off the cube's faces and gives even a flat or point-sized mesh
  // a cell with volume.
  side = b.isEmpty() ? b.pmax.x - b.pmin.x + 1.0f : side + 1.0f;
  for (int a = 0; a < 3; ++a) {
    const float centre = (b.pmin[a] + b.pmax[a]) * 0.5f;
    root.pmin[a] = centre - side * 0.5f;
    root.pmax[a] = centre + side * 0.5f;
  }
  int n = 1;
  // Adds levels until the finest cell is smaller than the point size. A side of 8 and a point size
  // of 1 pass at 8, 4, 2 and 1, giving 5 levels with finest cells of 8 / 16 = 0.5. The cap ends
  // the loop for a point size of zero or below.
  for (float m = side; pointSize <= m && n < kMaxLevels; m *= 0.5f) ++n;
  levels = n;
  levelCounts.assign(size_t(n), 0);
  std::vector<const TriDataInd *> all;
  source->getTriangles(all);
  const size_t before = disks.size();
  // The root takes the highest level number, and the recursion counts down to 0.
  extract(root, n - 1, all);
  processor = nullptr;
  return disks.size() > before ? 1 : 0;
}

// Handles one cell: picks the triangle with the largest clipped area, makes a disk of it, then
// recurses into eight children. Children receive just the triangles that touch this cell, since no
// other can touch a part of it.
void DiskExtractOctree::extract(const Box &cell, int level, const std::vector<const TriDataInd *> &candidates) {
  const Vector *v = processor->vertices;
  std::vector<const TriDataInd *> touching;
  touching.reserve(candidates.size() > 4 ? candidates.size() / 4 : candidates.size());
  std::vector<Vector> corners, bestCorners;
  // Starts below zero so that a triangle meeting the cell in a mere point or line, with area 0,
  // can still give a disk.
  double bestArea = -1.0;
  const TriDataInd *best = nullptr;
  // The direction matters for ties: the comparison is strict, so of equal areas the one met first
  // wins, here the last candidate. It also reverses the list handed to the children, so another
  // direction could change which face a disk names.
  for (size_t i = candidates.size(); i-- > 0;) {
    const TriDataInd *t = candidates[i];
    clipTriangleToBox(v[t->v[0]], v[t->v[1]], v[t->v[2]], cell, corners);
    if (corners.size() < 3) continue;
    touching.push_back(t);
    D3 sum;
    const D3 c0(corners[0]);
    // A fan of triangles from the first corner; the length of the summed cross products is twice
    // the area, which serves as well for comparing.
    for (size_t k = 1; k + 1 < corners.size(); ++k) sum = sum + cross(D3(corners[k]) - c0, D3(corners[k + 1]) - c0);
    const double area = std::sqrt(dot(sum, sum));
    if (area > bestArea) {
      bestArea = area;
      best = t;
      bestCorners = corners;
    }
  }
  // An untouched cell makes no disk and ends its branch, so empty space costs no further
  // recursion.
  if (!best) return;
  PointCloudDisk disk{};
  const D3 p0(v[best->v[0]]);
  const D3 n = cross(D3(v[best->v[1]]) - p0, D3(v[best->v[2]]) - p0);
  const double len = std::sqrt(dot(n, n));
  // A degenerate triangle gives no direction: its disk faces nowhere rather than NaN.
  disk.normal = len > 0.0 ? (n * (1.0 / len)).toVector() : Vector(0.0f, 0.0f, 0.0f);
  D3 centre;
  // The disk sits at the average of the clipped corners, on the triangle's part within this cell
  // rather than at the cell's centre.
  for (const Vector &c : bestCorners) centre = centre + D3(c);
  disk.position = (centre * (1.0 / double(bestCorners.size()))).toVector();
  // The factor is half the square root of three, so the radius is half the cube's diagonal: about
  // 1.73 for a side of 2.
  disk.radius = (cell.pmax.x - cell.pmin.x) * 0.8660254f;
  disk.face = best->face;
  disk.level = level;
  disks.push_back(disk);
  levelCounts[size_t(level)] += 1;
  if (level == 0) return;
  const Vector mid = cell.center();
  for (int x = 0; x < 2; ++x)
    for (int y = 0; y < 2; ++y)
      for (int z = 0; z < 2; ++z) {
        // Neighbouring children share their dividing face, and the clipper counts points on it as
        // inside, so a triangle lying in that plane is passed to both sides.
        Box child;
        child.pmin = Vector(x ? mid.x : cell.pmin.x, y ? mid.y : cell.pmin.y, z ? mid.z : cell.pmin.z);
        child.pmax = Vector(x ? cell.pmax.x : mid.x, y ? cell.pmax.y : mid.y, z ? cell.pmax.z : mid.z);
        extract(child, level - 1, touching);
      }
}

int MeshVoxel::buildPointCloud(float pointSize) {
  const MeshChannel *vc = getChannel(CH_VERTICES);
  const MeshChannel *fc = getChannel(CH_FACES);
  // A missing or ill-sized mesh goes on as zero faces, which gives no disks instead of a failure.
  const bool usable = vc && fc && vc->data && fc->data && vc->elementSize == 12 && fc->elementSize == 12;
  const Vector *vertices = usable ? static_cast<const Vector *>(vc->data) : nullptr;
  const IndexTriple *faces = usable ? static_cast<const IndexTriple *>(fc->data) : nullptr;
  const int vertexCount = usable ? int(vc->numElements) : 0;
  const int faceCount = usable ? int(fc->numElements) : 0;

  PCTriProcessor processor;
  processor.init(faces, faceCount, vertices, vertexCount);
  DiskExtractOctree octree;
  octree.build(pointSize, &processor);
  const int n = octree.getNumLevels();
  priv->pointCloudLevelSizes.assign(size_t(n), 0);
  for (int l = 0; l < n; ++l) priv->pointCloudLevelSizes[size_t(l)] = octree.getLevelSize(l);

  // Everything the filling reads is looked up before channels are appended, since adding
  // channels may move the channel table.
  int maps = 0;
  // This is one more than the highest map index, not the number of maps: channels 0 and 3 give 4,
  // and slots 1 and 2 become placeholders.
  for (int k = 0; k < numChannels; ++k)
    if (channels[k].id >= CH_MAP_CHANNEL && channels[k].id < CH_MAP_CHANNEL + 100)
      maps = std::max(maps, channels[k].id - CH_MAP_CHANNEL + 1);
  struct MapSource {
    const Vector *values = nullptr;
    uint32_t valueCount = 0;
    const IndexTriple *faces = nullptr;
    uint32_t faceCount = 0;
    bool present = false;
  };
  std::vector<MapSource> mapSources(static_cast<size_t>(maps));
  for (int k = 0; k < maps; ++k) {
    const MeshChannel *m = getChannel(CH_MAP_CHANNEL + k);
    if (!m) continue;
    MapSource &s = mapSources[size_t(k)];
    // Set even when the data is unusable: such a map still gets zero records, while an absent one
    // gets an empty placeholder.
    s.present = true;
    const MeshChannel *mf = getChannel(m->depId);
    if (m->data && m->elementSize == 12 && mf && mf->data && mf->elementSize == 12) {
      s.values = static_cast<const Vector *>(m->data);
      s.valueCount = m->numElements;
      s.faces = static_cast<const IndexTriple *>(mf->data);
      s.faceCount = mf->numElements;
    }
  }
  const MeshChannel *nc = getChannel(CH_NORMALS);
  const MeshChannel *nfc = nc ? getChannel(nc->depId) : nullptr;
  const Vector *normals = nc && nc->data && nc->elementSize == 12 && nfc && nfc->data && nfc->elementSize == 12
                              ? static_cast<const Vector *>(nc->data)
                              : nullptr;
  const IndexTriple *normalFaces = normals ? static_cast<const IndexTriple *>(nfc->data) : nullptr;
  const uint32_t normalCount = normals ? nc->numElements : 0, normalFaceCount = normals ? nfc->numElements : 0;
  const MeshChannel *ic = getChannel(CH_FACE_INFO);
  // Kept apart from the data pointer so that a face-info channel with unusable data still yields
  // material channels, filled with 0.
  const bool hasInfo = ic != nullptr;
  const int32_t *info = ic && ic->data && ic->elementSize == 12 ? static_cast<const int32_t *>(ic->data) : nullptr;
  const uint32_t infoCount = info ? ic->numElements : 0;

  // Disks per level, in creation order.
  std::vector<std::vector<const PointCloudDisk *>> byLevel(static_cast<size_t>(n));
  std::vector<float> smallest(static_cast<size_t>(n), FLT_MAX);
  for (const PointCloudDisk &d : octree.getDisks()) {
    byLevel[size_t(d.level)].push_back(&d);
    smallest[size_t(d.level)] = std::min(smallest[size_t(d.level)], 3.141592f * d.radius * d.radius);
  }

  PointCloudLevel *table = static_cast<PointCloudLevel *>(
      appendChannel(this, sizeof(PointCloudLevel), uint32_t(n), CH_POINT_CLOUD_LEVELS, CHANNEL_LEVEL_TABLE)->data);
  // A level without disks keeps FLT_MAX as its smallest disk area. The root cube is the same in
  // all entries.
  for (int l = 0; l < n; ++l) table[l] = PointCloudLevel{smallest[size_t(l)], octree.getRootCube()};
  for (int l = 0; l < n; ++l) {
    char *out = static_cast<char *>(appendChannel(this, 32, uint32_t(byLevel[size_t(l)].size()),
                                                  uint16_t(CH_POINT_CLOUD_DISKS + l), CHANNEL_POINT_CLOUD)
                                        ->data);
    // Copies 32 bytes, so the disk struct must keep its normal, position, radius and face in
    // front; that is the record buildSphereTree reads.
    for (size_t i = 0; i < byLevel[size_t(l)].size(); ++i) memcpy(out + 32 * i, byLevel[size_t(l)][i], 32);
  }
  for (int l = 0; l < n; ++l)
    for (int k = 0; k < maps; ++k) {
      const MapSource &s = mapSources[size_t(k)];
      // Ids run through all maps of a level before the next level: with 3 maps, level 2 and map 1
      // get offset 2 * 3 + 1 = 7.
      const uint16_t id = uint16_t(CH_POINT_CLOUD_MAPS + l * maps + k);
      if (!s.present) {
        // Keeps the numbering free of gaps, so the id formula holds for absent maps as well.
        appendChannel(this, 0, 0, id, CHANNEL_POINT_CLOUD);
        continue;
      }
      float *out = static_cast<float *>(
          appendChannel(this, 48, uint32_t(byLevel[size_t(l)].size()), id, CHANNEL_POINT_CLOUD)->data);
      for (size_t i = 0; i < byLevel[size_t(l)].size(); ++i) {
        const int f = byLevel[size_t(l)][i]->face;
        // Records of a map channel without faces (or with faces naming missing values) stay zero.
        if (!s.faces || uint32_t(f) >= s.faceCount || !indicesBelow(s.faces[f], s.valueCount)) continue;
        // The mesh triple needs no check here, because disks come from faces that
        // PCTriProcessor::init accepted.
        mapRecord(vertices, faces[f], s.values, s.faces[f], out + 12 * i);
      }
    }
  for (int l = 0; l < n; ++l) {
    Vector *out = static_cast<Vector *>(appendChannel(this, 12, uint32_t(byLevel[size_t(l)].size()),
                                                      uint16_t(CH_POINT_CLOUD_NORMALS + l), CHANNEL_POINT_CLOUD)
                                            ->data);
    for (size_t i = 0; i < byLevel[size_t(l)].size(); ++i) {
      const PointCloudDisk &d = *byLevel[size_t(l)][i];
      // The flat face normal is the fallback for the cases skipped below.
      out[i] = d.normal;
      const int f = d.face;
      if (!normals || uint32_t(f) >= normalFaceCount || !indicesBelow(normalFaces[f], normalCount)) continue;
      const D3 v0(vertices[faces[f][0]]), v1(vertices[faces[f][1]]), v2(vertices[faces[f][2]]);
      const D3 dn(d.normal), p(d.position);
      // The disk normal is a unit vector along this cross product, so the result is twice the
      // triangle's area. A degenerate triangle has a zero normal, gives 0 and keeps the fallback.
      const double o = dot(dn, cross(v1 - v0, v2 - v0));
      if (o < 1e-8) continue;
      // The weight of a corner is the share of the area spanned by the disk position and the other
      // two corners. At v0 itself a0 is 1 and the others are 0; at the centroid all three are a
      // third.
      const double a0 = dot(dn, cross(v1 - p, v2 - p)) / o;
      const double a1 = dot(dn, cross(v2 - p, v0 - p)) / o;
      const double a2 = dot(dn, cross(v0 - p, v1 - p)) / o;
      const IndexTriple &ni = normalFaces[f];
      out[i] = (D3(normals[ni[0]]) * a0 + D3(normals[ni[1]]) * a1 + D3(normals[ni[2]]) * a2).toVector();
    }
  }
  if (hasInfo)
    for (int l = 0; l < n; ++l) {
      int32_t *out = static_cast<int32_t *>(appendChannel(this, 4, uint32_t(byLevel[size_t(l)].size()),
                                                          uint16_t(CH_POINT_CLOUD_MATERIALS + l), CHANNEL_POINT_CLOUD)
                                                ->data);
      for (size_t i = 0; i < byLevel[size_t(l)].size(); ++i) {
        const int f = byLevel[size_t(l)][i]->face;
        // The material id is the third integer of the face's record; faces beyond the records get
        // 0.
        out[i] = info && uint32_t(f) < infoCount ? info[3 * f + 2] : 0;
      }
    }
  return 1;
}

int MeshVoxel::getPointCloudLevelCount() const { return int(priv->pointCloudLevelSizes.size()); }

int MeshVoxel::getPointCloudLevelSize(int level) const {
  // Levels outside the last build give 0, including any level asked for before the first one.
  return level >= 0 && level < int(priv->pointCloudLevelSizes.size()) ? priv->pointCloudLevelSizes[size_t(level)] : 0;
}

} // namespace KUtils
