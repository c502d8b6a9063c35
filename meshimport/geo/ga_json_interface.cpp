/*
 * Loads the whole stream into one string, has jsoncpp build a document from it and passes that to
 * the walk inherited from GADocumentReader. Failures in reading, parsing or converting a value
 * arrive as exceptions and leave as an ErrorChain.
 */
#include "meshimport/geo/ga_json_interface.h"

#include <json/json.h>

#include <memory>

#include "meshimport/geo/json_value_ops.h"

namespace KUtils {
namespace GA {

namespace {

const char *const kContext = "KUtils::GA::GASimpleInterface::readFile";

// jsoncpp spreads an error over several lines, so the cut keeps the report on one.
std::string firstLine(const std::string &text) {
  const size_t cut = text.find_first_of("\r\n");
  return cut == std::string::npos ? text : text.substr(0, cut);
}

} // namespace

ErrorChain GASimpleInterface::readFile() {
  try {
    const int64_t size = stream.size();
    std::string text(size_t(size > 0 ? size : 0), '\0');
    if (!readExact(text.data(), int64_t(text.size()))) throw FileFormatError("The file could not be read");
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["stackLimit"] = 1000;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors))
      throw FileFormatError("The JSON text does not parse: %s", firstLine(errors).c_str());
    // The document has its own copies of the strings, so the text is dropped before the walk.
    text = std::string();
    walkDocument<JsonOps>(root);
  } catch (const FileFormatError &e) {
    return ErrorChain(kContext, 2, "Error reading .geo file at line %i: %s", lineNumber, e.what());
  } catch (const Json::Exception &e) {
    return ErrorChain(kContext, 2, "Error reading .geo file at line %i: %s", lineNumber, e.what());
  }
  return ErrorChain();
}

} // namespace GA
} // namespace KUtils
