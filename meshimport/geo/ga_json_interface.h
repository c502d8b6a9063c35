#pragma once

// Reader of JSON geometry files (.geo whose first non-blank character is "["): the whole
// text is parsed by jsoncpp and the document walked as GADocumentReader describes.

#include <string>

#include "meshimport/geo/ga_document_reader.h"

namespace KUtils {
namespace GA {

class GASimpleInterface : public GADocumentReader {
public:
  explicit GASimpleInterface(std::string velocityAttrName) : GADocumentReader(std::move(velocityAttrName)) {}

protected:
  ErrorChain readFile() override;
};

} // namespace GA
} // namespace KUtils
