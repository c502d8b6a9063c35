/*
 * Holds the mesh that a format's readFile fills in, checks and prepares it, and hands it out as
 * voxels. init opens the file, has it read into pools, runs checkMesh, and then changes the pools
 * step by step and builds the preview. getVoxel afterwards builds one voxel per call from what
 * init left: mesh voxels first, then one for usable particles, and the preview last. The later
 * steps index without testing and rely on checkMesh. A pool is walked by reset and next, which
 * move a position inside the pool, so two walks of the same pool must not overlap.
 */
#include "meshimport/file_format_interface.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "meshfile/blob_channel.h"
#include "meshfile/mesh_object_list.h"
#include "meshfile/mesh_sets_data.h"
#include "meshfile/simplifier_mesh.h"
#include "utils/format_text.h"
#include "utils/timer.h"
#include "utils/file_replacement.h"

namespace KUtils {

namespace {

// Also names the errors that getVoxel records, which arise after init has returned.
const char *const kInitContext = "KUtils::FileFormatInterface::init";

// A pool walked into a flat array, for the code that addresses items by index.
template <typename T> std::vector<T> flatten(SequencePool<T> &pool) {
  // Costs a second copy of the pool, but gives the access by index that next() lacks. The order is
  // kept, so out[i] is the item that index i of a triangle means.
  std::vector<T> out;
  out.reserve(size_t(pool.count()));
  pool.reset();
  for (const T *item = pool.next(); item; item = pool.next()) out.push_back(*item);
  return out;
}

// fn is a plain function pointer, so the lambdas passed in cannot capture; arg is the way to hand
// them a value, such as the axis mode in flipMesh.
template <typename T> void forEach(SequencePool<T> &pool, void (*fn)(T &, int), int arg) {
  pool.reset();
  for (T *item = pool.next(); item; item = pool.next()) fn(*item, arg);
}

// The reader's normals: one per vertex, summed and normalised here, or the corner groups
// of the angle-limited mode, stored as they come (their sums are not normalised).
class PoolNormalsCreator : public SmoothedNormalsMeshCreator {
public:
  // Keeps references, so both pools must outlive the creator.
  PoolNormalsCreator(LockedSequencePool<Vector> &n, LockedSequencePool<IndexTriple> &nf)
      : normals(n), normalFaces(nf) {}
  // Starts one zero sum per vertex; a negative count is taken as none.
  void begin(int count) override { sums.assign(size_t(count > 0 ? count : 0), Vector(0.0f, 0.0f, 0.0f)); }
  void add(int vertex, const Vector &normal) override {
    // A vertex outside the count given to begin is dropped rather than written past the sums.
    if (vertex >= 0 && size_t(vertex) < sums.size()) sums[size_t(vertex)] += normal;
  }
  // Replaces whatever normals were there, those read from the file too, by one for each vertex.
  // normalFaces is left as it was: computeSmoothNormals marks these normals as not per corner, and
  // the list is then not read.
  void end() override {
    normals.clear();
    // A vertex that no triangle uses keeps (0, 0, 0) rather than a NaN normal.
    for (const Vector &s : sums) *normals.newItem() = normalizeOrZero(s);
  }
  // Both pools are replaced together, because the triangles in faceNormals are indices into list;
  // new normals with old triangles would point at the wrong values.
  void setResult(SequencePool<Vector> &list, SequencePool<IndexTriple> &faceNormals) override {
    normals.clear();
    list.reset();
    for (const Vector *v = list.next(); v; v = list.next()) *normals.newItem() = *v;
    normalFaces.clear();
    faceNormals.reset();
    for (const IndexTriple *t = faceNormals.next(); t; t = faceNormals.next()) *normalFaces.newItem() = *t;
  }

private:
  LockedSequencePool<Vector> &normals;
  LockedSequencePool<IndexTriple> &normalFaces;
  // Running sums between begin and end. They are normalised once at the end, so the length of an
  // added normal acts as its weight.
  std::vector<Vector> sums;
};

// Stops at the first index that does not fit and reports its triangle and value; the two outputs
// are not touched when everything fits. An empty pool passes, and with a limit of 0 the first
// triangle fails.
bool indicesBelow(SequencePool<IndexTriple> &pool, int limit, int &badFace, int &badIndex) {
  pool.reset();
  int i = 0;
  for (const IndexTriple *t = pool.next(); t; t = pool.next(), ++i)
    for (int c = 0; c < 3; ++c)
      if ((*t)[c] < 0 || (*t)[c] >= limit) {
        badFace = i;
        badIndex = (*t)[c];
        return false;
      }
  return true;
}

// Makes a channel with memory of its own and copies the source into it, so the caller's vector may
// go away afterwards. The source must hold count items of elementSize bytes. Failures are thrown,
// and getVoxel turns them into a null voxel with voxelError set.
void addOwnedChannel(MeshVoxel *voxel, uint32_t elementSize, uint32_t count, uint16_t id, uint16_t dep, uint32_t flags,
                     const void *source) {
  MeshChannel *c = voxel->addChannel();
  if (!c) throw std::bad_alloc();
  if (!c->init(elementSize, count, id, dep, flags, true)) throw std::bad_alloc();
  // The data() of an empty vector may be null, so an empty channel is made without a copy.
  if (source && c->byteSize() > 0) memcpy(c->data, source, size_t(c->byteSize()));
}

template <typename T>
void addPoolChannel(MeshVoxel *voxel, uint32_t elementSize, uint16_t id, uint16_t dep, uint32_t flags,
                    SequencePool<T> &pool) {
  // elementSize must equal sizeof(T), as the items are written through a T pointer: 12 bytes for a
  // Vector or IndexTriple, 4 for a width or an ID. The count that sizes the memory is the number
  // of items the walk then writes.
  MeshChannel *c = voxel->addChannel();
  if (!c || !c->init(elementSize, uint32_t(pool.count()), id, dep, flags, true)) throw std::bad_alloc();
  T *out = c->as<T>();
  pool.reset();
  for (const T *item = pool.next(); item; item = pool.next()) *out++ = *item;
}

} // namespace

FileFormatError::FileFormatError(const char *format, ...) {
  va_list args;
  // The size of the message buffer is passed along as the limit for the formatted text.
  va_start(args, format);
  formatStringV(message, sizeof(message), format, args);
  va_end(args);
}

// Positions and widths must be there in equal number; velocities, colours and material IDs may be
// absent but not partial. 100 positions with 100 widths and 40 colours are not usable. init counts
// the voxels by this answer and getVoxel tells them apart by it, so the particle pools must not
// change between the two.
bool ParticleData::isUsable() const {
  const int n = positions.count();
  auto fits = [n](int count) { return count == 0 || count == n; };
  return n > 0 && widths.count() == n && fits(velocities.count()) && fits(colors.count()) && fits(materialIDs.count());
}

FileFormatInterface::FileFormatInterface(ProgressCallback *progressCallback) : progress(progressCallback) {}

// The buffered stream reads through fileStream, so it is closed first.
FileFormatInterface::~FileFormatInterface() {
  freeMeshData();
  stream.close();
  fileStream.close();
}

// May be called repeatedly, since deleting null does nothing. The counts go to zero with the
// pointers, because the loops over the preview run by the counts.
void FileFormatInterface::freePreview() {
  delete[] previewVertices;
  delete[] previewFaceIndices;
  delete[] previewFaceInfo;
  previewVertices = nullptr;
  previewFaceIndices = nullptr;
  previewFaceInfo = nullptr;
  previewVertexCount = previewFaceCount = 0;
}

void FileFormatInterface::freeMeshData() {
  // Voxels go first: the channels of the preview voxel point into the arrays that freePreview
  // deletes at the end.
  for (MeshVoxel &v : voxels) releaseVoxel(&v, nullptr);
  voxels.clear();
  uvwChannels.clear();
  colorChannels.clear();
  for (SequencePool<Vector> *p : {&points, &normals, &velocities}) p->freeAll();
  for (SequencePool<IndexTriple> *p : {&faces, &normalFaces, &uvwFaces, &colorFaces}) p->freeAll();
  materialIDs.freeAll();
  shaders.freeMem();
  particles.positions.freeAll();
  particles.velocities.freeAll();
  particles.colors.freeAll();
  particles.widths.freeAll();
  particles.materialIDs.freeAll();
  groupFaceMask.clear();
  freePreview();
}

// Gives 0 when the size or the position is negative or the position lies past the end, so a caller
// that limits a length by it gets nothing rather than a negative number.
int64_t FileFormatInterface::bytesLeft() {
  const int64_t size = stream.size(), pos = stream.tell();
  return size < 0 || pos < 0 || pos > size ? 0 : size - pos;
}

// Reads the full length or fails. After a failure part of the buffer may be filled and the stream
// may have moved on. A length of 0 succeeds without a read.
bool FileFormatInterface::readExact(void *buffer, int64_t length) {
  char *out = static_cast<char *>(buffer);
  while (length > 0) {
    // The stream takes its length as an int, so long reads go in steps of 2^30 bytes: 2.5 GiB
    // become steps of 1, 1 and 0.5 GiB.
    const int chunk = length > (1 << 30) ? (1 << 30) : int(length);
    int got = 0;
    if (stream.read(out, chunk, &got) != 0 || got != chunk) return false;
    out += chunk;
    length -= chunk;
  }
  return true;
}

// --- init ------------------------------------------------------------------------------

ErrorChain FileFormatInterface::init(const char *fileName, float scaleFactor, int smoothNormals, float smoothAngle,
                                     int flipFlags, int mapChannelNumber, float framesPerSecond, int previewFaces,
                                     int axisFlip, int idMode, float velocityOffset, int sortIDs, float widthMultiplier,
                                     int previewParticles, int previewType) {
  // A null name is treated as a file that does not exist and takes the same way out as a failed
  // open.
  const int opened = fileName ? fileStream.open(fileName, GENERIC_READ, FILE_SHARE_READ, KFILE_OPEN_EXISTING) : ENOENT;
  if (opened != 0)
    return ErrorChain(kInitContext, 1, "Cannot open file \"%s\": %s", fileName ? fileName : "",
                      fileOpenErrorText(opened).c_str());
  if (stream.attach(PBufferedStream::READ_AHEAD, &fileStream, 10485760) != 0) {
    // Closed here, because this return does not reach the closing that follows the read.
    fileStream.close();
    return ErrorChain(kInitContext, -4, "Out of memory for the read buffer of \"%s\"", fileName);
  }
  // What an earlier init may have left is reset before readFile runs, so that data this file does
  // not have counts as absent.
  lineNumber = 1;
  voxelError.clear();
  inputName = CharString(fileName);
  hasUVW = hasNormals = normalsPerCorner = hasVelocities = hasMaterialIDs = 0;
  mapChannel = mapChannelNumber;
  previewFaceLimit = previewFaces > 0 ? previewFaces : 0;
  scale = scaleFactor;
  fps = framesPerSecond;
  materialIDMode = idMode;
  sortMaterialIDs = sortIDs;
  particleWidthMultiplier = widthMultiplier;
  previewParticleLimit = previewParticles > 0 ? previewParticles : 0;
  groupFaceCount = 0;
  freePreview();

  ErrorChain result;
  // readFile may report an error or throw one. Both end up in result, so that every outcome caught
  // here still passes the closing below.
  try {
    result = readFile();
    if (!result.isError()) result = checkMesh();
  } catch (const ExceptionMsg &e) {
    result = ErrorChain(kInitContext, 2, "%s", e.getMessage());
  } catch (const std::bad_alloc &) {
    result = ErrorChain(kInitContext, -4, "Out of memory while reading \"%s\"", fileName);
  }
  // Everything from here on works from the pools, so the file is closed at once, after a failed
  // read too.
  stream.close();
  fileStream.close();
  // The caller reports the error it is handed; printing it here as well showed it twice.
  if (result.isError()) return result;

  // The split needs IDs to divide the triangles by and shaders to count the groups. When either is
  // missing, the mesh stays in one voxel and keeps its IDs if it has any.
  if (materialIDMode == MATERIAL_IDS_SPLIT_GROUPS && (materialIDs.count() == 0 || shaders.count() == 0))
    materialIDMode = MATERIAL_IDS_ON;
  // One voxel per shader when split, otherwise one for the whole mesh, plus one for usable
  // particles and one for the preview. Three shaders with particles give 3 + 1 + 1 = 5: voxels 0
  // to 2 are mesh, 3 holds the particles and 4 the preview.
  const int meshVoxels = materialIDMode == MATERIAL_IDS_SPLIT_GROUPS ? shaders.count() : 1;
  voxels.clear();
  voxels.resize(size_t(meshVoxels + (particles.isUsable() ? 1 : 0) + 1));

  try {
    // The flips come before the smoothing, so that smooth normals are computed from the turned
    // points and triangles.
    flipMesh(flipFlags, axisFlip);
    if (smoothNormals) computeSmoothNormals(smoothAngle);
    buildPreview(previewType);
  } catch (const std::bad_alloc &) {
    return ErrorChain(kInitContext, -4, "Out of memory while preparing \"%s\"", fileName);
  } catch (const ExceptionMsg &e) {
    return ErrorChain(kInitContext, 2, "%s", e.getMessage());
  }
  applyVelocityOffset(velocityOffset);
  // Measured after the offset, so that the box encloses the points where they end up.
  computeMeshBox();
  // Has to follow buildPreview, because the sort also renumbers the IDs that the preview has
  // copied.
  if (hasMaterialIDs && sortMaterialIDs) sortShaders();

  if (progress) {
    progress->indent();
    progress->info("Number of faces: %u\n", unsigned(faces.count()));
    progress->info("Number of vertices: %u\n", unsigned(points.count()));
    for (const auto &uvw : uvwChannels)
      progress->info("Number of texture vertices for \"%s\" channel: %u\n", uvw->name.ptr() ? uvw->name.ptr() : "",
                     unsigned(uvw->values.count()));
    progress->info("Number of vertex normals: %u\n", unsigned(normals.count()));
    progress->unindent();
  }
  return ErrorChain();
}

// Indices must name values that exist, and material IDs that index tables must fit them;
// everything after this step relies on it.
ErrorChain FileFormatInterface::checkMesh() {
  int face = 0, index = 0;
  if (!indicesBelow(faces, points.count(), face, index))
    return ErrorChain(kInitContext, 2, "Triangle %i uses vertex %i of %i", face, index, points.count());
  // Corner normals come as a second list of triangles that runs parallel to the faces, so its
  // length has to match as well as its indices.
  if (hasNormals && normalsPerCorner) {
    if (normalFaces.count() != faces.count())
      return ErrorChain(kInitContext, 2, "%i normal triangles for %i triangles", normalFaces.count(), faces.count());
    if (!indicesBelow(normalFaces, normals.count(), face, index))
      return ErrorChain(kInitContext, 2, "Triangle %i uses normal %i of %i", face, index, normals.count());
  }
  // The channels of one kind share a single list of corner triangles. It is tested against the
  // value count of each channel that uses it, since indices that fit a long channel may run past
  // the end of a shorter one.
  auto checkCorners = [&](std::vector<std::unique_ptr<AttributeChannel>> &channels, bool used,
                          SequencePool<IndexTriple> &cornerFaces) -> ErrorChain {
    for (const auto &ch : channels) {
      if (!used || !ch->perCorner) continue;
      if (cornerFaces.count() != faces.count())
        return ErrorChain(kInitContext, 2, "%i corner triangles of \"%s\" for %i triangles", cornerFaces.count(),
                          ch->name.ptr() ? ch->name.ptr() : "", faces.count());
      if (!indicesBelow(cornerFaces, ch->values.count(), face, index))
        return ErrorChain(kInitContext, 2, "Triangle %i uses value %i of %i in \"%s\"", face, index, ch->values.count(),
                          ch->name.ptr() ? ch->name.ptr() : "");
    }
    return ErrorChain();
  };
  ErrorChain err = checkCorners(uvwChannels, hasUVW != 0, uvwFaces);
  if (err.isError()) return err;
  err = checkCorners(colorChannels, true, colorFaces);
  if (err.isError()) return err;
  // Values given per vertex come one for each vertex, material IDs one for each triangle:
  // other counts mean that the file disagrees with itself, and converting it would leave
  // the values out.
  const int V = points.count(), F = faces.count();
  // The name and its quotes appear only for named channels: "7 normals for 8 vertices", but "7
  // colours in "Cd" for 8 vertices".
  auto perVertex = [V](const char *what, const char *name, int count) {
    return ErrorChain(kInitContext, 2, "%i %s%s%s%s for %i vertices", count, what, name ? " in \"" : "",
                      name ? name : "", name ? "\"" : "", V);
  };
  for (const auto &channels : {&uvwChannels, &colorChannels})
    for (const auto &ch : *channels)
      if ((channels == &colorChannels || hasUVW) && !ch->perCorner && ch->values.count() != V)
        return perVertex(channels == &uvwChannels ? "texture vertices" : "colours",
                         ch->name.ptr() ? ch->name.ptr() : "", ch->values.count());
  if (hasNormals && !normalsPerCorner && normals.count() != V) return perVertex("normals", nullptr, normals.count());
  if (hasVelocities && velocities.count() != V) return perVertex("velocities", nullptr, velocities.count());
  // buildMeshVoxel takes one ID per triangle without testing for the end of the pool, which this
  // equality allows.
  if (hasMaterialIDs && materialIDs.count() != F)
    return ErrorChain(kInitContext, 2, "%i material IDs for %i triangles", materialIDs.count(), F);
  // Sorting and the split into groups index tables by material ID.
  const bool idsIndexTables = hasMaterialIDs && (sortMaterialIDs || materialIDMode == MATERIAL_IDS_SPLIT_GROUPS);
  // Without shaders there is no table to index: sortShaders returns at once and init turns the
  // split off.
  if (idsIndexTables && shaders.count() > 0) {
    const int n = shaders.count();
    // IDs must run from 0 to n - 1, because sortShaders uses them as positions in a table of n
    // entries. With 3 shaders an ID of 3 is refused.
    for (int i = 0; i < n; ++i)
      if (shaders[i].id < 0 || shaders[i].id >= n)
        return ErrorChain(kInitContext, 2, "Material \"%s\" has the ID %i outside 0 to %i", shaders[i].name,
                          shaders[i].id, n - 1);
    materialIDs.reset();
    int i = 0;
    for (const int32_t *id = materialIDs.next(); id; id = materialIDs.next(), ++i)
      if (*id < 0 || *id >= n)
        return ErrorChain(kInitContext, 2, "Triangle %i has the material ID %i outside 0 to %i", i, *id, n - 1);
  }
  return ErrorChain();
}

void FileFormatInterface::flipMesh(int flipFlags, int axisFlip) {
  // Values outside 1 to 3 leave the axes as they are.
  if (axisFlip >= 1 && axisFlip <= 3) {
    // Particles follow the mesh, so that both stay lined up.
    for (SequencePool<Vector> *pool :
         {static_cast<SequencePool<Vector> *>(&points), static_cast<SequencePool<Vector> *>(&normals),
          static_cast<SequencePool<Vector> *>(&velocities), static_cast<SequencePool<Vector> *>(&particles.positions),
          static_cast<SequencePool<Vector> *>(&particles.velocities)})
      forEach<Vector>(
          *pool, [](Vector &v, int mode) { v = flipAxes(v, mode); }, axisFlip);
  }
  // Swapping the first and third corner turns the winding round: (4, 9, 2) becomes (2, 9, 4). The
  // corner lists get the same swap, so that each corner keeps its own normal, texture coordinate
  // and colour.
  if (flipFlags & FLIP_FACE_NORMALS)
    for (SequencePool<IndexTriple> *pool : {&faces, &normalFaces, &uvwFaces, &colorFaces})
      forEach<IndexTriple>(
          *pool, [](IndexTriple &t, int) { std::swap(t[0], t[2]); }, 0);
  if (flipFlags & FLIP_VERTEX_NORMALS)
    forEach<Vector>(
        normals, [](Vector &v, int) { v = Vector(-v.x, -v.y, -v.z); }, 0);
}

void FileFormatInterface::computeSmoothNormals(float angle) {
  if (progress) {
    progress->setTask("Calculating vertex normals");
    progress->beginProgress();
  }
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  {
    // The smoothing works on arrays, so the pools are flattened first. The enclosing block frees
    // these copies as soon as the normals are made, before the preview needs memory.
    const std::vector<Vector> v = flatten(points);
    const std::vector<IndexTriple> f = flatten(faces);
    MeshInfoArrays info(v.data(), int(v.size()), f.data(), int(f.size()), angle, angle > 0.0f);
    PoolNormalsCreator creator(normals, normalFaces);
    computeSmoothedNormals(creator, info);
  }
  hasNormals = 1;
  // Must agree with the form in which the normals were stored: above an angle of 0 they are
  // addressed through normalFaces, otherwise there is one for each vertex.
  normalsPerCorner = angle > 0.0f ? 1 : 0;
  if (progress) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond difference may be negative and still adds up correctly: from 1.9 s to 3.1 s
    // it is 2000 ms - 800 ms = 1200 ms, printed in seconds as 1.200.
    const double ms = double(now.tv_sec - start.tv_sec) * 1000.0 + double(now.tv_nsec - start.tv_nsec) / 1e6;
    progress->endProgress();
    progress->info("Smoothing normals takes: %.3lf\n", ms / 1000.0);
  }
}

