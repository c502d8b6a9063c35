/*
 * Turns plugin records into an XML tree held in memory and prints it to a file in one go.
 * saveXmlFile makes one XmlAssetWriter per call, hands it the plugins in order, and calls print
 * last, so nothing reaches the path until the whole tree stands. For each plugin writeAsset first
 * goes through what it refers to, then passes its entries to writeParameter, which looks up the
 * description that decides between a single value, a list and a file path. The nodes and the set
 * of written names live as long as the writer.
 */
#include "kelocef/kelocefapi/xml_scene_writer.h"

#include <set>
#include <sstream>

#include <rapidxml/rapidxml.hpp>
#include <rapidxml/rapidxml_print.hpp>

#include "kelocef/kelocefapi/bridge_helpers.h"
#include "kelocef/kelocefapi/file_lookup.h"
#include "kelocef/kelocefapi/plugin_container.h"
#include "kelocef/kelocefapi/plugin_descriptions.h"
#include "kelocef/kelocefapi/value_text.h"
#include "utils/pending_writes.h"

namespace KeloCef {

namespace {

using Node = rapidxml::xml_node<char>;

// The interface application's editor layout of each material class.
const std::map<std::string, std::string> &materialLayouts() {
  // Never destroyed: a save may still run on another thread at exit.
  static const auto &layouts = *new std::map<std::string, std::string>{
      {"MtlSkp2Sided", "SkpTwoSidedMatLayout"},
      {"MtlToon", "ToonMatLayout"},
      {"MtlAngleBlend", "AngleBlendMatLayout"},
      {"Mtl2Sided", "TwoSidedMatLayout"},
      {"MtlZELTRA", "defklmat"},
      {"BRDFDiffuse", "DiffuseLayer"},
      {"BRDFReflection", "ReflectionLayer"},
      {"BRDFLight", "EmissiveLayer"},
      {"BRDFRefraction", "RefractionLayer"},
      {"MtlMulti", "MultiMatLayout"},
      {"BRDFKeloMtl", "BRDFKeloMtlLayout"},
      {"MtlWrapper", "MtlWrapperLayout"},
      {"MtlSingleBRDF", "MtlSingleBRDFLayout"},
  };
  return layouts;
}

// One document per save; names written so far keep each plugin to one Asset.
class XmlAssetWriter {
public:
  // The container is kept by reference and the two maps arguments as plain pointers, so they must
  // outlive the writer. A null mapsFolder means file values stay as they are.
  XmlAssetWriter(PluginContainer &container, const std::string &rootName, const std::string *mapsFolder,
                 const MapsNames *mapsNames)
      : container_(container), mapsFolder_(mapsFolder), mapsNames_(mapsNames) {
    root_ = element(&document_, rootName);
  }

  void writeAsset(PluginRecord &plugin, const std::string *preview) {
    // The name is entered before the recursion, which is what ends a reference cycle: with A and B
    // referring to each other, A is marked, B is written, the call back to A returns here, and A
    // follows B.
    if (!written_.insert(plugin.name).second) return;
    PluginList closure;
    container_.getReferenceClosure(plugin.name, closure);
    // Each referenced plugin runs through its own closure too, so the order of this list does not
    // matter: if A needs B and B needs C, the Assets come out as C, B, A. The preview is not
    // passed down.
    for (PluginRecord *referenced : closure)
      if (referenced != &plugin) writeAsset(*referenced, nullptr);

    Node *asset = element(root_, "Asset");
    attribute(asset, "renderer", "kelo");
    attribute(asset, "url", plugin.name);
    attribute(asset, "type", plugin.type);
    const auto layout = materialLayouts().find(plugin.className);
    // A class without an entry in the table still gets the attribute, with an empty value.
    attribute(asset, "layout", layout != materialLayouts().end() ? layout->second : std::string());
    Node *keloplugin = element(element(asset, "plugin"), "keloplugin");
    attribute(keloplugin, "version", std::to_string(PluginDescriptions::version()));
    attribute(keloplugin, "type", plugin.type);
    attribute(keloplugin, "name", plugin.className);
    Node *parameters = element(keloplugin, "parameters");
    for (const auto &[name, text] : plugin.params) writeParameter(parameters, plugin, name, text, false);
    for (const auto &[name, text] : plugin.userData) writeParameter(parameters, plugin, name, text, true);
    if (preview != nullptr) element(asset, "preview", *preview);
  }

  // Only a regular file is written: a pipe or a device at the path would block the
  // caller or take the document away.
  bool print(const std::string &path) {
    std::ostringstream out;
    out << document_;
    return writeWholeFile(path, out.str());
  }

private:
  // A null text leaves the element without a value, for those that only hold children. The pool
  // copy of a non-empty string has no terminator, so its size must go along with it.
  Node *element(Node *parent, const std::string &name, const std::string *text = nullptr) {
    Node *node = document_.allocate_node(rapidxml::node_element, document_.allocate_string(name.c_str(), name.size()),
                                         nullptr, name.size());
    if (text != nullptr) node->value(document_.allocate_string(text->c_str(), text->size()), text->size());
    parent->append_node(node);
    return node;
  }
  Node *element(Node *parent, const std::string &name, const std::string &text) { return element(parent, name, &text); }

