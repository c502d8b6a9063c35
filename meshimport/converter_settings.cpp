/*
 * Turns the command line of a run into a filled ConverterSettings, and prints the banner and the
 * usage text. parseConverterCommandLine has converterTable build a table whose entries hold small
 * functions that write into the settings, hands it to parseCommandLine, and afterwards checks that
 * an input was named. Plain switches and number options come from two static tables, kFlags and
 * kNumberOptions; options with a rule of their own are written out in converterTable. The input,
 * output and node names are kept as bare pointers, so the argument text must outlive the settings.
 */
#include "meshimport/converter_settings.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "utils/program_options.h"

namespace KUtils {

// Mode 0 stands for no flip, so the first flip and a repeat of the same one pass silently. After
// -flipYZ (2), -flipXPosZ prints the warning and leaves 3. The run goes on: nothing is returned
// that could refuse the command line.
void ConverterSettings::setAxisFlip(int mode) {
  if (axisFlip != 0 && axisFlip != mode)
    fprintf(stderr,
            "Warning - invalid command options: axis flip options are self-exclusive and cannot be combined! Last "
            "axis flip option will be used!\n");
  axisFlip = mode;
}

// __DATE__ is filled in when this source is compiled, so the date is that of this file's last
// compilation, not of the link or the run.
const char *converterBuildDate() { return __DATE__; }

void printConverterBanner() {
  printf("Converter of .ply .obj .bin .geo .abc and .klscene files to .klmesh files\n");
  printf("Build from %s\n\n", converterBuildDate());
}

void printConverterUsage(FILE *out) {
  // The defaults quoted in the text repeat the initial values in ConverterSettings, such as 9973
  // preview faces or a padding of 4. They are plain words here, so a changed default has to be
  // changed in both places. A new option needs its line here too, as the text is not made from the
  // option tables.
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
  // Written as it stands, not as a format, so a percent sign in the text needs no doubling.
  fputs(kUsage, out);
}

namespace {

// Goes into the table and into the refusal for a missing input, so that both name the program
// alike, whatever argv[0] holds.
constexpr const char *kProgram = "ply2klmesh";

// The form in which the option table and refuseCommandLine take the usage; which stream it goes to
// is their choice.
void usageTo(FILE *out) { printConverterUsage(out); }

// Decides in converterTable how the value's text is read, and which of storeNumber's two arguments
// carries it.
enum ValueKind { VALUE_INT, VALUE_FLOAT };
// A map channel's number goes into its channel ids (1000 + n, faces 2000 + n); the texture
// channels of a voxel are 1000..1099, so only 0..99 names one.
enum Bound { BOUND_NONE, BOUND_NON_NEGATIVE, BOUND_POSITIVE, BOUND_PADDING, BOUND_MAP_CHANNEL, BOUND_ZERO_ONE };

// One number option as data: how its text is read, which values it may have, and the messages for
// a missing value, for text that is no number and for a number outside the range. The destination
// is not part of it; storeNumber finds that by the name.
struct NumberOption {
  const char *name;
  ValueKind kind;
  Bound bound;
  const char *missing;
  const char *notNumber;
  const char *outOfBounds;
};

// A new row also needs a branch in storeNumber with the same spelling: a name without one would be
// read and checked, and its value then dropped without a message. The comparison there is exact,
// which is enough because it is given the row's own name, not the word the user typed.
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

// Where a number option stores its value.
void storeNumber(ConverterSettings &s, const char *name, int i, float f) {
  // One of i and f carries the value and the other is passed as zero, so a branch must read the
  // one that fits the option's kind. Reading i for a VALUE_FLOAT row would store 0 whatever was
  // typed.
  if (!strcmp(name, "-frame")) {
    s.frame = f;
    // Frame 0 is a valid request and also the field's initial value, so a flag of its own has to
    // tell whether -frame was given.
    s.frameGiven = 1;
  } else if (!strcmp(name, "-padding")) {
    s.framePadding = i;
  } else if (!strcmp(name, "-fps")) {
    s.fps = f;
  } else if (!strcmp(name, "-smoothAngle")) {
    s.smoothAngle = f;
    // An angle implies smoothing, so -smoothAngle 30 works without -smoothNormals. The field's
    // initial -1 lies outside the option's range and so stays apart from a given angle.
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
  // Both ranges are filled whatever the option's kind, and converterTable uses the one that fits.
  // Starting from the widest ranges lets a case set just what it narrows: -padding gets 1 to 10
  // and leaves the real range as it was, since no real option uses that bound.
  low = INT_MIN;
  high = INT_MAX;
  real = kAnyFloat;
  switch (o.bound) {
  case BOUND_NON_NEGATIVE: low = 0, real = kNonNegativeFloat; break;
  // The limit of 1 is for whole numbers. Reals go by kPositiveFloat instead, so a width multiplier
  // of 0.5 is not refused for being below 1.
  case BOUND_POSITIVE: low = 1, real = kPositiveFloat; break;
  case BOUND_PADDING: low = 1, high = 10; break;
  case BOUND_MAP_CHANNEL: low = 0, high = 99; break;
  case BOUND_ZERO_ONE: low = 0, high = 1; break;
  case BOUND_NONE: break;
  }
}

// Switches: the field they set, and the value.
struct Flag {
  const char *name;
  // A pointer to member, so that one loop in converterTable can set a different field for each
  // row. The field must be an int32_t directly in ConverterSettings.
  int32_t ConverterSettings::*field;
  int value;
};
// A switch here assigns its value and does not merge it. -materialIDs and -materialIDs_splitGroups
// share a field, so the one stored last decides. -flipNormals stores 6, which is the vertex bit 2
// and the face bit 4 together.
const Flag kFlags[] = {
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

// "START-END", each a whole number within an int ("-3--1" too).
bool readFrameRange(const char *value, int &start, int &end) {
  // Absent or empty text holds no range. The outputs are written after both numbers were read, so
  // a refusal leaves them untouched.
  if (!value || !*value) return false;
  // The search begins at the second character, so that a leading minus stays with the first
  // number. In "-3--1" it finds the dash at index 2, which gives "-3" and "-1". A lone "-5" has no
  // dash after its sign and is refused.
  const char *dash = std::strchr(value + 1, '-');
  if (!dash) return false;
  // The first number needs a copy because the text goes on behind it; the second ends where the
  // value ends and is read in place.
  const std::string first(value, size_t(dash - value));
  long long a = 0, b = 0;
  if (readIntegerValue(first.c_str(), INT_MIN, INT_MAX, &a) != ValueReading::Taken ||
      readIntegerValue(dash + 1, INT_MIN, INT_MAX, &b) != ValueReading::Taken)
    return false;
  // The limits given to readIntegerValue are those of an int, so these casts lose nothing.
  start = int(a);
  end = int(b);
  return true;
}

// A text option whose value is a name; an empty one names nothing and is a missing one.
OptionSpec nameOption(const char *name, const char *missing, std::function<void(const char *)> store) {
  // The message for a missing value is all that is set here; the rest of the spec stays as
  // textOption made it.
  OptionSpec o = textOption(name, std::move(store));
  o.missing = missing;
  return o;
}

// The options of the converter, each storing into `s`.
CommandLineTable converterTable(ConverterSettings &s) {
  // The functions stored in this table capture `s` by reference, so the table must not be used
  // after the settings are gone. parseConverterCommandLine builds it inside the very call that
  // consumes it.
  CommandLineTable t;
  t.program = kProgram;
  t.usage = usageTo;
  t.refusedStatus = kCommandLineRefused;
  t.ignoreCase = true;
  // These two must match exactly; every other name ignores letter case.
  OptionSpec noPacking = switchOption("-disableColorSetPacking", [&s] { s.colorSetPacking = 0; });
  noPacking.exactCase = true;
  OptionSpec mergeVoxels = switchOption("-mergeVoxels", [&s] { s.mergeVoxels = 1; });
  mergeVoxels.exactCase = true;
  // This assigns the list, so it has to stand before the push_back calls; further down it would
  // discard what they had added.
  t.options = {noPacking, mergeVoxels};
  // The row is captured by value and the settings by reference: the function must write to the
  // caller's settings, but needs nothing from the loop once it is stored.
  for (const Flag &f : kFlags) t.options.push_back(switchOption(f.name, [&s, f] { s.*f.field = f.value; }));
  // These two add their bit and keep the other one, so both together give 2 | 4 = 6, the same as
  // -flipNormals. As rows of kFlags the later one would erase the earlier.
  t.options.push_back(switchOption("-flipVertexNormals", [&s] { s.flipNormals |= 2; }));
  t.options.push_back(switchOption("-flipFaceNormals", [&s] { s.flipNormals |= 4; }));
  // The axis flips go through setAxisFlip rather than kFlags, so that a second, different flip is
  // noticed.
  t.options.push_back(switchOption("-flipYZ", [&s] { s.setAxisFlip(2); }));
  t.options.push_back(switchOption("-flipXPosZ", [&s] { s.setAxisFlip(3); }));
  t.options.push_back(switchOption("-flipYPosZ", [&s] { s.setAxisFlip(1); }));
  // Flag points to a direct member of ConverterSettings and cannot name a field inside
  // `subdivision`, so this switch is written out.
  t.options.push_back(switchOption("-preserveGeomBorders", [&s] { s.subdivision.preserveGeomBorders = 1; }));
  for (const NumberOption &n : kNumberOptions) {
    long long low, high;
    RealRange real;
    boundsOf(n, low, high, real);
    // Captured as a pointer by the functions below, which live longer than this turn of the loop;
    // the text itself is a literal of the static table.
    const char *name = n.name;
    // The range is handed over together with the function, because the function narrows to int or
    // float without a check of its own.
    OptionSpec o = n.kind == VALUE_INT
                       ? integerOption(name, low, high, [&s, name](long long v) { storeNumber(s, name, int(v), 0.0f); })
                       : realOption(name, real, [&s, name](double v) { storeNumber(s, name, 0, float(v)); });
    o.missing = n.missing;
    o.notValid = n.notNumber;
    o.outOfRange = n.outOfBounds;
    t.options.push_back(o);
  }
  t.options.push_back(nameOption("-velocityAttrName", "Name of the attribute expected after -velocityAttrName.",
                                 [&s](const char *v) { s.velocityAttrName = v; }));
  // Keeps the pointer it is given and makes no copy.
  t.options.push_back(nameOption("-klsceneNodeName", "Node name expected after -klsceneNodeName.",
                                 [&s](const char *v) { s.klsceneNodeName = v; }));
  // The order of the words carries no meaning, since each is paired with the number that
  // ConverterSettings::previewType lists for it: "clustering" stores 1 although it stands second.
  OptionSpec previewType =
      choiceOption("-previewType", {{"edge_collapse", 2}, {"clustering", 1}, {"combined", 3}, {"face_sampling", 0}},
                   [&s](int v) { s.previewType = v; });
  previewType.missing = "Preview type expected after -previewType.";
  previewType.notValid = "Invalid preview type (expected clustering/edge_collapse/combined/face_sampling)";
  t.options.push_back(previewType);
  static const char *const kMapBordersMissing =
      "Mode \"none\", \"internal\" or \"all\" expected after -preserveMapBordersMode.";
  OptionSpec mapBorders = choiceOption("-preserveMapBordersMode", {{"none", 0}, {"internal", 1}, {"all", 2}},
                                       [&s](int v) { s.subdivision.mapBordersMode = v; });
  mapBorders.missing = kMapBordersMissing;
  // With just three words to choose from, one sentence answers both a missing word and an unknown
  // one.
  mapBorders.notValid = kMapBordersMissing;
  t.options.push_back(mapBorders);
  // Frames past the range of a frame number are refused, not wrapped; a range is both
  // numbers whole.
  OptionSpec frames = textOption("-klsceneFrames", nullptr);
  frames.missing = "Expecting frameStart-frameEnd";
  // This option has an apply function instead of a store function, because its value can still be
  // refused after it was read: the returned text is the message, and an empty string means that
  // the value was taken.
  frames.apply = [&s](const OptionValue &v) -> std::string {
    int start = 0, end = 0;
    if (!readFrameRange(v.text, start, end)) return "Expecting frameStart-frameEnd";
    // A range that ends before it starts holds no frame: taken, the run would convert frame
    // 0 alone and end as a success.
    if (start > end) return "Expecting frameStart-frameEnd (the first frame is after the last)";
    // Reached after both checks, so a refused range changes no field. Equal ends are a range of
    // one frame: "5-5" converts frame 5.
    s.klsceneFrameStart = start;
    s.klsceneFrameEnd = end;
    // The initial -1 of start and end could also be a real frame number, so the flag, not the
    // numbers, tells whether a range was given.
    s.klsceneFramesGiven = 1;
    return std::string();
  };
  t.options.push_back(frames);
  // Takes the words that are no options, by position: the first becomes the input, the second the
  // output, and a third is refused by name. With a single word outputFile stays null.
  t.operand = [&s](const char *word) -> std::string {
    if (!s.inputFile)
      s.inputFile = word;
    else if (!s.outputFile)
      s.outputFile = word;
    else
      return std::string("Unrecognized argument \"") + word + "\"";
    return std::string();
  };
  return t;
}

} // namespace

int parseConverterCommandLine(ConverterSettings &settings, int argc, char **argv, bool *answered) {
  // Set before anything can return, so that the caller reads a defined value on every path.
  if (answered) *answered = false;
  const CommandLineResult r = parseCommandLine(converterTable(settings), argc, argv);
  // A refusal and an answered request such as --help both stop here. The status alone does not
  // tell an answered request from a run that may go on, since both give 0; that is what *answered
  // is for.
  if (!r.run) {
    if (answered) *answered = r.answered;
    return r.status;
  }
  // Tested after the parse, as the input may stand anywhere among the options. A bare call is told
  // that an input file is needed; a call such as "-info" alone is told that none was given.
  if (!settings.inputFile) {
    refuseCommandLine(kProgram, usageTo, argc > 1 ? "no input file given" : "an input file is needed");
    return kCommandLineRefused;
  }
  return 0;
}

} // namespace KUtils