void FileFormatInterface::buildPreview(int previewType) {
  if (progress) {
    progress->setTask("Generating preview");
    progress->beginProgress();
  }
  freePreview();
  if (previewType == PREVIEW_FACE_SAMPLING) {
    sampleFaces();
  } else {
    // This way leaves previewFaceInfo null, as sampleFaces alone fills it. Later steps read null
    // as a preview without material IDs.
    SimplifierMesh mesh;
    mesh.reserve(points.count(), faces.count());
    points.reset();
    for (const Vector *v = points.next(); v; v = points.next()) mesh.addVertex(*v);
    faces.reset();
    for (const IndexTriple *t = faces.next(); t; t = faces.next()) mesh.addFace((*t)[0], (*t)[1], (*t)[2], 0);
    const bool simplified = simplifyMesh(mesh, previewType, previewFaceLimit);
    // A failure to hand over the arrays is taken as lack of memory and thrown, so that init
    // reports it as such.
    if (simplified && !mesh.getArrays(previewVertices, previewFaceIndices, previewVertexCount, previewFaceCount, true))
      throw std::bad_alloc();
    // A mesh of faces without area (all corners on a line) collapses to nothing; the
    // preview then samples faces as the other preview types keep them.
    if (simplified && previewFaceCount == 0 && faces.count() > 0) {
      // getArrays may have allocated before it gave no faces; sampleFaces overwrites the pointers,
      // so the old arrays have to go first.
      freePreview();
      sampleFaces();
    }
  }
  if (progress) {
    progress->endProgress();
    progress->info("Preview has %i vertices, %i faces", previewVertexCount, previewFaceCount);
  }
}

