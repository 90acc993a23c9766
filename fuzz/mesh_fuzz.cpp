// The viewer's mesh reader: the same bytes as a binary glTF and as an OBJ.
#include "fuzz/fuzz_support.h"
#include "mesh/glb_writer.h"
#include "mesh/mesh_file.h"

#include <stdexcept>

namespace {

void writeSeeds(const std::filesystem::path& folder) {
  vesk::gs::TexturedMesh mesh;
  mesh.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0.5f}};
  mesh.normals = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
  mesh.uvs = {0, 0, 1, 0, 0, 1, 1, 1};
  mesh.indices = {0, 1, 2, 2, 1, 3};
  mesh.width = mesh.height = 4;
  mesh.texture.assign(4 * 4 * 4, 200);
  vesk::gs::writeGlb(mesh, (folder / "scene.glb").string(), vesk::gs::SceneLook{});
  vesk::fuzz::writeFile(folder / "scene.obj",
                        "# two triangles\nv 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0.5\nvt 0 0\nvn 0 0 1\n"
                        "f 1/1/1 2/1/1 3/1/1\r\nf -3 -2 -1\nf 1 2 3 4 0\n");
}

}  // namespace

VESK_FUZZ_SEEDS(writeSeeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (const char* name : {"mesh.glb", "mesh.obj"}) {
    const std::string path = vesk::fuzz::inputFile(data, size, name);
    try {
      const vesk::MeshFile mesh = vesk::readMeshFile(path);
      for (std::uint32_t index : mesh.indices)
        if (index >= mesh.positions.size()) __builtin_trap();  // the viewer draws straight from these
    } catch (const std::runtime_error&) {  // a sentence naming the file; anything else escapes and is found
    }
  }
  return 0;
}
