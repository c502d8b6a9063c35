#include "meshimport/klscene_interface.h"

#include <cmath>
#include <cstring>

#include "meshfile/mesh_channel.h"
#include "meshfile/mesh_sets_data.h"
#include "meshfile/subdivide_mesh_to_file.h"
#include "meshimport/converter_settings.h"
#include "meshimport/face_info.h"
#include "utils/console.h"
#include "utils/path_utils.h"

namespace KUtils {

namespace {

bool named(const char *name, const char *wanted) { return name && strcmp(name, wanted) == 0; }

// The property's value at the time; a failure is printed (the record already names the
// property) and the caller goes on without it.
bool evaluateAt(Property *property, double time, Value &value, ProgressCallback *progress) {
  if (property->evaluate(value, time, 0))
    return true;
  if (progress)
    progress->error("%s", property->getErrorInfo().message().ptr() ? property->getErrorInfo().message().ptr() : "");
  return false;
}

void propertyError(ProgressCallback *progress, const char *property, const char *message) {
  if (progress)
    progress->error("Property \"%s\": %s", property, message);
}

// Normals follow the inverse transpose of the node's matrix, renormalised, so that a
// rotated or scaled node keeps its shading.
Matrix normalMatrix(const Matrix &m) {
  const Vector &a = m.c[0], &b = m.c[1], &c = m.c[2];
  const double det = m.determinant();
  if (det == 0.0 || !std::isfinite(det))
    return m;
  // The inverse transpose has the cross products of the columns as its columns.
  const float s = float(1.0 / det);
  return Matrix(cross(b, c) * s, cross(c, a) * s, cross(a, b) * s);
}

Vector normalised(const Vector &v) {
  const float l = length(v);
  return l > 0.0f ? v * (1.0f / l) : v;
}

class SceneParserPropCallback : public EnumPropCallback {
public:
  SceneParserPropCallback(ProgressCallback *progress, SceneMeshData &data) : progress_(progress), data_(data) {}
  int32_t onProperty(Property *property) override;

private:
  void readVertices(Property *property, const Value &value);
  void readMapChannels(const Value &value);

  ProgressCallback *progress_;
  SceneMeshData &data_;
};

class TransformPropCallback : public EnumPropCallback {
public:
  TransformPropCallback(ProgressCallback *progress, SceneMeshData &data) : progress_(progress), data_(data) {}
  int32_t onProperty(Property *property) override {
    if (!named(property->getName(), "transform"))
      return 1;
    Value value;
    if (evaluateAt(property, data_.time, value, progress_))
      data_.transform = value.getTransform();
    return 0;
  }

private:
  ProgressCallback *progress_;
  SceneMeshData &data_;
};

class SceneParserCallback : public EnumObjCallback {
public:
  SceneParserCallback(ProgressCallback *progress, const CharString &nodeName, SceneMeshData &data, int listOnly)
      : progress_(progress), nodeName_(nodeName), data_(data), listOnly_(listOnly) {}