void FileFormatInterface::sampleFaces() {
  const int F = faces.count();
  const int P = previewFaceLimit;
  // Room for what can be taken, not for the whole budget.
  const int room = std::min(P, F);
  // Room is counted in faces, with three vertices for each. An empty selection still allocates one
  // face.
  previewVertices = new Vector[size_t(3) * size_t(room > 0 ? room : 1)];
  previewFaceIndices = new IndexTriple[size_t(room > 0 ? room : 1)];
  // Face info only when every triangle has its material ID; otherwise the mesh voxels
  // leave the IDs out too.
  const bool withInfo = materialIDs.count() > 0 && materialIDs.count() == F;
  if (withInfo) previewFaceInfo = new FaceInfo[size_t(room > 0 ? room : 1)];
  const std::vector<Vector> v = flatten(points);
  int taken = 0;
  faces.reset();
  materialIDs.reset();
  for (int i = 0; i < F; ++i) {
    // Both pools advance for every triangle, those passed over too, so that the ID read belongs to
    // the triangle read.
    const IndexTriple *t = faces.next();
    const int32_t *id = withInfo ? materialIDs.next() : nullptr;
    // The test against room keeps the writes within the arrays, whatever number of faces
    // isEvenlySelected picks.
    if (taken >= room || !isEvenlySelected(i, P, F)) continue;
    // Each taken face gets three vertices of its own, so that none are shared: with taken at 2 its
    // corners are vertices 6, 7 and 8.
    for (int c = 0; c < 3; ++c) {
      previewVertices[3 * taken + c] = v[size_t((*t)[c])];
      previewFaceIndices[taken][c] = 3 * taken + c;
    }
    if (previewFaceInfo) previewFaceInfo[taken] = FaceInfo{0, EDGE_ALL, *id};
    ++taken;
  }
  // The counts are set last. When an allocation above throws, they still hold the 0 from
  // freePreview, and no loop runs over half-filled arrays.
  previewFaceCount = taken;
  previewVertexCount = 3 * taken;
}

