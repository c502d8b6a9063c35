#pragma once

// The "-info" listing: what a .klmesh (or .abc) file holds, frame by frame, printed on
// standard output.

#include "meshfile/mesh_file.h"
#include "meshfile/mesh_sets_data.h"
#include "meshimport/converter_settings.h"
#include "utils/error_chain.h"

namespace KUtils {

// Lists the file named by settings.inputFile (all frames, or settings.frame alone when
// frameGiven is set). Frames are numbered from time 0 (frameNumberOf), as -frame takes them.
// Failures carry code -3.
ErrorChain printMeshFileInfo(ConverterSettings &settings);
void printMeshFileDetails(ErrorChain &error, MeshFile *file, ConverterSettings &settings, float frameOffset);
// One line of set names: kind 0 UV, 1 colour, 2 shader.
void printMeshSets(DefaultMeshSetsData &sets, int kind, const char *indent, const char *label);

} // namespace KUtils
