#pragma once

#include <mutex>
#include <string>

// Material (.klmat) and render-option (.klopt) documents read into a scene. The
// document holds structured values (colours as r/g/b elements, vectors, matrices,
// lists of entries); the reader turns them into the value texts a scene stores, builds
// the plugins in a helper scene, upgrades what older releases wrote, and merges them
// into the target only when the whole document was read.

namespace rapidxml {
template <class Ch> class xml_node;
}

namespace KeloCef {

class PluginContainer;
using XmlNode = rapidxml::xml_node<char>;

// The plugin types of a render-option set, in the order they are written.
inline constexpr const char *kRenderOptionTypes[] = {"settings", "image_filter", "render_channel"};
bool isRenderOptionType(const std::string &type);

// What a document must hold to be taken: anything; a material (a plugin that is not a
// render option); render options (a plugin of an option type). A document that does not
// hold it is refused with the reason and the target stays as it was.
enum class DocumentKind { Any, Material, RenderOptions };

// Reads the file (the path taken as passed). A content that does not start with "<"
// after white space goes to the material converter. Relative file values of the
// document are taken against the file's own folder; the working folder is not touched.
bool loadXmlFile(const std::string &path, PluginContainer &target, std::string &mainName, bool notify, bool update,
                 DocumentKind kind = DocumentKind::Any);

// Reads an XML text. mainName: the merged plugin no other loaded plugin refers to.
// Without update a taken top-level name is stored under a new one; with it the
// target's plugin of that name takes the document's values. baseFolder: the folder
// relative file values are taken against (empty: the working folder).
// "pluginUpdated" for each loaded name, in name order, after the target's lock is
// left, when notify.
bool loadXmlText(const std::string &text, PluginContainer &target, std::string &mainName, bool notify, bool update,
                 const std::string &baseFolder = std::string(), DocumentKind kind = DocumentKind::Any);

// The first element of that name below start, depth first; null when none.
const XmlNode *findXmlElement(const XmlNode *start, const char *name);

// The "parameter" element of a "keloplugin" element with that name (and an
// "isUserData" attribute when userDataOnly); null when none.
const XmlNode *findXmlParameter(const XmlNode *keloplugin, const std::string &name, bool userDataOnly);

// The value text of such a parameter; false when there is none or its value cannot be
// made.
bool xmlParameterText(const XmlNode *keloplugin, const std::string &name, bool userDataOnly, std::string &out);

} // namespace KeloCef