void FileFormatInterface::applyVelocityOffset(float velocityOffset) {
  // The walk below takes one velocity per point without testing, so with fewer velocities than
  // points nothing is moved.
  if (velocityOffset == 0.0f || velocities.count() < points.count()) return;
  points.reset();
  velocities.reset();
  // With an offset of 0.5 a point of velocity (2, 0, 0) moves by (1, 0, 0).
  for (Vector *p = points.next(); p; p = points.next()) {
    const Vector *v = velocities.next();
    *p = *p + *v * velocityOffset;
  }
}

void FileFormatInterface::computeMeshBox() {
  meshBox.init();
  points.reset();
  for (const Vector *p = points.next(); p; p = points.next()) meshBox += *p;
  // isUsable ensures a width for each position, and either no velocities or one for each, so the
  // walks side by side below need no test for their end.
  if (!particles.isUsable()) return;
  const bool moving = particles.velocities.count() > 0;
  particles.positions.reset();
  particles.widths.reset();
  particles.velocities.reset();
  for (const Vector *p = particles.positions.next(); p; p = particles.positions.next()) {
    const float w = *particles.widths.next();
    // The full width is taken on both sides, and a moving particle also adds the place it reaches
    // with its velocity. At x = 10 with a width of 0.5 and a velocity of 2 the box covers 9.5 to
    // 12.5.
    const Vector lo = *p - Vector(w, w, w), hi = *p + Vector(w, w, w);
    meshBox += lo;
    meshBox += hi;
    if (moving) {
      const Vector v = *particles.velocities.next();
      meshBox += lo + v;
      meshBox += hi + v;
    }
  }
}

