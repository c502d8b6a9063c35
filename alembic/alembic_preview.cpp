/*
 * Builds a single voxel holding a thinned copy of the whole archive at one time. buildVoxel runs
 * buildKind for meshes, hair and particles when the file has such sources, then adds mesh sets,
 * info text and start frame; a ChannelList holds the channels until toVoxel hands them over. The
 * order inside buildKind matters: objects are listed first, elements are counted to set the
 * thinning, source voxels are then read and picked from, and the object list is written last
 * because the passes fill in its ranges and counts.
 */
#include "alembic/alembic_preview.h"

#include <cmath>
#include <cstring>

#include "alembic/alembic_mesh_file.h"
#include "meshfile/mesh_object_list.h"
#include "meshfile/face_info.h"

namespace KAlembic {

using KUtils::Box;
using KUtils::ErrorChain;
using KUtils::MeshChannel;
using KUtils::MeshVoxel;
using KUtils::Transform;
using KUtils::Vector;

namespace {

// A null voxel, an absent channel, one without data and one of another element size all give null,
// so a caller may cast the data of what it gets without testing again.
const MeshChannel *channelOf(const MeshVoxel *voxel, int id, uint32_t elementSize) {
  const MeshChannel *c = voxel ? voxel->getChannel(id) : nullptr;
  return c && c->data && c->elementSize == elementSize ? c : nullptr;
}

// What the preview collects of one kind.
struct Picked {
  std::vector<Vector> points;
  std::vector<int32_t> faces; // triples (meshes)
  std::vector<KUtils::FaceInfo> info;
  std::vector<int32_t> strandCounts; // hair
  std::vector<float> widths;         // particles
  int64_t particleCounter = 0;       // over every pass
};

} // namespace

// The box starts inside out, its minimum at 1e20 and its maximum at -1e20, so that joining the
// first source box replaces both corners. With no mesh, hair or particle source it is returned in
// that state.
Box AlembicPreview::getBoxAt(double time, float duration) {
  Box box;
  box.pmin = Vector(1e20f, 1e20f, 1e20f);
  box.pmax = Vector(-1e20f, -1e20f, -1e20f);
  for (int i = 0; i < owner->getNumVoxels(); ++i) {
    AlembicVoxel *source = owner->getSource(i);
    if (source && (source->getFlags() & (SOURCE_MESH | SOURCE_HAIR | SOURCE_PARTICLES)))
      box += source->getBoxAt(time, duration);
  }
  return box;
}

MeshVoxel *AlembicPreview::buildVoxel(int index, double time, float, ErrorChain &) {
  // The flag stays raised while buildKind asks the owner for source voxels. An early return added
  // before it is lowered at the end would leave it set.
  owner->buildingPreview = 1;
  ChannelList out;
  if (owner->meshSourceCount > 0) buildKind(out, SOURCE_MESH, time);
  if (owner->hairSourceCount > 0) buildKind(out, SOURCE_HAIR, time);
  if (owner->particleSourceCount > 0) buildKind(out, SOURCE_PARTICLES, time);
  KUtils::DefaultMeshSetsData &sets = owner->getMeshSets();
  int size = 0;
  // Without a buffer the call only reports the bytes needed; the second call fills a channel made
  // to that size.
  sets.writeToBuffer(nullptr, &size);
  if (MeshChannel *c = out.add(uint32_t(size), 1, KUtils::CH_MESH_SETS, 0, KUtils::CHANNEL_MESH_SETS))
    sets.writeToBuffer(c->as<char>(), &size);
  if (!owner->infoText.empty()) out.addEmpty()->initString(KUtils::CH_CONVERTER_TEXT, owner->infoText.c_str());
  // A start frame within 0.001 of zero gets no channel.
  if (std::fabs(owner->getStartFrame()) > 0.001f)
    if (MeshChannel *c = out.add(4, 1, KUtils::CH_FRAME_OFFSET, 0, KUtils::CHANNEL_PLAIN))
      c->as<float>()[0] = owner->getStartFrame();
  // The list is emptied here, so a channel added later would not reach the voxel.
  MeshVoxel *voxel = out.toVoxel(index);
  owner->buildingPreview = 0;
  return voxel;
}

// With a setting of 0 or less the kind still gets its object list, but no geometry channels.
void AlembicPreview::buildKind(ChannelList &out, uint32_t kind, double time) {
  const AlembicSettings &settings = owner->getSettings();
  const int sourceCount = owner->getNumVoxels();
  const int setting = kind == SOURCE_MESH   ? settings.previewFaces
                      : kind == SOURCE_HAIR ? settings.previewHairs
                                            : settings.previewParticles;
  // Instances are left out because their geometry is reached through the instance list of their
  // master; counting them here as well would take them twice.
  auto counted = [kind](const AlembicVoxel *s) {
    const uint32_t f = s->getFlags();
    return (f & kind) && !(f & (SOURCE_DISABLED | SOURCE_INSTANCE)) && f != SOURCE_PREVIEW;
  };

  KUtils::MeshObjectList list;
  list.setNumVoxels(sourceCount);
  std::vector<int> entryOf(size_t(sourceCount), -1);
  for (int i = 0; i < sourceCount; ++i) {
    AlembicVoxel *s = owner->getSource(i);
    // This test is wider than counted: disabled sources and instances get an entry too, and an
    // instance needs one for its pass to be credited to.
    if (!(s->getFlags() & kind) || s->getFlags() == SOURCE_PREVIEW) continue;
    const std::string name = settings.fullObjectNames ? s->getFullName() : s->getName();
    KUtils::MeshObjectInfo info(s->objectNumber, name.c_str());
    info.setVoxelRange(i, i + 1);
    // The count before addObject is the index the new object will have, so it has to be read
    // first.
    s->objectListIndex = list.getNumObjects();
    entryOf[size_t(i)] = list.getNumObjects();
    list.addObject(info);
  }

  Picked picked;
  int64_t total = 0;
  for (int i = 0; i < sourceCount; ++i) {
    AlembicVoxel *s = owner->getSource(i);
    // A master of 500 faces with 3 instances counts as 2000, as its geometry is passed over four
    // times.
    if (counted(s)) total += int64_t(s->getNumElements(time)) * int64_t(1 + s->instances.size());
  }
  const int64_t budget = std::min<int64_t>(setting, total);
  // Rounding up keeps the thinning on the sparse side: 1000 faces with a setting of 300 give a
  // step of 4 and 250 picks from one source, where a step of 3 would give 334. A budget of 0 takes
  // step 1 and avoids the division.
  const int64_t step = budget > 0 ? int64_t(std::ceil(float(total) / float(budget))) : 1;
  int64_t written = 0;

  // One pass over a source voxel's own geometry under transform t, credited to entry.
  auto pass = [&](const MeshVoxel *voxel, const Transform &t, int entry) {
    const int64_t before = written;
    int sourceVertices = 0, sourceElements = 0;
    if (kind == SOURCE_MESH) {
      const MeshChannel *v = channelOf(voxel, KUtils::CH_VERTICES, 12);
      // The vertex channel names its face channel in depId, so the faces are found through it and
      // not by a fixed id.
      const MeshChannel *f = v ? channelOf(voxel, v->depId, 12) : nullptr;
      const MeshChannel *fi = channelOf(voxel, KUtils::CH_FACE_INFO, 12);
      if (!f) return;
      sourceVertices = int(v->numElements);
      sourceElements = int(f->numElements);
      // The stride starts again at face 0 in each pass, so a source with fewer faces than the step
      // still shows one.
      for (int64_t face = 0; face < sourceElements; face += step) {
        const int32_t *tri = f->as<int32_t>() + 3 * face;
        // The unsigned comparison catches negative indices as well as those past the end; such a
        // corner becomes a default Vector, and the triangle keeps its three points.
        for (int j = 0; j < 3; ++j)
          picked.points.push_back(
              transformPoint(t, uint32_t(tri[j]) < v->numElements ? v->as<Vector>()[tri[j]] : Vector()));
        // Picked triangles share no points: the three just pushed are the last in the list, so the
        // face is simply three consecutive indices.
        const int32_t first = int32_t(picked.points.size() - 3);
        picked.faces.insert(picked.faces.end(), {first, first + 1, first + 2});
        picked.info.push_back(fi && face < int64_t(fi->numElements) ? fi->as<KUtils::FaceInfo>()[face]
                                                                    : KUtils::FaceInfo());
        ++written;
      }
    } else if (kind == SOURCE_HAIR) {
      const MeshChannel *v = channelOf(voxel, KUtils::CH_HAIR_VERTICES, 12);
      const MeshChannel *c = v ? channelOf(voxel, v->depId, 4) : nullptr;
      if (!c) return;
      sourceVertices = int(v->numElements);
      sourceElements = int(c->numElements);
      int64_t first = 0;
      // Strands that are not picked must be walked too, since a strand's first vertex is known
      // only by summing the counts before it.
      for (int64_t s = 0; s < sourceElements; ++s) {
        const int32_t n = c->as<int32_t>()[s];
        // A negative count or one that runs past the vertices ends the walk, as the start of later
        // strands can no longer be trusted.
        if (n < 0 || first + n > int64_t(v->numElements)) break;
        if (s % step == 0) {
          for (int32_t k = 0; k < n; ++k) picked.points.push_back(transformPoint(t, v->as<Vector>()[first + k]));
          picked.strandCounts.push_back(n);
          ++written;
        }
        first += n;
      }
    } else {
      const MeshChannel *p = channelOf(voxel, KUtils::CH_PARTICLE_POSITIONS, 12);
      const MeshChannel *w = channelOf(voxel, KUtils::CH_PARTICLE_WIDTHS, 4);
      if (!p) return;
      sourceVertices = sourceElements = int(p->numElements);
      for (uint32_t k = 0; k < p->numElements; ++k, ++picked.particleCounter) {
        const int64_t a = picked.particleCounter;
        // A particle is taken where the scaled running count reaches a new whole number. With
        // total 10 and budget 3, particles 3, 6 and 9 are picked. The counter runs on across
        // passes, so small sources share the spacing, and the written test holds the cap if voxels
        // have more particles than were counted.
        if (budget * a / total != budget * (a + 1) / total && written < budget) {
          picked.points.push_back(transformPoint(t, p->as<Vector>()[k]));
          picked.widths.push_back(w && k < w->numElements ? w->as<float>()[k] : 0.0f);
          ++written;
        }
      }
    }
    if (entry >= 0) {
      // The range covers what this pass wrote to the preview, while the counts added next are
      // those of the full source.
      list.setObjectFaceRange(entry, int(before), int(written));
      list.addObjectCounts(entry, sourceVertices, sourceElements);
    }
  };

  if (setting > 0 && total > 0) {
    for (int i = 0; i < sourceCount; ++i) {
      AlembicVoxel *s = owner->getSource(i);
      if (!counted(s)) continue;
      MeshVoxel *voxel = owner->getVoxel(i, nullptr);
      if (!voxel) continue;
      Transform t;
      voxel->getTransformAt(t, 0.0f);
      pass(voxel, t, entryOf[size_t(i)]);
      // The master's voxel stays held during these passes, because its geometry is what gets
      // repeated; from an instance only the transform is used, so that voxel is released at once.
      if (const MeshChannel *inst = channelOf(voxel, KUtils::CH_INSTANCE_LIST, 4))
        for (uint32_t k = 0; k < inst->numElements; ++k) {
          const int j = inst->as<int32_t>()[k];
          if (MeshVoxel *instance = owner->getVoxel(j, nullptr)) {
            instance->getTransformAt(t, 0.0f);
            owner->releaseVoxel(instance, nullptr);
          }
          // An index outside the sources is passed as entry -1: its geometry is drawn but credited
          // to no object.
          pass(voxel, t, j >= 0 && j < sourceCount ? entryOf[size_t(j)] : -1);
        }
      owner->releaseVoxel(voxel, nullptr);
    }
  }

  if (setting > 0) {
    const size_t n = picked.points.size();
    if (kind == SOURCE_MESH) {
      // The depId given here is what ties the vertices to the face channel that follows. An empty
      // pick still adds the channels, hence the tests on data before copying.
      if (MeshChannel *c = out.add(12, n, KUtils::CH_VERTICES, KUtils::CH_FACES, KUtils::CHANNEL_PER_VERTEX))
        if (c->data) std::memcpy(c->data, picked.points.data(), n * 12);
      if (MeshChannel *c = out.add(12, picked.info.size(), KUtils::CH_FACES, 0, KUtils::CHANNEL_INDEX))
        if (c->data) std::memcpy(c->data, picked.faces.data(), picked.faces.size() * 4);
      if (MeshChannel *c = out.add(12, picked.info.size(), KUtils::CH_FACE_INFO, 0, KUtils::CHANNEL_FACE_INFO))
        if (c->data) std::memcpy(c->data, picked.info.data(), picked.info.size() * 12);
      list.setNumVertices(int(n));
      list.setNumFaces(int(picked.info.size()));
    } else if (kind == SOURCE_HAIR) {
      if (MeshChannel *c =
              out.add(12, n, KUtils::CH_HAIR_VERTICES, KUtils::CH_HAIR_STRANDS, KUtils::CHANNEL_PER_VERTEX))
        if (c->data) std::memcpy(c->data, picked.points.data(), n * 12);
      if (MeshChannel *c = out.add(4, picked.strandCounts.size(), KUtils::CH_HAIR_STRANDS, 0, KUtils::CHANNEL_INDEX))
        if (c->data) std::memcpy(c->data, picked.strandCounts.data(), picked.strandCounts.size() * 4);
      list.setNumVertices(int(n));
      list.setNumFaces(int(picked.strandCounts.size()));
    } else {
      if (MeshChannel *c = out.add(12, n, KUtils::CH_PARTICLE_POSITIONS, 0, 8192))
        if (c->data) std::memcpy(c->data, picked.points.data(), n * 12);
      if (MeshChannel *c = out.add(4, n, KUtils::CH_PARTICLE_WIDTHS, 0, 8192))
        if (c->data) std::memcpy(c->data, picked.widths.data(), n * 4);
      // A particle is both vertex and face to the object list, so the ranges set by the passes
      // count particles.
      list.setNumVertices(int(n));
      list.setNumFaces(int(n));
    }
  }
  const int listId = kind == SOURCE_MESH   ? KUtils::CH_OBJECT_LIST
                     : kind == SOURCE_HAIR ? KUtils::CH_HAIR_OBJECT_LIST
                                           : KUtils::CH_PARTICLE_OBJECT_LIST;
  int size = 0;
  // If the size cannot be had, the geometry channels already in out stay and just the list is
  // missing.
  if (list.writeToBuffer(nullptr, &size).isError()) return;
  if (MeshChannel *c = out.add(uint32_t(size), 1, uint16_t(listId), 0, KUtils::CHANNEL_PLAIN))
    list.writeToBuffer(c->as<char>(), &size);
}

} // namespace KAlembic
