#pragma once

#include <ruby.h>

// The Ruby class Kelo::KLMeshFile: host meshes written into a proxy mesh file, a proxy
// mesh file read back as a light preview into host entities, and a default multi-material
// for a proxy's material slots in the active scene. Each object works through a private
// renderer of its own (made when the object is allocated, never released), apart from the
// plug-in renderer: added meshes are its "GeomStaticMesh" plugins, loaded files its
// "GeomMeshFile" plugins, and the renderer library writes and reads the files.
namespace KeloPlugin {

// Defines the class under the module (start-up calls it in its class order) and returns it.
VALUE defineKLMeshFileClass(VALUE under, const char *name);

} // namespace KeloPlugin