void FileFormatInterface::sortShaders() {
  const int n = shaders.count();
  if (n == 0) return;
  // Sorted in a copy, since the records are written back one by one below and doing so in place
  // would overwrite some that are still to be moved.
  std::vector<ShaderRecord> sorted(shaders.data(), shaders.data() + n);
  // The order is that of the bytes, so "Zinc" comes before "brass". Records of equal name keep the
  // order they had.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const ShaderRecord &a, const ShaderRecord &b) { return strcmp(a.name, b.name) < 0; });
  // Every id is in 0 .. n-1 (checked after reading).
  std::vector<int32_t> newId(size_t(n), 0);
  // Maps an old ID to its new one. With 0 "wood" and 1 "glass" the sorted order is glass, wood, so
  // newId[1] is 0 and newId[0] is 1. It reads the old IDs, so it has to be filled before the
  // records are renumbered.
  for (int i = 0; i < n; ++i) newId[size_t(sorted[size_t(i)].id)] = i;
  materialIDs.reset();
  for (int32_t *id = materialIDs.next(); id; id = materialIDs.next()) *id = newId[size_t(*id)];
  // The preview's records follow, so that preview and mesh name the same materials.
  for (int i = 0; previewFaceInfo && i < previewFaceCount; ++i)
    previewFaceInfo[i].materialId = newId[size_t(previewFaceInfo[i].materialId)];
  for (int i = 0; i < n; ++i) {
    shaders[i] = sorted[size_t(i)];
    // From here on a record's ID is its position in the table.
    shaders[i].id = i;
  }
}

// --- voxels ----------------------------------------------------------------------------

uint32_t FileFormatInterface::getVoxelFlags(int index) {
  // Counted from the end, because the number of mesh voxels varies. getVoxel tells the kinds apart
  // by the same tests; the two must stay alike, or the flags would describe another voxel than the
  // one built.
  const int n = int(voxels.size());
  if (index == n - 1) return VOXEL_PREVIEW;
  if (particles.isUsable() && index == n - 2) return VOXEL_PARTICLES;
  return VOXEL_MESH;
}

