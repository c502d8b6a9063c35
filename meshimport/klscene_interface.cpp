#include "meshimport/klscene_interface.h"

#include <cstring>

#include "meshfile/mesh_channel.h"
#include "meshfile/subdivide_mesh_to_file.h"
#include "meshimport/conversion_driver.h"
#include "meshimport/converter_settings.h"
#include "utils/console.h"
#include "utils/file_replacement.h"
#include "utils/path_utils.h"

namespace KUtils {

namespace {

bool named(const char *name, const char *wanted) { return name && strcmp(name, wanted) == 0; }

// The kind of value each property the mesh is read from must have; -1 for the properties
// it does not use.
int expectedKind(const char *name) {
  static const struct {
    const char *name;
    int kind;
  } kKinds[] = {{"transform", Value::TransformType}, {"geometry", Value::ObjectType},
                {"vertices", Value::ListVector},     {"normals", Value::ListVector},
                {"velocities", Value::ListVector},   {"faces", Value::ListInt},
                {"faceNormals", Value::ListInt},     {"face_mtlIDs", Value::ListInt},
                {"map_channels", Value::List},       {"map_channels_names", Value::ListString}};
  for (const auto &k : kKinds)
    if (named(name, k.name)) return k.kind;
  return -1;
}

const char *kindName(int kind) {
  switch (kind) {
  case Value::TransformType: return "a transform";
  case Value::ObjectType: return "an object";
  case Value::ListVector: return "a list of vectors";
  case Value::ListInt: return "a list of integers";
  case Value::List: return "a list";
  default: return "a list of texts";
  }
}

// A property the mesh is read from that fails or gives a value of another kind (a
// reference to an object the scene lacks gives none) refuses the frame: converted without
// it, the mesh would lose its normals or materials without a word. An empty list of any
// kind is an empty list; names may also come as a list of texts.
// The evaluation's own messages name the property already.
void refuse(SceneMeshData &data, ProgressCallback *progress, const char *property, const char *message,
            bool named = false) {
  CharString text;
  if (!named) {
    text = CharString("Property \"");
    text += property;
    text += "\": ";
  }
  text += message;
  if (progress) progress->error("%s", text.ptr());
  if (data.refused.isEmpty()) data.refused = text;
}

// The value of a property at the time: false (the reason printed, and for the properties
// the mesh uses, the frame refused) when it cannot be evaluated or is of another kind.
bool evaluateAt(Property *property, SceneMeshData &data, Value &value, ProgressCallback *progress) {
  const char *name = property->getName() ? property->getName() : "";
  const int kind = expectedKind(name);
  if (!property->evaluate(value, data.time, 0)) {
    const char *message = property->getErrorInfo().message().ptr() ? property->getErrorInfo().message().ptr() : "";
    if (kind < 0) {
      if (progress) progress->error("%s", message);
    } else {
      refuse(data, progress, name, *message ? message : "it cannot be evaluated", *message != 0);
    }
    return false;
  }
  if (kind < 0) return true;
  const int type = value.getType();
  const bool emptyList = type == Value::List && value.getListSize() == 0;
  if (type == kind || (kind == Value::ListString && type == Value::List) ||
      (emptyList && (kind == Value::ListVector || kind == Value::ListInt)))
    return true;
  char message[96];
  snprintf(message, sizeof message, "the value is not %s", kindName(kind));
  refuse(data, progress, name, message);
  return false;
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
    if (!named(property->getName(), "transform")) return 1;
    Value value;
    if (evaluateAt(property, data_, value, progress_)) data_.transform = value.getTransform();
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
      if (progress_) progress_->error("Node name is not set!");
      return 0;
    }
    if (!object) {
      if (progress_) progress_->error("Object is NULL!");
      return 1;
    }
    if (!named(object->getType(), "Node")) return 1;
    if (listOnly_) {
      if (progress_) progress_->info("  %s", object->getName() ? object->getName() : "");
      return 1;
    }
    if (!named(object->getName(), nodeName_.ptr())) return 1;
    if (progress_) progress_->info("Found requested object: %s", object->getName());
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
  if (!evaluateAt(property, data_, value, progress_)) return 1;
  const char *name = property->getName();
  if (named(name, "geometry")) {
    Object *mesh = value.getObject();
    if (!mesh || !named(mesh->getType(), "GeomStaticMesh")) {
      refuse(data_, progress_, "geometry",
             mesh ? "Only GeomStaticMesh is supported!" : "it names an object that the scene does not hold");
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
    const RefArray<Vector> source = value.getVectorList();
    if (!data_.applyTransform) {
      data_.velocities = source;
    } else {
      // Motion in the node's space: the matrix turns it as it turns the vertices (no
      // offset), the same as for velocities computed from the next frame.
      RefArray<Vector> turned;
      turned.allocate(source.size);
      for (int i = 0; i < source.size; ++i) turned[i] = data_.transform.m * source[i];
      data_.velocities = turned;
    }
  } else if (named(name, "map_channels_names")) {
    // Taken item by item: a generic list held as numbers is not made into values (a name
    // that is no text is an empty name).
    const int count = value.getListSize();
    RefArray<CharString> names;
    if (count > 0) {
      names.allocate(count);
      for (int i = 0; i < count; ++i) names[i] = value.getListItem(i).getString();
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
      if (data_.applyTransform) velocity = m * velocity;
      velocities[i] = velocity;
    }
    if (data_.applyTransform) v = m * v + offset;
    vertices[i] = v;
    data_.box += v;
  }
  data_.vertices = vertices;
  // Without computing them, a "velocities" property read before the vertices stays.
  if (data_.computeVelocities) data_.velocities = velocities;
}

void SceneParserPropCallback::readMapChannels(const Value &value) {
  // Entries and their items are taken one by one: a list held as numbers or vectors is not
  // made into values.
  const int entries = value.getListSize();
  std::vector<SceneMapChannel> channels;
  for (int i = 0; i < entries; ++i) {
    const Value entry = value.getListItem(i);
    const int size = entry.getListSize();
    const Value items[3] = {entry.getListItem(0), entry.getListItem(1), entry.getListItem(2)};
    // An entry the channel cannot be made from refuses the frame, as a channel left out would.
    char message[160];
    if (size < 3) {
      snprintf(message, sizeof message,
               "map channel entry %d has %d items; a channel needs its number, vertices and faces", i, size);
      return refuse(data_, progress_, "map_channels", message);
    }
    const double number = items[0].getNumber();
    // Channels 0..99 are the texture channels of a voxel; a larger number would make a
    // channel id that readers do not take for one.
    if (items[0].getType() != Value::Number || !(number >= 0.0 && number <= 99.0)) {
      snprintf(message, sizeof message, "map channel number %g is outside 0..99", number);
      return refuse(data_, progress_, "map_channels", message);
    }
    auto listOf = [](const Value &item, int kind) {
      return item.getType() == kind || (item.getType() == Value::List && item.getListSize() == 0);
    };
    if (!listOf(items[1], Value::ListVector) || !listOf(items[2], Value::ListInt)) {
      snprintf(message, sizeof message, "map channel entry %d does not hold a list of vectors and a list of integers",
               i);
      return refuse(data_, progress_, "map_channels", message);
    }
    // Two entries of one number would become two channels of that number in the file.
    for (const SceneMapChannel &earlier : channels) {
      if (earlier.number == int32_t(number)) {
        snprintf(message, sizeof message, "map channel %d is given twice", earlier.number);
        return refuse(data_, progress_, "map_channels", message);
      }
    }
    SceneMapChannel channel;
    channel.number = int32_t(number);
    channel.vertices = items[1].getVectorList();
    channel.faces = items[2].getIntList();
    channels.push_back(channel);
  }
  data_.mapChannels = channels;
}

} // namespace

KlsceneInterface::KlsceneInterface(ProgressCallback *progress) : StaticMeshSource(data_), progress_(progress) {}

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
  if (!parser_) return ErrorChain("KUtils::KlsceneInterface::init", -4, "No memory for the scene parser");
  CharString folder;
  getDirectory(folder, fileName);
  parser_->setIncludePaths(folder.ptr());
  parser_->parse(fileName, progress_, nullptr, false);
  return ErrorChain();
}

