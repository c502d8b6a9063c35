#include "kelocef/kelocefapi/xml_scene_reader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <set>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <rapidxml/rapidxml.hpp>

#include "kelocef/kelocefapi/bridge_helpers.h"
#include "kelocef/kelocefapi/event_registry.h"
#include "kelocef/kelocefapi/file_lookup.h"
#include "kelocef/kelocefapi/material_converter.h"
#include "kelocef/kelocefapi/plugin_container.h"
#include "kelocef/kelocefapi/plugin_descriptions.h"
#include "kelocef/kelocefapi/plugin_factory.h"
#include "kelocef/kelocefapi/plugin_merge.h"
#include "kelocef/kelocefapi/plugin_names.h"
#include "kelocef/kelocefapi/scene.h"
#include "kelocef/kelocefapi/scene_manager.h"
#include "kelocef/kelocefapi/tex_frame_handlers.h"
#include "kelocef/kelocefapi/value_text.h"
#include "kelocef/kelocefapi/xml_plugin_upgrade.h"
#include "sdk/module_dir.h"
#include "sdk/scoped_lock.h"

namespace KeloCef {

namespace {

const char kHelperScene[] = "__unlikely_prefix__klmatParseHelperScene";

// The parser descends once per nesting level; deeper documents are refused before it
// runs, far above what a material or option set holds.
constexpr size_t kMaxNesting = 512;

bool isNamed(const XmlNode *node, const char *name) {
  const size_t length = std::strlen(name);
  return node->type() == rapidxml::node_element && node->name_size() == length &&
         std::memcmp(node->name(), name, length) == 0;
}

bool attribute(const XmlNode *node, const char *name, std::string &out) {
  const rapidxml::xml_attribute<char> *found = node->first_attribute(name);
  if (found == nullptr) return false;
  out.assign(found->value(), found->value_size());
  return true;
}

std::string elementText(const XmlNode *node) { return std::string(node->value(), node->value_size()); }

// The element text of the first element of that name below node.
bool childText(const XmlNode *node, const char *name, std::string &out) {
  const XmlNode *found = findXmlElement(node, name);
  if (found == nullptr) return false;
  out = elementText(found);
  return true;
}

const XmlNode *nextElementSibling(const XmlNode *node, const char *name = nullptr) {
  for (node = node->next_sibling(); node != nullptr; node = node->next_sibling())
    if (node->type() == rapidxml::node_element && (name == nullptr || isNamed(node, name))) return node;
  return nullptr;
}

// How deep the parser will nest: a walk over the text by rapidxml's own rules for where
// a construct ends (its parse with flags 0), so that nothing the parser descends into is
// skipped here. Declarations and processing instructions end at "?>", comments at "-->",
// character data at "]]>", a DOCTYPE at the first '>' outside its brackets and any
// other "<!" at the first '>'; attribute values end at their own quote. The walk stops
// where the parser would fail, or once it is deeper than limit.
size_t nestingDepth(const char *p, size_t limit) {
  auto blank = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
  auto nameChar = [&blank](char c) { return c != '\0' && !blank(c) && c != '/' && c != '>' && c != '?'; };
  auto attributeNameChar = [&nameChar](char c) { return nameChar(c) && c != '!' && c != '<' && c != '='; };
  auto skipBlanks = [&p, &blank]() {
    while (blank(*p)) ++p;
  };
  // Moves past the end mark; false at the end of the text.
  auto skipPast = [&p](const char *end) {
    const char *found = std::strstr(p, end);
    if (found == nullptr) return false;
    p = found + std::strlen(end);
    return true;
  };
  if (static_cast<unsigned char>(p[0]) == 0xEF && static_cast<unsigned char>(p[1]) == 0xBB &&
      static_cast<unsigned char>(p[2]) == 0xBF)
    p += 3;
  size_t depth = 0;
  size_t deepest = 0;
  for (;;) {
    skipBlanks();
    if (*p != '<') {
      if (depth == 0 || *p == '\0') return deepest; // the end, or what the parser refuses
      while (*p != '\0' && *p != '<') ++p;          // character data of an element
      continue;
    }
    if (depth > 0 && p[1] == '/') {
      p += 2;
      while (nameChar(*p)) ++p;
      skipBlanks();
      if (*p != '>') return deepest;
      ++p;
      --depth;
      continue;
    }
    ++p;
    if (*p == '?') {
      ++p;
      if (!skipPast("?>")) return deepest;
    } else if (*p == '!') {
      if (std::strncmp(p, "!--", 3) == 0) {
        p += 3;
        if (!skipPast("-->")) return deepest;
      } else if (std::strncmp(p, "![CDATA[", 8) == 0) {
        p += 8;
        if (!skipPast("]]>")) return deepest;
      } else if (std::strncmp(p, "!DOCTYPE", 8) == 0 && blank(p[8])) {
        p += 9;
        while (*p != '>') {
          if (*p == '\0') return deepest;
          if (*p++ != '[') continue;
          for (int brackets = 1; brackets > 0; ++p) {
            if (*p == '\0') return deepest;
            brackets += *p == '[' ? 1 : *p == ']' ? -1 : 0;
          }
        }
        ++p;
      } else {
        p = std::strchr(p, '>');
        if (p == nullptr) return deepest;
        ++p;
      }
    } else {
      const char *name = p;
      while (nameChar(*p)) ++p;
      if (p == name) return deepest;
      skipBlanks();
      while (attributeNameChar(*p)) {
        while (attributeNameChar(*p)) ++p;
        skipBlanks();
        if (*p != '=') return deepest;
        ++p;
        skipBlanks();
        const char quote = *p;
        if (quote != '"' && quote != '\'') return deepest;
        p = std::strchr(p + 1, quote);
        if (p == nullptr) return deepest;
        ++p;
        skipBlanks();
      }
      if (*p == '>') {
        ++p;
        deepest = std::max(deepest, ++depth);
        if (depth > limit) return deepest;
      } else if (p[0] == '/' && p[1] == '>') {
        p += 2;
      } else {
        return deepest;
      }
    }
  }
}

// Types whose value is a colour constant or a texture's name. The descriptions name
// the colour texture slot "Texture", the document's own names are lower case.
bool isColorTextureType(const std::string &type) {
  return type == "texture" || type == "acolor texture" || type == "color texture" || type == "Texture";
}

// The first number of a value that does not read.
struct Unread {
  bool found = false;
  std::string text;
  void set(const std::string &t) {
    found = true;
    text = t;
  }
};

// Whether every text reads as a number; the first that does not goes to bad.
bool numbers(std::initializer_list<const std::string *> texts, Unread &bad) {
  double number;
  for (const std::string *text : texts) {
    if (!readDouble(*text, number)) {
      bad.set(*text);
      return false;
    }
  }
  return true;
}

// "Color(r, g, b)", or "AColor(r, g, b, a)" when an "a" element exists; the element
// texts are copied as they stand, and must be numbers (bad: the first that is not).
bool colorText(const XmlNode *value, std::string &out, Unread &bad) {
  std::string r, g, b, a;
  if (!childText(value, "r", r) || !childText(value, "g", g) || !childText(value, "b", b)) return false;
  const bool alpha = childText(value, "a", a);
  if (!numbers({&r, &g, &b}, bad) || (alpha && !numbers({&a}, bad))) return false;
  if (alpha)
    out = "AColor(" + r + ", " + g + ", " + b + ", " + a + ")";
  else
    out = "Color(" + r + ", " + g + ", " + b + ")";
  return true;
}

bool vectorText(const XmlNode *value, std::string &out, Unread &bad) {
  std::string x, y, z;
  if (!childText(value, "x", x) || !childText(value, "y", y) || !childText(value, "z", z)) return false;
  if (!numbers({&x, &y, &z}, bad)) return false;
  out = "Vector(" + x + ", " + y + ", " + z + ")";
  return true;
}

// Three "vector" elements make a matrix, a fourth one the offset of a transform.
bool vectorRowText(const XmlNode *value, std::string &out, Unread &bad) {
  const XmlNode *rows[4] = {findXmlElement(value, "vector"), nullptr, nullptr, nullptr};
  for (int i = 1; i < 4 && rows[i - 1] != nullptr; ++i) rows[i] = nextElementSibling(rows[i - 1]);
  if (rows[0] == nullptr || rows[1] == nullptr || rows[2] == nullptr) return false;
  std::string texts[4];
  for (int i = 0; i < 4; ++i)
    if (rows[i] != nullptr && !vectorText(rows[i], texts[i], bad)) {
      if (bad.found) return false;
      texts[i].clear();
    }
  const std::string matrix = "Matrix(" + texts[0] + ", " + texts[1] + ", " + texts[2] + ")";
  out = rows[3] != nullptr ? "Transform(" + matrix + "," + texts[3] + ")" : matrix;
  return true;
}

// A placement given by rotations in degrees, scales and mirror flags, as the matrix
// S x Rx x Ry x Rz in single precision (plus an offset for a transform).
bool componentText(const XmlNode *value, bool withOffset, std::string &out, Unread &bad) {
  static const char *const kAxes[] = {"x", "y", "z"};
  double degrees[3], scales[3];
  int32_t mirrors[3];
  for (int axis = 0; axis < 3; ++axis) {
    std::string rotation, scale, mirror;
    const std::string prefix = kAxes[axis];
    if (!childText(value, (prefix + "_rotation").c_str(), rotation) ||
        !childText(value, (prefix + "_scale").c_str(), scale) ||
        !childText(value, (prefix + "_mirror").c_str(), mirror))
      return false;
    if (!readDouble(rotation, degrees[axis])) bad.set(rotation);
    if (!bad.found && !readDouble(scale, scales[axis])) bad.set(scale);
    if (!bad.found && !readInt(mirror, mirrors[axis])) bad.set(mirror);
    if (bad.found) return false;
  }
  // Column-major 3x3 matrices: m[column][row].
  using Matrix = float[3][3];
  auto rotation = [](double angleDegrees, int axis, Matrix &m) {
    const float a = static_cast<float>(-angleDegrees * 0.017453292519944444);
    const float c = std::cos(a), s = std::sin(a);
    const float columns[3][3][3] = {
        {{1, 0, 0}, {0, c, -s}, {0, s, c}},
        {{c, 0, s}, {0, 1, 0}, {-s, 0, c}},
        {{c, -s, 0}, {s, c, 0}, {0, 0, 1}},
    };
    std::memcpy(m, columns[axis], sizeof(Matrix));
  };
  auto multiply = [](const Matrix &a, const Matrix &b, Matrix &out) {
    Matrix product;
    for (int col = 0; col < 3; ++col)
      for (int row = 0; row < 3; ++row)
        product[col][row] = a[0][row] * b[col][0] + a[1][row] * b[col][1] + a[2][row] * b[col][2];
    std::memcpy(out, product, sizeof(Matrix));
  };
  Matrix m = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
  for (int axis = 0; axis < 3; ++axis) {
    const float scale = static_cast<float>(scales[axis]);
    m[axis][axis] = mirrors[axis] != 0 ? -scale : scale;
  }
  for (int axis = 0; axis < 3; ++axis) {
    Matrix r;
    rotation(degrees[axis], axis, r);
    multiply(m, r, m);
  }
  std::string text = "Matrix(";
  for (int col = 0; col < 3; ++col) text += (col ? ", " : "") + formatVector(m[col]);
  text += ")";

  std::string offsets[3];
  bool hasOffset = withOffset;
  for (int axis = 0; axis < 3 && hasOffset; ++axis)
    hasOffset = childText(value, (std::string(kAxes[axis]) + "_offset").c_str(), offsets[axis]);
  if (hasOffset) {
    double o[3];
    for (int axis = 0; axis < 3; ++axis) {
      if (!readDouble(offsets[axis], o[axis])) {
        bad.set(offsets[axis]);
        return false;
      }
    }
    text = "Transform(" + text + ", Vector(" + formatDouble(o[0]) + ", " + formatDouble(o[1]) + ", " +
           formatDouble(o[2]) + "))";
  }
  out = text;
  return true;
}

bool valueText(const XmlNode *value, const std::string &type, const std::string &listType, std::string &out,
               Unread &bad);

// "List(" the texts of the entries joined by "," ")"; names of plugins are cleaned.
// False when an entry holds a number that does not read (bad: its text).
bool listText(const XmlNode *value, const std::string &listType, std::string &out, Unread &bad) {
  const bool names = !isValueType(listType);
  std::string text = "List(";
  bool first = true;
  for (const XmlNode *entry = findXmlElement(value, "entry"); entry != nullptr; entry = nextElementSibling(entry)) {
    std::string item;
    if (!valueText(entry, listType, "none", item, bad)) {
      if (bad.found) return false;
      continue;
    }
    if (names && !normalizePluginName(item, item)) continue; // not UTF-8: no plugin can carry it
    text += (first ? "" : ",") + item;
    first = false;
  }
  out = text + ")";
  return true;
}

bool isNumberType(const std::string &type) {
  return type == "float" || type == "double" || type == "integer" || type == "bool";
}

// The value text of a value element by the rule of its type. False when the rule finds
// nothing to read (the entry keeps its default), or, with bad set to the text, when a
// number of the value does not read.
bool valueText(const XmlNode *value, const std::string &type, const std::string &listType, std::string &out,
               Unread &bad) {
  if (listType != "none") return listText(value, listType, out, bad);
  if (isColorTextureType(type)) {
    if (!colorText(value, out, bad)) {
      if (bad.found) return false;
      out = elementText(value);
    }
    return true;
  }
  if (type == "color" || type == "acolor") return colorText(value, out, bad);
  if (type == "vector") return vectorText(value, out, bad);
  if (type == "matrix" || type == "transform") return vectorRowText(value, out, bad);
  if (type == "componentMatrix") return componentText(value, false, out, bad);
  if (type == "componentTransform") return componentText(value, true, out, bad);
  out = elementText(value);
  return !isNumberType(type) || numbers({&out}, bad);
}

struct ReadContext {
  PluginContainer &helper;
  std::string baseFolder;
};

// One "parameter" element. Without a plugin only its value text is made. A value that
// cannot be what its entry holds (a number that does not read, a text the entry's
// description refuses) leaves its reason in problem when one is given.
bool readXmlParameter(const XmlNode *element, PluginRecord *plugin, const ReadContext *context, std::string *out,
                      std::string *problem = nullptr) {
  std::string name, type, listType = "none", text;
  Unread bad;
  if (!attribute(element, "name", name) || !attribute(element, "type", type)) return false;
  attribute(element, "listType", listType);
  const bool marked = element->first_attribute("isUserData") != nullptr;
  bool userData = marked;
  const XmlNode *value = findXmlElement(element, "value");
  if (value == nullptr) return false;
  if (!valueText(value, type, listType, text, bad)) {
    if (bad.found && problem != nullptr && plugin != nullptr && findParamDescription(plugin->className, name))
      *problem = refusedValueReason(plugin->name, name, bad.text, "a number");
    return false;
  }
  if (out != nullptr) *out = text;
  if (plugin == nullptr) return true;
  const ParamDescription *d = findParamDescription(plugin->className, name);
  if (d != nullptr) {
    // Some classes describe one name both as a parameter and as user data (the
    // lookup gives the user-data entry then): an element without the mark is the
    // parameter wherever one is described.
    const picojson::object *params = PluginDescriptions::instance().paramsInfo(plugin->className);
    const bool describedAsParam = params != nullptr && params->count(name) != 0;
    userData = marked ? d->isUserData : d->isUserData && !describedAsParam;
    if (d->handler == "FileBrowserHandler") text = fullPath(text, context->baseFolder);
  }
  if (plugin->owner == nullptr) return false;
  const bool set = userData ? plugin->owner->setUserData(plugin->name, name, text)
                            : plugin->owner->setParam(plugin->name, name, text);
  // An entry the description does not know is passed over (older documents name
  // parameters that are gone); one it knows refuses only a text that does not fit it.
  if (!set && d != nullptr && problem != nullptr)
    *problem = refusedValueReason(plugin->name, name, text, "a value of type " + d->type);
  return set;
}

// Parameters whose entries are not described, or that the rule of their type finds
// nothing in, keep their defaults. False, with the reason in problem, when a value
// cannot be what its entry holds.
bool readXmlParameters(const XmlNode *keloplugin, PluginRecord &plugin, const ReadContext &context,
                       std::string &problem) {
  const XmlNode *parameters = findXmlElement(keloplugin, "parameters");
  if (parameters == nullptr) return true;
  for (const XmlNode *element = findXmlElement(parameters, "parameter"); element != nullptr;
       element = nextElementSibling(element)) {
    problem.clear();
    readXmlParameter(element, &plugin, &context, nullptr, &problem);
    if (!problem.empty()) return false;
  }
  return true;
}

bool readXmlAsset(const XmlNode *asset, const ReadContext &context, std::string &out) {
  const XmlNode *keloplugin = findXmlElement(asset, "keloplugin");
  std::string url, className, versionText;
  if (keloplugin == nullptr || !attribute(asset, "url", url) || !attribute(keloplugin, "name", className)) {
    out = "An Asset without a url or a keloplugin with a class name";
    return false;
  }
  // Names of classes that were renamed since.
  if (className == "SettingsRenderChannels") {
    className = "SettingsKFBChannels";
    url = "/SettingsKFBChannels";
  }
  if (className == "TexFresnel" && findXmlParameter(keloplugin, "invert", false) != nullptr)
    className = "TexFresnelZELTRA";
  // A plugin without a version is from before versions were written.
  int32_t version = 0;
  if (attribute(keloplugin, "version", versionText) && !readPluginVersion(versionText, version, out)) {
    debugLine(out);
    return false;
  }
  if (context.helper.hasPlugin(url)) return true; // a second Asset of one url is passed over
  std::string name;
  PluginRecord *plugin = nullptr;
  if (createPluginOfClass(className, url, false, context.helper, name, true)) plugin = context.helper.getPlugin(name);
  if (plugin == nullptr) {
    out = "Unable to create plugin " + url + " of type " + className;
    return false;
  }
  if (!readXmlParameters(keloplugin, *plugin, context, out)) {
    debugLine(out);
    return false;
  }
  upgradeXmlPlugin(*plugin, version, keloplugin);
  applyFrameHandlers(context.helper, name);
  out = name;
  return true;
}

// The Assets of the document, or only those inside its "Assets" elements when it has
// any. True when at least one was read and none failed.
bool readXmlAssets(const XmlNode *document, const ReadContext &context, std::string &out) {
  const XmlNode *scope = findXmlElement(document, "Assets");
  if (scope == nullptr) scope = document;
  bool readAny = false;
  while (scope != nullptr) {
    const XmlNode *asset = nullptr;
    for (const XmlNode *child = scope->first_node(); child != nullptr && asset == nullptr;
         child = child->next_sibling()) {
      if (child->type() != rapidxml::node_element) continue;
      asset = isNamed(child, "Asset") ? child : findXmlElement(child, "Asset");
    }
    for (; asset != nullptr; asset = nextElementSibling(asset, "Asset")) {
      if (!readXmlAsset(asset, context, out)) return false;
      readAny = true;
    }
    scope = scope == document ? nullptr : nextElementSibling(scope, "Assets");
  }
  if (!readAny) out = "No Asset in the document";
  return readAny;
}

// Whether the plugins read hold what the kind asks for; the reason when not.
bool holdsKind(PluginContainer &loaded, DocumentKind kind, std::string &reason) {
  if (kind == DocumentKind::Any) return true;
  bool options = false;
  bool others = false;
  {
    ScopedLock guard(loaded.lockObject());
    for (const auto &entry : loaded.plugins()) (isRenderOptionType(entry.second->type) ? options : others) = true;
  }
  if (kind == DocumentKind::RenderOptions && !options) {
    reason = "The document holds no render options (settings, image filters or render channels)";
    return false;
  }
  if (kind == DocumentKind::Material && !others) {
    reason = "The document holds no material, only render options";
    return false;
  }
  return true;
}

} // namespace

bool isRenderOptionType(const std::string &type) {
  for (const char *optionType : kRenderOptionTypes)
    if (type == optionType) return true;
  return false;
}

const XmlNode *findXmlElement(const XmlNode *start, const char *name) {
  if (start == nullptr) return nullptr;
  const XmlNode *node = start->first_node();
  while (node != nullptr) {
    if (isNamed(node, name)) return node;
    if (const XmlNode *child = node->first_node()) {
      node = child;
      continue;
    }
    while (node != start && node->next_sibling() == nullptr) node = node->parent();
    if (node == start) return nullptr;
    node = node->next_sibling();
  }
  return nullptr;
}

const XmlNode *findXmlParameter(const XmlNode *keloplugin, const std::string &name, bool userDataOnly) {
  const XmlNode *parameters = findXmlElement(keloplugin, "parameters");
  if (parameters == nullptr) return nullptr;
  for (const XmlNode *element = findXmlElement(parameters, "parameter"); element != nullptr;
       element = nextElementSibling(element)) {
    std::string elementName;
    if (attribute(element, "name", elementName) && elementName == name &&
        (!userDataOnly || element->first_attribute("isUserData") != nullptr))
      return element;
  }
  return nullptr;
}

bool xmlParameterText(const XmlNode *keloplugin, const std::string &name, bool userDataOnly, std::string &out) {
  const XmlNode *element = findXmlParameter(keloplugin, name, userDataOnly);
  return element != nullptr && readXmlParameter(element, nullptr, nullptr, &out);
}

bool loadXmlText(const std::string &text, PluginContainer &target, std::string &mainName, bool notify, bool update,
                 const std::string &baseFolder, DocumentKind kind) {
  std::set<std::string> loaded;
  bool result = false;
  {
    // Each read builds its plugins in a helper scene of its own: a shared one would
    // need a process-wide guard, and a caller that already holds another scene's lock
    // would take the two in the opposite order to a read into that scene.
    ScopedLock targetGuard(target.lockObject());
    try {
      // The parser works in place on a terminated copy that outlives the document.
      std::vector<char> buffer(text.begin(), text.end());
      buffer.push_back('\0');
      if (nestingDepth(buffer.data(), kMaxNesting) > kMaxNesting)
        throw std::runtime_error("elements nested too deeply");
      rapidxml::xml_document<char> document;
      document.parse<0>(buffer.data());
      Scene helper(kHelperScene);
      const ReadContext context{helper, baseFolder};
      // A failed read leaves its reason in mainName.
      result = document.first_node() != nullptr && readXmlAssets(&document, context, mainName);
      if (document.first_node() == nullptr) mainName = "No element in the document";
      if (result) result = holdsKind(helper, kind, mainName);
      if (result && !mergeLoadedPlugins(target, helper, mainName, &loaded, update)) {
        mainName = "Unable to merge the loaded plugins into the scene";
        result = false;
      }
      if (result) findRootPlugin(target, loaded, mainName);
    } catch (const std::exception &e) {
      debugLine("Failed parsing xml with error:");
      debugLine(e.what());
      mainName = std::string("Failed parsing xml: ") + e.what();
      return false;
    }
  }
  if (result && notify)
    for (const std::string &name : loaded) raiseNotice("pluginUpdated", {name});
  return result;
}

bool loadXmlFile(const std::string &path, PluginContainer &target, std::string &mainName, bool notify, bool update,
                 DocumentKind kind) {
  std::string content;
  if (!readWholeFile(path, content)) {
    mainName = "\"" + path + "\": " + lastFileErrorText();
    return false;
  }
  // Relative file values of the document are taken against the file's own folder.
  const std::string baseFolder = fullPath(folderOfPath(path).empty() ? "." : folderOfPath(path), std::string());
  const size_t first = content.find_first_not_of(" \t\n\r\f\v");
  if (first != std::string::npos && content[first] == '<')
    return loadXmlText(content, target, mainName, notify, update, baseFolder, kind);
  return loadConvertedFile(path, target, mainName, notify, update, baseFolder, kind);
}

} // namespace KeloCef