// Builds the voxel anew on each call, in a slot that the reader keeps. A null result can mean an
// index out of range, a material group without triangles or a failure; the lack of memory caught
// here is told apart by voxelError.
MeshVoxel *FileFormatInterface::getVoxel(int index, uint64_t *) {
  const int n = int(voxels.size());
  if (index < 0 || index >= n) return nullptr;
  MeshVoxel *voxel = &voxels[size_t(index)];
  // Frees what an earlier call for this index had built, so channel data taken from that call must
  // no longer be used.
  releaseVoxel(voxel, nullptr);
  voxel->init();
  voxel->voxelIndex = index;
  bool ok;
  try {
    if (index == n - 1)
      ok = buildPreviewVoxel(voxel);
    else if (particles.isUsable() && index == n - 2)
      ok = buildParticleVoxel(voxel);
    else
      ok = buildMeshVoxel(voxel, index);
  } catch (const std::bad_alloc &) {
    ok = false;
    // The first error is kept, so that later voxels failing in turn do not hide where it began.
    if (!voxelError.isError())
      voxelError = ErrorChain(kInitContext, -4, "Out of memory while building voxel %i of \"%s\"", index,
                              inputName.ptr() ? inputName.ptr() : "");
  }
  if (!ok) {
    // A build that stopped halfway leaves channels behind; the slot is emptied so that it does not
    // hold a partial voxel.
    releaseVoxel(voxel, nullptr);
    voxel->init();
    return nullptr;
  }
  return voxel;
}

void FileFormatInterface::releaseVoxel(MeshVoxel *voxel, uint64_t *) {
  // The preview's geometry and face info belong to the reader.
  if (voxel) voxel->freeOwnedMem();
}

bool FileFormatInterface::buildPreviewVoxel(MeshVoxel *voxel) {
  if (materialIDMode == MATERIAL_IDS_SPLIT_GROUPS && previewFaceInfo) {
    // Groups in ID order, so that each object's preview triangles are one run.
    std::vector<int> order(static_cast<size_t>(previewFaceCount));
    // Sorting a list of positions lets info and triangles move by the same permutation; the
    // vertices stay, since triangles name them by index. The result is written back into the
    // reader's arrays, and a second call changes nothing because the sort is stable.
    for (int i = 0; i < previewFaceCount; ++i) order[size_t(i)] = i;
    std::stable_sort(order.begin(), order.end(),
                     [this](int a, int b) { return previewFaceInfo[a].materialId < previewFaceInfo[b].materialId; });
    std::vector<FaceInfo> info(static_cast<size_t>(previewFaceCount));
    std::vector<IndexTriple> tris(static_cast<size_t>(previewFaceCount));
    for (int i = 0; i < previewFaceCount; ++i) {
      info[size_t(i)] = previewFaceInfo[order[size_t(i)]];
      info[size_t(i)].smoothingGroup = 0;
      tris[size_t(i)] = previewFaceIndices[order[size_t(i)]];
    }
    std::copy(info.begin(), info.end(), previewFaceInfo);
    std::copy(tris.begin(), tris.end(), previewFaceIndices);
  }
  // The last argument of init is false here: these channels do not own their memory but point into
  // the reader's preview arrays, so they must not be used after freePreview.
  MeshChannel *c = voxel->addChannel();
  c->init(12, uint32_t(previewVertexCount), CH_VERTICES, CH_FACES, CHANNEL_PER_VERTEX, false);
  c->data = previewVertices;
  c = voxel->addChannel();
  c->init(12, uint32_t(previewFaceCount), CH_FACES, 0, CHANNEL_INDEX, false);
  c->data = previewFaceIndices;
  if (previewFaceInfo) {
    c = voxel->addChannel();
    c->init(12, uint32_t(previewFaceCount), CH_FACE_INFO, 0, CHANNEL_FACE_INFO, false);
    c->data = previewFaceInfo;
  }

  // Texture and colour names are added in the order in which buildMeshVoxel numbers the channels,
  // so that a name's place leads to its channel.
  DefaultMeshSetsData sets;
  if (hasUVW)
    for (const auto &uvw : uvwChannels) sets.getUVSetNames().append(uvw->name);
  // Three cases: no IDs give the default set, shaders give their IDs and names, and IDs without
  // shaders give bare numbers. In the last case the ID of every triangle is passed on, repeats
  // included.
  if (!hasMaterialIDs) {
    sets.addDefaultShaderSet();
  } else if (shaders.count() > 0) {
    for (int i = 0; i < shaders.count(); ++i) sets.addShaderSet(shaders[i].id, shaders[i].name);
  } else {
    materialIDs.reset();
    for (const int32_t *id = materialIDs.next(); id; id = materialIDs.next()) sets.addShaderSet(*id);
  }
  for (const auto &color : colorChannels) sets.getColorSetNames().append(color->name);
  if (!addBlobChannel(voxel, CH_MESH_SETS, CHANNEL_MESH_SETS, sets)) return false;
  if (!exporterInfo.isEmpty()) voxel->addChannel()->initString(CH_CONVERTER_TEXT, exporterInfo.ptr());

  if (particles.isUsable()) {
    const int N = particles.positions.count();
    const int L = previewParticleLimit;
    std::vector<Vector> taken;
    taken.reserve(size_t(std::min(N, L)));
    particles.positions.reset();
    // The pool advances for particles passed over too, so that j and p stay together, and the walk
    // ends as soon as the limit is reached. Only positions go into the preview.
    for (int j = 0; j < N && int(taken.size()) < L; ++j) {
      const Vector *p = particles.positions.next();
      if (isEvenlySelected(j, L, N)) taken.push_back(*p);
    }
    addOwnedChannel(voxel, 12, uint32_t(taken.size()), CH_PARTICLE_POSITIONS, 0, CHANNEL_PER_PARTICLE, taken.data());
  }

  if (materialIDMode == MATERIAL_IDS_SPLIT_GROUPS) {
    MeshObjectList list;
    // Walks the preview triangles once, across all materials, and relies on both triangles and
    // shaders standing in ID order. With triangle IDs 0, 0, 2 the face ranges are 0 to 2, then the
    // empty 2 to 2, then 2 to 3, each end being one past the last face.
    int run = 0;
    for (int i = 0; i < shaders.count(); ++i) {
      MeshObjectInfo o(shaders[i].id, shaders[i].name);
      // A material's ID is also the index of its voxel, as buildMeshVoxel picks the triangles
      // whose ID equals the index; so the range holds that one voxel.
      o.setVoxelRange(shaders[i].id, shaders[i].id + 1);
      if (previewFaceInfo) {
        const int first = run;
        while (run < previewFaceCount && previewFaceInfo[run].materialId == shaders[i].id) ++run;
        o.setFaceRange(first, run);
      }
      list.addObject(o);
    }
    list.setNumFaces(previewFaceCount);
    list.setNumVertices(previewVertexCount);
    if (!addBlobChannel(voxel, CH_OBJECT_LIST, CHANNEL_PLAIN, list)) return false;
  }
  return true;
}

