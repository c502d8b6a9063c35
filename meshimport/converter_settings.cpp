#include "meshimport/converter_settings.h"

#include <strings.h>

#include <climits>
#include <cstdio>
#include <cstring>

namespace KUtils {

void ConverterSettings::setAxisFlip(int mode) {
  if (axisFlip != 0 && axisFlip != mode)
    printf("Warning - invalid command options: axis flip options are self-exclusive and cannot be combined! Last "
           "axis flip option will be used!\n");
  axisFlip = mode;
}

const char *converterBuildDate() { return __DATE__; }

void printConverterBanner() {
  printf("Converter of .ply .obj .bin .geo .abc and .klscene files to .klmesh files\n");
  printf("Build from %s\n\n", converterBuildDate());
}

void printConverterUsage() {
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
  fputs(kUsage, stdout);
}

namespace {

enum ValueKind { VALUE_INT, VALUE_FLOAT };
// A map channel's number goes into its channel ids (1000 + n, faces 2000 + n); the texture
// channels of a voxel are 1000..1099, so only 0..99 names one.
enum Bound { BOUND_NONE, BOUND_NON_NEGATIVE, BOUND_POSITIVE, BOUND_PADDING, BOUND_MAP_CHANNEL };

struct NumberOption {
  const char *name;
  ValueKind kind;
  Bound bound;
  const char *missing;
  const char *notNumber;
  const char *outOfBounds;
};

const NumberOption kNumberOptions[] = {
    {"-frame", VALUE_FLOAT, BOUND_NON_NEGATIVE, "Frame index expected after -frame.\n",
     "Number expected for frame index.\n", "Frame index must be a non-negative number.\n"},
    {"-padding", VALUE_INT, BOUND_PADDING, "Frame padding expected after -padding.\n",
     "Integer number expected for frame padding.\n", "Frame padding must be a number between 1 and 10.\n"},
    {"-fps", VALUE_FLOAT, BOUND_POSITIVE, "Frames per second expected after -fps.\n",
     "Floating point number expected for fps value.\n", "Frames per second must be a positive number.\n"},
    {"-smoothAngle", VALUE_FLOAT, BOUND_POSITIVE, "Angle expected after -smoothAngle.\n",
     "Floating point number expected for smooth angle value.\n", "Smooth andgle must be a positive number.\n"},
    {"-mapChannel", VALUE_INT, BOUND_MAP_CHANNEL, "Mapping channel index expected after -mapChannel.\n",
     "Integer number expected for mapping channel index.\n", "Mapping channel index must be a number from 0 to 99.\n"},
    {"-previewFaces", VALUE_INT, BOUND_NON_NEGATIVE, "Number of preview faces expected after -previewFaces.\n",
     "Integer number expected for number of preview faces.\n",
     "Number of preview faces must be a non-negative number.\n"},
    {"-previewHairs", VALUE_INT, BOUND_NON_NEGATIVE, "Number of preview hairs expected after -previewHairs.\n",
     "Integer number expected for number of preview hairs.\n",
     "Number of preview hairs must be a non-negative number.\n"},
    {"-previewParticles", VALUE_INT, BOUND_NON_NEGATIVE,
     "Number of preview particles expected after -previewParticles.\n",
     "Integer number expected for number of preview particles.\n",
     "Number of preview particles must be a non-negative number.\n"},
    {"-facesPerVoxel", VALUE_INT, BOUND_POSITIVE, "Number of faces expected after -facesPerVoxel.\n",
     "Integer number expected for number of faces per voxel.\n", "Faces per voxel must be a positive number.\n"},
    {"-segmentsPerVoxel", VALUE_INT, BOUND_POSITIVE, "Number of segments expected after -segmentsPerVoxel.\n",
     "Integer number expected for number of segments per voxel.\n", "Segments per voxel must be a positive number.\n"},
    {"-particlesPerVoxel", VALUE_INT, BOUND_POSITIVE, "Number of particles expected after -particlesPerVoxel.\n",
     "Integer number expected for number of particles per voxel.\n",
     "Particles per voxel must be a positive number.\n"},
    {"-hairWidthMultiplier", VALUE_FLOAT, BOUND_POSITIVE, "Float number expected after -hairWidthMultiplier.\n",
     "Float number expected for hair width multiplier.\n", "Hair width multiplier must be a positive number.\n"},
    {"-particleWidthMultiplier", VALUE_FLOAT, BOUND_POSITIVE, "Float number expected after -particleWidthMultiplier.\n",
     "Float number expected for particle width multiplier.\n",
     "Particle width multiplier must be a positive number.\n"},
    {"-pointSize", VALUE_FLOAT, BOUND_NON_NEGATIVE, "Float number expected after -pointSize.\n",
     "Float number expected for point size.\n", "Point size must be a non-negative number.\n"},
    {"-velocityOffset", VALUE_FLOAT, BOUND_NONE, "Float number expected after -velocityOffset.\n",
     "Float number expected for velocity offset.\n", nullptr},
    {"-subdivisionLevel", VALUE_INT, BOUND_NON_NEGATIVE, "Number expected after -subdivisionLevel.\n",
     "Integer number expected subdivision level.\n", "Subdivision level must be a non-negative number.\n"},
    {"-subdivideUVs", VALUE_INT, BOUND_NONE, "Integer value 0 or 1 expected after -subdivideUVs.\n",
     "Integer value 0 or 1 expected after -subdivideUVs.\n", nullptr},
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

// 0 when the value was taken, else -1 after its message.
int parseNumber(ConverterSettings &s, const NumberOption &o, const char *value) {
  if (!value) {
    fputs(o.missing, stdout);
    return -1;
  }
  long long wide = 0;
  float f = 0.0f;
  const int got = o.kind == VALUE_INT ? sscanf(value, "%lli", &wide) : sscanf(value, "%f", &f);
  if (got != 1) {
    fputs(o.notNumber, stdout);
    return -1;
  }
  // An integer is read whole and must fit: 4294967297 faces per voxel is no 1.
  const double v = o.kind == VALUE_INT ? double(wide) : double(f);
  bool ok = o.kind != VALUE_INT || (wide >= INT_MIN && wide <= INT_MAX);
  switch (o.bound) {
  case BOUND_NON_NEGATIVE: ok = ok && v >= 0.0; break;
  case BOUND_POSITIVE: ok = ok && v > 0.0; break;
  case BOUND_PADDING: ok = ok && v >= 1.0 && v <= 10.0; break;
  case BOUND_MAP_CHANNEL: ok = ok && v >= 0.0 && v <= 99.0; break;
  case BOUND_NONE: break;
  }
  const int i = ok && o.kind == VALUE_INT ? int(wide) : 0;
  if (!ok) {
    fputs(o.outOfBounds, stdout);
    return -1;
  }
  storeNumber(s, o.name, i, f);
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

// Options with a text value. 1 when the argument is one (taken, *consumed set), 0 when
// it is none, -1 after an error message.
int applyTextOption(ConverterSettings &s, const char *arg, const char *value, int *consumed) {
  *consumed = 0;
  if (sameOption(arg, "-velocityAttrName")) {
    if (!value) {
      fputs("Name of the attribute expected after -velocityAttrName.\n", stdout);
      return -1;
    }
    s.velocityAttrName = value;
  } else if (sameOption(arg, "-klsceneNodeName")) {
    if (!value) {
      fputs("Node name expected after -klsceneNodeName.\n", stdout);
      return -1;
    }
    s.klsceneNodeName = value;
  } else if (sameOption(arg, "-previewType")) {
    if (!value) {
      fputs("Preview type expected after -previewType.\n", stdout);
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
      fputs("Invalid preview type (expected clustering/edge_collapse/combined)\n", stdout);
      return -1;
    }
    s.previewType = type;
  } else if (sameOption(arg, "-preserveMapBordersMode")) {
    static const char *const kMissing =
        "Mode \"none\", \"internal\" or \"all\" expected after -preserveMapBordersMode.\n";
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
      fputs(kMissing, stdout);
      return -1;
    }
    s.subdivision.mapBordersMode = mode;
  } else if (sameOption(arg, "-klsceneFrames")) {
    long long a = 0, b = 0;
    // Frames past the range of a frame number are refused, not wrapped.
    if (!value || sscanf(value, "%lli-%lli", &a, &b) != 2 || a < INT_MIN || a > INT_MAX || b < INT_MIN || b > INT_MAX) {
      fputs("Expecting frameStart-frameEnd\n", stdout);
      return -1;
    }
    s.klsceneFrameStart = int(a);
    s.klsceneFrameEnd = int(b);
  } else {
    return 0;
  }
  *consumed = 1;
  return 1;
}

} // namespace

int parseConverterCommandLine(ConverterSettings &settings, int argc, char **argv) {
  for (int a = 1; a < argc; ++a) {
    const char *arg = argv[a];
    const char *value = a + 1 < argc ? argv[a + 1] : nullptr;
    if (applyFlag(settings, arg)) continue;
    const NumberOption *number = nullptr;
    for (const NumberOption &o : kNumberOptions)
      if (sameOption(arg, o.name)) number = &o;
    if (number) {
      if (parseNumber(settings, *number, value) != 0) return -1;
      ++a;
      continue;
    }
    int consumed = 0;
    const int text = applyTextOption(settings, arg, value, &consumed);
    if (text < 0) return -1;
    if (text > 0) {
      a += consumed;
      continue;
    }
    if (!settings.inputFile) {
      settings.inputFile = arg;
    } else if (!settings.outputFile) {
      settings.outputFile = arg;
    } else {
      printf("Unrecognized argument \"%s\"\n", arg);
      return -1;
    }
  }
  if (!settings.inputFile) {
    printConverterUsage();
    return -1;
  }
  return 0;
}

} // namespace KUtils
