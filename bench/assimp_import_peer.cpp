// The mesh benchmarks' importer peer: assimp reading a file as a plain
// triangulating import (aiProcess_Triangulate alone), what a converter built on it
// would do. `assimp info` runs assimp's whole post-processing (validation, normals,
// cache locality, ...) besides, several times the import's work.
//
//   assimp_import_peer FILE    prints the meshes, vertices and triangles read

#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <cstdio>

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: assimp_import_peer FILE\n");
    return 2;
  }
  Assimp::Importer importer;
  const aiScene *scene = importer.ReadFile(argv[1], aiProcess_Triangulate);
  if (!scene) {
    std::fprintf(stderr, "assimp_import_peer: %s\n", importer.GetErrorString());
    return 1;
  }
  unsigned long long vertices = 0, triangles = 0;
  for (unsigned i = 0; i < scene->mNumMeshes; ++i) {
    vertices += scene->mMeshes[i]->mNumVertices;
    for (unsigned f = 0; f < scene->mMeshes[i]->mNumFaces; ++f)
      triangles += scene->mMeshes[i]->mFaces[f].mNumIndices == 3;
  }
  std::printf("%u meshes, %llu vertices, %llu triangles\n", scene->mNumMeshes, vertices, triangles);
  return 0;
}
