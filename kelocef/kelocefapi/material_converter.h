#pragma once

#include <string>

#include "kelocef/kelocefapi/xml_scene_reader.h"

// Material files of older releases that are not XML text are turned into XML by an
// optional converter library shipped beside the bridge library
// ("libklmatconvert.so", entry "convertToXML"). Without it such files cannot be read.

namespace KeloCef {

// Binds the converter from the folder (the library's own one at start-up, before any
// read); nothing is reported when it is missing.
void loadMaterialConverter(const std::string &folder);
// Frees the converter; the converter path fails until it is bound again.
void unloadMaterialConverter();
bool materialConverterLoaded();

// The converter path of loadXmlFile: the file's bytes converted (length first, then
// the text) and read as XML. False without the converter or when it converts nothing.
bool loadConvertedFile(const std::string &path, PluginContainer &target, std::string &mainName, bool notify,
                       bool update, const std::string &baseFolder, DocumentKind kind);

} // namespace KeloCef
