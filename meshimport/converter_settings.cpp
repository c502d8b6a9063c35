#include "meshimport/converter_settings.h"

#include <strings.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "utils/program_options.h"

namespace KUtils {

void ConverterSettings::setAxisFlip(int mode) {
  if (axisFlip != 0 && axisFlip != mode)
    fprintf(stderr,
            "Warning - invalid command options: axis flip options are self-exclusive and cannot be combined! Last "
            "axis flip option will be used!\n");
  axisFlip = mode;
}

const char *converterBuildDate() { return __DATE__; }

void printConverterBanner() {
  printf("Converter of .ply .obj .bin .geo .abc and .klscene files to .klmesh files\n");
  printf("Build from %s\n\n", converterBuildDate());
}

void printConverterUsage(FILE *out) {
  static const char *const kUsage =
      "Usage:\n"
      "  ply2klmesh <inputFile> [<outputFile>] [options]\n"
      "or\n"
      "  ply2klmesh <klmeshFile> -info [options]\n"
      "\n"
      "Arguments:\n"
      "  <inputFile>  - a .ply .obj .bin .geo (.hclassic) or .bgeo (.bhclassic) .abc .prt or .klscene file name.\n"
      "                 It may include wildcards (* and ?); quote the pattern so that the shell leaves it alone.\n"
      "  <outputFile> - a .klmesh file name with its extension; no wildcards. When it is absent the output is\n"
      "                 the input name with the .klmesh extension. Several inputs without an output give one\n"
      "                 .klmesh file per input; several inputs with an output are sorted in lexical order and\n"
      "                 concatenated into one animated .klmesh file.\n"
      "\n"
      "Options:\n"
      "  -append - append the input to the output file as further frames.\n"
      "  -smoothNormals - compute smooth vertex normals.\n"
      "  -smoothAngle <angle> - compute smooth normals, keeping edges sharper than the angle (degrees).\n"
      "  -flipNormals - flip vertex and face normals.\n"
      "  -flipVertexNormals - flip vertex normals.\n"
      "  -flipFaceNormals - flip face normals.\n"
      "  -flipYZ - the Y coordinate becomes -Z and the Z coordinate becomes Y.\n"
      "  -flipYPosZ - swap the Y and Z axes.\n"
      "  -flipXPosZ - swap the X and Z axes.\n"
      "  -mapChannel <chanIndex> - the mapping channel of the first texture coordinates. Default is 1.\n"
      "  -disableColorSetPacking - write every colour set into a channel of its own.\n"
      "  -materialIDs - write the material IDs of the faces.\n"
      "  -materialIDs_splitGroups - write one voxel per material group.\n"
      "  -sortMaterialIDs - number the materials in the order of their names.\n"
      "  -fps <fpsValue> - frames per second of the velocities. Default is 24.0.\n"
      "  -previewFaces <numFaces> - faces of the preview mesh. Default is 9973 faces.\n"
      "  -previewType <type> - how the preview is made: clustering, edge_collapse, combined or face_sampling.\n"
      "  -facesPerVoxel <numFaces> - largest number of faces of a voxel. Default is 10000 faces.\n"
      "  -previewHairs <numHairs> - hairs of the preview. Default is 1000 hairs.\n"
      "  -segmentsPerVoxel <numSegments> - largest number of hair segments of a voxel. Default is 64000.\n"
      "  -hairWidthMultiplier <multiplier> - factor of the hair widths. Default is 1.0.\n"
      "  -previewParticles <numParticles> - particles of the preview. Default is 20000.\n"
      "  -particlesPerVoxel <numParticles> - largest number of particles of a voxel. Default is 64000.\n"
      "  -particleWidthMultiplier <multiplier> - factor of the particle widths. Default is 1.0.\n"
      "  -mergeVoxels - merge the voxels of each kind before they are split.\n"
      "  -velocityAttrName <name> - name of the velocity attribute. Default is v.\n"
      "  -pointSize <size> - build point-cloud levels of this point size. Default is 0.0 (disabled).\n"
      "  -velocityOffset <offset> - move every vertex along its velocity by this fraction of a frame.\n"
      "  -mergeFiles - merge all inputs into one output.\n"
      "  -mergeShaders - merge the shaders of merged inputs by name.\n"
      "\n"
      "Alembic subdivision specific:\n"
      "  -subdivideAllMeshes - subdivide every polygon mesh.\n"
      "  -subdivisionLevel <level> - subdivision level. Default is 1.\n"
      "  -subdivideUVs <value> - 1 subdivides the texture coordinates, 0 keeps them. Default is 1.\n"
      "  -preserveGeomBorders - keep the geometry borders.\n"
      "  -preserveMapBordersMode <mode> - none, internal or all. Default is internal.\n"
      "\n"
      "*.klscene specific:\n"
      "  -klsceneList - list the mesh nodes of the file.\n"
      "  -klsceneNodeName <name> - the node to convert.\n"
      "  -klsceneApplyTm - apply the node's transform.\n"
      "  -klsceneVelocity - write the node's velocities.\n"
      "  -klsceneFrames start-end - the frames to convert.\n"
      "\n"
      "Generic:\n"
      "  -info - print what a .klmesh or .abc file holds; nothing is written.\n"
      "  -frame <frameIndex> - convert (or list) this frame only.\n"
      "  -oneFramePerFile - write every frame into a file of its own.\n"
      "  -padding <padding> - digits of the frame number in output names. Default is 4.\n";
  fputs(kUsage, out);
}

namespace {

constexpr const char *kProgram = "ply2klmesh";

void usageTo(FILE *out) { printConverterUsage(out); }

enum ValueKind { VALUE_INT, VALUE_FLOAT };
// A map channel's number goes into its channel ids (1000 + n, faces 2000 + n); the texture
// channels of a voxel are 1000..1099, so only 0..99 names one.
enum Bound { BOUND_NONE, BOUND_NON_NEGATIVE, BOUND_POSITIVE, BOUND_PADDING, BOUND_MAP_CHANNEL, BOUND_ZERO_ONE };

struct NumberOption {
  const char *name;
  ValueKind kind;
  Bound bound;
  const char *missing;
  const char *notNumber;
  const char *outOfBounds;
};

const NumberOption kNumberOptions[] = {
    {"-frame", VALUE_FLOAT, BOUND_NON_NEGATIVE, "Frame index expected after -frame.",
     "Number expected for frame index.", "Frame index must be a non-negative number."},
    {"-padding", VALUE_INT, BOUND_PADDING, "Frame padding expected after -padding.",
     "Integer number expected for frame padding.", "Frame padding must be a number between 1 and 10."},
    {"-fps", VALUE_FLOAT, BOUND_POSITIVE, "Frames per second expected after -fps.",
     "Floating point number expected for fps value.", "Frames per second must be a positive number."},
    {"-smoothAngle", VALUE_FLOAT, BOUND_POSITIVE, "Angle expected after -smoothAngle.",
     "Floating point number expected for smooth angle value.", "Smooth angle must be a positive number."},
    {"-mapChannel", VALUE_INT, BOUND_MAP_CHANNEL, "Mapping channel index expected after -mapChannel.",
     "Integer number expected for mapping channel index.", "Mapping channel index must be a number from 0 to 99."},
    {"-previewFaces", VALUE_INT, BOUND_NON_NEGATIVE, "Number of preview faces expected after -previewFaces.",
     "Integer number expected for number of preview faces.", "Number of preview faces must be a non-negative number."},
    {"-previewHairs", VALUE_INT, BOUND_NON_NEGATIVE, "Number of preview hairs expected after -previewHairs.",
     "Integer number expected for number of preview hairs.", "Number of preview hairs must be a non-negative number."},
    {"-previewParticles", VALUE_INT, BOUND_NON_NEGATIVE,
     "Number of preview particles expected after -previewParticles.",
     "Integer number expected for number of preview particles.",
     "Number of preview particles must be a non-negative number."},
    {"-facesPerVoxel", VALUE_INT, BOUND_POSITIVE, "Number of faces expected after -facesPerVoxel.",
     "Integer number expected for number of faces per voxel.", "Faces per voxel must be a positive number."},
    {"-segmentsPerVoxel", VALUE_INT, BOUND_POSITIVE, "Number of segments expected after -segmentsPerVoxel.",
     "Integer number expected for number of segments per voxel.", "Segments per voxel must be a positive number."},
    {"-particlesPerVoxel", VALUE_INT, BOUND_POSITIVE, "Number of particles expected after -particlesPerVoxel.",
     "Integer number expected for number of particles per voxel.", "Particles per voxel must be a positive number."},
    {"-hairWidthMultiplier", VALUE_FLOAT, BOUND_POSITIVE, "Float number expected after -hairWidthMultiplier.",
     "Float number expected for hair width multiplier.", "Hair width multiplier must be a positive number."},
    {"-particleWidthMultiplier", VALUE_FLOAT, BOUND_POSITIVE, "Float number expected after -particleWidthMultiplier.",
     "Float number expected for particle width multiplier.", "Particle width multiplier must be a positive number."},
    {"-pointSize", VALUE_FLOAT, BOUND_NON_NEGATIVE, "Float number expected after -pointSize.",
     "Float number expected for point size.", "Point size must be a non-negative number."},
    // Every finite offset is one; past a float's range it is none.
    {"-velocityOffset", VALUE_FLOAT, BOUND_NONE, "Float number expected after -velocityOffset.",
     "Float number expected for velocity offset.", "Velocity offset must be a finite number."},
    {"-subdivisionLevel", VALUE_INT, BOUND_NON_NEGATIVE, "Number expected after -subdivisionLevel.",
     "Integer number expected subdivision level.", "Subdivision level must be a non-negative number."},
    {"-subdivideUVs", VALUE_INT, BOUND_ZERO_ONE, "Integer value 0 or 1 expected after -subdivideUVs.",
     "Integer value 0 or 1 expected after -subdivideUVs.", "Integer value 0 or 1 expected after -subdivideUVs."},
};

bool sameOption(const char *arg, const char *name) { return strcasecmp(arg, name) == 0; }

// Where a number option stores its value.
void storeNumber(ConverterSettings &s, const char *name, int i, float f) {
  if (!strcmp(name, "-frame")) {
    s.frame = f;
    s.frameGiven = 1;
  } else if (!strcmp(name, "-padding")) {
    s.framePadding = i;
  } else if (!strcmp(name, "-fps")) {
    s.fps = f;
  } else if (!strcmp(name, "-smoothAngle")) {
    s.smoothAngle = f;
    s.smoothNormals = 1;
  } else if (!strcmp(name, "-mapChannel")) {
    s.mapChannel = i;
  } else if (!strcmp(name, "-previewFaces")) {
    s.previewFaces = i;
  } else if (!strcmp(name, "-previewHairs")) {
    s.previewHairs = i;
  } else if (!strcmp(name, "-previewParticles")) {
    s.previewParticles = i;
  } else if (!strcmp(name, "-facesPerVoxel")) {
    s.facesPerVoxel = i;
  } else if (!strcmp(name, "-segmentsPerVoxel")) {
    s.segmentsPerVoxel = i;
  } else if (!strcmp(name, "-particlesPerVoxel")) {
    s.particlesPerVoxel = i;
  } else if (!strcmp(name, "-hairWidthMultiplier")) {
    s.hairWidthMultiplier = f;
  } else if (!strcmp(name, "-particleWidthMultiplier")) {
    s.particleWidthMultiplier = f;
  } else if (!strcmp(name, "-pointSize")) {
    s.pointSize = f;
  } else if (!strcmp(name, "-velocityOffset")) {
    s.velocityOffset = f;
  } else if (!strcmp(name, "-subdivisionLevel")) {
    s.subdivision.level = i;
  } else if (!strcmp(name, "-subdivideUVs")) {
    s.subdivision.subdivideUVs = i;
  }
}

// The range of the option's values: whole numbers within an int, reals within a float.
void boundsOf(const NumberOption &o, long long &low, long long &high, RealRange &real) {
  low = INT_MIN;
  high = INT_MAX;
  real = kAnyFloat;
  switch (o.bound) {
  case BOUND_NON_NEGATIVE: low = 0, real = kNonNegativeFloat; break;
  case BOUND_POSITIVE: low = 1, real = kPositiveFloat; break;
  case BOUND_PADDING: low = 1, high = 10; break;
  case BOUND_MAP_CHANNEL: low = 0, high = 99; break;
  case BOUND_ZERO_ONE: low = 0, high = 1; break;
  case BOUND_NONE: break;
  }
}

// 0 when the value was taken, else -1 after its message. The value is the whole argument, a
// number of the option's kind, finite and within its bound.
int parseNumber(ConverterSettings &s, const NumberOption &o, const char *value) {
  if (!value || !*value) {
    refuseCommandLine(kProgram, nullptr, "%s", o.missing);
    return -1;
  }
  long long low, high, wide = 0;
  RealRange real;
  boundsOf(o, low, high, real);
  float f = 0.0f;
  const ValueReading reading =
      o.kind == VALUE_INT ? readIntegerValue(value, low, high, &wide) : readFloatValue(value, real, &f);
  if (reading != ValueReading::Taken) {
    refuseOptionValue(kProgram, o.name, value, reading == ValueReading::OutOfRange ? o.outOfBounds : o.notNumber);
    return -1;
  }
  storeNumber(s, o.name, int(wide), f);
  return 0;
}

// 1 when the argument is a flag (and was applied), else 0.
int applyFlag(ConverterSettings &s, const char *arg) {
  // These two must match exactly; every other name ignores letter case.
  if (!strcmp(arg, "-disableColorSetPacking")) {
    s.colorSetPacking = 0;
    return 1;
  }
  if (!strcmp(arg, "-mergeVoxels")) {
    s.mergeVoxels = 1;
    return 1;
  }
  struct Flag {
    const char *name;
    int32_t ConverterSettings::*field;
    int value;
  };
  static const Flag kFlags[] = {
      {"-info", &ConverterSettings::info, 1},
      {"-oneFramePerFile", &ConverterSettings::oneFramePerFile, 1},
      {"-append", &ConverterSettings::append, 1},
      {"-mergeFiles", &ConverterSettings::mergeFiles, 1},
      {"-mergeShaders", &ConverterSettings::mergeShaders, 1},
      {"-smoothNormals", &ConverterSettings::smoothNormals, 1},
      {"-flipNormals", &ConverterSettings::flipNormals, 6},
      {"-materialIDs", &ConverterSettings::materialIDs, 1},
      {"-materialIDs_splitGroups", &ConverterSettings::materialIDs, 2},
      {"-sortMaterialIDs", &ConverterSettings::sortMaterialIDs, 1},
      {"-klsceneApplyTm", &ConverterSettings::klsceneApplyTm, 1},
      {"-klsceneList", &ConverterSettings::klsceneList, 1},
      {"-klsceneVelocity", &ConverterSettings::klsceneVelocity, 1},
      {"-subdivideAllMeshes", &ConverterSettings::subdivideAllMeshes, 1},
  };
  for (const Flag &f : kFlags)
    if (sameOption(arg, f.name)) {
      s.*f.field = f.value;
      return 1;
    }
  if (sameOption(arg, "-flipVertexNormals")) {
    s.flipNormals |= 2;
  } else if (sameOption(arg, "-flipFaceNormals")) {
    s.flipNormals |= 4;
  } else if (sameOption(arg, "-flipYZ")) {
    s.setAxisFlip(2);
  } else if (sameOption(arg, "-flipXPosZ")) {
    s.setAxisFlip(3);
  } else if (sameOption(arg, "-flipYPosZ")) {
    s.setAxisFlip(1);
  } else if (sameOption(arg, "-preserveGeomBorders")) {
    s.subdivision.preserveGeomBorders = 1;
  } else {
    return 0;
  }
  return 1;
}

// "START-END", each a whole number within an int ("-3--1" too).
bool readFrameRange(const char *value, int &start, int &end) {
  if (!value || !*value) return false;
  const char *dash = std::strchr(value + 1, '-');
  if (!dash) return false;
  const std::string first(value, size_t(dash - value));
  long long a = 0, b = 0;
  if (readIntegerValue(first.c_str(), INT_MIN, INT_MAX, &a) != ValueReading::Taken ||
      readIntegerValue(dash + 1, INT_MIN, INT_MAX, &b) != ValueReading::Taken)
    return false;
  start = int(a);
  end = int(b);
  return true;
}

// Options with a text value. 1 when the argument is one (taken, *consumed set), 0 when
// it is none, -1 after an error message.
int applyTextOption(ConverterSettings &s, const char *arg, const char *value, int *consumed) {
  *consumed = 0;
  // An empty value names nothing: it is a missing one.
  if (value && !*value) value = nullptr;
  if (sameOption(arg, "-velocityAttrName")) {
    if (!value) {
      refuseCommandLine(kProgram, nullptr, "Name of the attribute expected after -velocityAttrName.");
      return -1;
    }
    s.velocityAttrName = value;
  } else if (sameOption(arg, "-klsceneNodeName")) {
    if (!value) {
      refuseCommandLine(kProgram, nullptr, "Node name expected after -klsceneNodeName.");
      return -1;
    }
    s.klsceneNodeName = value;
  } else if (sameOption(arg, "-previewType")) {
    if (!value) {
      refuseCommandLine(kProgram, nullptr, "Preview type expected after -previewType.");
      return -1;
    }
    static const struct {
      const char *name;
      int type;
    } kTypes[] = {{"edge_collapse", 2}, {"clustering", 1}, {"combined", 3}, {"face_sampling", 0}};
    int type = -1;
    for (const auto &t : kTypes)
      if (sameOption(value, t.name)) type = t.type;
    if (type < 0) {
      refuseOptionValue(kProgram, arg, value,
                        "Invalid preview type (expected clustering/edge_collapse/combined/face_sampling)");
      return -1;
    }
    s.previewType = type;
  } else if (sameOption(arg, "-preserveMapBordersMode")) {
    static const char *const kMissing =
        "Mode \"none\", \"internal\" or \"all\" expected after -preserveMapBordersMode.";
    int mode = -1;
    if (value) {
      if (sameOption(value, "none"))
        mode = 0;
      else if (sameOption(value, "internal"))
        mode = 1;
      else if (sameOption(value, "all"))
        mode = 2;
    }
    if (mode < 0) {
      if (value)
        refuseOptionValue(kProgram, arg, value, kMissing);
      else
        refuseCommandLine(kProgram, nullptr, "%s", kMissing);
      return -1;
    }
    s.subdivision.mapBordersMode = mode;
  } else if (sameOption(arg, "-klsceneFrames")) {
    // Frames past the range of a frame number are refused, not wrapped; a range is both
    // numbers whole.
    int start = 0, end = 0;
    if (!readFrameRange(value, start, end)) {
      if (value)
        refuseOptionValue(kProgram, arg, value, "Expecting frameStart-frameEnd");
      else
        refuseCommandLine(kProgram, nullptr, "Expecting frameStart-frameEnd");
      return -1;
    }
    // A range that ends before it starts holds no frame: taken, the run would convert frame
    // 0 alone and end as a success.
    if (start > end) {
      refuseOptionValue(kProgram, arg, value, "Expecting frameStart-frameEnd (the first frame is after the last)");
      return -1;
    }
    s.klsceneFrameStart = start;
    s.klsceneFrameEnd = end;
    s.klsceneFramesGiven = 1;
  } else {
    return 0;
  }
  *consumed = 1;
  return 1;
}

} // namespace

int parseConverterCommandLine(ConverterSettings &settings, int argc, char **argv, bool *answered) {
  if (answered) *answered = false;
  for (int a = 1; a < argc; ++a) {
    const char *typed = argv[a];
    int status = 0;
    if (answerStandardRequest(typed, kProgram, usageTo, &status)) {
      if (answered) *answered = true;
      return status;
    }
    // "--name" and "-name=value" are the option "-name" as every program takes them; an
    // inline value stands in for the next argument.
    OptionWord word;
    const bool spelled = splitOptionWord(typed, &word);
    const char *arg = spelled ? word.dashed.c_str() : typed;
    const char *inlineValue = spelled ? word.value : nullptr;
    const char *value = inlineValue ? inlineValue : a + 1 < argc ? argv[a + 1] : nullptr;
    const int next = inlineValue ? 0 : 1; // the arguments a value takes
    if (!inlineValue && applyFlag(settings, arg)) continue;
    const NumberOption *number = nullptr;
    for (const NumberOption &o : kNumberOptions)
      if (sameOption(arg, o.name)) number = &o;
    if (number) {
      if (parseNumber(settings, *number, value) != 0) return kCommandLineRefused;
      a += next;
      continue;
    }
    int consumed = 0;
    const int text = applyTextOption(settings, arg, value, &consumed);
    if (text < 0) return kCommandLineRefused;
    if (text > 0) {
      a += consumed ? next : 0;
      continue;
    }
    if (inlineValue) {
      // A switch takes no value; "-name=value" of no option is unknown as a whole.
      ConverterSettings probe;
      if (applyFlag(probe, arg)) {
        refuseOptionValue(kProgram, arg, inlineValue, "takes no value");
        return kCommandLineRefused;
      }
      refuseUnknownOption(kProgram, typed, usageTo);
      return kCommandLineRefused;
    }
    arg = typed;
    // A mistyped option is no file name: it would become the output.
    if (looksLikeOption(arg)) {
      refuseUnknownOption(kProgram, arg, usageTo);
      return kCommandLineRefused;
    }
    if (!settings.inputFile) {
      settings.inputFile = arg;
    } else if (!settings.outputFile) {
      settings.outputFile = arg;
    } else {
      refuseCommandLine(kProgram, nullptr, "Unrecognized argument \"%s\"", arg);
      return kCommandLineRefused;
    }
  }
  if (!settings.inputFile) {
    refuseCommandLine(kProgram, usageTo, argc > 1 ? "no input file given" : "an input file is needed");
    return kCommandLineRefused;
  }
  return 0;
}

} // namespace KUtils