ErrorChain KlsceneInterface::readFrame(int frame) {
  data_.time = double(frame);
  data_.found = 0;
  data_.refused = CharString();
  if (parser_) {
    const ErrorInfo error = parser_->getErrorInfo();
    // A file cut off, unreadable or not scene text (a syntax error, an include that cannot
    // be read): what was parsed of it is not the scene, so nothing of it is converted or
    // listed, and the run fails with that reason rather than a node that is "not found".
    if (!error.message().isEmpty()) {
      if (error.fileName().isEmpty() || error.unreadable())
        return ErrorChain("KUtils::KlsceneInterface::readFrame", 2, "%s", error.message().ptr());
      return ErrorChain("KUtils::KlsceneInterface::readFrame", 2, "%s (file \"%s\", line %d)", error.message().ptr(),
                        error.fileName().ptr(), error.line());
    }
    if (listOnly_ && progress_) progress_->info("Available Nodes in the klscene file: ");
    SceneParserCallback objects(progress_, nodeName_, data_, listOnly_);
    parser_->enumObjects(&objects, 0);
  }
  if (listOnly_) return ErrorChain();
  if (!data_.found)
    return ErrorChain("KUtils::KlsceneInterface::readFrame", -3, "Requested Node '%s' not found!",
                      nodeName_.ptr() ? nodeName_.ptr() : "");
  if (!data_.refused.isEmpty())
    return ErrorChain("KUtils::KlsceneInterface::readFrame", 2, "Frame %g: %s", data_.time, data_.refused.ptr());
  return checkIndices("KUtils::KlsceneInterface::readFrame", data_.time);
}