bool FileFormatInterface::buildParticleVoxel(MeshVoxel *voxel) {
  addPoolChannel(voxel, 12, CH_PARTICLE_POSITIONS, 0, CHANNEL_PER_PARTICLE, particles.positions);
  addPoolChannel(voxel, 4, CH_PARTICLE_WIDTHS, 0, CHANNEL_PER_PARTICLE, particles.widths);
  // Optional values get a channel only when they are present. getVoxel has asked isUsable before,
  // so they then match the positions in number.
  if (particles.velocities.count())
    addPoolChannel(voxel, 12, CH_PARTICLE_VELOCITIES, 0, CHANNEL_PER_PARTICLE, particles.velocities);
  if (particles.colors.count()) addPoolChannel(voxel, 12, CH_PARTICLE_DATA, 0, CHANNEL_PER_PARTICLE, particles.colors);
  if (particles.materialIDs.count())
    addPoolChannel(voxel, 4, CH_PARTICLE_IDS, 0, CHANNEL_PER_PARTICLE, particles.materialIDs);
  return true;
}

bool FileFormatInterface::addChannelPair(MeshVoxel *voxel, SequencePool<Vector> &values,
                                         SequencePool<IndexTriple> *ownFaces, int valueId, int faceId) {
  const bool split = materialIDMode == MATERIAL_IDS_SPLIT_GROUPS;
  // Without a split the pools go out whole. A value channel names the face channel that indexes
  // it: its own triangles, or CH_FACES when the values come one per vertex.
  if (!split) {
    if (ownFaces) {
      addPoolChannel(voxel, 12, uint16_t(faceId), 0, CHANNEL_INDEX, *ownFaces);
      addPoolChannel(voxel, 12, uint16_t(valueId), uint16_t(faceId), CHANNEL_PER_VERTEX, values);
    } else {
      addPoolChannel(voxel, 12, uint16_t(valueId), CH_FACES, CHANNEL_PER_VERTEX, values);
    }
    return true;
  }
  // One material group: its triangles, and only the values they use, renumbered in
  // order of first use.
  SequencePool<IndexTriple> &walked = ownFaces ? *ownFaces : faces;
  const std::vector<Vector> all = flatten(values);
  // Values per vertex are renumbered by a walk over the mesh's own triangles, the same walk that
  // renumbers the vertices. Both therefore come out in the same order, and the values fit CH_FACES
  // without a triangle list of their own.
  std::vector<int32_t> newIndex(all.size(), -1);
  std::vector<IndexTriple> tris;
  std::vector<Vector> used;
  tris.reserve(size_t(groupFaceCount));
  walked.reset();
  int i = 0;
  for (const IndexTriple *t = walked.next(); t; t = walked.next(), ++i) {
    // i counts the triangles of the whole mesh, those of other groups too, because the mask is
    // addressed by that number.
    if (!isGroupFace(i)) continue;
    IndexTriple out;
    for (int c = 0; c < 3; ++c) {
      const int32_t old = (*t)[c];
      // A value gets its new number when it is first met. Group triangles (4, 9, 2) and (9, 2, 6)
      // become (0, 1, 2) and (1, 2, 3), and used holds the old values 4, 9, 2 and 6.
      if (newIndex[size_t(old)] < 0) {
        newIndex[size_t(old)] = int32_t(used.size());
        used.push_back(all[size_t(old)]);
      }
      out[c] = newIndex[size_t(old)];
    }
    tris.push_back(out);
  }
  if (ownFaces) {
    addOwnedChannel(voxel, 12, uint32_t(tris.size()), uint16_t(faceId), 0, CHANNEL_INDEX, tris.data());
    addOwnedChannel(voxel, 12, uint32_t(used.size()), uint16_t(valueId), uint16_t(faceId), CHANNEL_PER_VERTEX,
                    used.data());
  } else {
    addOwnedChannel(voxel, 12, uint32_t(used.size()), uint16_t(valueId), CH_FACES, CHANNEL_PER_VERTEX, used.data());
  }
  return true;
}

