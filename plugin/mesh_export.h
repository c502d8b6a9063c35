#pragma once

#include <ruby.h>

#include <string>

namespace Kelo {
class KeloRenderer;
}

// Module functions of Kelo that put parsed host meshes into the plug-in renderer and ask
// whether a material of the active scene ends up on its geometry.
namespace KeloPlugin {

// Kelo.create_mesh(name, vertices, triangles, normals, uvs1, uvs2, material slots, edge
// visibility, dynamic): one "GeomStaticMesh" of that name, replacing a plugin of the name.
VALUE createMesh(VALUE self, VALUE name, VALUE vertices, VALUE triangles, VALUE normals, VALUE uvs1, VALUE uvs2,
                 VALUE slots, VALUE edgeVisibility, VALUE dynamic);

// Kelo.material_used?(name).
VALUE isMaterialUsed(VALUE self, VALUE name);

// Whether the material ends up on a "Node" of the plug-in's renderer of that generation
// (false once it is gone): through the active bridge scene's materials that contain it,
// then the renderer's two-sided materials, then its multi-materials, in the renderer's
// order.
bool materialUsed(uint64_t generation, const std::string &material);

} // namespace KeloPlugin