void KlsceneInterface::readFramesOnRequest(int first, int last) {
  onRequest_ = true;
  data_.nameMaterials = 1;
  firstFrame_ = first >= 0 ? first : 0;
  frameCount_ = first >= 0 && last > first ? last - first + 1 : 1;
}

void KlsceneInterface::setCurrentFrame(float frame) {
  if (!onRequest_) return;
  const ErrorChain e = readFrame(firstFrame_ + int(frame));
  // The first frame that fails fails the merge; the ones after it add nothing.
  if (e.isError()) {
    freeVoxels();
    if (!readError_.isError()) readError_ = e;
  }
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
    result = source.readFrame(0);
    source.freeVoxels();
    source.freeParser();
    return result;
  }
  const int start = settings.klsceneFrameStart, end = settings.klsceneFrameEnd;
  const bool range = settings.klsceneFramesGiven != 0;
  // The frames of a range go into the output together (unless the run already gathers
  // its inputs): a frame that fails keeps the old output.
  FileReplacement ownStage;
  const bool ownStaging = range && end > start && !settings.stagedOutput;
  if (ownStaging) settings.stagedOutput = &ownStage;
  const char *writeTo = nullptr;
  result = stagedOutputFile(settings, outputName, writeTo);
  auto convert = [&](int frame, int append) {
    ErrorChain e = source.readFrame(frame);
    if (!e.isError())
      e = subdivideMeshToFile(&source, outputName, params, progress, append, pointCloud, settings.pointSize, writeTo);
    source.freeVoxels();
    if (e.isError() && !result.isError()) result = e;
  };
  if (!result.isError() && !range) {
    convert(0, settings.append);
  } else if (!result.isError()) {
    // A range, also of one frame: the first frame starts a fresh output. Counted wider than
    // a frame number, so that a range ending at the largest one ends.
    convert(start, 0);
    for (long long f = static_cast<long long>(start) + 1; f <= end; ++f) {
      kutils_cprint(true, "\033[0;33mSubdividing frame: %lld\n\033[0m", f);
      convert(static_cast<int>(f), 1);
    }
  }
  source.freeParser();
  if (ownStaging) {
    settings.stagedOutput = nullptr;
    result = finishStagedOutput(ownStage, outputName, result);
  }
  return result;
}

} // namespace KUtils
