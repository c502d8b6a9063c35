#pragma once

// Reader of binary-JSON geometry files (.bgeo starting with 0x7F and "NSJb"): the token
// stream is parsed into a BJsonDocument and walked as GADocumentReader describes.

#include <string>

#include "meshimport/geo/ga_document_reader.h"

namespace KUtils {
namespace BGA {

class GASimpleInterface : public GADocumentReader {
public:
  explicit GASimpleInterface(std::string velocityAttrName) : GADocumentReader(std::move(velocityAttrName)) {}

protected:
  ErrorChain readFile() override;
};

} // namespace BGA
} // namespace KUtils
