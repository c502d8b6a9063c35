/*
 * The C types that cross the boundary between the binding and the renderer
 * library (libKeloSDKLibrary.so). Both sides include this header, so it must stay
 * plain C: fixed-width fields, natural alignment, no C++ in the layouts.
 *
 * Ownership rules that every entry point follows:
 *  - Anything the library hands out for the caller to keep (texts returned as
 *    `char *`, arrays, records, images, blobs) is one block from C_memory_alloc
 *    and the caller frees it with C_memory_free, exactly once. C_memory_free
 *    accepts null.
 *  - Texts returned as `const char *` belong to the library and are not freed:
 *    plugin names and class names stay valid while the plugin lives, version
 *    details and property-definition texts for as long as the library is loaded.
 *  - A KeloImage handed to a callback belongs to the library for the duration of
 *    the call only.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque handles. The renderer handle is the 64-bit value that identifies one
 * renderer instance; null means "no renderer". */
typedef struct KeloSDKRenderer_ *KeloRendererHandle;
/* A width x height image of RGBA float pixels. An image handed out to the caller
 * is a single block: C_memory_free releases it together with its pixels. */
typedef struct KeloSDKImage_ *KeloImageHandle;
/* A list of texts read through getVectorSize / getVectorElement and released
 * with releaseVector (not with C_memory_free). */
typedef struct KeloSDKTextVector_ *KeloTextVectorHandle;

/* The renderer's creation and option record. Field widths and order are a
 * contract: two int32, two text pointers, six 32-bit values and the flag word,
 * naturally aligned (56 bytes on a 64-bit system). */
typedef struct KeloSDKRendererOptions {
  int32_t option1;
  int32_t option2;
  const char *text1;
  const char *text2;
  int32_t renderMode;
  int32_t option6;    /* -1 by default */
  float option7;      /* -1.0 by default */
  int32_t option8;    /* -1 by default */
  int32_t numThreads; /* 0: the library's own choice */
  int32_t option10;
  uint32_t flags; /* 0x207 by default; bit 3 keeps a real-time render running */
} KeloSDKRendererOptions;

/* Kelo_KeloRenderer_getRenderOptions hands out this record and its two texts as
 * ONE block (the texts are stored right after the record), so a single
 * C_memory_free releases everything. */

enum { KELO_SDK_OPTIONS_FLAGS_DEFAULT = 0x207, KELO_SDK_OPTIONS_FLAG_KEEP_RT_RUNNING = 0x8 };

/* Filled by Kelo_KeloRenderer_getRenderRegion; nonzero result on success. */
typedef struct KeloSDKRenderRegion {
  int32_t x;
  int32_t y;
  int32_t width;
  int32_t height;
} KeloSDKRenderRegion;

/* Filled by Kelo_KeloRenderer_getCropRegion; nonzero result on success. */
typedef struct KeloSDKCropRegion {
  int32_t sourceWidth;
  int32_t sourceHeight;
  float x;
  float y;
  float width;
  float height;
} KeloSDKCropRegion;

/* Filled by Kelo_getRenderElementInfo (nonzero on success). The caller zeroes
 * it first; name belongs to the library and lives as long as the element. */
typedef struct KeloSDKRenderElementInfo {
  int32_t type;
  const char *name;
  int32_t value;
} KeloSDKRenderElementInfo;

/* Value records as the typed property readers fill them. */
typedef struct KeloSDKVector {
  float x, y, z;
} KeloSDKVector;
typedef struct KeloSDKColor {
  float r, g, b;
} KeloSDKColor;
typedef struct KeloSDKAColor {
  float r, g, b, a;
} KeloSDKAColor;
typedef struct KeloSDKMatrix {
  KeloSDKVector v[3];
} KeloSDKMatrix;
typedef struct KeloSDKTransform {
  KeloSDKMatrix m;
  KeloSDKVector offset;
} KeloSDKTransform;

/* Statistics of a real-time render (Kelo_KeloRenderer_getRTStatistics, nonzero
 * on success). */
typedef struct KeloSDKRTStatistics {
  int32_t passes;
  float elapsedSeconds;
  float noiseLevel;
  int32_t reserved;
} KeloSDKRTStatistics;

/* One growable buffer of the two-step proxy read: readProxyFullPrepare sets
 * size (bytes); the caller points data at that many bytes of its own and
 * readProxyFullFinalize fills them. */
typedef struct KeloSDKProxyBuffer {
  void *data;
  int64_t size;
} KeloSDKProxyBuffer;

enum { KELO_SDK_PROXY_BUFFER_COUNT = 10 };

/* The buffers of the proxy read record by index. */
enum {
  KELO_SDK_PROXY_VERTICES = 0,
  KELO_SDK_PROXY_FACES = 1,
  KELO_SDK_PROXY_NORMALS = 2,
  KELO_SDK_PROXY_FACE_NORMALS = 3,
  KELO_SDK_PROXY_UV_CHANNELS = 4,
  KELO_SDK_PROXY_UV_VALUES = 5,
  KELO_SDK_PROXY_UV_FACES = 6,
  KELO_SDK_PROXY_MATERIAL_IDS = 7,
  KELO_SDK_PROXY_EDGE_VISIBILITY = 8,
  KELO_SDK_PROXY_VOXEL_INFO = 9
};

