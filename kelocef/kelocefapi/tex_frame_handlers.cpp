/*
 * Builds the texture plugins behind a frame parameter from the plugin's user data and points the
 * parameter at the result. applyFrameHandlers picks the parameters by their description's handler
 * and passes them one by one to updateTexFrame, which reads the frame, takes in a value set
 * directly on the parameter, and gets its textures from ensureTexture. The three functions each
 * take the container's lock and call one another while holding it, so that lock must allow
 * re-entry on the same thread.
 */
#include "kelocef/kelocefapi/tex_frame_handlers.h"

#include <cstring>
#include <vector>

#include "kelocef/kelocefapi/bridge_helpers.h"
#include "kelocef/kelocefapi/plugin_container.h"
#include "kelocef/kelocefapi/plugin_descriptions.h"
#include "kelocef/kelocefapi/value_text.h"
#include "sdk/scoped_lock.h"

namespace KeloCef {

namespace {

// Colour parameters whose frame goes through a gamma correction under linear workflow.
bool usesGammaStep(const std::string &className, const std::string &param) {
  static const char *const kBrdfClasses[] = {"BRDFDiffuse", "BRDFReflection", "BRDFRefraction",
                                             "BRDFSSS",     "BRDFPhong",      "BRDFBlinn",
                                             "BRDFMirror",  "BRDFGlass",      "BRDFGlassGlossy"};
  if (className == "BRDFKeloMtl")
    return param == "diffuse" || param == "reflect" || param == "refract" || param == "translucency_color";
  if (className == "BRDFSSS2Complex")
    return param == "overall_color" || param == "diffuse_color" || param == "sub_surface_color" ||
           param == "scatter_radius" || param == "specular_color";
  for (const char *brdf : kBrdfClasses)
    if (className == brdf) return param == "color" || param == "color_tex";
  return false;
}

// Leaves out untouched when the key is absent and, unlike operator[], adds no entry to the map; an
// incomplete frame can therefore be told from one with empty texts.
bool lookup(const ValueMap &map, const std::string &key, std::string &out) {
  const auto it = map.find(key);
  if (it == map.end()) return false;
  out = it->second;
  return true;
}

// A flag text that is 0 turns something off; a text that does not read counts as 1.
bool readsAsOne(const std::string &text) {
  int32_t value = 1;
  if (!readInt(text, value)) return true;
  return value == 1;
}

// The frame's number is 1 for the opacity rule; a number that does not read counts as 1.
bool numberIsOne(const std::string &text) {
  float value = 1;
  if (!readFloat(text, value)) return true;
  return value == 1.0f;
}

bool isFrameHandler(const std::string &handler) {
  return handler == "ColorTexFrameHandler" || handler == "FloatTexFrameHandler";
}

} // namespace

// A plugin that already has the right class is returned with the parameters it had, so callers
// must set every parameter they depend on. One of another class is deleted first, which happens
// when a frame changes between TexCombineColor and TexAColorOp; pointers to the old record are
// then dead.
PluginRecord *ensureTexture(PluginContainer &container, const std::string &name, const std::string &className) {
  ScopedLock guard(container.lockObject());
  PluginRecord *existing = container.getPlugin(name);
  if (existing != nullptr && existing->className == className) return existing;
  if (existing != nullptr) container.deletePlugin(name, false, false, false);
  return container.newPlugin(className, name, "texture", false);
}

bool updateTexFrame(PluginContainer &container, const std::string &pluginName, const std::string &paramName) {
  ScopedLock guard(container.lockObject());
  PluginRecord *plugin = container.getPlugin(pluginName);
  if (plugin == nullptr || plugin->params.count(paramName) == 0) return false;
  const std::string &X = paramName;
  // The texture's name is derived from its owner: parameter diffuse of /Mtl gets /Mtl/diffuse. A
  // parameter holding exactly this name already points at its own frame.
  const std::string T = pluginName + "/" + X;
  const std::string className = plugin->className;

  const bool gamma = plugin->getLinearWorkflow() && usesGammaStep(className, X);
  std::string mode, dontSet;
  // Combining is the default: only a stored mode of 0 selects the TexAColorOp form. Likewise the
  // parameter is written unless the second switch is exactly 1.
  const bool combine = !(lookup(plugin->userData, "texture_multiplier_mode", mode) && mode == "0");
  const bool setParams = !(lookup(plugin->userData, "dont_set_frame_handler_params", dontSet) && dontSet == "1");

  std::string colour, number, texture, multiplier, on;
  const bool hasColour = lookup(plugin->userData, X + "_color", colour);
  // A frame is either a colour or a number, and the colour wins when both are stored. The texture
  // key must exist, but its text may be empty.
  const bool hasNumber = !hasColour && lookup(plugin->userData, X + "_float", number);
  if ((!hasColour && !hasNumber) || !lookup(plugin->userData, X + "_tex", texture) ||
      !lookup(plugin->userData, X + "_tex_mult", multiplier) || !lookup(plugin->userData, X + "_tex_on", on)) {
    debugLine("Failed to update tex frame " + pluginName + "::" + X);
    return false;
  }

  if (setParams) {
    // A value set on the parameter itself becomes part of the frame.
    const std::string current = plugin->params[X];
    float rgb[3];
    float f = 0;
    // The frame's own name is skipped because it is what an earlier run left here, not a new
    // value.
    if (!current.empty() && current != T) {
      // The slash is tested first, so a plugin name is taken as the texture before the text is
      // tried as a colour and then as a number. With a stored number, setting the parameter to 0.5
      // updates that number, and the colour below becomes Color(0.5,0.5,0.5).
      if (current.find('/') != std::string::npos) {
        texture = current;
        plugin->userData[X + "_tex"] = current;
      } else if (readColor(current, rgb)) {
        colour = current;
        if (plugin->userData.count(X + "_color")) plugin->userData[X + "_color"] = current;
      } else if (readFloat(current, f)) {
        number = current;
        if (plugin->userData.count(X + "_float")) plugin->userData[X + "_float"] = current;
      }
    }
  }
  if (!number.empty()) colour = "Color(" + number + "," + number + "," + number + ")";
  if (texture == T) {
    // The frame never takes itself as its texture.
    plugin->userData[X + "_tex"] = std::string();
    texture.clear();
  }
  const bool textureOff = !readsAsOne(on);
  const bool textureUnused = textureOff || texture.empty();

  // With gamma, the frame is built under a second name, such as /Mtl/diffuse_tex_op, and the
  // correction takes the name T. The parameter can then point at T in both cases.
  const std::string op = gamma ? T + "_tex_op" : T;
  if (combine) {
    if (PluginRecord *tex = ensureTexture(container, op, "TexCombineColor")) {
      tex->params["color"] = colour;
      // Switching the texture off clears it here and sets its multiplier to 0, while the user data
      // keeps both for when it is switched on again.
      tex->params["texture"] = textureOff ? std::string() : texture;
      tex->params["texture_multiplier"] = textureOff ? std::string("0") : multiplier;
    }
  } else if (PluginRecord *tex = ensureTexture(container, op, "TexAColorOp")) {
    tex->params["mode"] = "0";
    tex->params["mult_b"] = "1";
    tex->params["color_b"] = "AColor(0,0,0,0)";
    // This form passes on one input only: the colour when there is no usable texture, otherwise
    // the texture with its multiplier. The multiplier still scales a plain colour for
    // SettingsEnvironment; for other classes the colour is taken at 1.0.
    if (textureUnused) {
      tex->params["color_a"] = colour;
      tex->params["mult_a"] = className == "SettingsEnvironment" ? multiplier : std::string("1.0");
    } else {
      tex->params["color_a"] = texture;
      tex->params["mult_a"] = multiplier;
    }
  }
  if (gamma) {
    if (PluginRecord *tex = ensureTexture(container, T, "TexAColorOp")) {
      tex->params["color_a"] = op;
      tex->params["color_b"] = "AColor(1,1,1,1)";
      tex->params["mult_a"] = "1";
      tex->params["mult_b"] = "2.2";
      tex->params["mode"] = "5";
    }
  }
  if (setParams) {
    // The record may have been looked up again by the texture steps; it is the same.
    PluginRecord *owner = container.getPlugin(pluginName);
    if (owner != nullptr) {
      // An opacity of 1 with no texture in use needs no texture, so the parameter is emptied. With
      // opacity 0.5, or with a texture switched on, it points at T.
      if (className == "BRDFKeloMtl" && X == "opacity" && numberIsOne(number) && textureUnused)
        owner->params[X] = std::string();
      else
        owner->params[X] = T;
    }
  }
  return true;
}

bool applyFrameHandlers(PluginContainer &container, const std::string &pluginName) {
  ScopedLock guard(container.lockObject());
  PluginRecord *plugin = container.getPlugin(pluginName);
  if (plugin == nullptr) return false;
  std::vector<std::string> frames;
  for (const auto &entry : plugin->params) {
    const ParamDescription *d = plugin->description(entry.first);
    if (d != nullptr && isFrameHandler(d->handler)) frames.push_back(entry.first);
  }
  // The names were gathered beforehand because updateTexFrame writes to the same parameter map and
  // can add or delete plugins. Its result is ignored, so one incomplete frame does not keep the
  // others from being rebuilt.
  for (const std::string &param : frames) updateTexFrame(container, pluginName, param);
  return true;
}

} // namespace KeloCef
