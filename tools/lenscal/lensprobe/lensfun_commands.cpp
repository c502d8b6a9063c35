// lensprobe's lensfun subcommands:
//
//   lensprobe lensfun-list FILE                  the importer's list rows, one a line
//   lensprobe lensfun-import FILE LENS OUT.kllens  LENS a row's text or its 1-based number;
//                                                prints "focal k0 k1 k2 squeeze lx ly flags path"
//                                                per entry and writes them; a lens without any
//                                                distortion calibration is refused
//   lensprobe lensfun-export IN.kllens OUT.xml MAKER MODEL FOCALMIN FOCALMAX CROP

#include "tools/lenscal/lensprobe/lensfun_commands.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/lenscal/distortion_profile_file.h"
#include "tools/lenscal/lensfun_export.h"
#include "tools/lenscal/lensfun_import.h"
#include "tools/lenscal/lensprobe/probe_reply.h"

namespace {

using LensProbe::fail;

// Reads a lensfun file whole; false after the failure line.
bool readLensfunFile(PXML &document, const char *path, int &status) {
  const int rc = document.readFile(path);
  if (rc == 0) return true;
  status = fail(3, (std::string(path) + ": " + document.readErrorText(rc)).c_str());
  return false;
}

int listCommand(int argc, char **argv) {
  if (argc != 3) return fail(1, "usage: lensprobe lensfun-list FILE");
  PXML document;
  int status = 0;
  if (!readLensfunFile(document, argv[2], status)) return status;
  for (const LensfunLens &lens : listLensfunLenses(document)) std::printf("%s\n", lens.name.c_str());
  return 0;
}

int importCommand(int argc, char **argv) {
  if (argc != 5) return fail(1, "usage: lensprobe lensfun-import FILE LENS OUT.kllens");
  int refused = 0;
  if (refuseOutputOverInput(argv[4], {argv[2]}, refused)) return refused;
  PXML document;
  int status = 0;
  if (!readLensfunFile(document, argv[2], status)) return status;
  std::vector<LensfunLens> lenses = listLensfunLenses(document);
  // The lens by its "Maker - Model" name as lensfun-list prints it, by its model alone (as
  // lensfun's own tools and the file call it) when no other lens has that model, or by its
  // number in the list.
  const std::string wanted = argv[3];
  const LensfunLens *chosen = nullptr;
  for (const LensfunLens &lens : lenses)
    if (lens.name == wanted) chosen = &lens;
  std::vector<const LensfunLens *> byModel;
  if (!chosen)
    for (const LensfunLens &lens : lenses) {
      const size_t dash = lens.name.find(" - ");
      if (dash != std::string::npos && lens.name.compare(dash + 3, std::string::npos, wanted) == 0)
        byModel.push_back(&lens);
    }
  if (!chosen && byModel.size() == 1) chosen = byModel[0];
  int row = 0;
  if (!chosen && byModel.empty() && LensProbe::wholeNumber(argv[3], 1, static_cast<long long>(lenses.size()), row))
    chosen = &lenses[size_t(row) - 1];
  if (!chosen) {
    std::string text = "no lens \"" + wanted + "\" in " + argv[2];
    if (byModel.size() > 1) {
      text += ": the model is the lens of";
      for (const LensfunLens *lens : byModel) text += " \"" + lens->name + "\"";
      text += "; name one of them whole";
    } else {
      text += " (name a lens as lensfun-list prints it, \"Maker - Model\", by its model, or by its number from 1 to " +
              std::to_string(lenses.size()) + ")";
    }
    return fail(2, text.c_str());
  }
  DistortionProfile profile;
  std::string problem;
  for (int node : chosen->distortions) {
    CalibrationEntry e = convertDistortion(document, node, &problem);
    if (!problem.empty()) return fail(4, problem.c_str());
    // A lens can hold thousands of elements: growing by a fixed step would copy the whole
    // profile every hundred of them.
    profile.appendGrowing(e);
    std::printf("%.9g %.9g %.9g %.9g %.9g %.9g %.9g %d %s\n", e.focalLength, e.k0, e.k1, e.k2, e.squeeze, e.lambda_x,
                e.lambda_y, e.flags, e.calibrationPhotoFile.c_str());
  }
  // Nothing to write is no import: the user asked for a profile of this lens.
  if (profile.count() == 0)
    return fail(5, ("lens \"" + chosen->name + "\" has no distortion calibration; nothing imported").c_str());
  KUtils::ErrorChain err = KUtils::saveDistortionProfile(argv[4], profile);
  if (err.getCode(0)) return fail(err.getCode(0), err.getText().ptr());
  return 0;
}

int exportCommand(int argc, char **argv) {
  if (argc != 9) return fail(1, "usage: lensprobe lensfun-export IN.kllens OUT.xml MAKER MODEL FOCALMIN FOCALMAX CROP");
  int refused = 0;
  if (refuseOutputOverInput(argv[3], {argv[2]}, refused)) return refused;
  DistortionProfile profile;
  KUtils::ErrorChain err = KUtils::loadDistortionProfile(argv[2], profile);
  if (err.getCode(0)) return fail(err.getCode(0), err.getText().ptr());
  LensfunLensDescription lens;
  lens.maker = argv[4];
  lens.model = argv[5];
  lens.focalMin = argv[6];
  lens.focalMax = argv[7];
  lens.cropFactor = argv[8];
  std::string reason;
  std::vector<int> leftOut;
  std::vector<std::string> warnings;
  if (!writeLensfunFile(argv[3], profile, lens, &reason, &leftOut, &warnings)) return fail(2, reason.c_str());
  for (int i : leftOut) std::printf("left out %s: no focal length\n", profile[i].calibrationPhotoFile.c_str());
  for (const std::string &w : warnings) std::printf("warning: %s\n", w.c_str());
  return 0;
}

} // namespace

bool runLensfunCommand(int argc, char **argv, int &status) {
  if (argc < 2) return false;
  if (!std::strcmp(argv[1], "lensfun-list"))
    status = listCommand(argc, argv);
  else if (!std::strcmp(argv[1], "lensfun-import"))
    status = importCommand(argc, argv);
  else if (!std::strcmp(argv[1], "lensfun-export"))
    status = exportCommand(argc, argv);
  else
    return false;
  return true;
}
