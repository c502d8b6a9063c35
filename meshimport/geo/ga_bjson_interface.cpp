/*
 * Parses the whole stream into a document before walking its tree through BJsonOps; an
 * unrecognised start or a FileFormatError from either step comes back as an ErrorChain instead of
 * an exception.
 */
#include "meshimport/geo/ga_bjson_interface.h"

#include "meshimport/geo/bjson_document.h"

namespace KUtils {
namespace BGA {

namespace {

const char *const kContext = "KUtils::BGA::GASimpleInterface::readFile";

} // namespace

ErrorChain GASimpleInterface::readFile() {
  BJsonDocument document;
  try {
    if (!document.parse(stream)) throw FileFormatError("Unknown file format");
    walkDocument<BJsonOps>(document.getRoot());
  } catch (const FileFormatError &e) {
    return ErrorChain(kContext, 2, "Error reading .geo file at line %i: %s", lineNumber, e.what());
  }
  return ErrorChain();
}

} // namespace BGA
} // namespace KUtils