bool FileFormatInterface::buildMeshVoxel(MeshVoxel *voxel, int index) {
  const bool split = materialIDMode == MATERIAL_IDS_SPLIT_GROUPS;
  const int F = faces.count();
  if (split) {
    // One bit per triangle: 10 triangles take 2 bytes, and triangle 9 is bit 1 of byte 1. The mask
    // is kept between calls and may be longer than needed. It has to be filled before the first
    // addChannelPair, which picks its triangles by it.
    const size_t bytes = size_t(F) / 8 + 1;
    if (groupFaceMask.size() < bytes) groupFaceMask.resize(bytes);
    std::fill(groupFaceMask.begin(), groupFaceMask.end(), 0);
    groupFaceCount = 0;
    materialIDs.reset();
    for (int i = 0; i < F; ++i) {
      const int32_t *id = materialIDs.next();
      if (!id) break;
      if (*id == index) {
        groupFaceMask[size_t(i) / 8] |= uint8_t(1u << (i % 8));
        ++groupFaceCount;
      }
    }
    // A material that no triangle uses has no voxel. getVoxel then returns null without setting
    // voxelError, and the other materials keep their indices.
    if (groupFaceCount == 0) return false;
  }

  // The face channel is the value channel's own face pool here: the mesh's triangles.
  if (split) {
    addChannelPair(voxel, points, &faces, CH_VERTICES, CH_FACES);
    // The pair rule names the faces channel as 1 with dependent 0 and the vertices as 0
    // with dependent 1, which is what the mesh channels are.
  } else {
    addPoolChannel(voxel, 12, CH_VERTICES, CH_FACES, CHANNEL_PER_VERTEX, points);
    addPoolChannel(voxel, 12, CH_FACES, 0, CHANNEL_INDEX, faces);
  }

  // Every count was checked against the mesh after reading (checkMesh).
  if (hasUVW) {
    for (size_t i = 0; i < uvwChannels.size(); ++i) {
      // The set's position is added to the first channel's number: with mapChannel 1, two sets
      // take CH_MAP_CHANNEL + 1 and + 2, and their corner triangles CH_MAP_FACES + 1 and + 2.
      AttributeChannel &ch = *uvwChannels[i];
      addChannelPair(voxel, ch.values, ch.perCorner ? &uvwFaces : nullptr, CH_MAP_CHANNEL + mapChannel + int(i),
                     CH_MAP_FACES + mapChannel + int(i));
    }
  }
  if (hasNormals)
    addChannelPair(voxel, normals, normalsPerCorner ? &normalFaces : nullptr, CH_NORMALS, CH_NORMAL_FACES);
  if (hasVelocities) addChannelPair(voxel, velocities, nullptr, CH_VELOCITIES, 0);
  if (hasMaterialIDs) {
    // One record per triangle in the order of the voxel's face channel, so that record k describes
    // triangle k. In a split the IDs of the other groups are read and passed over to keep that
    // order.
    std::vector<FaceInfo> info;
    info.reserve(size_t(split ? groupFaceCount : F));
    materialIDs.reset();
    for (int i = 0; i < F; ++i) {
      const int32_t id = *materialIDs.next();
      if (!split)
        info.push_back(FaceInfo{0, EDGE_ALL, id});
      else if (isGroupFace(i))
        info.push_back(FaceInfo{0, EDGE_ALL, index});
    }
    addOwnedChannel(voxel, 12, uint32_t(info.size()), CH_FACE_INFO, 0, CHANNEL_FACE_INFO, info.data());
  }
  // Colours are numbered on from the texture sets, so that the two never share a channel: with
  // mapChannel 1 and two texture sets the first colour set gets number 3.
  const int base = mapChannel + (hasUVW ? int(uvwChannels.size()) : 0);
  for (size_t j = 0; j < colorChannels.size(); ++j) {
    AttributeChannel &ch = *colorChannels[j];
    if (progress)
      progress->info("Writing vertex colour channel '%s' index (%d)", ch.name.ptr() ? ch.name.ptr() : "",
                     base + int(j));
    addChannelPair(voxel, ch.values, ch.perCorner ? &colorFaces : nullptr, CH_MAP_CHANNEL + base + int(j),
                   CH_MAP_FACES + base + int(j));
  }
  return true;
}

// --- tokenizers --------------------------------------------------------------------------

int FileFormatInterface::readWord(char *buffer, int size) {
  // Skips blanks, then takes everything up to the next blank, line end or zero, where the cursor
  // stays. Returns the number of characters stored, so 0 at the end of a line.
  const int limit = int(sizeof(lineBuffer));
  while (lineCursor < limit && (lineBuffer[lineCursor] == ' ' || lineBuffer[lineCursor] == '\t')) ++lineCursor;
  int n = 0;
  while (lineCursor < limit && lineBuffer[lineCursor] && lineBuffer[lineCursor] != ' ' &&
         lineBuffer[lineCursor] != '\t' && lineBuffer[lineCursor] != '\n' && lineBuffer[lineCursor] != '\r') {
    // The rest of a word too long for the buffer is passed over without being stored, so that the
    // next call starts at the next word. With a null buffer the word is skipped and the result is
    // 0.
    if (buffer && n < size - 1) buffer[n++] = lineBuffer[lineCursor];
    ++lineCursor;
  }
  if (buffer && size > 0) buffer[n] = 0;
  return n;
}

int FileFormatInterface::readFloat(float *value) {
  const int limit = int(sizeof(lineBuffer));
  while (lineCursor < limit && (lineBuffer[lineCursor] == ' ' || lineBuffer[lineCursor] == '\t')) ++lineCursor;
  char text[64];
  int n = 0;
  // strchr also finds the zero that ends its set, so a zero in the line passes the first test; the
  // second test is what stops the loop there.
  while (lineCursor < limit && strchr("0123456789+-eE.,", lineBuffer[lineCursor]) && lineBuffer[lineCursor]) {
    // Leaves room for the closing zero. Characters beyond the 63rd are passed over but not stored.
    if (n < 63) text[n++] = lineBuffer[lineCursor];
    ++lineCursor;
  }
  text[n] = 0;
  // The result is 1 when a number was read. Text that is no number gives 0 and empty text gives
  // EOF, which is negative, so callers should compare with 1 and not test for non-zero.
  return sscanf(text, "%f", value);
}

} // namespace KUtils
