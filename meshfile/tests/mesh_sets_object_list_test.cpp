// Mesh sets and object lists: naming rules, blob sizes, selection by name and id, masks
// and the filters that thin a voxel down to the selected elements.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "klmesh_test_support.h"
#include "meshfile/mesh_object_list.h"
#include "meshfile/mesh_sets_data.h"

using namespace KUtils;
using namespace klmeshtest;

namespace {

// Asks for the size with a null buffer first, then writes into a buffer of exactly that size.
std::vector<char> blobOf(MeshSetsData &sets) {
  int size = 0;
  EXPECT_FALSE(sets.writeToBuffer(nullptr, &size).isError());
  std::vector<char> blob(static_cast<size_t>(size));
  EXPECT_FALSE(sets.writeToBuffer(blob.data(), &size).isError());
  return blob;
}

TEST(MeshSets, EmptySetsAreSixteenBytes) {
  DefaultMeshSetsData sets;
  const std::vector<char> blob = blobOf(sets);
  // The third word is the shader marker; it is 1 even without any shader sets, and the count of 0
  // follows it.
  EXPECT_EQ(std::vector<unsigned char>(blob.begin(), blob.end()), Bytes().u32(0).u32(0).u32(1).u32(0).v);
  EXPECT_EQ(blob.size(), 16u);
}

TEST(MeshSets, NamingRules) {
  DefaultMeshSetsData sets;
  sets.addShaderSet(4);
  // Counts the sets that were added, not the highest id, although the only id here is 4.
  EXPECT_EQ(sets.getNumSets(MESH_SET_SHADER), 1);
  // A set added without a name is called after its id plus one.
  EXPECT_STREQ(sets.getSetName(MESH_SET_SHADER, 4), "mtl5");
  sets.addShaderSet(0, "wood");
  // Id 0 already has a name, and the default set must not replace it.
  sets.addDefaultShaderSet();
  EXPECT_STREQ(sets.getSetName(MESH_SET_SHADER, 0), "wood");
  sets.setSetName(MESH_SET_SHADER, 3, "a");
  // The first name given to an id wins; later ones are ignored.
  sets.setSetName(MESH_SET_SHADER, 3, "b");
  EXPECT_STREQ(sets.getSetName(MESH_SET_SHADER, 3), "a");

  sets.addUVSet("map");
  sets.addUVSets(3);
  EXPECT_EQ(sets.getNumSets(MESH_SET_UV), 4);
  EXPECT_STREQ(sets.getSetName(MESH_SET_UV, 3), "uvmap3");
  // Adding a name that exists returns its index, here 2, instead of making a fifth set.
  EXPECT_EQ(sets.addUVSet("uvmap2"), 2);
  // Naming a UV set that does not exist is ignored and creates none.
  sets.setSetName(MESH_SET_UV, 5, "nothing");
  EXPECT_EQ(sets.getSetName(MESH_SET_UV, 5), nullptr);
  EXPECT_EQ(sets.getNumSets(7), 0);

  DefaultMeshSetsData copy(sets);
  EXPECT_STREQ(copy.getSetName(MESH_SET_SHADER, 4), "mtl5");
  EXPECT_STREQ(copy.getSetName(MESH_SET_UV, 0), "map");
}

TEST(MeshSets, NonContiguousShaderIdsKeepTheirNamesAndLongNamesAreCut) {
  DefaultMeshSetsData sets;
  sets.addShaderSet(4); // only id 4: ids 0..3 get empty slots
  const std::string longName(2000, 'u');
  sets.addUVSet(longName.c_str());
  std::vector<char> blob = blobOf(sets);
  // 16 fixed bytes, then the UV name as a 4-byte length and 1024 characters, four empty slots of 4
  // bytes for ids 0 to 3, and "mtl5" as a length and 4 characters: 1068 in all.
  EXPECT_EQ(blob.size(), size_t(16 + 4 + 1024 + 4 * 4 + 4 + 4));
  DefaultMeshSetsData back;
  ASSERT_FALSE(back.readFromBuffer(blob.data(), int(blob.size())).isError());
  EXPECT_STREQ(back.getSetName(MESH_SET_SHADER, 4), "mtl5");
  EXPECT_EQ(std::string(back.getSetName(MESH_SET_UV, 0)), longName.substr(0, 1024));

  // A shader marker of 0 is accepted and leaves no shader sets.
  Bytes noShaders;
  noShaders.u32(0).u32(0).u32(0);
  ASSERT_FALSE(back.readFromBuffer(reinterpret_cast<const char *>(noShaders.v.data()), 12).isError());
}

// Object i has id 10 - i, i + 1 vertices, 2 faces from 2 * i on, and voxel i; range ends are
// exclusive. The totals are 1 + 2 + 3 + 4 + 5 = 15 vertices and 10 faces. Two objects share the
// name "a" and the last has none, which the tests below depend on.
MeshObjectList sampleList() {
  MeshObjectList list;
  const char *names[] = {"b", "a", "c", "a", nullptr};
  for (int i = 0; i < 5; ++i) {
    MeshObjectInfo o(10 - i, names[i]);
    o.addCounts(i + 1, 2);
    o.setFaceRange(2 * i, 2 * i + 2);
    o.setVoxelRange(i, i + 1);
    list.addObject(o);
  }
  list.setNumFaces(10);
  list.setNumVoxels(5);
  list.updateTotals();
  return list;
}

TEST(MeshObjectList, BlobSizesAndRoundTrip) {
  MeshObjectList empty;
  int size = 0;
  empty.writeToBuffer(nullptr, &size);
  EXPECT_EQ(size, 24);
  MeshObjectList one;
  one.addObject(MeshObjectInfo(3, "abc"));
  one.writeToBuffer(nullptr, &size);
  // One object adds 35 bytes to the empty list's 24, the three letters of its name included.
  EXPECT_EQ(size, 59);

  MeshObjectList list = sampleList();
  list.writeToBuffer(nullptr, &size);
  std::vector<char> blob(static_cast<size_t>(size));
  list.writeToBuffer(blob.data(), &size);
  MeshObjectList back;
  // This object must be gone after reading: the list is replaced, not extended, so the count is 5
  // and not 6.
  back.addObject(MeshObjectInfo(99, "old"));
  ASSERT_FALSE(back.readFromBuffer(blob.data(), size).isError());
  ASSERT_EQ(back.getNumObjects(), 5);
  EXPECT_EQ(back.getTotalVertices(), 15);
  EXPECT_EQ(back.getTotalFaces(), 10);
  // A missing name comes back as null, not as an empty string.
  EXPECT_EQ(back.getObject(4).name.ptr(), nullptr);
  EXPECT_EQ(back.getObject(2).endVoxel, 3);

  back.clear();
  EXPECT_EQ(back.getNumObjects(), 0);
  EXPECT_EQ(back.getNumVoxels(), 5); // clear keeps the voxel count
}

TEST(MeshObjectList, SortingAndSearching) {
  MeshObjectList list = sampleList();
  // This global switch picks the key for both sorting and searching. Set it before either, and
  // search only records sorted by the same key; it keeps its value after the test.
  meshObjectCompareById = false;
  sortMeshObjects(list.objects.data(), list.getNumObjects());
  EXPECT_EQ(list.objects[0].name.ptr(), nullptr); // a missing name sorts first
  EXPECT_STREQ(list.objects[1].name.ptr(), "a");
  EXPECT_STREQ(list.objects[4].name.ptr(), "c");
  meshObjectCompareById = true;
  sortMeshObjects(list.objects.data(), list.getNumObjects());
  MeshObjectInfo key;
  key.id = 100;
  // The result is not proof of a match. A key above all ids gives the count, which is no valid
  // index, and a key below all of them gives 0, so callers have to check the range and compare the
  // record.
  EXPECT_EQ(findMeshObject(list.objects.data(), 5, key), 5);
  key.id = 0;
  EXPECT_EQ(findMeshObject(list.objects.data(), 5, key), 0);
  key.id = 8;
  EXPECT_EQ(list.objects[findMeshObject(list.objects.data(), 5, key)].id, 8);

  // A long reversed list takes the quick sort's partitioning path.
  std::vector<MeshObjectInfo> many;
  for (int i = 0; i < 500; ++i) many.push_back(MeshObjectInfo(500 - i, nullptr));
  sortMeshObjects(many.data(), int(many.size()));
  for (int i = 0; i < 500; ++i) ASSERT_EQ(many[size_t(i)].id, i + 1);
}

TEST(MeshObjectList, MasksAndVisibleCounts) {
  Table<CharString> names;
  names.append(CharString("a"));
  Table<int> noIds;
  // Mode 1 keeps only the named objects, mode 0 hides them and keeps the rest.
  for (int mode : {1, 0}) {
    MeshObjectList list = sampleList();
    BitMask mask;
    list.buildMask(mask, names, noIds, mode, false);
    // The mask has one bit more than the list has faces.
    ASSERT_EQ(mask.bitCount, 11);
    // Objects named "a" hold faces 2..3 and 6..7.
    for (int f = 0; f < 10; ++f) {
      const bool isA = (f >= 2 && f < 4) || (f >= 6 && f < 8);
      EXPECT_EQ(mask.get(f), mode == 1 ? isA : !isA) << "mode " << mode << " face " << f;
    }
    int first = 0, second = 0;
    list.getVisibleCounts(&first, &second, names, noIds, mode);
    // The two objects named "a" have 2 and 4 vertices, so 6 of the 15 are selected and 9 remain;
    // of the 10 faces they hold 4, leaving 6.
    EXPECT_EQ(first, mode == 1 ? 2 + 4 : 15 - 6);
    EXPECT_EQ(second, mode == 1 ? 4 : 6);
  }
  // Ranges outside the mask (from a damaged file) touch nothing beyond it.
  MeshObjectList wild;
  MeshObjectInfo o(1, "a");
  // The range runs from -5 to far beyond the 4 faces; it has to be clipped to the mask at both
  // ends, while bit 0 inside it is still cleared.
  o.setFaceRange(-5, 1 << 30);
  wild.addObject(o);
  wild.setNumFaces(4);
  BitMask mask;
  wild.buildMask(mask, names, noIds, 0, false);
  EXPECT_FALSE(mask.get(0));
  EXPECT_FALSE(mask.get(4));

  Table<int> ids;
  ids.append(8);
  MeshObjectList byId = sampleList();
  BitMask voxels;
  // The last argument switches from face ranges to voxel ranges. Id 8 belongs to object 2, which
  // covers voxel 2 only.
  byId.buildMask(voxels, Table<CharString>(), ids, 1, true);
  EXPECT_TRUE(voxels.get(2));
  EXPECT_FALSE(voxels.get(1));
}

TEST(MeshObjectList, NamesAndIdsAreSortedWithoutDuplicates) {
  MeshObjectList list = sampleList();
  Table<CharString> names;
  // The table already holds "b", which must be merged with the list's names and not appear twice:
  // null, "a", "b" and "c" make 4.
  names.append(CharString("b"));
  list.getObjectNames(names);
  ASSERT_EQ(names.count(), 4);
  EXPECT_EQ(names[0].ptr(), nullptr);
  EXPECT_STREQ(names[3].ptr(), "c");
  Table<int> ids;
  list.getObjectIds(ids);
  EXPECT_EQ(ids.count(), 5);
  EXPECT_EQ(ids[0], 6);
}

TEST(VoxelFilters, KeepOnlyMarkedElements) {
  MeshVoxel hair;
  fillHair(hair, 4, 3);
  BitMask mask;
  // One bit per strand, not per vertex; the filter has to carry the choice over to the vertices.
  mask.init(4, false);
  mask.set(1, true);
  mask.set(3, true);
  filterHairs(&hair, mask);
  EXPECT_EQ(hair.getNumHairs(), 2);
  EXPECT_EQ(hair.getChannel(CH_HAIR_VERTICES)->numElements, 6u);
  // Value 9 is the x of vertex 3, the first vertex of the second strand kept. It reads 3 because
  // that was strand 3, so the vertices moved along with their strand.
  EXPECT_FLOAT_EQ(hair.getChannel(CH_HAIR_VERTICES)->as<float>()[9], 3.0f);

  MeshVoxel particles;
  fillParticles(particles, 10);
  BitMask few;
  few.init(5, true);
  filterParticles(&particles, few); // fewer bits than particles: untouched
  EXPECT_EQ(particles.getNumParticles(), 10);
  BitMask odd;
  odd.init(10, false);
  for (int i = 1; i < 10; i += 2) odd.set(i, true);
  filterParticles(&particles, odd);
  EXPECT_EQ(particles.getNumParticles(), 5);
  // Particles 1, 3, 5, 7 and 9 stay in order, so the second one left has x = 3.
  EXPECT_FLOAT_EQ(particles.getChannel(CH_PARTICLE_POSITIONS)->as<float>()[3], 3.0f);
}

} // namespace

