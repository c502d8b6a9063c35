// Release of the host's handles: a set reference is released once and unset, an unset one
// is never handed to the host (the host stand-in counts refused releases), and the guard
// releases on every way out of its scope.
#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/host-api/host_test_builder.h"
#include "plugin/host_handles.h"

using namespace KeloPlugin;

namespace {

struct HostHandles : ::testing::Test {
  SUModelRef model = KeloHostTest_ModelCreate();
  SUFaceRef face{nullptr};
  KeloHostHandleCounts before{};

  void SetUp() override {
    SUEntitiesRef top{nullptr};
    ASSERT_EQ(SU_ERROR_NONE, SUModelGetEntities(model, &top));
    const SUPoint3D square[] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    face = KeloHostTest_EntitiesAddFace(top, square, 4, 0, nullptr, nullptr);
    ASSERT_NE(nullptr, face.ptr);
    before = KeloHostTest_HandleCounts();
  }
  void TearDown() override { KeloHostTest_ModelRelease(model); }

  // One handle of every kind, made by the host.
  struct Handles {
    SUStringRef text{nullptr};
    SUTypedValueRef value{nullptr};
    SUUVHelperRef uv{nullptr};
    SUMeshHelperRef mesh{nullptr};
  };
  void make(Handles &h) {
    ASSERT_EQ(SU_ERROR_NONE, SUStringCreate(&h.text));
    ASSERT_EQ(SU_ERROR_NONE, SUTypedValueCreate(&h.value));
    ASSERT_EQ(SU_ERROR_NONE, SUFaceGetUVHelper(face, true, true, SUTextureWriterRef{nullptr}, &h.uv));
    ASSERT_EQ(SU_ERROR_NONE, SUMeshHelperCreateWithUVHelper(&h.mesh, face, h.uv));
  }
  void expectAlive(size_t extra) {
    const KeloHostHandleCounts now = KeloHostTest_HandleCounts();
    EXPECT_EQ(before.strings + extra, now.strings);
    EXPECT_EQ(before.typed_values + extra, now.typed_values);
    EXPECT_EQ(before.uv_helpers + extra, now.uv_helpers);
    EXPECT_EQ(before.mesh_helpers + extra, now.mesh_helpers);
    EXPECT_EQ(before.refused_releases, now.refused_releases) << "an unset reference reached the host";
  }
};

TEST_F(HostHandles, ASetReferenceIsReleasedOnceAndUnsetOnesNeverReachTheHost) {
  Handles h;
  make(h);
  expectAlive(1);
  for (int round = 0; round < 2; ++round) {
    releaseHostHandle(&h.mesh);
    releaseHostHandle(&h.uv);
    releaseHostHandle(&h.value);
    releaseHostHandle(&h.text);
    EXPECT_EQ(nullptr, h.text.ptr);
    EXPECT_EQ(nullptr, h.value.ptr);
    EXPECT_EQ(nullptr, h.uv.ptr);
    EXPECT_EQ(nullptr, h.mesh.ptr);
    expectAlive(0);
  }
  releaseHostHandle(static_cast<SUStringRef *>(nullptr));
  releaseHostHandle(static_cast<SUMeshHelperRef *>(nullptr));
  expectAlive(0);
}

TEST_F(HostHandles, GuardsReleaseOnEveryWayOutOfTheirScope) {
  // Guards made before the handles exist release what the references hold when they end.
  auto readAndLeave = [&](bool raise) {
    Handles h;
    HostHandleGuard textGuard(&h.text);
    HostHandleGuard valueGuard(&h.value);
    HostHandleGuard uvGuard(&h.uv);
    HostHandleGuard meshGuard(&h.mesh);
    make(h);
    expectAlive(1);
    if (raise) throw std::runtime_error("read failed");
  };
  readAndLeave(false);
  expectAlive(0);
  EXPECT_THROW(readAndLeave(true), std::runtime_error);
  expectAlive(0);

  // A guard over a reference that was never set, or was released early, does nothing.
  {
    Handles h;
    HostHandleGuard uvGuard(&h.uv);
    HostHandleGuard meshGuard(&h.mesh);
    ASSERT_EQ(SU_ERROR_NONE, SUFaceGetUVHelper(face, true, true, SUTextureWriterRef{nullptr}, &h.uv));
    releaseHostHandle(&h.uv);
  }
  expectAlive(0);
}

} // namespace
