/*
 * Holds the table of plugin classes and their properties, and answers lookups by class name, by
 * property name or by a numeric handle. The constructor feeds the built-in rows through addRow,
 * then those that addDescriptions takes from an optional JSON file for classes not yet known.
 * addRow stores a row in rows_ and enters its handle, the one-based position there, in the class's
 * entry in classes_. Lookups go from class to handle to row, with 0 and nullptr meaning not found.
 * One shared instance lives in gCatalogue.
 */
#include "platform/renderer-sdk/class_catalogue.h"
#include "platform/renderer-sdk/library_object.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <utility>

#include <picojson.h>

#include "sdk/sdk_abi.h"

namespace KeloStandin {

namespace {

// Short names for the renderer's type codes, used in the third column of the rows and in typeCode.
// The texture and output types have names of their own from outside this block.
constexpr int32_t kInt = KELO_SDK_TYPE_INT;
constexpr int32_t kFloat = KELO_SDK_TYPE_FLOAT;
constexpr int32_t kBool = KELO_SDK_TYPE_BOOL;
constexpr int32_t kVector = KELO_SDK_TYPE_VECTOR;
constexpr int32_t kColor = KELO_SDK_TYPE_COLOR;
constexpr int32_t kAColor = KELO_SDK_TYPE_ACOLOR;
constexpr int32_t kTransform = KELO_SDK_TYPE_TRANSFORM;
constexpr int32_t kString = KELO_SDK_TYPE_STRING;
constexpr int32_t kPlugin = KELO_SDK_TYPE_PLUGIN;
// Stands for a list whose elements have no single plain type. The map_channels row joins it with
// kList, because each of its elements is itself a list.
constexpr int32_t kAnyList = KELO_SDK_TYPE_LIST;
// The fourth column of a row tells one value (-1) from a list (0). addDescriptions writes the same
// two numbers as literals, so a change here has to be made there too.
constexpr int32_t kSingle = -1;
constexpr int32_t kList = 0;

// Defaults are kept as text, and this is the text of a transform that changes nothing: the three
// unit vectors as the matrix and a zero offset. The name is undefined again right after the table,
// so it serves the rows alone.
#define KELO_IDENTITY "Transform(Matrix(Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)), Vector(0, 0, 0))"

// Rows of one class stay together; the order of the rows is the order of the class's
// properties.
const PropertyDefinition kRows[] = {
    // Output image and general settings.
    {"SettingsOutput", "img_width", kInt, kSingle, "640", "Width of the output image in pixels", "minValue=(1)"},
    {"SettingsOutput", "img_height", kInt, kSingle, "480", "Height of the output image in pixels", "minValue=(1)"},
    {"SettingsOutput", "img_file", kString, kSingle, "", "Output file name", "fileAsset=(png;jpg;exr)"},
    {"SettingsOutput", "img_dir", kString, kSingle, "", "Output folder", ""},
    {"SettingsOutput", "img_file_needFrameNumber", kBool, kSingle, "0", "Add the frame number to the output file name",
     ""},
    {"SettingsOutput", "img_separateAlpha", kBool, kSingle, "0", "Write the alpha channel to a file of its own", ""},
    {"SettingsOutput", "anim_start", kInt, kSingle, "0", "First frame of the animation", ""},
    {"SettingsOutput", "anim_end", kInt, kSingle, "0", "Last frame of the animation", ""},
    {"SettingsOutput", "frames_per_second", kFloat, kSingle, "24", "Frames per second", "minValue=(0.001)"},
    {"SettingsOptions", "misc_lowThreadPriority", kBool, kSingle, "0", "Render with a low thread priority", ""},
    {"SettingsOptions", "geom_displacement", kBool, kSingle, "1", "Render displacement", ""},
    {"SettingsOptions", "light_doLights", kBool, kSingle, "1", "Render lights", ""},
    {"SettingsOptions", "gi_dontRenderImage", kBool, kSingle, "0", "Compute GI only", ""},
    {"SettingsRTEngine", "undersampling", kInt, kSingle, "0", "Resolution divider of the first passes",
     "enum=(0:None;2:Half;4:Quarter)"},
    {"SettingsRTEngine", "trace_depth", kInt, kSingle, "5", "Maximum trace depth", "minValue=(1)"},
    {"SettingsRTEngine", "gi_depth", kInt, kSingle, "3", "Maximum GI depth", "minValue=(0)"},
    {"SettingsRTEngine", "max_render_time", kFloat, kSingle, "0", "Maximum render time in minutes (0: none)", ""},
    {"SettingsJPEG", "quality", kInt, kSingle, "85", "JPEG quality", "minValue=(0), maxValue=(100)"},
    {"SettingsPNG", "compression", kInt, kSingle, "6", "PNG compression level", "minValue=(0), maxValue=(9)"},
    {"SettingsPNG", "bits_per_channel", kInt, kSingle, "8", "Bits per channel", "enum=(8:8;16:16)"},
    {"SettingsEnvironment", "bg_color", kColor, kSingle, "Color(0, 0, 0)", "Background colour", ""},
    {"SettingsEnvironment", "bg_tex", kTypeTexture, kSingle, "", "Background texture", ""},
    {"SettingsEnvironment", "gi_color", kColor, kSingle, "Color(0, 0, 0)", "Colour of the GI environment", ""},
    {"SettingsEnvironment", "gi_tex", kTypeTexture, kSingle, "", "Texture of the GI environment", ""},
    {"SettingsEnvironment", "use_gi", kBool, kSingle, "0", "Use the GI environment", ""},
    {"SettingsGI", "on", kBool, kSingle, "0", "Compute global illumination", ""},
    {"SettingsGI", "primary_engine", kInt, kSingle, "0", "Primary GI engine", ""},
    {"SettingsGI", "secondary_engine", kInt, kSingle, "3", "Secondary GI engine", ""},
    {"SettingsColorMapping", "type", kInt, kSingle, "0", "Colour mapping type", ""},
    {"SettingsColorMapping", "affect_background", kBool, kSingle, "1", "Map the background too", ""},
    {"SettingsColorMapping", "dark_mult", kFloat, kSingle, "1", "Multiplier of dark colours", ""},
    {"SettingsColorMapping", "bright_mult", kFloat, kSingle, "1", "Multiplier of bright colours", ""},
    {"SettingsColorMapping", "gamma", kFloat, kSingle, "1", "Gamma", "minValue=(0.01)"},
    {"SettingsColorMapping", "subpixel_mapping", kBool, kSingle, "0", "Map sub-pixels", ""},
    {"SettingsColorMapping", "clamp_output", kBool, kSingle, "1", "Clamp the output", ""},
    {"SettingsColorMapping", "clamp_level", kFloat, kSingle, "1", "Clamp level", ""},
    {"SettingsColorMapping", "adaptation_only", kInt, kSingle, "0", "Adaptation mode", ""},
    {"SettingsColorMapping", "linearWorkflow", kBool, kSingle, "0", "Linear workflow", ""},
    {"SettingsImageSampler", "type", kInt, kSingle, "1", "Image sampler type", ""},
    {"SettingsImageSampler", "min_shade_rate", kInt, kSingle, "6", "Minimum shading rate", "minValue=(1)"},
    // Cameras.
    {"RenderView", "transform", kTransform, kSingle, KELO_IDENTITY, "Camera transform", ""},
    {"RenderView", "fov", kFloat, kSingle, "0.7853982", "Horizontal field of view in radians", "minValue=(0.0001)"},
    {"RenderView", "orthographic", kBool, kSingle, "0", "Orthographic projection", ""},
    {"RenderView", "clipping", kBool, kSingle, "0", "Use clipping planes", ""},
    {"RenderView", "clipping_near", kFloat, kSingle, "0", "Near clipping distance", ""},
    {"RenderView", "clipping_far", kFloat, kSingle, "1000000", "Far clipping distance", ""},
    {"CameraPhysical", "film_width", kFloat, kSingle, "36", "Film gate width in millimetres", ""},
    {"CameraPhysical", "focal_length", kFloat, kSingle, "40", "Focal length in millimetres", ""},
    {"CameraPhysical", "f_number", kFloat, kSingle, "8", "F-number", ""},
    {"CameraPhysical", "shutter_speed", kFloat, kSingle, "300", "Shutter speed in 1/s", ""},
    {"CameraPhysical", "ISO", kFloat, kSingle, "100", "Film sensitivity", ""},
    {"CameraPhysical", "white_balance", kColor, kSingle, "Color(1, 1, 1)", "White balance", ""},
    {"CameraPhysical", "exposure", kBool, kSingle, "1", "Apply exposure", ""},
    {"CameraPhysical", "specify_fov", kBool, kSingle, "0", "Use fov instead of the focal length", ""},
    {"CameraPhysical", "fov", kFloat, kSingle, "0.7853982", "Field of view in radians", ""},
    // Lights.
    {"LightRectangle", "enabled", kBool, kSingle, "1", "Light is on", ""},
    {"LightRectangle", "transform", kTransform, kSingle, KELO_IDENTITY, "Light transform", ""},
    {"LightRectangle", "color", kTypeTexture, kSingle, "Color(1, 1, 1)", "Light colour", ""},
    {"LightRectangle", "intensity", kTypeTextureFloat, kSingle, "30", "Light intensity", ""},
    {"LightRectangle", "u_size", kFloat, kSingle, "1", "Half width", ""},
    {"LightRectangle", "v_size", kFloat, kSingle, "1", "Half height", ""},
    {"LightRectangle", "invisible", kBool, kSingle, "0", "Invisible to the camera", ""},
    {"LightSphere", "enabled", kBool, kSingle, "1", "Light is on", ""},
    {"LightSphere", "transform", kTransform, kSingle, KELO_IDENTITY, "Light transform", ""},
    {"LightSphere", "color", kTypeTexture, kSingle, "Color(1, 1, 1)", "Light colour", ""},
    {"LightSphere", "intensity", kTypeTextureFloat, kSingle, "30", "Light intensity", ""},
    {"LightSphere", "radius", kFloat, kSingle, "1", "Sphere radius", ""},
    // Materials.
    {"BRDFKeloMtl", "diffuse", kTypeTexture, kSingle, "Color(0.5, 0.5, 0.5)", "Diffuse colour", ""},
    {"BRDFKeloMtl", "opacity", kTypeTextureFloat, kSingle, "1", "Opacity", ""},
    {"BRDFKeloMtl", "reflect", kTypeTexture, kSingle, "Color(0, 0, 0)", "Reflection colour", ""},
    {"BRDFKeloMtl", "reflect_glossiness", kTypeTextureFloat, kSingle, "1", "Reflection glossiness", ""},
    {"BRDFKeloMtl", "refract", kTypeTexture, kSingle, "Color(0, 0, 0)", "Refraction colour", ""},
    {"BRDFKeloMtl", "refract_ior", kTypeTextureFloat, kSingle, "1.6", "Index of refraction", ""},
    {"BRDFKeloMtl", "fresnel", kBool, kSingle, "1", "Fresnel reflections", ""},
    {"BRDFKeloMtl", "bump_map", kTypeTexture, kSingle, "", "Bump texture", ""},
    {"BRDFKeloMtl", "bump_amount", kTypeTextureFloat, kSingle, "1", "Bump amount", ""},
    {"BRDFKeloMtl", "anisotropy_map_channel", kInt, kSingle, "0", "Map channel of the anisotropy", ""},
    {"BRDFDiffuse", "color", kTypeTexture, kSingle, "Color(0.5, 0.5, 0.5)", "Diffuse colour", ""},
    {"BRDFDiffuse", "transparency", kTypeTexture, kSingle, "Color(0, 0, 0)", "Transparency", ""},
    {"MtlSingleBRDF", "brdf", kPlugin, kSingle, "", "The BRDF of the material", ""},
    {"MtlSingleBRDF", "double_sided", kBool, kSingle, "1", "Shade back faces", ""},
    {"MtlMulti", "mtls_list", kPlugin, kList, "List()", "Materials", ""},
    {"MtlMulti", "ids_list", kInt, kList, "List()", "Material ids", ""},
    // Textures.
    {"BitmapBuffer", "file", kString, kSingle, "", "Image file", "fileAsset=(png;jpg;exr;tif)"},
    {"BitmapBuffer", "gamma", kFloat, kSingle, "1", "Gamma of the file", ""},
    {"BitmapBuffer", "filter_type", kInt, kSingle, "1", "Filter", ""},
    {"RawBitmapBuffer", "pixels", kInt, kList, "List()", "Packed pixels", ""},
    {"RawBitmapBuffer", "pixels_type", kInt, kSingle, "0", "Pixel format", ""},
    {"RawBitmapBuffer", "width", kInt, kSingle, "0", "Width in pixels", ""},
    {"RawBitmapBuffer", "height", kInt, kSingle, "0", "Height in pixels", ""},
    {"UVWGenChannel", "uvw_channel", kInt, kSingle, "1", "Map channel", ""},
    {"UVWGenChannel", "uvw_transform", kTransform, kSingle, KELO_IDENTITY, "UVW transform", ""},
    {"UVWGenChannel", "wrap_u", kInt, kSingle, "0", "Wrap in u", ""},
    {"UVWGenChannel", "wrap_v", kInt, kSingle, "0", "Wrap in v", ""},
    {"TexBitmap", "bitmap", kPlugin, kSingle, "", "Bitmap buffer", ""},
    {"TexBitmap", "uvwgen", kPlugin, kSingle, "", "UVW generator", ""},
    {"TexBitmap", "placement_type", kInt, kSingle, "0", "Placement", ""},
    {"TexBitmap", "tile", kInt, kSingle, "1", "Tiling", ""},
    {"TexBitmap", "out_intensity", kTypeOutputFloat, kSingle, "", "Intensity of the result", ""},
    {"TexNoise", "color1", kTypeTexture, kSingle, "Color(1, 1, 1)", "First colour", ""},
    {"TexNoise", "color2", kTypeTexture, kSingle, "Color(0, 0, 0)", "Second colour", ""},
    {"TexNoise", "size", kFloat, kSingle, "1", "Noise size", ""},
    {"TexNoise", "octaves", kInt, kSingle, "3", "Octaves", ""},
    {"TexNoise", "uvwgen", kPlugin, kSingle, "", "UVW generator", ""},
    {"TexNoise", "mapping_channel", kInt, kSingle, "0", "Map channel", ""},
    {"TexNoise", "out", kTypeOutputFloat, kSingle, "", "Noise value", ""},
    {"TexAColorOp", "color_a", kTypeTexture, kSingle, "Color(1, 1, 1)", "First operand", ""},
    {"TexAColorOp", "color_b", kTypeTexture, kSingle, "Color(0, 0, 0)", "Second operand", ""},
    {"TexAColorOp", "mult_a", kTypeTextureFloat, kSingle, "1", "Multiplier of the first operand", ""},
    {"TexAColorOp", "mult_b", kTypeTextureFloat, kSingle, "1", "Multiplier of the second operand", ""},
    {"TexAColorOp", "mode", kInt, kSingle, "0", "Operation", ""},
    {"TexAColorOp", "intensity", kTypeOutputFloat, kSingle, "", "Intensity of the result", ""},
    {"TexAColorOp", "red", kTypeOutputFloat, kSingle, "", "Red of the result", ""},
    {"TexAColorOp", "green", kTypeOutputFloat, kSingle, "", "Green of the result", ""},
    {"TexAColorOp", "blue", kTypeOutputFloat, kSingle, "", "Blue of the result", ""},
    {"TexAColorOp", "alpha", kTypeOutputFloat, kSingle, "", "Alpha of the result", ""},
    {"TexFloatToColor", "input", kTypeTextureFloat, kSingle, "0", "The float to turn into a colour", ""},
    {"TexFloatToColor", "invert", kBool, kSingle, "0", "Invert the input", ""},
    {"TexCombineColor", "color", kColor, kSingle, "Color(0, 0, 0)", "Base colour", ""},
    {"TexCombineColor", "texture", kTypeTexture, kSingle, "", "Texture over the base colour", ""},
    {"TexCombineColor", "texture_multiplier", kTypeTextureFloat, kSingle, "1", "Weight of the texture", ""},
    {"TexCombineColor", "result_alpha", kAColor, kSingle, "AColor(0, 0, 0, 1)", "Alpha colour of the result", ""},
    // Geometry and scene nodes.
    {"GeomStaticMesh", "vertices", kVector, kList, "List()", "Vertex positions", ""},
    {"GeomStaticMesh", "faces", kInt, kList, "List()", "Vertex indices, three per triangle", ""},
    {"GeomStaticMesh", "normals", kVector, kList, "List()", "Normals", ""},
    {"GeomStaticMesh", "faceNormals", kInt, kList, "List()", "Normal indices, three per triangle", ""},
    {"GeomStaticMesh", "map_channels", kAnyList, kList, "List()",
     "Map channels: lists of channel index, UVWs and faces", ""},
    {"GeomStaticMesh", "face_mtlIDs", kInt, kList, "List()", "Material id per triangle", ""},
    {"GeomStaticMesh", "edge_visibility", kInt, kList, "List()", "Edge visibility bits", ""},
    {"GeomStaticMesh", "dynamic_geometry", kBool, kSingle, "0", "Keep the mesh out of the static acceleration", ""},
    {"GeomStaticMesh", "weld_threshold", kFloat, kSingle, "-1", "Vertices closer than this are welded (negative: none)",
     ""},
    {"GeomMeshFile", "file", kString, kSingle, "", "Proxy mesh file", "fileAsset=(klmesh)"},
    {"GeomMeshFile", "anim_speed", kFloat, kSingle, "1", "Animation speed", ""},
    {"GeomMeshFile", "anim_type", kInt, kSingle, "0", "Animation type", ""},
    {"GeomMeshFile", "anim_offset", kFloat, kSingle, "0", "Animation offset", ""},
    {"GeomMeshFile", "primary_visibility", kBool, kSingle, "1", "Visible to the camera", ""},
    {"GeomMeshFile", "scale", kFloat, kSingle, "1", "Scale", ""},
    {"GeomMeshFile", "flip_axis", kInt, kSingle, "0", "Axis conversion", ""},
    {"GeomMeshFile", "visibility_list_names", kString, kList, "List()", "Names of the objects to show or hide", ""},
    {"Node", "transform", kTransform, kSingle, KELO_IDENTITY, "Object transform", ""},
    {"Node", "geometry", kPlugin, kSingle, "", "Geometry", ""},
    {"Node", "material", kPlugin, kSingle, "", "Material", ""},
    {"Node", "visible", kBool, kSingle, "1", "Visible", ""},
    {"Node", "objectID", kInt, kSingle, "0", "Object id", ""},
    {"Node", "user_attributes", kString, kSingle, "", "User attributes", ""},
    // Two-sided materials of the host: the names of the front and back materials as text.
    {"MtlSkp2Sided", "front", kString, kSingle, "", "Material of the front side", ""},
    {"MtlSkp2Sided", "back", kString, kSingle, "", "Material of the back side", ""},
    // Render elements.
    {"RenderChannelColor", "name", kString, kSingle, "", "Name of the render element", ""},
    {"RenderChannelColor", "alias", kInt, kSingle, "0", "Type of the render element", ""},
    {"RenderChannelColor", "color_mapping", kBool, kSingle, "0", "Apply colour mapping", ""},
    {"RenderChannelColor", "consider_for_aa", kBool, kSingle, "0", "Consider for anti-aliasing", ""},
    {"RenderChannelColor", "filtering", kBool, kSingle, "1", "Filter the element", ""},
    // Light previews: a photometric light, an environment image and the camera settings that
    // look at it.
    {"LightIES", "enabled", kBool, kSingle, "1", "Light is on", ""},
    {"LightIES", "transform", kTransform, kSingle, KELO_IDENTITY, "Light transform", ""},
    {"LightIES", "color", kTypeTexture, kSingle, "Color(1, 1, 1)", "Light colour", ""},
    {"LightIES", "intensity", kTypeTextureFloat, kSingle, "1", "Multiplier of the profile", ""},
    {"LightIES", "ies_file", kString, kSingle, "", "Photometric profile", "fileAsset=(ies)"},
    {"UVWGenEnvironment", "mapping_type", kString, kSingle, "spherical", "Mapping of the environment", ""},
    {"UVWGenEnvironment", "uvw_transform", kTransform, kSingle, KELO_IDENTITY, "UVW transform", ""},
    {"SettingsCamera", "type", kInt, kSingle, "0", "Camera type", "enum=(0:Default;1:Spherical;2:Cylindrical)"},
    {"SettingsCamera", "fov", kFloat, kSingle, "0.7853982", "Field of view in radians", ""},
    // RPC content export: what its mesh, texture and material plugins set beyond the rows above.
    {"UVWGenChannel", "use_double_sided_mode", kInt, kSingle, "0", "Mirror the UVWs on back faces", ""},
    {"RawBitmapBuffer", "filter_type", kInt, kSingle, "1", "Filter", ""},
    {"RawBitmapBuffer", "filter_blur", kFloat, kSingle, "1", "Filter blur", ""},
    {"RawBitmapBuffer", "color_space", kInt, kSingle, "1", "Colour space of the pixels", ""},
    {"RawBitmapBuffer", "gamma", kFloat, kSingle, "1", "Gamma of the pixels", ""},
};

#undef KELO_IDENTITY

// Taken from the size of the table, so a new row is counted without further change. The built-in
// rows get the handles 1 to kRowCount, and those from the JSON file follow. A row put in the
// middle of the table moves the handle of each row after it up by one, so handles should not be
// written down as fixed numbers.
constexpr int64_t kRowCount = int64_t(sizeof kRows / sizeof kRows[0]);

// The renderer type code of a description's type name: plain value names map to their value
// codes, every other name is a reference to plugins (texture inputs where the name says so).
int32_t typeCode(const std::string &name) {
  // Several names share a code: "double" is treated as a float, and the component forms of matrix
  // and transform as the plain ones. The empty name stands for a string. That covers a parameter
  // whose type is missing, and a list that does not name the type of its elements, since both
  // arrive here as an empty text.
  static const std::pair<const char *, int32_t> plain[] = {{"integer", kInt},
                                                           {"bool", kBool},
                                                           {"float", kFloat},
                                                           {"double", kFloat},
                                                           {"color", kColor},
                                                           {"acolor", kAColor},
                                                           {"vector", kVector},
                                                           {"matrix", KELO_SDK_TYPE_MATRIX},
                                                           {"componentMatrix", KELO_SDK_TYPE_MATRIX},
                                                           {"transform", kTransform},
                                                           {"componentTransform", kTransform},
                                                           {"string", kString},
                                                           {"", kString},
                                                           {"list", kAnyList}};
  // The whole name must match, with the same case. This search comes before the test for parts of
  // a name, so "float" ends here as kFloat and does not reach the search for "Tex".
  for (const auto &[text, code] : plain)
    if (name == text) return code;
  // "Tex" may stand anywhere in the name, and "Float" then chooses between the two texture codes:
  // "TextureFloat" gives kTypeTextureFloat, "Texture" gives kTypeTexture. Both searches mind the
  // case, so "texture" in small letters falls through to kPlugin.
  if (name.find("Tex") != std::string::npos)
    return name.find("Float") != std::string::npos ? kTypeTextureFloat : kTypeTexture;
  return kPlugin;
}

} // namespace

namespace {
LibraryObject<ClassCatalogue> gCatalogue;
} // namespace

// Callers get a const reference, so they can look things up but cannot add rows to the shared
// catalogue through it.
const ClassCatalogue &ClassCatalogue::instance() { return gCatalogue.get(); }

// References, row pointers and class pointers taken from the catalogue point into the object that
// gCatalogue holds, so callers have to give them up before this call.
void releaseClassCatalogue() { gCatalogue.release(); }

// The built-in rows go in first, for two reasons: their handles then do not depend on the JSON
// file, and addDescriptions can see which classes are already known and leave those alone.
// KELO_PATH is read here and in no lookup, so changing it later has no effect on a catalogue that
// already exists.
ClassCatalogue::ClassCatalogue() {
  for (int64_t row = 0; row < kRowCount; ++row) addRow(kRows[row]);
  const char *folder = std::getenv("KELO_PATH");
  // An unset variable, an empty one and a file that cannot be opened are all normal cases: the
  // catalogue then holds just the built-in rows.
  if (!folder || !*folder) return;
  std::ifstream in(std::string(folder) + "/KeloPlugins.json", std::ios::binary);
  if (!in) return;
  // The extra parentheses around the first iterator are needed. Without them the line would
  // declare a function named json instead of reading the file into a string.
  std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The result is dropped on purpose of the same rule: text that is not a JSON object is refused
  // before a row is added, so a malformed file leaves the same catalogue as a missing one.
  addDescriptions(json);
}

// The one place where rows_ and classes_ grow, which keeps them in step: each row has its handle
// in exactly one class. A class comes into being with its first row, so there is no class without
// properties. UVWGenChannel shows the later group at work: its four texture rows create it, and
// use_double_sided_mode near the end of the table becomes its fifth property, without a second
// entry for the class.
void ClassCatalogue::addRow(const PropertyDefinition &row) {
  rows_.push_back(row);
  // A class may gain properties in a later group of rows; they join its definition.
  auto known = std::find_if(classes_.begin(), classes_.end(),
                            [&row](const ClassDefinition &c) { return c.name == row.className; });
  // The iterator has to be taken from insert, because the old end() does not point at the new
  // class.
  if (known == classes_.end()) known = classes_.insert(classes_.end(), ClassDefinition{row.className, {}});
  // Read after the push_back above, the size is the one-based position of the new row. The first
  // row, img_width, gets handle 1, which leaves 0 free to mean that there is no such property.
  known->definitions.push_back(int64_t(rows_.size()));
}

// Returns false when the text does not parse or its root is not an object, and true otherwise,
// even if nothing was added. Parts of the wrong kind further down are skipped one by one, so a
// single odd entry does not cost the rest. The objects are sorted maps, so new classes and their
// properties are added in the order of their names, not in the order of the file.
bool ClassCatalogue::addDescriptions(const std::string &json) {
  picojson::value document;
  std::string error;
  picojson::parse(document, json.begin(), json.end(), &error);
  if (!error.empty() || !document.is<picojson::object>()) return false;
  const picojson::object &root = document.get<picojson::object>();
  auto plugins = root.find("plugins");
  if (plugins == root.end() || !plugins->second.is<picojson::object>()) return true;
  // The rows take bare pointers, while the parsed document ends with this call. Each text is
  // therefore copied into texts_ first, and its pointer is good as long as that string stays where
  // it is.
  auto keep = [this](const std::string &text) { return texts_.emplace_back(text).c_str(); };
  for (const auto &[className, description] : plugins->second.get<picojson::object>()) {
    // A class that is already known keeps its own rows, and the description adds nothing to it,
    // not even properties it lacks. The test must stay outside the loop over the parameters: the
    // first addRow makes the class known, so a test inside would refuse its second property.
    if (findClass(className) || !description.is<picojson::object>()) continue;
    const picojson::object &d = description.get<picojson::object>();
    auto params = d.find("params");
    if (params == d.end() || !params->second.is<picojson::object>() || params->second.get<picojson::object>().empty())
      continue;
    const char *classText = keep(className);
    for (const auto &[name, param] : params->second.get<picojson::object>()) {
      if (!param.is<picojson::object>()) continue;
      const picojson::object &p = param.get<picojson::object>();
      // A member that is missing or is not a JSON string reads as an empty text. A default written
      // as the number 5 without quotes is thus stored as "", while "5" in quotes is kept.
      auto text = [&p](const char *member) {
        auto it = p.find(member);
        return it != p.end() && it->second.is<std::string>() ? it->second.get<std::string>() : std::string();
      };
      // For a list, the code describes the elements and the count column says that there are many.
      // Type "list" with listType "integer" gives kInt and 0, the same pair as the built-in faces
      // row; type "integer" alone gives kInt and -1. The description and the last column stay
      // empty for rows from the file.
      std::string type = text("type");
      bool list = type == "list";
      int32_t code = typeCode(list ? text("listType") : type);
      addRow(PropertyDefinition{classText, keep(name), code, list ? 0 : -1, keep(text("defaultValue")), "", ""});
    }
  }
  return true;
}

// Compares the exact name, case included, walking the classes in the order they were added. The
// pointer leads into classes_, so it should not be kept across an addRow, which may insert there.
const ClassDefinition *ClassCatalogue::findClass(std::string_view name) const {
  for (const ClassDefinition &c : classes_)
    if (c.name == name) return &c;
  return nullptr;
}

// Searches the handles of the one class, not the whole table, because names such as "transform"
// occur in several classes. For "SettingsOptions" and "geom_displacement" the class holds the
// handles 10 to 13; the second one matches and 11 is returned, which is rows_[10]. An unknown
// class and an unknown property both give 0. Handles are stored in rising order, so if a class had
// the same property twice, the earlier row would win.
int64_t ClassCatalogue::definitionOf(std::string_view className, std::string_view property) const {
  const ClassDefinition *c = findClass(className);
  if (!c) return 0;
  for (int64_t handle : c->definitions)
    if (property == rows_[handle - 1].name) return handle;
  return 0;
}

const PropertyDefinition *ClassCatalogue::definition(int64_t handle) const {
  // The range test has to come before the subtraction below: handle 0, the answer for an unknown
  // name, would otherwise index the table at -1. The highest valid handle equals the number of
  // rows.
  if (handle < 1 || handle > int64_t(rows_.size())) return nullptr;
  return &rows_[handle - 1];
}

// Needs no test of its own between the two steps, since definitionOf gives 0 for an unknown name
// and definition turns 0 into nullptr.
const PropertyDefinition *ClassCatalogue::find(std::string_view className, std::string_view property) const {
  return definition(definitionOf(className, property));
}

std::vector<std::string> ClassCatalogue::classNames() const {
  std::vector<std::string> names;
  for (const ClassDefinition &c : classes_) names.push_back(c.name);
  // classes_ keeps the order in which classes were added, starting with SettingsOutput, so the
  // copy is sorted to give a list that does not depend on the order of the rows. The comparison
  // goes by character code, with capitals before small letters: BRDFDiffuse comes before
  // BitmapBuffer.
  std::sort(names.begin(), names.end());
  return names;
}

} // namespace KeloStandin