  int32_t onObject(Object *object) override {
    if (!listOnly_ && nodeName_.isEmpty()) {
      if (progress_)
        progress_->error("Node name is not set!");
      return 0;
    }
    if (!object) {
      if (progress_)
        progress_->error("Object is NULL!");
      return 1;
    }
    if (!named(object->getType(), "Node"))
      return 1;
    if (listOnly_) {
      if (progress_)
        progress_->info("  %s", object->getName() ? object->getName() : "");
      return 1;
    }
    if (!named(object->getName(), nodeName_.ptr()))
      return 1;
    if (progress_)
      progress_->info("Found requested object: %s", object->getName());
    data_.found = 1;
    TransformPropCallback transform(progress_, data_);
    object->enumProperties(&transform);
    SceneParserPropCallback mesh(progress_, data_);
    object->enumProperties(&mesh);
    return 0;
  }

private:
  ProgressCallback *progress_;
  const CharString &nodeName_;
  SceneMeshData &data_;
  int listOnly_;
};

int32_t SceneParserPropCallback::onProperty(Property *property) {
  Value value;
  if (!evaluateAt(property, data_.time, value, progress_))
    return 1;
  const char *name = property->getName();
  if (named(name, "geometry")) {
    Object *mesh = value.getObject();
    if (!mesh || !named(mesh->getType(), "GeomStaticMesh")) {
      if (progress_)
        progress_->error("Only GeomStaticMesh is supported!");
      return 0;
    }
    SceneParserPropCallback inner(progress_, data_);
    mesh->enumProperties(&inner);
  } else if (named(name, "vertices")) {
    readVertices(property, value);
  } else if (named(name, "faces")) {
    data_.faces = value.getIntList();
  } else if (named(name, "normals")) {
    data_.normals = value.getVectorList();
  } else if (named(name, "faceNormals")) {
    data_.faceNormals = value.getIntList();
  } else if (named(name, "face_mtlIDs")) {
    data_.materialIDs = value.getIntList();
  } else if (named(name, "velocities")) {
    data_.velocities = value.getVectorList();
  } else if (named(name, "map_channels_names")) {
    const RefArray<Value> items = value.getList();
    RefArray<CharString> names;
    if (items.size > 0) {
      names.allocate(items.size);
      for (int i = 0; i < items.size; ++i)
        names[i] = items[i].getString();
    } else {
      names = value.getStringList();
    }
    data_.mapChannelNames = names;
  } else if (named(name, "map_channels")) {
    readMapChannels(value);
  }
  return 1;
}

void SceneParserPropCallback::readVertices(Property *property, const Value &value) {
  RefArray<Vector> next;
  bool haveNext = false;
  if (data_.computeVelocities) {
    Value later;
    if (property->evaluate(later, data_.time + 1.0, 0)) {
      next = later.getVectorList();
      haveNext = true;
    } else if (progress_) {
      progress_->error("Error getting vertices for frame %.3f: %s", data_.time + 1.0,
                       property->getErrorInfo().message().ptr() ? property->getErrorInfo().message().ptr() : "");
    }
  }
  const RefArray<Vector> source = value.getVectorList();
  RefArray<Vector> vertices;
  vertices.allocate(source.size);
  RefArray<Vector> velocities;
  if (data_.computeVelocities) {
    velocities.allocate(source.size);
    if (haveNext && next.size != source.size && progress_)
      progress_->warning("Mesh frame samples contain different amount of vertices");
  }
  const Matrix &m = data_.transform.m;
  const Vector offset(float(data_.transform.offset[0]), float(data_.transform.offset[1]),
                      float(data_.transform.offset[2]));
  data_.box.init();
  for (int i = 0; i < source.size; ++i) {
    Vector v = source[i];
    if (data_.computeVelocities) {
      Vector velocity = haveNext && i < next.size ? next[i] - v : Vector();
      // Motion in the node's space: the matrix turns it too (no offset).
      if (data_.applyTransform)
        velocity = m * velocity;
      velocities[i] = velocity;
    }
    if (data_.applyTransform)
      v = m * v + offset;
    vertices[i] = v;
    data_.box += v;
  }
  data_.vertices = vertices;
  data_.velocities = velocities;
}

void SceneParserPropCallback::readMapChannels(const Value &value) {
  const RefArray<Value> entries = value.getList();
  std::vector<SceneMapChannel> channels;
  for (int i = 0; i < entries.size; ++i) {
    const RefArray<Value> items = entries[i].getList();
    char message[160];
    if (items.size < 3) {
      snprintf(message, sizeof message, "map channel entry %d has %d items; a channel needs its number, vertices and faces",
               i, items.size);
      propertyError(progress_, "map_channels", message);
      return;
    }
    const double number = items[0].getNumber();
    if (!(number >= 0.0 && number <= 999.0)) {
      snprintf(message, sizeof message, "map channel number %g is outside 0..999", number);
      propertyError(progress_, "map_channels", message);
      return;
    }
    SceneMapChannel channel;
    channel.number = int32_t(number);
    channel.vertices = items[1].getVectorList();
    channel.faces = items[2].getIntList();
    channels.push_back(channel);
  }
  data_.mapChannels = channels;
}

// The first index of a list that is outside 0..count-1, or -1.
int64_t badIndex(const RefArray<int32_t> &indices, int64_t used, int count) {
  for (int64_t i = 0; i < used && i < indices.size; ++i)
    if (indices[int(i)] < 0 || indices[int(i)] >= count)
      return i;
  return -1;
}

}  // namespace

KlsceneInterface::KlsceneInterface(ProgressCallback *progress) : progress_(progress) {}

KlsceneInterface::~KlsceneInterface() {
  freeVoxels();
  freeParser();
}

ErrorChain KlsceneInterface::init(const char *fileName, const char *nodeName, int previewFaces, int applyTransform,
                                  int listOnly, int computeVelocities) {
  data_.previewLimit = previewFaces > 0 ? previewFaces : 0;
  data_.applyTransform = applyTransform;
  listOnly_ = listOnly;
  data_.computeVelocities = computeVelocities;
  nodeName_ = CharString(nodeName);
  parser_ = newParser();
  if (!parser_)
    return ErrorChain("KUtils::KlsceneInterface::init", -4, "No memory for the scene parser");
  CharString folder;
  getDirectory(folder, fileName);
  parser_->setIncludePaths(folder.ptr());
  parser_->parse(fileName, progress_, nullptr, false);
  return ErrorChain();
}

ErrorChain KlsceneInterface::readFrame(int frame) {
  if (listOnly_ && progress_)
    progress_->info("Available Nodes in the klscene file: ");
  data_.time = double(frame);
  data_.found = 0;
  if (parser_) {
    SceneParserCallback objects(progress_, nodeName_, data_, listOnly_);
    parser_->enumObjects(&objects, 0);
    const ErrorInfo error = parser_->getErrorInfo();
    if (!error.message().isEmpty() && progress_) {
      if (error.fileName().isEmpty())
        progress_->error("%s", error.message().ptr());
      else
        progress_->error("%s (file \"%s\", line %d)", error.message().ptr(), error.fileName().ptr(), error.line());
    }
  }
  if (listOnly_)
    return ErrorChain();
  if (!data_.found)
    return ErrorChain("KUtils::KlsceneInterface::readFrame", -3, "Requested Node '%s' not found!",
                      nodeName_.ptr() ? nodeName_.ptr() : "");
  return checkIndices();
}

// Every index must point into its list, or a consumer of the file reads outside it.
ErrorChain KlsceneInterface::checkIndices() const {
  const char *context = "KUtils::KlsceneInterface::readFrame";
  const int64_t triangles = data_.faces.size / 3;
  int64_t bad = badIndex(data_.faces, triangles * 3, data_.vertices.size);
  if (bad >= 0)
    return ErrorChain(context, -6, "Frame %g: face %lld uses vertex %d; the mesh has %d vertices", data_.time,
                      static_cast<long long>(bad / 3), data_.faces[int(bad)], data_.vertices.size);
  if (data_.normals.size > 0) {
    bad = badIndex(data_.faceNormals, (data_.faceNormals.size / 3) * 3, data_.normals.size);
    if (bad >= 0)
      return ErrorChain(context, -6, "Frame %g: normal face %lld uses normal %d; the mesh has %d normals", data_.time,
                        static_cast<long long>(bad / 3), data_.faceNormals[int(bad)], data_.normals.size);
  }
  for (const SceneMapChannel &channel : data_.mapChannels) {
    bad = badIndex(channel.faces, (channel.faces.size / 3) * 3, channel.vertices.size);
    if (bad >= 0)
      return ErrorChain(context, -6, "Frame %g: map channel %d face %lld uses vertex %d; the channel has %d vertices",
                        data_.time, channel.number, static_cast<long long>(bad / 3), channel.faces[int(bad)],
                        channel.vertices.size);
  }
  return ErrorChain();
}

uint32_t KlsceneInterface::getVoxelFlags(int index) { return index == 1 ? VOXEL_PREVIEW : VOXEL_MESH; }

MeshVoxel *KlsceneInterface::getVoxel(int index, uint64_t *) {
  if (index < 0 || index > 1)
    return nullptr;
  MeshVoxel *voxel = &voxels_[index];
  voxel->freeMem();
  voxel->init();
  voxel->voxelIndex = index;
  return index == 1 ? buildPreview(voxel) : buildMesh(voxel);
}

MeshVoxel *KlsceneInterface::buildPreview(MeshVoxel *voxel) {
  data_.previewVertices.clear();
  data_.previewFaces.clear();
  const int64_t triangles = data_.faces.size / 3;
  const int64_t limit = data_.previewLimit;
  for (int64_t c = 0; c < triangles && int64_t(data_.previewFaces.size() / 3) < limit; ++c) {
    if (!isEvenlySelected(c, limit, triangles))
      continue;
    const int32_t base = int32_t(data_.previewVertices.size());
    for (int k = 0; k < 3; ++k) {
      data_.previewVertices.push_back(data_.vertices[data_.faces[int(3 * c + k)]]);
      data_.previewFaces.push_back(base + k);
    }
  }
  MeshChannel *c = voxel->addChannel();
  c->init(12, uint32_t(data_.previewVertices.size()), CH_VERTICES, CH_FACES, CHANNEL_PER_VERTEX, false);
  c->data = data_.previewVertices.data();
  c = voxel->addChannel();
  c->init(12, uint32_t(data_.previewFaces.size() / 3), CH_FACES, 0, CHANNEL_INDEX, false);
  c->data = data_.previewFaces.data();
  if (data_.mapChannelNames.size > 0) {
    DefaultMeshSetsData sets;
    for (int i = 0; i < data_.mapChannelNames.size; ++i)
      sets.addUVSet(data_.mapChannelNames[i].ptr() ? data_.mapChannelNames[i].ptr() : "");
    int size = 0;
    sets.writeToBuffer(nullptr, &size);
    c = voxel->addChannel();
    if (c->init(uint32_t(size), 1, CH_MESH_SETS, 0, CHANNEL_MESH_SETS, true))
      sets.writeToBuffer(static_cast<char *>(c->data), &size);
  }
  return voxel;
}

MeshVoxel *KlsceneInterface::buildMesh(MeshVoxel *voxel) {
  auto copy = [voxel](uint16_t id, uint16_t dependent, uint32_t flags, uint32_t count, const void *source) {
    MeshChannel *c = voxel->addChannel();
    if (c->init(12, count, id, dependent, flags, true) && count)
      memcpy(c->data, source, size_t(count) * 12);
  };
  const uint32_t triangles = uint32_t(data_.faces.size / 3);
  copy(CH_VERTICES, CH_FACES, CHANNEL_PER_VERTEX, uint32_t(data_.vertices.size), data_.vertices.data);
  copy(CH_FACES, 0, CHANNEL_INDEX, triangles, data_.faces.data);
  // The face-info channel is indexed by triangle: written only with one ID per triangle.
  if (data_.materialIDs.size > 0 && uint32_t(data_.materialIDs.size) == triangles) {
    std::vector<FaceInfo> info(triangles);
    for (uint32_t t = 0; t < triangles; ++t)
      info[t].materialId = data_.materialIDs[int(t)];
    copy(CH_FACE_INFO, 0, CHANNEL_FACE_INFO, triangles, info.data());
  }
  if (data_.normals.size > 0) {
    std::vector<Vector> normals(data_.normals.data, data_.normals.data + data_.normals.size);
    if (data_.applyTransform) {
      const Matrix n = normalMatrix(data_.transform.m);
      for (Vector &v : normals)
        v = normalised(n * v);
    }
    copy(CH_NORMALS, CH_NORMAL_FACES, CHANNEL_PER_VERTEX, uint32_t(normals.size()), normals.data());
    copy(CH_NORMAL_FACES, 0, CHANNEL_INDEX, uint32_t(data_.faceNormals.size / 3), data_.faceNormals.data);
  }
  if (data_.velocities.size > 0)
    copy(CH_VELOCITIES, CH_FACES, CHANNEL_PER_VERTEX, uint32_t(data_.velocities.size), data_.velocities.data);
  for (const SceneMapChannel &channel : data_.mapChannels) {
    const uint16_t faces = uint16_t(2000 + channel.number);
    copy(uint16_t(1000 + channel.number), faces, CHANNEL_PER_VERTEX, uint32_t(channel.vertices.size),
         channel.vertices.data);
    copy(faces, 0, CHANNEL_INDEX, uint32_t(channel.faces.size / 3), channel.faces.data);
  }
  voxel->sortChannels();
  return voxel;
}

void KlsceneInterface::releaseVoxel(MeshVoxel *voxel, uint64_t *) {
  if (!voxel)
    return;
  // The preview's vertices and faces belong to the reader.
  for (int c = 0; c < voxel->numChannels; ++c)
    if (!(voxel->channels[c].flags & CHANNEL_OWNED))
      voxel->channels[c].data = nullptr;
  voxel->freeMem();
}

void KlsceneInterface::freeVoxels() {
  for (MeshVoxel &voxel : voxels_)
    releaseVoxel(&voxel, nullptr);
  std::vector<Vector>().swap(data_.previewVertices);
  std::vector<int32_t>().swap(data_.previewFaces);
}

void KlsceneInterface::freeParser() {
  deleteParser(parser_);
  parser_ = nullptr;
}

ErrorChain convertKlsceneFrames(ConverterSettings &settings, const char *outputName, KlsceneInterface &source,
                                const SubdivideParams &params) {
  ProgressCallback *progress = settings.progress;
  const int pointCloud = settings.pointSize > 0.0f ? 1 : 0;
  ErrorChain result;
  if (settings.klsceneList) {
    source.readFrame(0);
    source.freeVoxels();
    source.freeParser();
    return ErrorChain();
  }
  auto convert = [&](int frame, int append) {
    ErrorChain e = source.readFrame(frame);
    if (!e.isError())
      e = subdivideMeshToFile(&source, outputName, params, progress, append, pointCloud, settings.pointSize);
    source.freeVoxels();
    if (e.isError() && !result.isError())
      result = e;
  };
  const int start = settings.klsceneFrameStart, end = settings.klsceneFrameEnd;
  if (start < 0 || start > end) {
    convert(0, settings.append);
  } else {
    // A range, also of one frame: the first frame starts a fresh output.
    convert(start, 0);
    for (int f = start + 1; f <= end; ++f) {
      kutils_cprint(true, "\033[0;33mSubdividing frame: %i\n\033[0m", f);
      convert(f, 1);
    }
  }
  source.freeParser();
  return result;
}

}  // namespace KUtils