/* The record of the two-step proxy-mesh read. Buffers in order: vertices,
 * faces, normals, face normals, UV channel indices, UV values, UV faces,
 * material ids, edge visibility, voxel info. */
typedef struct KeloSDKProxyMeshData {
  int32_t status;
  int64_t readFlags;
  int32_t vertexCount;
  int32_t faceCount;
  int32_t channelCount;
  int32_t voxelCount;
  KeloSDKProxyBuffer buffers[KELO_SDK_PROXY_BUFFER_COUNT];
} KeloSDKProxyMeshData;

/* The proxy-creation record that the caller of Kelo_KeloRenderer_createProxyFile
 * fills. */
typedef struct KeloSDKProxyCreateParams {
  const char *fileName;
  int32_t previewFaces;
  int32_t facesPerVoxel;
  int32_t flags;
  int32_t reserved;
} KeloSDKProxyCreateParams;

/* One range of a sequence render: frames start, start + step, ... up to end. */
typedef struct KeloSDKFrameRange {
  int32_t start;
  int32_t end;
  int32_t step;
} KeloSDKFrameRange;

/* The export record of Kelo_KeloRenderer_exportScene (null: the library's
 * defaults). The two flags ask for compressed data; the additional entries are
 * further plugins to write, none when the count is 0. */
typedef struct KeloSDKExportSettings {
  int32_t compressed;
  int32_t reserved1;
  int32_t compressedTransforms;
  int32_t reserved2;
  int32_t additionalEntryCount;
  const void *additionalEntries;
} KeloSDKExportSettings;

/* Notification functions. The library calls them on its own threads with the
 * user data given to the setter; the wrapper's forwarders hand back what the
 * registered function returns. */
typedef int32_t (*KeloSDKUserDataCallback)(void *userData);
typedef int32_t (*KeloSDKImageUpdatedCallback)(KeloRendererHandle renderer, int64_t reserved, KeloImageHandle image,
                                               void *userData);
typedef int32_t (*KeloSDKDumpMessageCallback)(const char *message, int32_t level, void *userData);
typedef int32_t (*KeloSDKProgressCallback)(const char *message, int32_t progress, int32_t total, void *userData);
typedef int32_t (*KeloSDKRenderLastCallback)(int32_t isLast, void *userData);
typedef void (*KeloSDKBucketCallback)(int32_t x, int32_t y, int32_t width, int32_t height, const char *host,
                                      void *userData);
typedef void (*KeloSDKBucketReadyCallback)(int32_t x, int32_t y, const char *host, KeloImageHandle image,
                                           void *userData);
typedef void (*KeloSDKRenderViewChangedCallback)(const char *propertyName, void *userData);

/* Type codes of the property word array (and of getPropertyType*). */
enum {
  KELO_SDK_TYPE_INT = 0,
  KELO_SDK_TYPE_FLOAT = 1,
  KELO_SDK_TYPE_BOOL = 3,
  KELO_SDK_TYPE_VECTOR = 4,
  KELO_SDK_TYPE_COLOR = 5,
  KELO_SDK_TYPE_ACOLOR = 6,
  KELO_SDK_TYPE_MATRIX = 7,
  KELO_SDK_TYPE_TRANSFORM = 8,
  KELO_SDK_TYPE_STRING = 9,
  KELO_SDK_TYPE_PLUGIN = 10,
  KELO_SDK_TYPE_LIST = 12,
  KELO_SDK_TYPE_INT_LIST = 100,
  KELO_SDK_TYPE_FLOAT_LIST = 101,
  KELO_SDK_TYPE_VECTOR_LIST = 104,
  KELO_SDK_TYPE_COLOR_LIST = 105,
  KELO_SDK_TYPE_TEXT_ADDRESS = 200,
  /* Lists handed over by address: the code, the element count, then at byte 8 the
   * 64-bit address of count int32 values / count x, y, z float triples. The
   * library reads them during the call. */
  KELO_SDK_TYPE_INT_LIST_ADDRESS = 2000,
  KELO_SDK_TYPE_VECTOR_LIST_ADDRESS = 2004
};

/* Render states of Kelo_KeloRenderer_getState: 1, 2 and 4 mean finished,
 * 5 and above mean rendering. */
enum {
  KELO_SDK_STATE_IDLE_INITIALIZED = 0,
  KELO_SDK_STATE_IDLE_STOPPED = 1,
  KELO_SDK_STATE_IDLE_ERROR = 2,
  KELO_SDK_STATE_IDLE_FRAME_DONE = 3,
  KELO_SDK_STATE_IDLE_DONE = 4,
  KELO_SDK_STATE_PREPARING = 5,
  KELO_SDK_STATE_RENDERING = 6
};

#ifdef __cplusplus
}
#endif
