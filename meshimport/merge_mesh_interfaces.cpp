/*
 * Joins several mesh inputs into one source: its voxels are the inputs' regular voxels in input
 * order, followed by one preview thinned from the inputs' previews. For a frame, setCurrentFrame
 * comes first: it lists the voxels, numbers the inputs' shaders and map sets in common tables, and
 * builds the preview with them. getVoxel then lends out an input's voxel rewritten to the common
 * numbers, and releaseVoxel undoes the rewriting before the voxel goes back to its input.
 * mergeInputFiles opens the readers for the named files, hands them to the merge and runs the
 * conversion on it.
 */
#include "meshimport/merge_mesh_interfaces.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "meshfile/blob_channel.h"
#include "meshfile/mesh_object_list.h"
#include "meshfile/mesh_sets_data.h"
#include "meshfile/mesh_voxel.h"
#include "meshfile/smoothed_normals.h"
#include "meshimport/conversion_driver.h"
#include "meshimport/klscene_interface.h"
#include "meshfile/face_info.h"

namespace KUtils {

namespace {

bool readSets(MeshVoxel *preview, DefaultMeshSetsData &sets) {
  const MeshChannel *c = preview ? preview->getChannel(CH_MESH_SETS) : nullptr;
  // The size is tested before the cast to int in the read below, so an oversized channel counts as
  // absent.
  if (!c || !c->data || c->byteSize() > kMaxChannelBytes) return false;
  // A blob that cannot be read leaves the input without sets.
  if (sets.readFromBuffer(static_cast<const char *>(c->data), int(c->byteSize())).isError()) {
    // A failed read may have filled part of the sets, and buildRemapTables uses them without
    // looking at the result, so they are emptied here.
    sets.clearSets();
    return false;
  }
  return true;
}

// Null stands for a missing, oversized or unreadable list alike; carryList then adds nothing for
// that input.
std::unique_ptr<MeshObjectList> readList(MeshVoxel *preview, int id) {
  const MeshChannel *c = preview ? preview->getChannel(uint16_t(id)) : nullptr;
  if (!c || !c->data || c->byteSize() > kMaxChannelBytes) return nullptr;
  auto list = std::make_unique<MeshObjectList>();
  if (list->readFromBuffer(static_cast<const char *>(c->data), int(c->byteSize())).isError()) return nullptr;
  return list;
}

// Kept out of total at an even step: limit = min(budget, total), step = ceil(total / limit).
int stepFor(int64_t total, int budget) {
  // With total 10 and budget 4 the limit is 4 and the step (10 + 3) / 4 = 3, which keeps elements
  // 0, 3, 6 and 9. A total or budget of 0 gives step 1, so the callers' modulo does not divide by
  // zero.
  const int64_t limit = std::min<int64_t>(budget, total);
  return limit > 0 ? int((total + limit - 1) / limit) : 1;
}

// Carries an input's object list into the merged one: face (or strand, particle) ranges
// through the index map of kept elements, voxel ranges after the voxels of earlier inputs.
void carryList(MeshObjectList *input, MeshObjectList &merged, const std::vector<int> &keptBefore, int voxelOffset) {
  if (!input) return;
  const int last = int(keptBefore.size()) - 1;
  // keptBefore[i] is the number of elements kept ahead of element i, with one more entry for the
  // end. If 0, 3, 6 and 9 of ten faces are kept, the range 2 to 7 (end excluded) becomes 1 to 3,
  // which are the kept faces 3 and 6. Ends outside the input are clamped.
  auto mapped = [&](int i) { return keptBefore[size_t(std::clamp(i, 0, last))]; };
  for (int k = 0; k < input->getNumObjects(); ++k) {
    MeshObjectInfo o = input->getObject(k);
    o.setFaceRange(mapped(o.firstFace), mapped(o.endFace));
    o.setVoxelRange(o.firstVoxel + voxelOffset, o.endVoxel + voxelOffset);
    merged.addObject(o);
  }
}

// The element count comes from the byte count, so bytes must hold whole elements of elementSize.
// An empty vector still adds a channel, with zero elements.
void addBytes(MeshVoxel *voxel, uint16_t id, uint16_t dep, uint32_t flags, uint32_t elementSize,
              const std::vector<unsigned char> &bytes) {
  MeshChannel *c = voxel->addChannel();
  const uint32_t count = uint32_t(bytes.size() / elementSize);
  if (!c || !c->init(elementSize, count, id, dep, flags, true)) throw std::bad_alloc();
  if (count) memcpy(c->data, bytes.data(), size_t(count) * elementSize);
}

// Copies the objects' raw bytes, so T has to be a plain type whose memory layout is the channel's
// element layout.
template <typename T> void append(std::vector<unsigned char> &out, const T *p, size_t n) {
  const unsigned char *b = reinterpret_cast<const unsigned char *>(p);
  out.insert(out.end(), b, b + n * sizeof(T));
}

} // namespace

// Takes ownership of the readers, which the destructor deletes. names may be null; if it is given,
// it is used and extended by buildRemapTables and must outlive the merge.
MergeMeshInterfaces::MergeMeshInterfaces(std::vector<MeshInterface *> readers, int faces, int hairs, int particles,
                                         int shadersMerged, HashMap<const char *, int> *names)
    : previewFaces(faces), previewHairs(hairs), previewParticles(particles), mergeShaders(shadersMerged),
      inputs(std::move(readers)), materialNames(names) {
  setRemap.resize(inputs.size());
  shaderRemap.resize(inputs.size());
}

// Lent voxels go back first because releaseVoxel calls into the inputs, which are deleted last. A
// call removes one record from lent, so the loop ends.
MergeMeshInterfaces::~MergeMeshInterfaces() {
  while (!lent.empty()) releaseVoxel(lent.back().voxel, nullptr);
  if (preview) preview->freeMem();
  for (MeshInterface *input : inputs) delete input;
}

// The longest input sets the length; setCurrentFrame leaves out the shorter ones once their frames
// have run out.
int MergeMeshInterfaces::getNumFrames() {
  int frames = 0;
  for (MeshInterface *input : inputs) frames = std::max(frames, input->getNumFrames());
  return frames;
}

// Indices inside voxelList are passed on to the input that holds the voxel. Other indices, such as
// the preview's, which is the list's size, get the union box of the frame.
Box MergeMeshInterfaces::getVoxelBBox(int index) {
  if (index >= 0 && index < int(voxelList.size()))
    return inputs[size_t(voxelList[size_t(index)].input)]->getVoxelBBox(voxelList[size_t(index)].voxel);
  return box;
}

uint32_t MergeMeshInterfaces::getVoxelFlags(int index) {
  if (index >= 0 && index < int(voxelList.size()))
    return inputs[size_t(voxelList[size_t(index)].input)]->getVoxelFlags(voxelList[size_t(index)].voxel);
  return VOXEL_PREVIEW;
}

void MergeMeshInterfaces::setCurrentFrame(float t) {
  box.init();
  voxelList.clear();
  // Both vectors have one slot per input, so an input that sits out the frame or has no preview
  // keeps its place with null and -1.
  std::vector<MeshVoxel *> previews(inputs.size(), nullptr);
  std::vector<int> previewIndex(inputs.size(), -1);
  std::vector<bool> taking(inputs.size(), false);
  for (size_t i = 0; i < inputs.size(); ++i) {
    MeshInterface *input = inputs[i];
    // An input of 10 frames takes part at 9.5 but not at 10. Skipping it leaves its voxels, box
    // and shaders out of this frame.
    if (!(float(input->getNumFrames()) > t)) continue;
    taking[i] = true;
    // The input must be at the frame before its voxels are counted, since their number, flags and
    // boxes are asked for anew here.
    input->setCurrentFrame(t);
    const int n = input->getNumVoxels();
    for (int j = 0; j < n; ++j) {
      const uint32_t flags = input->getVoxelFlags(j);
      // A voxel with a regular flag is listed even if it also carries the preview flag. Of several
      // pure previews the last one is used.
      if (flags & (VOXEL_MESH | VOXEL_HAIR | VOXEL_PARTICLES))
        voxelList.push_back(Entry{int(i), j});
      else if (flags & VOXEL_PREVIEW)
        previewIndex[i] = j;
      box += input->getVoxelBBox(j);
    }
    if (previewIndex[i] >= 0) previews[i] = input->getVoxel(previewIndex[i], nullptr);
  }
  // The order matters: buildPreview writes shader IDs through shaderRemap and stores the set names
  // collected here. The borrowed previews are read by both calls and so are released after them.
  buildRemapTables(previews, taking);
  buildPreview(previews);
  for (size_t i = 0; i < inputs.size(); ++i)
    if (previews[i]) inputs[i]->releaseVoxel(previews[i], nullptr);
}

void MergeMeshInterfaces::buildRemapTables(const std::vector<MeshVoxel *> &previews, const std::vector<bool> &taking) {
  std::vector<DefaultMeshSetsData> sets(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) readSets(previews[i], sets[i]);
  // UV sets first, then colour sets, each numbered in order of first appearance. The maps
  // keep their numbers from frame to frame; a name first seen later gets the next one.
  for (size_t i = 0; i < inputs.size(); ++i) {
    // An input's table holds its UV sets first and its colour sets behind them, the order in which
    // getVoxel assigns them to the map channels present.
    const int uv = sets[i].getNumSets(MESH_SET_UV);
    setRemap[i].assign(size_t(uv + sets[i].getNumSets(MESH_SET_COLOR)), 0);
    for (int k = 0; k < uv; ++k) {
      const char *name = sets[i].getSetName(MESH_SET_UV, k);
      auto it = uvSets.find(name ? name : "");
      // The count passed is the one before the insertion, hence the next free number. Names match
      // across inputs: with "a" in the first input and "b", "a" in the second, the second's table
      // is 1, 0. A null name is treated as the empty one.
      if (it == uvSets.end()) it = uvSets.insert(name ? name : "", uvSets.count());
      setRemap[i][size_t(k)] = it.value();
    }
  }
  // Colour sets need a second pass over the inputs because they are numbered behind the UV sets,
  // whose count is final only after the first pass.
  for (size_t i = 0; i < inputs.size(); ++i) {
    const int uv = sets[i].getNumSets(MESH_SET_UV);
    for (int k = 0; k < sets[i].getNumSets(MESH_SET_COLOR); ++k) {
      const char *name = sets[i].getSetName(MESH_SET_COLOR, k);
      auto it = colorSets.find(name ? name : "");
      if (it == colorSets.end()) it = colorSets.insert(name ? name : "", colorSets.count());
      // With 2 UV sets in the merge, the first colour set becomes map set 2.
      setRemap[i][size_t(uv + k)] = uvSets.count() + it.value();
    }
  }
  // Shader names are written at their IDs and rebuilt every frame, so the names always
  // match the IDs that the voxels carry.
  shaderNames.clear();
  // Stands in when the caller gave no map. It lasts for one call, so the numbering then starts
  // afresh at each frame.
  HashMap<const char *, int> ownMap;
  HashMap<const char *, int> &map = materialNames ? *materialNames : ownMap;
  if (mergeShaders) {
    // Names known from earlier use of the map are put at their old IDs first, so new names are
    // numbered after them and IDs stay the same between frames.
    shaderNames.resize(size_t(map.count()));
    for (auto it = map.begin(); it != map.end(); ++it)
      if (it.value() >= 0 && it.value() < int(shaderNames.size()))
        shaderNames[size_t(it.value())] = CharString(it.key());
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    // An input of the frame that names no shader still has the one its elements read as:
    // the default.
    if (taking[i] && sets[i].getNumSets(MESH_SET_SHADER) == 0) sets[i].addDefaultShaderSet();
    // Counted after the default may have been added, so an input taking part has an entry for its
    // shader 0.
    const int n = sets[i].getNumSets(MESH_SET_SHADER);
    shaderRemap[i].assign(size_t(n), 0);
    for (int k = 0; k < n; ++k) {
      const char *name = sets[i].getSetName(MESH_SET_SHADER, k);
      int id;
      if (!mergeShaders) {
        // Without merging, equal names stay separate: if the first input has 2 shaders, the
        // second's start at ID 2.
        id = int(shaderNames.size());
        shaderNames.emplace_back(name ? name : "");
      } else {
        auto it = map.find(name ? name : "");
        if (it == map.end()) {
          // The ID is the size of shaderNames before the name is appended, so the name lands at
          // its own ID. Starting empty, inputs with "red", "blue" and "blue", "green" get the
          // tables 0, 1 and 1, 2.
          it = map.insert(name ? name : "", int(shaderNames.size()));
          shaderNames.emplace_back(name ? name : "");
        }
        id = it.value();
      }
      shaderRemap[i][size_t(k)] = id;
    }
  }
}

void MergeMeshInterfaces::buildPreview(const std::vector<MeshVoxel *> &previews) {
  // The preview of the previous frame is dropped, so a pointer to it from getVoxel does not
  // outlast the next setCurrentFrame.
  if (preview) preview->freeMem();
  preview = std::make_unique<MeshVoxel>();
  // Totals over the inputs' previews come first, because the steps below depend on the merged
  // count and not on one input's.
  int64_t F = 0, S = 0, P = 0;
  for (MeshVoxel *p : previews) {
    if (!p) continue;
    if (const MeshChannel *c = p->getChannel(CH_FACES)) F += c->numElements;
    if (const MeshChannel *c = p->getChannel(CH_HAIR_STRANDS)) S += c->numElements;
    if (const MeshChannel *c = p->getChannel(CH_PARTICLE_POSITIONS)) P += c->numElements;
  }
  const int faceStep = stepFor(F, previewFaces), hairStep = stepFor(S, previewHairs),
            particleStep = stepFor(P, previewParticles);
  // The steps alone would keep everything at a budget of 0, where stepFor gives 1; these limits
  // are what keeps the preview empty then.
  const int64_t faceLimit = std::min<int64_t>(previewFaces, F), hairLimit = std::min<int64_t>(previewHairs, S),
                particleLimit = std::min<int64_t>(previewParticles, P);
  std::vector<unsigned char> vertices, faces, info, hairVertices, strands, particles;
  MeshObjectList lists[3];
  for (MeshObjectList &l : lists) l.setNumVoxels(getNumVoxels());
  // The counters run on across inputs so the spacing is even over the whole. Two inputs of 5 faces
  // with budget 4 have step 3: the first gives faces 0 and 3, the second its faces 1 and 4, seen
  // as 6 and 9.
  int64_t facesSeen = 0, strandsSeen = 0, particlesSeen = 0;
  int keptFaces = 0, keptStrands = 0, keptParticles = 0, keptHairVertices = 0;
  int voxelOffset = 0;
  std::vector<int> keptBefore;
  for (size_t i = 0; i < inputs.size(); ++i) {
    MeshVoxel *p = previews[i];
    int regular = 0;
    // Counts the input's entries in voxelList, which is how far the voxel ranges of the inputs
    // after it have to be shifted.
    for (const Entry &e : voxelList) regular += e.input == int(i) ? 1 : 0;
    if (p) {
      const MeshChannel *v = p->getChannel(CH_VERTICES);
      // The triangles are found through the vertex channel's dependency, so the indices read are
      // those that refer to these vertices.
      const MeshChannel *f = v ? p->getChannel(v->depId) : nullptr;
      if (F > 0 && v && f && v->data && f->data && v->elementSize == 12 && f->elementSize == 12) {
        const Vector *pos = static_cast<const Vector *>(v->data);
        const IndexTriple *tri = static_cast<const IndexTriple *>(f->data);
        const MeshChannel *fi = p->getChannel(CH_FACE_INFO);
        // Records are used only if there is one per triangle; otherwise infos[k] could be another
        // triangle's or lie past the end.
        const FaceInfo *infos = fi && fi->data && fi->elementSize == 12 && fi->numElements == f->numElements
                                    ? static_cast<const FaceInfo *>(fi->data)
                                    : nullptr;
        const std::vector<int> &remap = shaderRemap[i];
        keptBefore.assign(size_t(f->numElements) + 1, 0);
        for (uint32_t k = 0; k < f->numElements; ++k) {
          keptBefore[k] = keptFaces;
          const bool take = facesSeen % faceStep == 0 && keptFaces < faceLimit;
          ++facesSeen;
          if (!take) continue;
          IndexTriple out;
          // A kept triangle gets three vertices of its own, so nothing has to be renumbered for
          // dropped ones: the third kept face uses vertices 6, 7 and 8. A corner whose index is
          // out of range is put at the origin.
          for (int c = 0; c < 3; ++c) {
            const int32_t at = tri[k][c];
            const Vector corner = at >= 0 && uint32_t(at) < v->numElements ? pos[at] : Vector(0, 0, 0);
            append(vertices, &corner, 1);
            out[c] = 3 * keptFaces + c;
          }
          append(faces, &out, 1);
          // A triangle without a record shows its edges and has its input's shader 0.
          FaceInfo record{0, EDGE_ALL, remap.empty() ? 0 : remap[0]};
          if (infos) {
            record = infos[k];
            // IDs outside the input's shader table are left as they are.
            if (record.materialId >= 0 && size_t(record.materialId) < remap.size())
              record.materialId = remap[size_t(record.materialId)];
          }
          append(info, &record, 1);
          ++keptFaces;
        }
        // The closing entry lets a range that ends at the input's last face map to the kept total.
        keptBefore[f->numElements] = keptFaces;
        carryList(readList(p, CH_OBJECT_LIST).get(), lists[0], keptBefore, voxelOffset);
      }
      const MeshChannel *hv = p->getChannel(CH_HAIR_VERTICES);
      const MeshChannel *hs = hv ? p->getChannel(hv->depId) : nullptr;
      if (S > 0 && hv && hs && hv->data && hs->data && hv->elementSize == 12 && hs->elementSize == 4) {
        const Vector *pos = static_cast<const Vector *>(hv->data);
        const int32_t *counts = static_cast<const int32_t *>(hs->data);
        keptBefore.assign(size_t(hs->numElements) + 1, 0);
        // Position of the current strand's first vertex. With counts 4, 3 and 5 the third strand
        // starts at 7.
        int64_t first = 0;
        for (uint32_t k = 0; k < hs->numElements; ++k) {
          keptBefore[k] = keptStrands;
          const int64_t n = std::max(0, counts[k]);
          // A strand whose vertices would run past the vertex channel is left out, though it still
          // counts as seen.
          const bool take = strandsSeen % hairStep == 0 && keptStrands < hairLimit && first + n <= hv->numElements;
          ++strandsSeen;
          if (take) {
            append(hairVertices, pos + first, size_t(n));
            const int32_t count = int32_t(n);
            append(strands, &count, 1);
            ++keptStrands;
            keptHairVertices += int(n);
          }
          // Advances for skipped strands too, since the vertices lie one strand after another.
          // Negative counts were taken as 0, so the position does not move back.
          first += n;
        }
        keptBefore[hs->numElements] = keptStrands;
        carryList(readList(p, CH_HAIR_OBJECT_LIST).get(), lists[1], keptBefore, voxelOffset);
      }
      const MeshChannel *pp = p->getChannel(CH_PARTICLE_POSITIONS);
      if (P > 0 && pp && pp->data && pp->elementSize == 12) {
        const Vector *pos = static_cast<const Vector *>(pp->data);
        keptBefore.assign(size_t(pp->numElements) + 1, 0);
        for (uint32_t k = 0; k < pp->numElements; ++k) {
          keptBefore[k] = keptParticles;
          const bool take = particlesSeen % particleStep == 0 && keptParticles < particleLimit;
          ++particlesSeen;
          if (take) {
            append(particles, pos + k, 1);
            ++keptParticles;
          }
        }
        keptBefore[pp->numElements] = keptParticles;
        carryList(readList(p, CH_PARTICLE_OBJECT_LIST).get(), lists[2], keptBefore, voxelOffset);
      }
    }
    // Added even for an input without a preview, because its voxels still take up places in
    // voxelList.
    voxelOffset += regular;
  }

  MeshVoxel *out = preview.get();
  auto storeList = [&](MeshObjectList &list, uint16_t id, int a, int b) {
    list.setNumVertices(a);
    list.setNumFaces(b);
    if (!addBlobChannel(out, id, CHANNEL_PLAIN, list)) throw std::bad_alloc();
  };
  // Tests the inputs' total and not the kept count: with a face budget of 0 the channels are still
  // written, with no elements.
  if (F > 0) {
    storeList(lists[0], CH_OBJECT_LIST, 3 * keptFaces, keptFaces);
    addBytes(out, CH_VERTICES, CH_FACES, CHANNEL_PER_VERTEX, 12, vertices);
    addBytes(out, CH_FACES, 0, CHANNEL_INDEX, 12, faces);
    // The face-info channel carries the registry's face-info flag.
    addBytes(out, CH_FACE_INFO, 0, CHANNEL_FACE_INFO, 12, info);
  }
  if (S > 0) {
    addBytes(out, CH_HAIR_VERTICES, CH_HAIR_STRANDS, CHANNEL_PER_VERTEX, 12, hairVertices);
    storeList(lists[1], CH_HAIR_OBJECT_LIST, keptHairVertices, keptStrands);
    addBytes(out, CH_HAIR_STRANDS, 0, CHANNEL_STRAND_COUNTS, 4, strands);
  }
  if (P > 0) {
    storeList(lists[2], CH_PARTICLE_OBJECT_LIST, keptParticles, keptParticles);
    addBytes(out, CH_PARTICLE_POSITIONS, 0, CHANNEL_PER_PARTICLE, 12, particles);
  }
  if (uvSets.count() || colorSets.count() || !shaderNames.empty()) {
    DefaultMeshSetsData sets;
    sets.setNumSets(MESH_SET_UV, uvSets.count());
    // Names are stored at their numbers from the map, whatever order the map is walked in, so they
    // match the numbers getVoxel gives the channels.
    for (auto it = uvSets.begin(); it != uvSets.end(); ++it) sets.setSetName(MESH_SET_UV, it.value(), it.key());
    sets.setNumSets(MESH_SET_COLOR, colorSets.count());
    for (auto it = colorSets.begin(); it != colorSets.end(); ++it)
      sets.setSetName(MESH_SET_COLOR, it.value(), it.key());
    for (size_t id = 0; id < shaderNames.size(); ++id)
      sets.addShaderSet(int(id), shaderNames[id].ptr() ? shaderNames[id].ptr() : "");
    if (!addBlobChannel(out, CH_MESH_SETS, CHANNEL_MESH_SETS, sets)) throw std::bad_alloc();
  }
  // The preview's index follows the last regular voxel, the first index at which getVoxel returns
  // it.
  out->voxelIndex = int(voxelList.size());
  out->sortChannels();
}

// id is already a merged shader ID. Kinds that have no elements or carry their own ID channel are
// left alone. The arrays allocated here are entered in copies, through which releaseVoxel frees
// them.
void MergeMeshInterfaces::addDefaultMaterialChannels(MeshVoxel *voxel, int id, std::vector<void *> &copies) {
  // Triangles: face info with every edge shown; strands and particles: their shader IDs.
  const struct {
    uint16_t elements, ids;
    uint32_t size, flags;
  } kinds[] = {{CH_FACES, CH_FACE_INFO, 12, CHANNEL_FACE_INFO},
               {CH_HAIR_STRANDS, CH_HAIR_STRAND_IDS, 4, CHANNEL_PER_STRAND},
               {CH_PARTICLE_POSITIONS, CH_PARTICLE_IDS, 4, CHANNEL_PER_PARTICLE}};
  for (const auto &kind : kinds) {
    const MeshChannel *elements = voxel->getChannel(kind.elements);
    if (!elements || elements->numElements == 0 || voxel->getChannel(kind.ids)) continue;
    const uint32_t count = elements->numElements;
    void *data = malloc(size_t(count) * kind.size);
    if (!data) throw std::bad_alloc();
    copies.push_back(data);
    if (kind.size == 12) {
      FaceInfo *records = static_cast<FaceInfo *>(data);
      for (uint32_t j = 0; j < count; ++j) records[j] = FaceInfo{0, EDGE_ALL, id};
    } else {
      std::fill(static_cast<int32_t *>(data), static_cast<int32_t *>(data) + count, id);
    }
    MeshChannel *c = voxel->addChannel();
    if (!c) throw std::bad_alloc();
    // The channel is set up without memory of its own and then pointed at data, which belongs to
    // the copies list.
    c->init(kind.size, count, kind.ids, 0, kind.flags, false);
    c->data = data;
  }
}

// Reports the first failing input in input order; errors of later inputs show once that one is
// clear.
ErrorChain MergeMeshInterfaces::getReadError() {
  for (MeshInterface *input : inputs) {
    ErrorChain error = input->getReadError();
    if (error.isError()) return error;
  }
  return ErrorChain();
}

MeshVoxel *MergeMeshInterfaces::getVoxel(int index, uint64_t *memory) {
  if (index < 0) return nullptr;
  // The preview is not entered in lent. It stays the merge's property, and releasing it empties it
  // until the next setCurrentFrame builds a new one.
  if (index >= int(voxelList.size())) return preview.get();
  const Entry e = voxelList[size_t(index)];
  MeshVoxel *v = inputs[size_t(e.input)]->getVoxel(e.voxel, memory);
  if (!v) return nullptr;
  // The channel headers are saved before anything is changed, so that releaseVoxel can restore
  // data pointers, flags, IDs and order.
  Lent record{v, e, std::vector<MeshChannel>(v->channels, v->channels + v->numChannels), {}};
  v->voxelIndex = index;
  // IDs are renumbered in copies of the merge's own, so the reader's arrays stay as they
  // were for whoever asks for the voxel again.
  auto ownCopy = [&record](MeshChannel &c) -> bool {
    // False means the channel stays as it is, with its IDs not renumbered; this covers empty and
    // oversized channels.
    if (!c.data || c.byteSize() == 0 || c.byteSize() > kMaxChannelBytes) return false;
    void *copy = malloc(size_t(c.byteSize()));
    if (!copy) throw std::bad_alloc();
    memcpy(copy, c.data, size_t(c.byteSize()));
    record.copies.push_back(copy);
    c.data = copy;
    // Without this the voxel could free the copy as its own, and releaseVoxel would free it a
    // second time.
    c.flags &= ~uint32_t(CHANNEL_OWNED);
    return true;
  };
  const std::vector<int> &shaders = shaderRemap[size_t(e.input)];
  auto remapId = [&shaders](int32_t &id) {
    // IDs outside the input's table stay unchanged, the same rule as in buildPreview.
    if (id >= 0 && size_t(id) < shaders.size()) id = shaders[size_t(id)];
  };
  // Map channels: the n-th one present (in id order) carries set n of the input.
  std::vector<int> present;
  for (int k = 0; k < v->numChannels; ++k) {
    MeshChannel &c = v->channels[k];
    if (c.id == CH_FACE_INFO && c.elementSize == 12 && ownCopy(c)) {
      FaceInfo *f = static_cast<FaceInfo *>(c.data);
      for (uint32_t j = 0; j < c.numElements; ++j) remapId(f[j].materialId);
    } else if ((c.id == CH_HAIR_STRAND_IDS || c.id == CH_PARTICLE_IDS) && c.elementSize == 4 && ownCopy(c)) {
      int32_t *ids = static_cast<int32_t *>(c.data);
      for (uint32_t j = 0; j < c.numElements; ++j) remapId(ids[j]);
    } else if (c.id >= CH_MAP_CHANNEL && c.id < CH_MAP_FACES) {
      present.push_back(c.id - CH_MAP_CHANNEL);
    }
  }
  // Elements without a material channel read as shader 0 of their input; in the merged
  // list that ID may be another input's, so they get a channel that says which is theirs.
  const int ownDefault = shaders.empty() ? 0 : shaders[0];
  // Runs after the renumbering loop, since the channels it adds hold merged IDs that must not go
  // through the table again. It also comes before ids and deps are sized, as it may raise
  // numChannels.
  if (ownDefault != 0) addDefaultMaterialChannels(v, ownDefault, record.copies);
  std::sort(present.begin(), present.end());
  const std::vector<int> &sets = setRemap[size_t(e.input)];
  // New numbers are gathered here and written back afterwards. Renaming in place would break a
  // swap: with the table 1, 0, channel 0 would become 1 and then be taken for the old channel 1.
  std::vector<uint16_t> ids(size_t(v->numChannels)), deps(size_t(v->numChannels));
  for (int k = 0; k < v->numChannels; ++k) {
    ids[size_t(k)] = v->channels[k].id;
    deps[size_t(k)] = v->channels[k].depId;
  }
  // Sets are matched by rank, not by channel number: if channels 0 and 2 are present and the table
  // is 1, 0, then 0 becomes 1 and 2 becomes 0. Channels beyond the table keep their numbers.
  for (size_t n = 0; n < present.size() && n < sets.size(); ++n) {
    const int from = present[n], to = sets[n];
    for (int k = 0; k < v->numChannels; ++k) {
      const MeshChannel &c = v->channels[k];
      if (c.id == CH_MAP_CHANNEL + from || c.id == CH_MAP_FACES + from) ids[size_t(k)] = uint16_t(c.id - from + to);
      // The map vertices must go on naming their own map faces, which have just moved by the same
      // amount. A dependency on another channel is kept.
      if (c.id == CH_MAP_CHANNEL + from && c.depId == CH_MAP_FACES + from)
        deps[size_t(k)] = uint16_t(CH_MAP_FACES + to);
    }
  }
  for (int k = 0; k < v->numChannels; ++k) {
    v->channels[k].id = ids[size_t(k)];
    v->channels[k].depId = deps[size_t(k)];
  }
  // Renaming and adding channels can upset the order by ID, so it is restored before the voxel is
  // handed out.
  v->sortChannels();
  lent.push_back(std::move(record));
  return v;
}

// Expects a voxel that getVoxel returned; null, or one that is not on loan, is ignored.
void MergeMeshInterfaces::releaseVoxel(MeshVoxel *voxel, uint64_t *memory) {
  if (!voxel) return;
  if (voxel == preview.get()) {
    preview->freeMem();
    return;
  }
  for (size_t k = 0; k < lent.size(); ++k) {
    if (lent[k].voxel != voxel) continue;
    // The record is moved out first because the erase destroys its slot, while its copies and
    // entry are needed below.
    Lent record = std::move(lent[k]);
    lent.erase(lent.begin() + long(k));
    // The voxel goes back to its input exactly as the input made it (the channels the merge
    // added are its own copies).
    if (int(record.channels.size()) <= voxel->numChannels) {
      std::copy(record.channels.begin(), record.channels.end(), voxel->channels);
      // Cutting the count back drops the channels added for default materials; the copy above has
      // already undone the sorting and renumbering.
      voxel->numChannels = int(record.channels.size());
    }
    // Freed after the headers are restored, when the voxel's channels point at the input's arrays
    // again.
    for (void *copy : record.copies) free(copy);
    voxel->voxelIndex = record.entry.voxel;
    inputs[size_t(record.entry.input)]->releaseVoxel(voxel, memory);
    return;
  }
}

ErrorChain mergeInputFiles(ConverterSettings &settings, const Table<CharString> &names) {
  // The number of inputs is checked on the names, before the loop passes over files that do not
  // match or have no reader.
  if (names.count() == 0) return ErrorChain(nullptr, -2, "No input files specified.");
  if (names.count() == 1)
    return ErrorChain(nullptr, -2, "Only one input file specified. Specify at least two files to merge.");
  if (!settings.outputFile) return ErrorChain(nullptr, -2, "No output file specified.");
  // Kept aside because the loop points settings.inputFile at one name after another, while names
  // are still compared with the original pattern.
  const char *pattern = settings.inputFile;
  std::vector<MeshInterface *> readers;
  for (int i = 0; i < names.count(); ++i) {
    settings.inputFile = names[i].ptr();
    if (passedOverByPattern(pattern, settings.inputFile)) {
      if (settings.progress) reportPassedOver(*settings.progress, settings.inputFile);
      continue;
    }
    const int type = getInputType(settings.inputFile);
    MeshInterface *reader = nullptr;
    ErrorChain result = createMeshInterface(settings, type, reader);
    if (result.isError()) {
      // The merge that would own the readers does not exist yet, so on failure the ones opened so
      // far are deleted here. Deleting a null reader does nothing.
      delete reader;
      for (MeshInterface *r : readers) delete r;
      return result;
    }
    // An input of a kind without reader (a .mtl file beside the models) is passed over, as a
    // conversion passes it over: the inputs after it are merged too.
    if (!reader) {
      if (settings.progress) reportPassedOver(*settings.progress, settings.inputFile);
      continue;
    }
    // A scene's node is read frame by frame as the merge asks for them.
    if (type == INPUT_KLSCENE)
      static_cast<KlsceneInterface *>(reader)->readFramesOnRequest(settings.klsceneFrameStart,
                                                                   settings.klsceneFrameEnd);
    readers.push_back(reader);
  }
  // Ownership of the readers passes to merged, which deletes them when this function returns,
  // after the conversion is done. The settings' material map is shared with it, so shader IDs
  // given in one frame hold in the next.
  MergeMeshInterfaces merged(std::move(readers), settings.previewFaces, settings.previewHairs,
                             settings.previewParticles, settings.mergeShaders, &settings.materialNames);
  return convertInput(settings, &merged, INPUT_MERGED);
}

} // namespace KUtils
