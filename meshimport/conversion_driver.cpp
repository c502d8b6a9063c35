#include "meshimport/conversion_driver.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "meshfile/def_mesh_file.h"
#include "meshfile/mesh_file.h"
#include "meshfile/subdivide_mesh_to_file.h"
#include "utils/debug_output.h"
#include "utils/default_progress.h"
#include "meshimport/merge_mesh_interfaces.h"
#include "meshimport/geo/bgeo_interface.h"
#include "meshimport/geo/ga_bjson_interface.h"
#include "meshimport/geo/ga_json_interface.h"
#include "meshimport/geo/geo_interface.h"
#include "meshimport/klscene_interface.h"
#include "meshimport/mesh_file_info.h"
#include "meshimport/obj_interface.h"
#include "meshimport/ply_interface.h"
#include "meshimport/prt_interface.h"
#include "meshimport/rf_bin_interface.h"
#include "meshimport/text_line_reader.h"
#include "utils/buffered_stream.h"
#include "utils/file_access.h"
#include "utils/file_names.h"
#include "utils/file_replacement.h"
#include "utils/file_stream.h"
#include "utils/path_utils.h"
#include "utils/console.h"
#include "utils/program_options.h"

namespace KUtils {

namespace {

constexpr int kNameSize = 8192;

bool endsWithNoCase(const char *name, const char *ext) {
  const size_t n = strlen(name), e = strlen(ext);
  return n >= e && strcasecmp(name + n - e, ext) == 0;
}

// 0 when the file is missing, empty or starts with a proxy mesh header; -1 for any other
// file; the errno value when it cannot be looked at (a name too long, a folder that
// cannot be searched).
int holdsMeshFileOrNothing(const char *name) {
  PFileStream file;
  const int rc = file.open(name, GENERIC_READ, FILE_SHARE_READ, KFILE_OPEN_EXISTING);
  if (rc != 0) return rc == ENOENT ? 0 : rc;
  return file.size() == 0 || checkMeshFileHeader(&file) != 0 ? 0 : -1;
}

// The input opened to look at its first bytes, or null: only a regular file is opened (a
// pipe would hold the open for ever); the reader then refuses the input with the reason.
FILE *openInputToLook(const char *name) {
  int fd = -1;
  if (openRegularInput(name, fd) != 0) return nullptr;
  FILE *f = fdopen(fd, "rb");
  if (!f) close(fd);
  return f;
}

const char *extensionOf(const char *name) {
  const char *dot = strrchr(name, '.');
  return dot ? dot : "";
}

// The reader's own account of a failure, behind the driver's message.
ErrorChain withCause(const ErrorChain &cause, int code, const char *message) {
  ErrorChain inner = cause;
  if (!inner.isError()) return ErrorChain(nullptr, code, "%s", message);
  return ErrorChain(inner, nullptr, code, "%s", message);
}

// The PLY reader's failure: running out of memory names the input, as every reader's does.
ErrorChain plyFailure(const PlyInterface &ply, const char *input) {
  if (!ply.ranOutOfMemory()) return withCause(ply.getError(), -3, "Wrong .ply format\n");
  char message[kNameSize + 64];
  snprintf(message, sizeof message, "Out of memory while reading \"%s\"\n", input ? input : "");
  return withCause(ply.getError(), -4, message);
}

} // namespace

int compareFileNames(const char *a, const char *b) {
  return strcmp(a ? a : "", b ? b : ""); // strcmp compares as unsigned bytes
}

int getInputType(const char *fileName) {
  if (!fileName) return INPUT_NONE;
  if (endsWithNoCase(fileName, ".geo")) {
    // JSON geometry starts with "[" after white space; the classic form does not.
    int type = INPUT_GEO;
    if (FILE *f = openInputToLook(fileName)) {
      int c;
      while ((c = fgetc(f)) != EOF && isspace(c)) {
      }
      if (c == '[') type = INPUT_GEO_JSON;
      fclose(f);
    }
    return type;
  }
  // ".bhclassic" ends in ".hclassic" too, so it is told apart first.
  if (endsWithNoCase(fileName, ".bhclassic")) return INPUT_BGEO;
  if (endsWithNoCase(fileName, ".hclassic")) return INPUT_GEO;
  if (endsWithNoCase(fileName, ".bgeo")) {
    int type = INPUT_BGEO;
    if (FILE *f = openInputToLook(fileName)) {
      unsigned char b[5];
      if (fread(b, 1, 5, f) == 5 && b[0] == 0x7F) {
        const uint32_t tag = uint32_t(b[1]) | uint32_t(b[2]) << 8 | uint32_t(b[3]) << 16 | uint32_t(b[4]) << 24;
        if (tag == 0x4E534A62u || tag == 0x624A534Eu) type = INPUT_BGEO_JSON;
      }
      fclose(f);
    }
    return type;
  }
  static const struct {
    const char *ext;
    int type;
  } kTypes[] = {{".abc", INPUT_MESH_FILE}, {".klmesh", INPUT_MESH_FILE}, {".obj", INPUT_OBJ},
                {".bin", INPUT_BIN},       {".emp", INPUT_EMP},          {".prt", INPUT_PRT},
                {".ply", INPUT_PLY},       {".klscene", INPUT_KLSCENE}};
  for (const auto &t : kTypes)
    if (endsWithNoCase(fileName, t.ext)) return t.type;
  return INPUT_NONE;
}

ErrorChain readMtlMaterialNames(ConverterSettings &settings, CharString &mtlPath) {
  const char *pattern = settings.inputFile;
  if (!settings.mergeFiles) {
    const size_t n = strlen(pattern);
    CharString path(pattern, int(n >= 3 ? n - 3 : 0));
    path += "mtl";
    mtlPath = path;
  } else {
    const char *slash = nullptr;
    for (const char *p = pattern; *p; ++p)
      if (*p == '/' || *p == '\\') slash = p;
    CharString listing = slash ? CharString(pattern, int(slash - pattern)) : CharString(".");
    listing += "/*.mtl";
    FileNameList found(listing.ptr());
    if (found.empty()) return ErrorChain(nullptr, -2, "No .mtl file was found in the directory with files to merge.");
    // The listing comes in no particular order: the first name in sorted order is taken, so
    // that the material numbering is the same on every run.
    found.sort();
    mtlPath = found[0];
  }
  PFileStream file;
  const int opened = file.open(mtlPath.ptr(), GENERIC_READ, FILE_SHARE_READ, KFILE_OPEN_EXISTING);
  if (opened == ENOENT) return ErrorChain(nullptr, -2, "File \"%s\" wasn't found.", mtlPath.ptr());
  if (opened != 0)
    return ErrorChain(nullptr, -2, "Cannot open file \"%s\": %s", mtlPath.ptr(), fileOpenErrorText(opened).c_str());
  // A material name is short: a line past this is not a material file's.
  constexpr int64_t kMaxMaterialLine = 1 << 20;
  TextLineReader lines(&file, 0x100000, kMaxMaterialLine);
  lines.setJoinContinuedLines(true);
  std::vector<std::string> names;
  while (lines.next()) {
    // The line begins with the keyword (blanks may stand before it), then white space,
    // then the name: the rest of the line, blanks inside it included ("newmtl Red Paint").
    const char *line = lines.text();
    while (*line == ' ' || *line == '\t') ++line;
    if (strncmp(line, "newmtl", 6) || !isspace(static_cast<unsigned char>(line[6]))) continue;
    std::string name = textAfterKeyword(line);
    if (!name.empty()) names.push_back(std::move(name));
  }
  file.close();
  // A file that is refused gives no names at all.
  if (lines.tooLong())
    return ErrorChain(nullptr, -2, "Line %lld of \"%s\" is longer than %lld bytes: it is not a material file.",
                      (long long)(lines.lineCount() + 1), mtlPath.ptr(), (long long)kMaxMaterialLine);
  for (const std::string &name : names)
    if (settings.materialNames.find(name.c_str()) == settings.materialNames.end())
      settings.materialNames.insert(name.c_str(), settings.materialNames.count());
  return ErrorChain();
}

void insertFrameNumber(char *name, int size, int frame, int padding) {
  char number[64];
  makeFrameFileName("#", padding, frame, number, sizeof(number), true);
  std::unique_ptr<char[]> out(new char[size_t(size)]);
  insertBeforeExtension(name, number, out.get(), size, true);
  memcpy(name, out.get(), size_t(size));
  name[size - 1] = 0;
}

int frameNumberOf(float index, float frameOffset) {
  // A number past an int's range (an input's own first frame far from 0) names the nearest
  // frame number there is, never whatever its conversion would give. Frames between whole
  // numbers (at -0.5 and 0.5) take the whole number at or below them, so that two frames
  // never share a name; a whole one computed a hair below itself is still itself.
  const double number = std::floor(double(index) - double(frameOffset) + 1e-3);
  if (!(number > double(INT_MIN))) return INT_MIN;
  if (!(number < double(INT_MAX))) return INT_MAX;
  return int(number);
}

std::string frameLabel(float index, float frameOffset) {
  const double number = double(index) - double(frameOffset);
  const double whole = std::nearbyint(number);
  // A single-precision frame number holds a whole one to about this much.
  if (!std::isfinite(number) || std::fabs(number - whole) < std::max(1e-3, std::fabs(number) * 1e-6))
    return std::to_string(!(whole > double(INT_MIN)) ? INT_MIN : !(whole < double(INT_MAX)) ? INT_MAX : int(whole));
  char text[64];
  snprintf(text, sizeof(text), "%.3f", number);
  std::string out = text;
  while (out.back() == '0') out.pop_back();
  if (out.back() == '.') out.pop_back();
  return out;
}

float listedFrameIndex(float index) {
  const float whole = std::nearbyint(index);
  return std::fabs(index - whole) < 1e-3f ? whole : index;
}

ErrorChain frameOutOfRange(float requested, int frames, float frameOffset, int code) {
  if (frames <= 0)
    return ErrorChain(nullptr, code, "Frame %g is out of range: the input has no frames", double(requested));
  return ErrorChain(nullptr, code, "Frame %g is out of range: the input has the frames %s to %s", double(requested),
                    frameLabel(0.0f, frameOffset).c_str(), frameLabel(float(frames - 1), frameOffset).c_str());
}

namespace {

// settings.frame holds the index of the requested frame in the current input: the number
// given, shifted by the input's own first frame (an earlier input's shift comes off first).
void countFramesFromInput(ConverterSettings &settings, float offset) {
  const float requested = settings.frame - settings.frameOffset;
  settings.frameOffset = offset;
  settings.frame = requested + offset;
}

} // namespace

// The geometry readers read the whole file in init with the run's settings; the exporter
// text follows a successful init.
static ErrorChain initGeometryReader(FileFormatInterface &reader, ConverterSettings &settings) {
  ErrorChain result = reader.init(
      settings.inputFile, 1.0f, settings.smoothNormals, settings.smoothAngle, settings.flipNormals, settings.mapChannel,
      settings.fps, settings.previewFaces, settings.axisFlip, settings.materialIDs, settings.velocityOffset,
      settings.sortMaterialIDs, settings.particleWidthMultiplier, settings.previewParticles, settings.previewType);
  if (!result.isError()) reader.setExporterInfo(settings.exporterInfo);
  return result;
}

void applyMeshFileSettings(MeshFile *file, const ConverterSettings &settings, float *frameOffset) {
  file->setSmoothNormals(settings.smoothNormals, settings.smoothAngle);
  file->setPreviewFaces(settings.previewFaces);
  file->setPreviewHairs(settings.previewHairs);
  file->setPreviewParticles(settings.previewParticles);
  file->setHairWidthMultiplier(settings.hairWidthMultiplier);
  file->setParticleWidthMultiplier(settings.particleWidthMultiplier);
  file->setFps(settings.fps);
  // An archive's boxes from its points where the frame's motion takes them: its stored bounds
  // leave out the motion of stored velocities, which the written pieces' boxes take in, so the
  // preview's box and the one -info shows for the archive would not hold what is written.
  file->setExactMotionBounds(1);
  MeshFileParams params;
  params.frameOffset = frameOffset;
  params.flipNormals = settings.flipNormals;
  params.subdivideAll = settings.subdivideAllMeshes;
  params.subdivision = settings.subdivision;
  file->setReadParams(params);
}

ErrorChain createMeshInterface(ConverterSettings &settings, int type, MeshInterface *&reader) {
  reader = nullptr;
  const char *name = settings.inputFile;
  // Inputs other than proxy meshes and archives start at frame 0.
  if (type != INPUT_MESH_FILE && !settings.mergeFiles) countFramesFromInput(settings, 0.0f);
  switch (type) {
  case INPUT_NONE:
  case INPUT_EMP: return ErrorChain();
  case INPUT_MESH_FILE: {
    MeshFile *file = newDefMeshFile(name);
    if (!file) return ErrorChain(nullptr, -4, "Cannot create Alembic mesh interface\n");
    reader = file;
    if (!file->readFile(name)) {
      // The listing reports an archive it cannot open as its own failure (-3).
      if (settings.info && file->getSourceKind() == 2)
        return withCause(file->getLastError(), -3, "Could not initialize default mesh file\n");
      // One reader serves proxy meshes and archives: the message names the input's kind.
      return withCause(file->getLastError(), -4,
                       file->getSourceKind() == 2 ? "Cannot open .abc file\n" : "Cannot open .klmesh file\n");
    }
    float offset = 0.0f;
    applyMeshFileSettings(file, settings, &offset);
    if (!settings.mergeFiles) countFramesFromInput(settings, offset);
    return ErrorChain();
  }
  case INPUT_PLY: {
    PlyInterface *ply = new PlyInterface(settings.progress);
    reader = ply;
    ply->setMapChannel(settings.mapChannel);
    // A merge takes every input's preview before any face is read.
    if (settings.mergeFiles) ply->samplePreviewAtInit();
    const int result = ply->init(name, 1.0f, settings.previewFaces, settings.axisFlip);
    ply->setExporterInfo(settings.exporterInfo);
    if (result == PlyInterface::PLY_CANNOT_OPEN) return withCause(ply->getError(), -2, "Cannot open file\n");
    if (result == PlyInterface::PLY_BAD_FORMAT) return plyFailure(*ply, name);
    if (result != 0) return ErrorChain(nullptr, -4, "Ply error");
    return ErrorChain();
  }
  case INPUT_BIN: {
    // The file has no normals: smoothing is always on, and it has no material IDs.
    RFBinInterface *bin = new RFBinInterface(settings.progress);
    reader = bin;
    ErrorChain result = bin->init(name, 1.0f, 1, settings.smoothAngle, settings.flipNormals, settings.mapChannel,
                                  settings.fps, settings.previewFaces, settings.axisFlip, MATERIAL_IDS_OFF,
                                  settings.velocityOffset, settings.sortMaterialIDs, settings.particleWidthMultiplier,
                                  settings.previewParticles, settings.previewType);
    if (!result.isError()) bin->setExporterInfo(settings.exporterInfo);
    return result;
  }
  case INPUT_GEO:
  case INPUT_BGEO: {
    const char *velocityName = settings.velocityAttrName.ptr() ? settings.velocityAttrName.ptr() : "";
    FileFormatInterface *geo;
    if (type == INPUT_GEO)
      geo = new GeoInterface(settings.progress, settings.colorSetPacking, velocityName);
    else
      geo = new BGeoInterface(settings.progress, settings.colorSetPacking, velocityName);
    reader = geo;
    return initGeometryReader(*geo, settings);
  }
  case INPUT_GEO_JSON:
  case INPUT_BGEO_JSON: {
    const std::string velocityName = settings.velocityAttrName.ptr() ? settings.velocityAttrName.ptr() : "";
    FileFormatInterface *geo;
    if (type == INPUT_GEO_JSON)
      geo = new GA::GASimpleInterface(velocityName);
    else
      geo = new BGA::GASimpleInterface(velocityName);
    reader = geo;
    return initGeometryReader(*geo, settings);
  }
  case INPUT_OBJ: {
    ObjInterface *obj = new ObjInterface(settings.progress);
    reader = obj;
    // Merged inputs each number their own materials.
    HashMap<const char *, int> ownMaterials;
    ErrorChain result = obj->init(name, 1.0f, settings.smoothNormals, settings.flipNormals, settings.mapChannel,
                                  settings.mergeFiles ? &ownMaterials : &settings.materialNames, settings.previewFaces,
                                  settings.axisFlip, settings.previewType);
    if (!result.isError()) obj->setExporterInfo(settings.exporterInfo);
    return result;
  }
  case INPUT_PRT: {
    PrtParams params;
    params.previewParticles = settings.previewParticles;
    params.widthMultiplier = settings.particleWidthMultiplier;
    params.velocityScale = 1.0f / settings.fps;
    params.axisFlip = settings.axisFlip;
    PrtInterface *prt = new PrtInterface();
    reader = prt;
    // The preview voxel is built during init, so the text goes in first.
    prt->setExporterInfo(settings.exporterInfo);
    return prt->init(name, params);
  }
  case INPUT_KLSCENE:
    // Which node to convert is asked for before any reader is made.
    if (!settings.klsceneList && !settings.klsceneNodeName)
      return ErrorChain(nullptr, -4,
                        "Node name in node specified! Use -klsceneList to get the available Nodes list. Then use "
                        "-klsceneNodeName to set the desired Node name.\n");
    {
      KlsceneInterface *scene = new KlsceneInterface(settings.progress);
      reader = scene;
      return scene->init(name, settings.klsceneNodeName, settings.previewFaces, settings.klsceneApplyTm,
                         settings.klsceneList, settings.klsceneVelocity);
    }
  default: {
    // Every other kind has a reader of its own that this converter does not carry.
    ErrorChain cause("KUtils::createMeshInterface", -5, "There is no reader for \"%s\" files in this converter",
                     extensionOf(name));
    return ErrorChain(cause, nullptr, -5, "File format not supported\n");
  }
  }
}

ErrorChain stagedOutputFile(ConverterSettings &settings, const char *outputName, const char *&writeTo) {
  writeTo = nullptr;
  FileReplacement *staged = settings.stagedOutput;
  if (!staged) return ErrorChain();
  if (staged->temporary().empty()) {
    // A first part that is appended (the inputs before it were passed over) goes after
    // what the output holds.
    const int code = settings.append ? staged->prepareCopy(outputName) : staged->prepare(outputName);
    if (code != 0) {
      staged->discard();
      return ErrorChain("KUtils::subdivideMeshToFile", code, "Cannot create file \"%s\": %s", outputName,
                        fileWriteErrorText(code).c_str());
    }
  } else if (staged->target() != followFileLinks(outputName)) {
    // A part for another output is written on its own.
    return ErrorChain();
  }
  writeTo = staged->temporary().c_str();
  return ErrorChain();
}

ErrorChain finishStagedOutput(FileReplacement &staged, const char *outputName, const ErrorChain &result) {
  if (staged.temporary().empty()) return result;
  if (result.isError()) {
    staged.discard();
    return result;
  }
  const int code = staged.commit();
  if (code == 0) return result;
  return ErrorChain("KUtils::subdivideMeshToFile", code, "Cannot write file \"%s\": %s", outputName,
                    fileWriteErrorText(code).c_str());
}

ErrorChain convertFrame(ConverterSettings &settings, MeshInterface *source, int type) {
  if (!settings.inputFile && type != INPUT_MERGED) return ErrorChain(nullptr, -2, "No input file specified");
  if (settings.info) return printMeshFileInfo(settings);

  char outputName[kNameSize];
  if (settings.outputFile) {
    snprintf(outputName, sizeof(outputName), "%s", settings.outputFile);
  } else {
    snprintf(outputName, sizeof(outputName), "%s", settings.inputFile);
    if (char *dot = strrchr(outputName, '.')) *dot = 0;
    const size_t n = strlen(outputName);
    snprintf(outputName + n, sizeof(outputName) - n, ".klmesh");
  }
  SubdivideParams params(settings.facesPerVoxel, settings.segmentsPerVoxel, settings.particlesPerVoxel);
  params.mergeVoxels = settings.mergeVoxels;
  params.refuseEmpty = settings.writeEmptyFrame ? 0 : 1;
  if (settings.frameGiven) {
    // Compared as a number, before it is made a whole one: a frame past an int's range is out
    // of range, not the frame its conversion happens to give.
    const float index = listedFrameIndex(settings.frame);
    if (!(index >= 0.0f) || !(index < float(source->getNumFrames())))
      return frameOutOfRange(settings.frame - settings.frameOffset, source->getNumFrames(), settings.frameOffset, -5);
    insertFrameNumber(outputName, sizeof(outputName), frameNumberOf(index, settings.frameOffset),
                      settings.framePadding);
    source->setCurrentFrame(index);
    params.currentFrameOnly = 1;
  }

  // Listing the nodes of a scene writes nothing: the name its output would have is not
  // looked at (a pipe or a link to the input there is no reason to refuse the listing).
  if (type == INPUT_KLSCENE && settings.klsceneList) {
    if (settings.progress) settings.progress->info("Converting file \"%s\"\n", settings.inputFile);
    return convertKlsceneFrames(settings, outputName, *static_cast<KlsceneInterface *>(source), params);
  }
  // Writing the output over an input would destroy the data while it is being read. The
  // inputs' files are known once for the run: one look at the output, not one per input.
  bool overInput = sameFile(outputName, settings.inputFile);
  FileIdentity output;
  if (!overInput && settings.inputFiles && identifyFile(outputName, output))
    overInput = settings.inputFiles->count(output) != 0;
  if (overInput) return ErrorChain(nullptr, -2, "The output file \"%s\" is one of the input files", outputName);
  // A device, pipe or socket is never written over, and its contents are not looked at:
  // reading a pipe would wait for a writer.
  const int kind = checkOutputFile(outputName);
  if (kind != 0)
    return ErrorChain(nullptr, -2, "The output file \"%s\" cannot be written: %s", outputName,
                      fileWriteErrorText(kind).c_str());
  // An unquoted pattern that the shell expanded to two names makes an input the output:
  // only a proxy mesh file (or an empty one) is ever written over.
  const int held = holdsMeshFileOrNothing(outputName);
  if (held > 0)
    return ErrorChain(nullptr, held, "Cannot create file \"%s\": %s", outputName, fileWriteErrorText(held).c_str());
  if (held < 0)
    return ErrorChain(nullptr, -2,
                      "The output file \"%s\" exists and is not a .klmesh file; it is left as it is (quote a "
                      "pattern of input files, as in \"*.ply\")",
                      outputName);

  ProgressCallback *progress = settings.progress;
  if (progress) {
    if (settings.append)
      progress->info("Appending file \"%s\"\n", settings.inputFile);
    else
      progress->info("Converting file \"%s\"\n", settings.inputFile);
    // Listing the nodes of a scene writes nothing.
    if (!(type == INPUT_KLSCENE && settings.klsceneList)) progress->info("Output file is  \"%s\"\n", outputName);
  }
  if (type == INPUT_KLSCENE)
    return convertKlsceneFrames(settings, outputName, *static_cast<KlsceneInterface *>(source), params);
  const char *writeTo = nullptr;
  ErrorChain result = stagedOutputFile(settings, outputName, writeTo);
  if (result.isError()) return result;
  result = subdivideMeshToFile(source, outputName, params, progress, settings.append, settings.pointSize > 0.0f ? 1 : 0,
                               settings.pointSize, writeTo);
  if (type == INPUT_PLY) {
    // The faces are read while the file is written: a damaged body shows only now, and
    // the output was then left as it was before this input.
    const PlyInterface *ply = static_cast<const PlyInterface *>(source);
    if (ply->getError().isError()) result = plyFailure(*ply, settings.inputFile);
  }
  return result;
}

ErrorChain convertInput(ConverterSettings &settings, MeshInterface *source, int type) {
  if (!settings.oneFramePerFile) return convertFrame(settings, source, type);
  // Every frame is tried; the first failure is the one reported. A frame that holds no
  // element (particles not yet born) is a file of none when another frame holds some, as it
  // is a frame of the file the whole sequence gives; a source without any writes nothing.
  settings.frameGiven = 1;
  ErrorChain first;
  std::vector<std::pair<int, ErrorChain>> refused;
  bool written = false;
  for (int i = 0; i < source->getNumFrames(); ++i) {
    settings.frame = float(i);
    ErrorChain e = convertFrame(settings, source, type);
    if (e.isError() && e.getCode(0) == kNoElementsCode)
      refused.emplace_back(i, e);
    else if (e.isError() && !first.isError())
      first = e;
    else if (!e.isError())
      written = true;
  }
  settings.writeEmptyFrame = written ? 1 : 0;
  for (auto &[frame, error] : refused) {
    if (written) {
      settings.frame = float(frame);
      error = convertFrame(settings, source, type);
    }
    if (error.isError() && !first.isError()) first = error;
  }
  settings.writeEmptyFrame = 0;
  return first;
}

bool passedOverByPattern(const char *pattern, const char *name) {
  struct stat st;
  return strpbrk(pattern, "*?") && stat(name, &st) == 0 && !S_ISREG(st.st_mode);
}

// The name a conversion without an output name writes for input: its name with the .klmesh
// extension in place of its own.
std::string ownOutputStem(const char *input) {
  std::string stem(input);
  const size_t dot = stem.rfind('.');
  if (dot != std::string::npos) stem.erase(dot);
  return stem;
}

// Whether name is what a conversion of input without an output name writes: input's name
// with the .klmesh extension, also with a frame number before it (-frame, -oneFramePerFile).
bool isOwnOutputOf(const char *name, const char *input) {
  const size_t length = strlen(name);
  static const char kExtension[] = ".klmesh";
  const size_t extension = sizeof kExtension - 1;
  if (length <= extension || strcasecmp(name + length - extension, kExtension) != 0) return false;
  const std::string base(name, length - extension), stem = ownOutputStem(input);
  if (base == stem) return true;
  if (base.size() <= stem.size() + 1 || base.compare(0, stem.size(), stem) != 0 || base[stem.size()] != '.')
    return false;
  return std::all_of(base.begin() + long(stem.size()) + 1, base.end(), [](char c) { return isdigit(c) != 0; });
}

// For each name of the list, the first other name whose conversion without an output name
// writes it (isOwnOutputOf), or -1. One pass over the names with a table of their output
// stems: a pattern of thousands of inputs costs no comparison of every pair.
std::vector<int> ownOutputProducers(const FileNameList &listed) {
  std::unordered_map<std::string, std::vector<int>> byStem;
  for (int j = 0; j < listed.count(); ++j) byStem[ownOutputStem(listed[j])].push_back(j);
  std::vector<int> producers(size_t(listed.count()), -1);
  static const char kExtension[] = ".klmesh";
  const size_t extension = sizeof kExtension - 1;
  for (int i = 0; i < listed.count(); ++i) {
    const char *name = listed[i];
    const size_t length = strlen(name);
    if (length <= extension || strcasecmp(name + length - extension, kExtension) != 0) continue;
    const std::string base(name, length - extension);
    // The stem itself, and the stem before a frame number (".0012").
    std::vector<std::string> stems{base};
    const size_t dot = base.rfind('.');
    if (dot != std::string::npos && dot + 1 < base.size() &&
        std::all_of(base.begin() + long(dot) + 1, base.end(), [](char c) { return isdigit(c) != 0; }))
      stems.push_back(base.substr(0, dot));
    int first = -1;
    for (const std::string &stem : stems) {
      const auto found = byStem.find(stem);
      if (found == byStem.end()) continue;
      for (int j : found->second)
        if (j != i && (first < 0 || j < first)) {
          first = j;
          break;
        }
    }
    producers[size_t(i)] = first;
  }
  return producers;
}

void reportPassedOver(ProgressCallback &progress, const char *name) {
  struct stat st;
  const bool found = stat(name, &st) == 0;
  const char *why = "the converter does not read files of its kind";
  if (found && S_ISDIR(st.st_mode))
    why = "it is a folder";
  else if (found && !S_ISREG(st.st_mode))
    why = "it is not a regular file";
  progress.warning("\"%s\" is passed over: %s\n", name, why);
}

int runConversion(ConverterSettings &settings, int argc, char **argv) {
  const char *pattern = settings.inputFile;
  FileNameList listed(pattern);
  if (listed.empty()) {
    fprintf(stderr, "No files match \"%s\"\n", pattern);
    return -10;
  }

  CharString info("Exporter build date: ");
  info += converterBuildDate();
  info += ";Exporter command line: ";
  for (int i = 0; i < argc; ++i) {
    info += argv[i];
    info += " ";
  }
  settings.exporterInfo = info;

  DefaultProgress progress(DefaultProgress::FLAG_STDOUT | DefaultProgress::FLAG_DEBUG_OUTPUT |
                           DefaultProgress::FLAG_ELAPSED | DefaultProgress::FLAG_MEMORY);
  progress.init(nullptr);
  settings.progress = &progress;

  // The output of an earlier run that a pattern matches again is no input of this one: it
  // is written over, not read (a name given alone is refused as one of the inputs below).
  const bool wildcards = strpbrk(pattern, "*?") != nullptr;
  Table<CharString> names(100);
  // Without an output name each input is written beside itself: a .klmesh file that a
  // conversion of another name of the pattern writes (an earlier run's result, also of
  // another frame option), or that would be written over itself, is no input either.
  const bool ownOutputs = wildcards && !settings.outputFile && !settings.info && !settings.klsceneList;
  const std::vector<int> producers = ownOutputs ? ownOutputProducers(listed) : std::vector<int>();
  for (int i = 0; i < listed.count(); ++i) {
    if (wildcards && settings.outputFile && sameFile(settings.outputFile, listed[i])) {
      progress.warning("\"%s\" is passed over: it is the output\n", listed[i]);
      continue;
    }
    if (ownOutputs) {
      const int producer = producers[size_t(i)];
      if (producer >= 0) {
        progress.warning("\"%s\" is passed over: it is the output of \"%s\"\n", listed[i], listed[producer]);
        continue;
      }
      if (!settings.frameGiven && !settings.oneFramePerFile && isOwnOutputOf(listed[i], listed[i])) {
        progress.warning("\"%s\" is passed over: its output would be written over it\n", listed[i]);
        continue;
      }
    }
    names.append(CharString(listed[i]));
  }
  if (names.count() == 0) {
    fprintf(stderr, "No files match \"%s\"\n", pattern);
    progress.close();
    settings.progress = nullptr;
    return -10;
  }
  std::sort(names.data(), names.data() + names.count(),
            [](const CharString &a, const CharString &b) { return compareFileNames(a.ptr(), b.ptr()) < 0; });
  std::set<FileIdentity> inputFiles;
  for (int i = 0; i < names.count(); ++i) {
    FileIdentity identity;
    if (identifyFile(names[i].ptr(), identity)) inputFiles.insert(identity);
  }
  settings.inputFiles = &inputFiles;

  const char *dot = strrchr(pattern, '.');
  if (dot && (!strcmp(dot + 1, "obj") || !strcmp(dot + 1, "OBJ"))) {
    CharString mtlPath;
    ErrorChain mtl = readMtlMaterialNames(settings, mtlPath);
    if (mtl.isError())
      fprintf(stderr, "%s\n", mtl.getText().ptr());
    else
      printf("File \"%s\" successfully parsed. %d material names found.\n", mtlPath.ptr(),
             settings.materialNames.count());
    KUtils::flushStandardOutput();
  }

  // Readers refuse what their input cannot back before they allocate for it; running out of
  // memory anyway ends the run with its reason rather than an abort.
  auto outOfMemory = [](const char *input) {
    return ErrorChain(nullptr, -4, "Out of memory while converting \"%s\"", input ? input : "");
  };
  ErrorChain result;
  // The input whose reading failed, for a message that does not name it.
  const char *failedInput = nullptr;
  if (settings.mergeFiles) {
    try {
      result = mergeInputFiles(settings, names);
    } catch (const std::bad_alloc &) {
      result = outOfMemory(pattern);
    }
  } else {
    // Several inputs into one output become one file: their frames are gathered beside
    // it, and an input that fails (or an end of the process) leaves the old file. An
    // append of several inputs gathers them after a copy of what the output holds.
    FileReplacement staged;
    if (settings.outputFile && !settings.oneFramePerFile && names.count() > 1) settings.stagedOutput = &staged;
    int converted = 0;
    for (int i = 0; i < names.count(); ++i) {
      failedInput = names[i].ptr();
      settings.inputFile = names[i].ptr();
      const int type = getInputType(settings.inputFile);
      MeshInterface *reader = nullptr;
      try {
        if (passedOverByPattern(pattern, settings.inputFile))
          result = ErrorChain();
        else
          result = createMeshInterface(settings, type, reader);
        if (!reader && !result.isError()) reportPassedOver(progress, settings.inputFile);
        if (reader && !result.isError()) {
          result = convertInput(settings, reader, type);
          ++converted;
          // What the reader met in the file and could not keep, once each.
          if (type == INPUT_MESH_FILE)
            for (const std::string &notice : static_cast<MeshFile *>(reader)->takeNotices())
              progress.warning("%s\n", notice.c_str());
        }
      } catch (const std::bad_alloc &) {
        result = outOfMemory(settings.inputFile);
      }
      delete reader;
      // Also after an input that was passed over: every later input goes to the output as
      // further frames.
      if (settings.outputFile) settings.append = 1;
      if (result.isError()) break;
    }
    if (!result.isError()) failedInput = nullptr;
    // Inputs that were all passed over leave nothing written: not a success.
    if (!result.isError() && converted == 0)
      result = ErrorChain(nullptr, -10, "No file that the converter reads matches \"%s\"", pattern);
    settings.stagedOutput = nullptr;
    result = finishStagedOutput(staged, settings.outputFile, result);
  }
  if (result.isError()) {
    // In the user's words: the records' messages, without the functions they went through
    // (those go to the debug output), and the input named when the first message does not
    // name it. A line per record: a message line ends at its first line break, so the causes
    // behind the first record, which say what exactly is wrong, need lines of their own.
    debugPrintf("ply2klmesh: %s\n", result.getText().ptr());
    for (const ErrorRecord *r = result.first(); r; r = r->next) {
      if (r == result.first() && failedInput && !strstr(r->message, failedInput))
        progress.error("\"%s\": %s", failedInput, r->message);
      else
        progress.error("%s", r->message);
    }
  }
  progress.close();
  settings.progress = nullptr;
  settings.inputFiles = nullptr;
  return result.isError() ? result.getCode(0) : 0;
}

int runConverter(int argc, char **argv) {
  // The banner heads a run and the usage; a refused command line prints nothing on
  // standard output, and the version is the one line asked for.
  bool helpAsked = false;
  for (int i = 1; i < argc; ++i) helpAsked = helpAsked || standardRequest(argv[i]) == StandardRequest::Help;
  if (helpAsked) printConverterBanner();
  ConverterSettings settings;
  bool answered = false;
  const int code = parseConverterCommandLine(settings, argc, argv, &answered);
  if (code == 0 && !answered && !helpAsked) printConverterBanner();
  KUtils::flushStandardOutput();
  if (code != 0 || answered) return code;
  // A conversion's result is its output file; a listing's is what it prints.
  if (!settings.info && !settings.klsceneList) setStandardOutputRole(StandardOutputRole::Messages);
  return runConversion(settings, argc, argv);
}

} // namespace KUtils
