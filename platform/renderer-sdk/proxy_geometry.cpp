#include "platform/renderer-sdk/proxy_geometry.h"

#include <climits>

#include "meshfile/def_mesh_file.h"
#include "meshfile/mesh_channel.h"

namespace KeloStandin {

namespace {

// Appends one voxel's triangles, renumbered after the vertices already there. False
// when an index lies outside the voxel's vertices or the totals leave int32.
bool appendVoxel(const KUtils::MeshVoxel &voxel, ProxyGeometry &out) {
    const KUtils::MeshChannel *v = voxel.getChannel(KUtils::CH_VERTICES);
    const KUtils::MeshChannel *f = voxel.getChannel(KUtils::CH_FACES);
    if (!v || !f || !v->data || !f->data || v->elementSize != 12 || f->elementSize != 12)
        return false;
    const int64_t base = int64_t(out.vertices.size() / 3);
    if (base + int64_t(v->numElements) > INT32_MAX)
        return false;
    const float *p = v->as<float>();
    out.vertices.insert(out.vertices.end(), p, p + 3 * size_t(v->numElements));
    const int32_t *t = f->as<int32_t>();
    for (size_t i = 0; i < 3 * size_t(f->numElements); ++i) {
        if (t[i] < 0 || uint32_t(t[i]) >= v->numElements)
            return false;
        out.faces.push_back(int32_t(base + t[i]));
    }
    ++out.voxels;
    return true;
}

bool readVoxels(const char *path, uint32_t wanted, ProxyGeometry &out) {
    out = ProxyGeometry();
    if (!path)
        return false;
    KUtils::DefMeshFile file;
    if (!file.readFile(path))
        return false;
    file.setCurrentFrame(0.0f);
    bool ok = true;
    for (int i = 0; ok && i < file.getNumVoxels(); ++i) {
        if (!(file.getVoxelFlags(i) & wanted))
            continue;
        KUtils::MeshVoxel *voxel = file.getVoxel(i, nullptr);
        if (!voxel)
            return false;
        ok = appendVoxel(*voxel, out);
        file.releaseVoxel(voxel, nullptr);
        if (wanted == KUtils::VOXEL_PREVIEW)
            break;
    }
    return ok;
}

} // namespace

bool readProxyPreview(const char *path, ProxyGeometry &out) {
    return readVoxels(path, KUtils::VOXEL_PREVIEW, out) && out.voxels > 0;
}

bool readProxyMeshes(const char *path, ProxyGeometry &out) { return readVoxels(path, KUtils::VOXEL_MESH, out); }

} // namespace KeloStandin
