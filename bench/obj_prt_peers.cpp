// Peers of the OBJ and PRT readers for bench/obj_prt_bench.sh, one job per process so that
// each peak memory is its own:
//   obj_prt_peers tinyobj FILE          tinyobjloader's load of an OBJ file (the parse floor)
//   obj_prt_peers inflate FILE OFFSET   zlib's inflate of the stream at OFFSET (a PRT's data)
// Each prints what it read, so that the work cannot be skipped.

#include <tiny_obj_loader.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

static int loadObj(const char *path) {
  tinyobj::attrib_t attrib;
  std::vector<tinyobj::shape_t> shapes;
  std::vector<tinyobj::material_t> materials;
  std::string warn, err;
  if (!tinyobj::LoadObj(&attrib, &shapes, &materials, &warn, &err, path, nullptr, true)) {
    fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  size_t triangles = 0;
  for (const tinyobj::shape_t &s : shapes) triangles += s.mesh.num_face_vertices.size();
  printf("%zu vertices, %zu triangles\n", attrib.vertices.size() / 3, triangles);
  return 0;
}

static int inflateFile(const char *path, long offset) {
  FILE *f = fopen(path, "rb");
  if (!f || fseek(f, offset, SEEK_SET) != 0) return 1;
  std::vector<unsigned char> in(100000), out(1 << 20);
  z_stream z{};
  inflateInit(&z);
  size_t total = 0;
  int status = Z_OK;
  while (status != Z_STREAM_END) {
    z.avail_in = uInt(fread(in.data(), 1, in.size(), f));
    if (z.avail_in == 0) break;
    z.next_in = in.data();
    while (z.avail_in > 0 && status != Z_STREAM_END) {
      z.next_out = out.data();
      z.avail_out = uInt(out.size());
      status = inflate(&z, Z_NO_FLUSH);
      if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) return 1;
      total += out.size() - z.avail_out;
    }
  }
  inflateEnd(&z);
  fclose(f);
  printf("%zu bytes inflated\n", total);
  return status == Z_STREAM_END ? 0 : 1;
}

int main(int argc, char **argv) {
  if (argc >= 3 && !strcmp(argv[1], "tinyobj")) return loadObj(argv[2]);
  if (argc >= 4 && !strcmp(argv[1], "inflate")) return inflateFile(argv[2], atol(argv[3]));
  fprintf(stderr, "usage: obj_prt_peers tinyobj FILE | inflate FILE OFFSET\n");
  return 2;
}
