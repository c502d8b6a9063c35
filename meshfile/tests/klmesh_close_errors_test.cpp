// A mesh save whose file fails to close (a delayed write error the system reports only
// then, as on a network file system) is a failed save: it says so, and the file that was
// there keeps its content.

#include <gtest/gtest.h>

#include <cerrno>
#include <iterator>
#include <string>
#include <vector>

#include "meshfile/subdivide_mesh_to_file.h"
#include "meshfile/tests/klmesh_test_support.h"
#include "utils/tests/system_calls_seen.h"

using namespace KUtils;
using klmeshtest::MemorySource;
using klmeshtest::ScratchDir;

namespace {

const std::vector<unsigned char> kOld(std::begin("an old file"), std::end("an old file") - 1);

TEST(KlmeshCloseErrors, AWholeFileSaveWhoseTemporaryFailsToCloseKeepsTheOldFile) {
  ScratchDir dir;
  MemorySource source;
  klmeshtest::fillGridMesh(source.add(0, VOXEL_MESH, klmeshtest::boxOf(0, 4)), 4, 0.0f);
  const std::string out = dir.file("old.klmesh");
  klmeshtest::writeBytes(out, kOld);
  {
    SystemCallsSeen seen;
    seen.failClosesOf(".part", EIO);
    EXPECT_EQ(source.saveToFile(out.c_str()), 0);
  }
  EXPECT_EQ(klmeshtest::readBytes(out), kOld);
  // Closed as it should, the same save succeeds.
  EXPECT_EQ(source.saveToFile(out.c_str()), 1);
  EXPECT_NE(klmeshtest::readBytes(out), kOld);
  klmeshtest::freeAll(source);
}

TEST(KlmeshCloseErrors, ASubdividedSaveWhoseFileFailsToCloseIsAFailure) {
  struct Case {
    const char *name;
    int append;
    const char *failing; // the end of the name of the file whose close fails
  };
  for (const Case &c : {Case{"a new file", 0, ".part"}, Case{"an append", 1, "/kept.klmesh"}}) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    MemorySource source;
    klmeshtest::fillGridMesh(source.add(0, VOXEL_MESH, klmeshtest::boxOf(0, 10)), 10, 0.0f);
    const std::string out = dir.file("kept.klmesh");
    // An append goes onto a whole file of one frame; a new file replaces an old one.
    if (c.append)
      ASSERT_FALSE(subdivideMeshToFile(&source, out.c_str(), SubdivideParams(50, 1, 1), nullptr, 0, 0, 0).isError());
    else
      klmeshtest::writeBytes(out, kOld);
    const std::vector<unsigned char> before = klmeshtest::readBytes(out);
    ErrorChain e;
    {
      SystemCallsSeen seen;
      seen.failClosesOf(c.failing, EIO);
      e = subdivideMeshToFile(&source, out.c_str(), SubdivideParams(50, 1, 1), nullptr, c.append, 0, 0);
    }
    ASSERT_TRUE(e.isError());
    EXPECT_EQ(e.getCode(0), -2);
    EXPECT_NE(std::string(e.first()->message).find("Input/output error"), std::string::npos) << e.first()->message;
    // Either way the file is the one that was there, byte for byte: a new file's save
    // leaves the old file, and an append, whose header already named the new tables when
    // the close failed, names the old ones again and is cut back to its old length.
    EXPECT_EQ(klmeshtest::readBytes(out), before);
    klmeshtest::freeAll(source);
  }
}

} // namespace