// Names compare as signed bytes (bytes from 0x80 sort before ASCII), a missing name before an
// empty one, a name before the longer names it starts; short ranges are sorted by selection,
// which swaps records of equal names apart.
TEST(MeshObjectList, NameOrderAndSelectionSortTies) {
  meshObjectCompareById = false;
  std::vector<MeshObjectInfo> records = {MeshObjectInfo(1, "a"), MeshObjectInfo(2, "\xc3\xa9"), MeshObjectInfo(3, ""),
                                         MeshObjectInfo(4, nullptr), MeshObjectInfo(5, "a\xc3\xa9")};
  sortMeshObjects(records.data(), int(records.size()));
  // 0xc3 is -61 as a signed byte and so comes before the letter a, which is 97.
  const int byName[] = {4, 3, 2, 1, 5};
  for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i].id, byName[i]);

  // The first pass swaps "a" from the end with record 1 at the front, giving ids 3, 2, 1; the two
  // equal names are then left as they stand.
  std::vector<MeshObjectInfo> ties = {MeshObjectInfo(1, "b"), MeshObjectInfo(2, "b"), MeshObjectInfo(3, "a")};
  sortMeshObjects(ties.data(), int(ties.size()));
  EXPECT_EQ(ties[0].id, 3);
  EXPECT_EQ(ties[1].id, 2); // the first "b" was swapped behind the second
  EXPECT_EQ(ties[2].id, 1);
  MeshObjectInfo key;
  key.name = CharString("b");
  EXPECT_EQ(findMeshObject(ties.data(), 3, key), 2); // the last record not greater than the key
  key.name = CharString("ab");
  // "ab" falls between "a" and "b", so the search stops at "a", index 0, without an equal record.
  EXPECT_EQ(findMeshObject(ties.data(), 3, key), 0);
  EXPECT_EQ(findMeshObject(ties.data(), 0, key), 0);
}