  // Only the value is copied into the document's pool. The name is kept as a pointer and measured
  // up to its terminator, so it must stay valid until print, as the literals passed here do.
  void attribute(Node *node, const char *name, const std::string &value) {
    node->append_attribute(
        document_.allocate_attribute(name, document_.allocate_string(value.c_str(), value.size()), 0, value.size()));
  }

  void writeVector(Node *parent, const std::vector<std::string> &numbers, size_t first) {
    Node *vector = element(parent, "vector");
    element(vector, "x", numbers[first]);
    element(vector, "y", numbers[first + 1]);
    element(vector, "z", numbers[first + 2]);
  }

  // The value form of a text: colour constants whatever the type, then the number
  // forms of vectors, matrices and transforms, else the text itself.
  void writeValue(Node *parent, const char *name, const std::string &type, const std::string &text) {
    // With type acolor, "Color(0.5, 0, 1)" gives r 0.5, g 0, b 1 and a 1; with another type a
    // fourth number is dropped. A colour text with any other count of numbers falls through to the
    // forms below.
    const std::vector<float> colour = compositeNumbers(text);
    if (text.find("Color(") != std::string::npos && (colour.size() == 3 || colour.size() == 4)) {
      Node *value = element(parent, name);
      element(value, "r", formatFloat(colour[0]));
      element(value, "g", formatFloat(colour[1]));
      element(value, "b", formatFloat(colour[2]));
      if (type == "acolor") element(value, "a", formatFloat(colour.size() == 4 ? colour[3] : 1.0f));
      return;
    }
    // Counts the x/y/z triples the type needs; 0 means the text is written unchanged.
    size_t vectors = 0;
    if (type == "vector")
      vectors = 1;
    else if (type == "matrix" || type == "componentMatrix")
      vectors = 3;
    else if (type == "transform" || type == "componentTransform")
      vectors = 4;
    if (vectors == 0) {
      element(parent, name, text);
      return;
    }
    Node *value = element(parent, name);
    const std::vector<std::string> numbers = compositeNumberTexts(text);
    if (numbers.size() < vectors * 3) return; // too few numbers: the element stays empty
    if (vectors == 1) {
      element(value, "x", numbers[0]);
      element(value, "y", numbers[1]);
      element(value, "z", numbers[2]);
      return;
    }
    // Triple i starts at number i * 3: a matrix takes numbers 0 to 8, a transform 0 to 11, and
    // further ones are ignored.
    for (size_t i = 0; i < vectors; ++i) writeVector(value, numbers, i * 3);
  }

  void writeParameter(Node *parameters, PluginRecord &plugin, const std::string &name, const std::string &text,
                      bool userData) {
    const ParamDescription *d = findParamDescription(plugin.className, name);
    // An entry its class does not describe is left out of the document without a message.
    if (d == nullptr) return;
    Node *parameter = element(parameters, "parameter");
    attribute(parameter, "handler", d->handler);
    attribute(parameter, "listType", d->listType);
    attribute(parameter, "type", d->type);
    attribute(parameter, "name", name);
    attribute(parameter, "label", name);
    if (userData) attribute(parameter, "isUserData", "1");
    if (d->isList) {
      Node *list = element(element(parameter, "value"), "list");
      std::vector<std::string> items;
      readList(text, items);
      // Each item is written by the list's element type, so a list of colours gets r/g/b inside
      // every entry.
      for (const std::string &item : items) writeValue(list, "entry", d->listType, item);
      return;
    }
    writeValue(parameter, "value", d->type, mapsText(d, text));
  }

  // A file value of a packed material names its copy in the maps folder.
  std::string mapsText(const ParamDescription *d, const std::string &text) {
    std::string found;
    if (mapsFolder_ == nullptr || d->handler != "FileBrowserHandler" || !container_.findFile(text, found, 1))
      return text;
    std::string name = fileNameWithExtension(found);
    if (mapsNames_ != nullptr) {
      // The lookup goes by the found path, not the text, so different texts that lead to one file
      // name the same copy. With folder "maps" and "/a/wood.png" mapped to "wood_1.png", the value
      // becomes "maps/wood_1.png"; without a mapping it is "maps/wood.png".
      const auto it = mapsNames_->find(found);
      if (it != mapsNames_->end()) name = it->second;
    }
    return *mapsFolder_ + "/" + name;
  }

  PluginContainer &container_;
  const std::string *mapsFolder_;
  const MapsNames *mapsNames_;
  // Owns the memory of the nodes and copied strings, root_ included, so none of them may be used
  // after the writer is gone.
  rapidxml::xml_document<char> document_;
  Node *root_ = nullptr;
  std::set<std::string> written_;
};

} // namespace

bool saveXmlFile(PluginContainer &container, const std::vector<PluginRecord *> &plugins, const std::string &path,
                 const std::string &rootName, const std::string *preview, const std::string *mapsFolder,
                 const MapsNames *mapsNames) {
  // The ending signals wait for the save: the host may leave them at their defaults,
  // which would leave the temporary file beside the document.
  KUtils::EndingHold hold;
  XmlAssetWriter writer(container, rootName, mapsFolder, mapsNames);
  // Plugins are dereferenced unchecked, so no pointer may be null. An empty list still writes a
  // document with just the root element.
  for (size_t i = 0; i < plugins.size(); ++i)
    writer.writeAsset(*plugins[i], i + 1 == plugins.size() ? preview : nullptr);
  return writer.print(path);
}

} // namespace KeloCef
