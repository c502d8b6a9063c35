#pragma once

// The work of a ply2klmesh run after its command line was accepted: list and sort the
// inputs, make a reader per input by its file name, and have each one written to a
// .klmesh file (or listed with -info); the first error ends the run and gives its code.

#include <string>

#include "meshfile/mesh_file.h"
#include "meshfile/mesh_interface.h"
#include "meshimport/converter_settings.h"
#include "utils/error_chain.h"
#include "utils/stream.h"

namespace KUtils {

enum InputType {
  INPUT_NONE = 0,
  INPUT_MESH_FILE = 1, // .abc, .klmesh
  INPUT_BGEO = 2,
  INPUT_BIN = 3,
  INPUT_EMP = 4,
  INPUT_GEO = 5,
  INPUT_OBJ = 6,
  INPUT_PLY = 7,
  INPUT_PRT = 8,
  INPUT_KLSCENE = 9,
  INPUT_GEO_JSON = 10,
  INPUT_BGEO_JSON = 11,
  INPUT_MERGED = 99,
};

int getInputType(const char *fileName);
int compareFileNames(const char *a, const char *b);

// The whole program: banner, command line, conversion. Returns the exit code.
int runConverter(int argc, char **argv);
// The conversion of accepted settings (the run after the command line).
int runConversion(ConverterSettings &settings, int argc, char **argv);

// Gathers the "newmtl" names of the .mtl file that belongs to the input pattern into
// settings.materialNames; mtlPath receives the file that was read.
ErrorChain readMtlMaterialNames(ConverterSettings &settings, CharString &mtlPath);

// The reader settings of the command line for an opened mesh file, the same for a
// conversion and for -info, so that the listing describes what the conversion writes.
void applyMeshFileSettings(MeshFile *file, const ConverterSettings &settings, float *frameOffset);
ErrorChain createMeshInterface(ConverterSettings &settings, int type, MeshInterface *&reader);
// Whether a name that a pattern of inputs matched is passed over because it is no regular
// file (a folder, pipe or device: a pipe would be waited on for ever). A name given alone
// is left to its reader, which refuses it with the reason.
bool passedOverByPattern(const char *pattern, const char *name);
// Names an input that createMeshInterface gave no reader for, and why it is passed over.
void reportPassedOver(ProgressCallback &progress, const char *name);
ErrorChain convertInput(ConverterSettings &settings, MeshInterface *source, int type);
ErrorChain convertFrame(ConverterSettings &settings, MeshInterface *source, int type);
// Where a part of the output named outputName goes: writeTo null for the output itself,
// or the temporary file of settings.stagedOutput, made on the first call. An error when
// that file cannot be made.
ErrorChain stagedOutputFile(ConverterSettings &settings, const char *outputName, const char *&writeTo);
// The end of a staged output: put in outputName's place when result is no error, else
// dropped. The result, or the failure to put it in place.
ErrorChain finishStagedOutput(FileReplacement &staged, const char *outputName, const ErrorChain &result);
// The frame number, zero-filled to padding digits, before the name's extension.
void insertFrameNumber(char *name, int size, int frame, int padding);

// Frames have one numbering for the user: -frame, the -info listing, the names of
// -oneFramePerFile and the messages count frames from time 0, so frame index i of an input
// whose first frame is at frame number -frameOffset (an archive that starts at 1/24 s has
// the offset -1) is frame number i - frameOffset. As a whole number (the names of files),
// the one at or below it.
int frameNumberOf(float index, float frameOffset);
// The number of frame index as the listing names it: whole, or to three decimals when the
// frames fall between whole numbers (an archive whose first sample is off the rate's grid).
std::string frameLabel(float index, float frameOffset);
// A requested frame index within the listing's three decimals of a frame is that frame.
float listedFrameIndex(float index);
// The failure of a frame number outside an input's frames: it names the number given and
// the numbers the input has.
ErrorChain frameOutOfRange(float requested, int frames, float frameOffset, int code);

} // namespace KUtils
