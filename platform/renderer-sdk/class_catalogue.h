#pragma once

// The renderer's plugin classes: for each class its properties with type code, element count
// (-1 for a single value, 0 for a list of any length), default value text, description and UI
// guides. A property definition handed to callers is the index of its row plus one, so 0 means
// "no definition".
//
// The classes are built in. Classes that the plugin descriptions file "KeloPlugins.json" in the
// folder named by KELO_PATH describes and the built-in table lacks are added from it when the
// catalogue is first used, so that a scene described there can be pushed into the renderer.

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace KeloStandin {

template <class T> class LibraryObject;

// Type codes of properties beyond the word-array value codes of sdk_abi.h.
enum : int32_t {
  kTypeTexture = 11,       // a colour input that a texture plugin may feed
  kTypeTextureFloat = 13,  // a float input that a texture plugin may feed
  kTypeOutputFloat = 1001, // an output that gives a float; read only
};

struct PropertyDefinition {
  const char *className;
  const char *name;
  int32_t type;
  int32_t elements;
  const char *defaultText;
  const char *description;
  const char *uiGuides;

  bool isList() const { return elements != -1; }
  bool isOutput() const { return type == kTypeOutputFloat; }
};

struct ClassDefinition {
  std::string name;
  std::vector<int64_t> definitions; // row index + 1, in table order
};

class ClassCatalogue {
public:
  static const ClassCatalogue &instance();

  const ClassDefinition *findClass(std::string_view name) const;
  // Row index + 1, or 0 when the class or the property is unknown.
  int64_t definitionOf(std::string_view className, std::string_view property) const;
  // Null for 0 and for values that name no row.
  const PropertyDefinition *definition(int64_t handle) const;
  const PropertyDefinition *find(std::string_view className, std::string_view property) const;
  std::vector<std::string> classNames() const;

  // Adds the classes of a descriptions text that are not known yet; false when the text is
  // no JSON object.
  bool addDescriptions(const std::string &json);

private:
  ClassCatalogue();
  friend class LibraryObject<ClassCatalogue>;
  void addRow(const PropertyDefinition &row);

  std::vector<PropertyDefinition> rows_;
  std::vector<ClassDefinition> classes_;
  std::deque<std::string> texts_; // storage of the texts of described classes
};

} // namespace KeloStandin
