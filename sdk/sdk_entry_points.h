/*
 * The renderer library's entry points, in binding order: the ONE list from which
 * the binding declares and binds its pointers and the stand-in library defines
 * its exports. The order matters: the binder reports the first missing name.
 *
 * Use: define KELO_SDK_ENTRY(ret, name, params, args) and include this file;
 * it undefines the macro at the end. `params` is the parenthesised C parameter
 * list, `args` the parenthesised argument names, so a forwarder can be written as
 *   ret name params { return real_##name args; }
 *
 * This file is included several times on purpose (no include guard). It is C:
 * the exports have C linkage; the binding keeps its pointers in a C++ namespace
 * so that their names never clash with the exported symbols.
 *
 * Conventions (see sdk_abi.h for ownership):
 *  - `h` is the renderer handle, always first; ...ByID entry points take the
 *    plugin id second. Plugin ids 0 and -1 name no plugin.
 *  - Scene-changing calls take the auto-commit flag (0 or 1) last and return 0 on
 *    success; `int` results of readers that fill a record, of predicates and of
 *    file writers are nonzero on success / true.
 *  - `char *` results are freed by the caller with C_memory_free; `const char *`
 *    results belong to the library.
 */
#include "sdk/sdk_abi.h"

#ifndef KELO_SDK_ENTRY
#error "define KELO_SDK_ENTRY(ret, name, params, args) before including sdk/sdk_entry_points.h"
#endif

/* 1. Versions: packed numbers (top 16 bits major, then two bytes); fixed texts. */
KELO_SDK_ENTRY(uint32_t, Kelo_getSDKVersion, (void), ())
KELO_SDK_ENTRY(const char *, Kelo_getSDKVersionDetails, (void), ())
KELO_SDK_ENTRY(uint32_t, Kelo_getKeloVersion, (void), ())
KELO_SDK_ENTRY(const char *, Kelo_getKeloVersionDetails, (void), ())

/* 2. Library-wide. encodeBRDFScannedParams hands out an allocated word array. */
KELO_SDK_ENTRY(int32_t *, Kelo_encodeBRDFScannedParams, (const void *params, int32_t size, int32_t *outWordCount),
               (params, size, outWordCount))
KELO_SDK_ENTRY(void, Kelo_enableFrameBuffer, (int32_t enable), (enable))
KELO_SDK_ENTRY(void, Kelo_blendFrameBuffer, (int32_t blend), (blend))

/* 3. Renderer instance and errors. create returns null on failure and writes the
 * error code (0 when there is none). */
KELO_SDK_ENTRY(KeloRendererHandle, Kelo_KeloRenderer_create,
               (const KeloSDKRendererOptions *options, int64_t *errorCode), (options, errorCode))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_reset, (KeloRendererHandle h, int32_t flags), (h, flags))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_setImprovedDefaults, (KeloRendererHandle h, int32_t enable), (h, enable))
KELO_SDK_ENTRY(void, Kelo_KeloRenderer_release, (KeloRendererHandle h), (h))
KELO_SDK_ENTRY(int64_t, Kelo_KeloRenderer_getLastErrorCode, (KeloRendererHandle h), (h))
KELO_SDK_ENTRY(char *, Kelo_getErrorTextStringFromErrorCode, (int64_t errorCode), (errorCode))
KELO_SDK_ENTRY(char *, Kelo_KeloRenderer_getLastParserErrorFileName, (KeloRendererHandle h), (h))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_getLastParserErrorFileLine, (KeloRendererHandle h), (h))
KELO_SDK_ENTRY(char *, Kelo_KeloRenderer_getLastParserErrorText, (KeloRendererHandle h), (h))

/* 4. Mode, options and state. getRenderOptions hands out one block (record and
 * texts). getState: 1, 2, 4 finished; 5 and above rendering. */
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_setRenderMode, (KeloRendererHandle h, int32_t mode), (h, mode))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_getRenderMode, (KeloRendererHandle h), (h))
KELO_SDK_ENTRY(void, Kelo_KeloRenderer_setRenderOptions, (KeloRendererHandle h, const KeloSDKRendererOptions *options),
               (h, options))
KELO_SDK_ENTRY(KeloSDKRendererOptions *, Kelo_KeloRenderer_getRenderOptions, (KeloRendererHandle h), (h))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_showFrameBuffer, (KeloRendererHandle h, int32_t show), (h, show))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_isFrameBufferShown, (KeloRendererHandle h), (h))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_getBoundingBox,
               (KeloRendererHandle h, KeloSDKVector *boxMin, KeloSDKVector *boxMax), (h, boxMin, boxMax))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_getState, (KeloRendererHandle h), (h))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_pauseRT, (KeloRendererHandle h, int32_t pause), (h, pause))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_getPauseRTStatus, (KeloRendererHandle h), (h))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_getRTStatistics, (KeloRendererHandle h, KeloSDKRTStatistics *stats),
               (h, stats))

/* 5. Frame-buffer window. Window handles are opaque integers (0: none).
 * getKfbState hands out an allocated blob and its size. */
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_enableKFBInteractivity, (KeloRendererHandle h, int32_t enable), (h, enable))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_isKFBInteractivityEnabled, (KeloRendererHandle h), (h))
KELO_SDK_ENTRY(int64_t, Kelo_KeloRenderer_getKfbWindowHandle, (KeloRendererHandle h), (h))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_setKfbParentWindowHandle, (KeloRendererHandle h, int64_t parent), (h, parent))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_setKfbPositionAndSize,
               (KeloRendererHandle h, int32_t x, int32_t y, int32_t width, int32_t height), (h, x, y, width, height))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_getKfbPositionAndSize,
               (KeloRendererHandle h, int32_t *x, int32_t *y, int32_t *width, int32_t *height),
               (h, x, y, width, height))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_setKfbAlwaysOnTop, (KeloRendererHandle h, int32_t onTop), (h, onTop))
KELO_SDK_ENTRY(void *, Kelo_KeloRenderer_getKfbState, (KeloRendererHandle h, int32_t *size), (h, size))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_setKfbState, (KeloRendererHandle h, const void *state, int32_t size),
               (h, state, size))

/* 6. Frames and animation. */
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_setCurrentFrame, (KeloRendererHandle h, int32_t frame), (h, frame))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_getCurrentFrame, (KeloRendererHandle h), (h))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_getCurrentSequenceFrame, (KeloRendererHandle h), (h))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_setCurrentTime, (KeloRendererHandle h, double time), (h, time))
KELO_SDK_ENTRY(double, Kelo_KeloRenderer_getCurrentTime, (KeloRendererHandle h), (h))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_setAnimateProperties, (KeloRendererHandle h, int32_t animate), (h, animate))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_getAnimateProperties, (KeloRendererHandle h), (h))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_clearAllFrameValuesUpToTime, (KeloRendererHandle h, double time), (h, time))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_isPropertyAnimatedByID,
               (KeloRendererHandle h, int64_t id, const char *property), (h, id, property))

/* 7. Distributed-rendering hosts: ';'-separated texts; the getters hand out an
 * allocated text (or null) and write its length. */
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_clientAddHosts, (KeloRendererHandle h, const char *hosts), (h, hosts))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_clientRemoveHosts, (KeloRendererHandle h, const char *hosts), (h, hosts))
KELO_SDK_ENTRY(char *, Kelo_KeloRenderer_clientGetAllHosts, (KeloRendererHandle h, int32_t *length), (h, length))
KELO_SDK_ENTRY(char *, Kelo_KeloRenderer_clientGetActiveHosts, (KeloRendererHandle h, int32_t *length), (h, length))
KELO_SDK_ENTRY(char *, Kelo_KeloRenderer_clientGetInactiveHosts, (KeloRendererHandle h, int32_t *length), (h, length))

/* 8. Scenes and rendering. load/append return 0 on success; the render starters
 * return 0 when the render started (a sequence renders its ranges in order);
 * exportScene returns 0 when written. */
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_load, (KeloRendererHandle h, const char *path, int32_t autoCommit),
               (h, path, autoCommit))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_loadAsText, (KeloRendererHandle h, const char *text, int32_t autoCommit),
               (h, text, autoCommit))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_append, (KeloRendererHandle h, const char *path, int32_t autoCommit),
               (h, path, autoCommit))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_appendAsText, (KeloRendererHandle h, const char *text, int32_t autoCommit),
               (h, text, autoCommit))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_renderImage, (KeloRendererHandle h), (h))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_render, (KeloRendererHandle h), (h))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_startSync, (KeloRendererHandle h), (h))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_renderSequence,
               (KeloRendererHandle h, const KeloSDKFrameRange *ranges, int32_t count), (h, ranges, count))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_continueSequence, (KeloRendererHandle h), (h))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_exportScene,
               (KeloRendererHandle h, const char *path, const KeloSDKExportSettings *settings), (h, path, settings))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_bucketRenderNearest, (KeloRendererHandle h, int32_t x, int32_t y), (h, x, y))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_setCurrentCameraByID, (KeloRendererHandle h, int64_t id), (h, id))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_setCurrentCamera, (KeloRendererHandle h, const char *cameraName),
               (h, cameraName))

/* 9. Plugins and properties by text. Property texts are allocated (null: none);
 * plugin names and class names belong to the library. Type queries give the
 * word-array type code, -1 when unknown. */
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_setPropertyValueByID,
               (KeloRendererHandle h, int64_t id, const char *property, const char *value, int32_t autoCommit),
               (h, id, property, value, autoCommit))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_setPropertyValueAtTimeByID,
               (KeloRendererHandle h, int64_t id, const char *property, const char *value, double time,
                int32_t autoCommit),
               (h, id, property, value, time, autoCommit))
KELO_SDK_ENTRY(char *, Kelo_KeloRenderer_getPropertyValue,
               (KeloRendererHandle h, const char *pluginName, const char *property), (h, pluginName, property))
KELO_SDK_ENTRY(char *, Kelo_KeloRenderer_getPropertyValueByID, (KeloRendererHandle h, int64_t id, const char *property),
               (h, id, property))
KELO_SDK_ENTRY(KeloTextVectorHandle, Kelo_KeloRenderer_getPluginNames, (KeloRendererHandle h), (h))
KELO_SDK_ENTRY(KeloTextVectorHandle, Kelo_KeloRenderer_getPluginClassNames, (KeloRendererHandle h), (h))
KELO_SDK_ENTRY(const char *, Kelo_KeloRenderer_getPluginType, (KeloRendererHandle h, const char *pluginName),
               (h, pluginName))
KELO_SDK_ENTRY(const char *, Kelo_KeloRenderer_getPluginTypeByID, (KeloRendererHandle h, int64_t id), (h, id))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_getPropertyType,
               (KeloRendererHandle h, const char *pluginName, const char *property), (h, pluginName, property))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_getPropertyTypeByID, (KeloRendererHandle h, int64_t id, const char *property),
               (h, id, property))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_getPropertyElementsCountByID,
               (KeloRendererHandle h, int64_t id, const char *property), (h, id, property))
KELO_SDK_ENTRY(int64_t *, Kelo_KeloRenderer_getPluginIDsOfType,
               (KeloRendererHandle h, const char *className, int32_t *count), (h, className, count))
KELO_SDK_ENTRY(KeloTextVectorHandle, Kelo_KeloRenderer_getPropertyNames, (KeloRendererHandle h, const char *pluginName),
               (h, pluginName))
KELO_SDK_ENTRY(KeloTextVectorHandle, Kelo_KeloRenderer_getPropertyNamesByID, (KeloRendererHandle h, int64_t id),
               (h, id))
KELO_SDK_ENTRY(KeloTextVectorHandle, Kelo_KeloRenderer_getClassPropertyNames,
               (KeloRendererHandle h, const char *className), (h, className))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_pluginExists, (KeloRendererHandle h, const char *pluginName), (h, pluginName))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_pluginExistsByID, (KeloRendererHandle h, int64_t id), (h, id))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_pluginClassExists, (KeloRendererHandle h, const char *className),
               (h, className))
KELO_SDK_ENTRY(int64_t, Kelo_KeloRenderer_getPluginID, (KeloRendererHandle h, const char *pluginName), (h, pluginName))
KELO_SDK_ENTRY(const char *, Kelo_KeloRenderer_getPluginName, (KeloRendererHandle h, int64_t id), (h, id))

/* 10. Image and progress. getImage hands out an image (C_memory_free). The wait
 * calls return nonzero when the event happened within the time-out. */
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_stop, (KeloRendererHandle h), (h))
KELO_SDK_ENTRY(KeloImageHandle, Kelo_KeloRenderer_getImage, (KeloRendererHandle h), (h))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_saveKfbToFile, (KeloRendererHandle h, const char *path), (h, path))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_getWidth, (KeloRendererHandle h), (h))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_getHeight, (KeloRendererHandle h), (h))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_getImageSize, (KeloRendererHandle h, int32_t *width, int32_t *height),
               (h, width, height))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_setImageSizeEx,
               (KeloRendererHandle h, int32_t width, int32_t height, int32_t resetCropRegion,
                int32_t resetRenderRegion),
               (h, width, height, resetCropRegion, resetRenderRegion))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_setRenderRegion,
               (KeloRendererHandle h, int32_t x, int32_t y, int32_t width, int32_t height), (h, x, y, width, height))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_getRenderRegion, (KeloRendererHandle h, KeloSDKRenderRegion *region),
               (h, region))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_setCropRegion,
               (KeloRendererHandle h, int32_t sourceWidth, int32_t sourceHeight, float x, float y, float width,
                float height),
               (h, sourceWidth, sourceHeight, x, y, width, height))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_getCropRegion, (KeloRendererHandle h, KeloSDKCropRegion *region), (h, region))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_isImageReady, (KeloRendererHandle h), (h))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_isRendering, (KeloRendererHandle h), (h))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_isAborted, (KeloRendererHandle h), (h))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_isSequenceDone, (KeloRendererHandle h), (h))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_waitImageReady, (KeloRendererHandle h, int32_t timeoutMs), (h, timeoutMs))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_waitSequenceDone, (KeloRendererHandle h, int32_t timeoutMs), (h, timeoutMs))

/* 11. Plugin creation and definitions. A definition is an opaque value (0: none)
 * for the Kelo_PluginUtils_ group. newPlugin makes a name when given null. */
KELO_SDK_ENTRY(int64_t, Kelo_KeloRenderer_getPropertyDefinition,
               (KeloRendererHandle h, int64_t id, const char *property), (h, id, property))
KELO_SDK_ENTRY(int64_t, Kelo_KeloRenderer_getPropertyDefinitionFromClass,
               (KeloRendererHandle h, const char *className, const char *property), (h, className, property))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_newPlugin,
               (KeloRendererHandle h, const char *pluginName, const char *className, int32_t autoCommit, int64_t *id),
               (h, pluginName, className, autoCommit, id))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_deletePlugin,
               (KeloRendererHandle h, const char *pluginName, int32_t autoCommit), (h, pluginName, autoCommit))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_deletePluginByID, (KeloRendererHandle h, int64_t id, int32_t autoCommit),
               (h, id, autoCommit))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_replacePluginByID,
               (KeloRendererHandle h, int64_t id, int64_t newId, int32_t autoCommit), (h, id, newId, autoCommit))

/* 12. Callbacks: (h, function, userData); (null, null) removes. The library calls
 * them on its own thread. */
KELO_SDK_ENTRY(void, Kelo_KeloRenderer_setBucketInitCallback,
               (KeloRendererHandle h, KeloSDKBucketCallback callback, void *userData), (h, callback, userData))
KELO_SDK_ENTRY(void, Kelo_KeloRenderer_setBucketReadyCallback,
               (KeloRendererHandle h, KeloSDKBucketReadyCallback callback, void *userData), (h, callback, userData))
KELO_SDK_ENTRY(void, Kelo_KeloRenderer_setBucketFailedCallback,
               (KeloRendererHandle h, KeloSDKBucketCallback callback, void *userData), (h, callback, userData))
KELO_SDK_ENTRY(void, Kelo_KeloRenderer_setRenderStartCallback,
               (KeloRendererHandle h, KeloSDKUserDataCallback callback, void *userData), (h, callback, userData))
KELO_SDK_ENTRY(void, Kelo_KeloRenderer_setImageUpdatedCallback,
               (KeloRendererHandle h, KeloSDKImageUpdatedCallback callback, void *userData), (h, callback, userData))
KELO_SDK_ENTRY(void, Kelo_KeloRenderer_setImageReadyCallback,
               (KeloRendererHandle h, KeloSDKUserDataCallback callback, void *userData), (h, callback, userData))
KELO_SDK_ENTRY(void, Kelo_KeloRenderer_setDumpMessageCallback,
               (KeloRendererHandle h, KeloSDKDumpMessageCallback callback, void *userData), (h, callback, userData))
KELO_SDK_ENTRY(void, Kelo_KeloRenderer_setRendererCloseCallback,
               (KeloRendererHandle h, KeloSDKUserDataCallback callback, void *userData), (h, callback, userData))
KELO_SDK_ENTRY(void, Kelo_KeloRenderer_setSequenceStartCallback,
               (KeloRendererHandle h, KeloSDKUserDataCallback callback, void *userData), (h, callback, userData))
KELO_SDK_ENTRY(void, Kelo_KeloRenderer_setSequenceDoneCallback,
               (KeloRendererHandle h, KeloSDKUserDataCallback callback, void *userData), (h, callback, userData))
KELO_SDK_ENTRY(void, Kelo_KeloRenderer_setProgressCallback,
               (KeloRendererHandle h, KeloSDKProgressCallback callback, void *userData), (h, callback, userData))
KELO_SDK_ENTRY(void, Kelo_KeloRenderer_setRenderViewChangedCallback,
               (KeloRendererHandle h, KeloSDKRenderViewChangedCallback callback, void *userData),
               (h, callback, userData))
KELO_SDK_ENTRY(void, Kelo_KeloRenderer_setRenderLastCallback,
               (KeloRendererHandle h, KeloSDKRenderLastCallback callback, void *userData), (h, callback, userData))
KELO_SDK_ENTRY(void, Kelo_KeloRenderer_setKFBClosedCallback,
               (KeloRendererHandle h, KeloSDKUserDataCallback callback, void *userData), (h, callback, userData))
KELO_SDK_ENTRY(void, Kelo_KeloRenderer_setRTImageUpdateDifference, (KeloRendererHandle h, float difference),
               (h, difference))
KELO_SDK_ENTRY(void, Kelo_KeloRenderer_setRTImageUpdateTimeout, (KeloRendererHandle h, int32_t timeoutMs),
               (h, timeoutMs))
KELO_SDK_ENTRY(void, Kelo_KeloRenderer_setKeepRTframesInCallback, (KeloRendererHandle h, int32_t keep), (h, keep))
KELO_SDK_ENTRY(void, Kelo_KeloRenderer_setKeepBucketsInCallback, (KeloRendererHandle h, int32_t keep), (h, keep))

/* 13. Colour utility and typed property reads: nonzero on success. The byte-array
 * read hands out one allocated word-array value (also stored in *out) and writes
 * its size in words. */
KELO_SDK_ENTRY(int32_t, Kelo_getBlackBodyColorRGB, (float temperature, KeloSDKColor *color), (temperature, color))
KELO_SDK_ENTRY(int32_t, Kelo_getPropertyInt,
               (KeloRendererHandle h, const char *pluginName, const char *property, int32_t *value),
               (h, pluginName, property, value))
KELO_SDK_ENTRY(int32_t, Kelo_getPropertyIntByID,
               (KeloRendererHandle h, int64_t id, const char *property, int32_t *value), (h, id, property, value))
KELO_SDK_ENTRY(int32_t, Kelo_getPropertyFloat,
               (KeloRendererHandle h, const char *pluginName, const char *property, float *value),
               (h, pluginName, property, value))
KELO_SDK_ENTRY(int32_t, Kelo_getPropertyFloatByID,
               (KeloRendererHandle h, int64_t id, const char *property, float *value), (h, id, property, value))
KELO_SDK_ENTRY(int32_t, Kelo_getPropertyBool,
               (KeloRendererHandle h, const char *pluginName, const char *property, int32_t *value),
               (h, pluginName, property, value))
KELO_SDK_ENTRY(int32_t, Kelo_getPropertyBoolByID,
               (KeloRendererHandle h, int64_t id, const char *property, int32_t *value), (h, id, property, value))
KELO_SDK_ENTRY(int32_t, Kelo_getPropertyColor,
               (KeloRendererHandle h, const char *pluginName, const char *property, KeloSDKColor *value),
               (h, pluginName, property, value))
KELO_SDK_ENTRY(int32_t, Kelo_getPropertyColorByID,
               (KeloRendererHandle h, int64_t id, const char *property, KeloSDKColor *value), (h, id, property, value))
KELO_SDK_ENTRY(int32_t, Kelo_getPropertyAColor,
               (KeloRendererHandle h, const char *pluginName, const char *property, KeloSDKAColor *value),
               (h, pluginName, property, value))
KELO_SDK_ENTRY(int32_t, Kelo_getPropertyAColorByID,
               (KeloRendererHandle h, int64_t id, const char *property, KeloSDKAColor *value), (h, id, property, value))
KELO_SDK_ENTRY(int32_t, Kelo_getPropertyVector,
               (KeloRendererHandle h, const char *pluginName, const char *property, KeloSDKVector *value),
               (h, pluginName, property, value))
KELO_SDK_ENTRY(int32_t, Kelo_getPropertyVectorByID,
               (KeloRendererHandle h, int64_t id, const char *property, KeloSDKVector *value), (h, id, property, value))
KELO_SDK_ENTRY(int32_t, Kelo_getPropertyMatrix,
               (KeloRendererHandle h, const char *pluginName, const char *property, KeloSDKMatrix *value),
               (h, pluginName, property, value))
KELO_SDK_ENTRY(int32_t, Kelo_getPropertyMatrixByID,
               (KeloRendererHandle h, int64_t id, const char *property, KeloSDKMatrix *value), (h, id, property, value))
KELO_SDK_ENTRY(int32_t, Kelo_getPropertyTransform,
               (KeloRendererHandle h, const char *pluginName, const char *property, KeloSDKTransform *value),
               (h, pluginName, property, value))
KELO_SDK_ENTRY(int32_t, Kelo_getPropertyTransformByID,
               (KeloRendererHandle h, int64_t id, const char *property, KeloSDKTransform *value),
               (h, id, property, value))
KELO_SDK_ENTRY(int32_t, Kelo_getPropertyObjectByID,
               (KeloRendererHandle h, int64_t id, const char *property, int64_t *pluginId), (h, id, property, pluginId))
KELO_SDK_ENTRY(void *, Kelo_getPropertyByteArrayByID,
               (KeloRendererHandle h, int64_t id, const char *property, void **out, int32_t *size),
               (h, id, property, out, size))

/* 14. Property writes as word arrays (see the value writer), raw bytes, commit.
 * 0 on success. */
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_setPropertyBytesValueByID,
               (KeloRendererHandle h, int64_t id, const char *property, const int32_t *words, int32_t autoCommit),
               (h, id, property, words, autoCommit))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_setPropertyBytesValueAtTimeByID,
               (KeloRendererHandle h, int64_t id, const char *property, const int32_t *words, double time,
                int32_t autoCommit),
               (h, id, property, words, time, autoCommit))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_setPropertyBytesValueRawByID,
               (KeloRendererHandle h, int64_t id, const char *property, const void *bytes, int32_t size,
                int32_t autoCommit),
               (h, id, property, bytes, size, autoCommit))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_setPropertyBytesValueRawAtTimeByID,
               (KeloRendererHandle h, int64_t id, const char *property, const void *bytes, int32_t size, double time,
                int32_t autoCommit),
               (h, id, property, bytes, size, time, autoCommit))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_commit, (KeloRendererHandle h, int32_t flags), (h, flags))

/* 15. Picking, proxies and light caches. pickPluginByXY returns an id or -1;
 * pickPluginsByXY an allocated id array. The proxy readers are nonzero on
 * success; createProxyFile returns 0 on success (transforms may be null). The
 * cache sizes are bytes; the savers are nonzero on success. */
KELO_SDK_ENTRY(int64_t, Kelo_KeloRenderer_pickPluginByXY, (KeloRendererHandle h, int32_t x, int32_t y), (h, x, y))
KELO_SDK_ENTRY(int64_t *, Kelo_KeloRenderer_pickPluginsByXY,
               (KeloRendererHandle h, int32_t x, int32_t y, int32_t *count), (h, x, y, count))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_readProxyPreview,
               (KeloRendererHandle h, const char *path, float **vertices, int32_t *vertexCount, int32_t **faces,
                int32_t *faceCount),
               (h, path, vertices, vertexCount, faces, faceCount))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_readProxyFullPrepare,
               (KeloRendererHandle h, const char *path, KeloSDKProxyMeshData *data), (h, path, data))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_readProxyFullFinalize, (KeloRendererHandle h, KeloSDKProxyMeshData *data),
               (h, data))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_createProxyFile,
               (KeloRendererHandle h, int32_t flags, int32_t meshCount, const int64_t *meshIds,
                const KeloSDKTransform *transforms, const KeloSDKProxyCreateParams *params),
               (h, flags, meshCount, meshIds, transforms, params))
KELO_SDK_ENTRY(int64_t, Kelo_KeloRenderer_getIrradianceMapSize, (KeloRendererHandle h), (h))
KELO_SDK_ENTRY(int64_t, Kelo_KeloRenderer_getLightCacheSize, (KeloRendererHandle h), (h))
KELO_SDK_ENTRY(int64_t, Kelo_KeloRenderer_getPhotonMapSize, (KeloRendererHandle h), (h))
KELO_SDK_ENTRY(int64_t, Kelo_KeloRenderer_getCausticsSize, (KeloRendererHandle h), (h))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_saveIrradianceMapFile, (KeloRendererHandle h, const char *path), (h, path))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_saveLightCacheFile, (KeloRendererHandle h, const char *path), (h, path))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_savePhotonMapFile, (KeloRendererHandle h, const char *path), (h, path))
KELO_SDK_ENTRY(int32_t, Kelo_KeloRenderer_saveCausticsFile, (KeloRendererHandle h, const char *path), (h, path))

/* 16. Text vectors. Elements belong to the vector; releaseVector frees it. */
KELO_SDK_ENTRY(const char *, getVectorElement, (KeloTextVectorHandle vector, int32_t index), (vector, index))
KELO_SDK_ENTRY(int32_t, getVectorSize, (KeloTextVectorHandle vector), (vector))
KELO_SDK_ENTRY(void, releaseVector, (KeloTextVectorHandle vector), (vector))

/* 17. Property definitions, by the opaque definition value. Texts belong to the
 * library; type is -1 for an unknown definition, the element count -1 when the
 * property is not a list. */
KELO_SDK_ENTRY(const char *, Kelo_PluginUtils_getPropertyDefaultValue, (int64_t definition), (definition))
KELO_SDK_ENTRY(const char *, Kelo_PluginUtils_getPropertyDescription, (int64_t definition), (definition))
KELO_SDK_ENTRY(const char *, Kelo_PluginUtils_getPropertyUIGuides, (int64_t definition), (definition))
KELO_SDK_ENTRY(const char *, Kelo_PluginUtils_getPropertyName, (int64_t definition), (definition))
KELO_SDK_ENTRY(int32_t, Kelo_PluginUtils_getPropertyType, (int64_t definition), (definition))
KELO_SDK_ENTRY(int32_t, Kelo_PluginUtils_getPropertyElementsCount, (int64_t definition), (definition))

/* 18. Images. The encoders hand out an allocated buffer and return its byte
 * count (0 on failure); the file writers and in-place operations are nonzero on
 * success; the operations that return an image hand out a new one. */
KELO_SDK_ENTRY(int64_t, KeloImage_compressToJpeg,
               (KeloImageHandle image, int32_t quality, void **buffer, int32_t reserved),
               (image, quality, buffer, reserved))
KELO_SDK_ENTRY(int64_t, KeloImage_compressToPng,
               (KeloImageHandle image, int32_t preserveAlpha, void **buffer, int32_t reserved),
               (image, preserveAlpha, buffer, reserved))
KELO_SDK_ENTRY(int64_t, KeloImage_convertToBmp,
               (KeloImageHandle image, int32_t preserveAlpha, void **buffer, int32_t reserved),
               (image, preserveAlpha, buffer, reserved))
KELO_SDK_ENTRY(int32_t, KeloImage_compressToJpegFile, (KeloImageHandle image, const char *path, int32_t quality),
               (image, path, quality))
KELO_SDK_ENTRY(int32_t, KeloImage_compressToPngFile, (KeloImageHandle image, const char *path, int32_t preserveAlpha),
               (image, path, preserveAlpha))
KELO_SDK_ENTRY(int32_t, KeloImage_SaveToBmpFile, (KeloImageHandle image, const char *path, int32_t preserveAlpha),
               (image, path, preserveAlpha))
KELO_SDK_ENTRY(void *, KeloImage_toBitmapData, (KeloImageHandle image, int64_t *size), (image, size))
KELO_SDK_ENTRY(KeloImageHandle, KeloImage_crop,
               (KeloImageHandle image, int32_t x, int32_t y, int32_t width, int32_t height),
               (image, x, y, width, height))
KELO_SDK_ENTRY(KeloImageHandle, KeloImage_downscale, (KeloImageHandle image, int32_t width, int32_t height),
               (image, width, height))
KELO_SDK_ENTRY(KeloImageHandle, KeloImage_fitIn, (KeloImageHandle image, int32_t width, int32_t height),
               (image, width, height))
KELO_SDK_ENTRY(KeloImageHandle, KeloImage_fitOut, (KeloImageHandle image, int32_t width, int32_t height),
               (image, width, height))
KELO_SDK_ENTRY(KeloImageHandle, KeloImage_cutIn, (KeloImageHandle image, int32_t width, int32_t height),
               (image, width, height))
KELO_SDK_ENTRY(KeloImageHandle, KeloImage_crop_downscale,
               (KeloImageHandle image, int32_t x, int32_t y, int32_t width, int32_t height, int32_t dstWidth,
                int32_t dstHeight),
               (image, x, y, width, height, dstWidth, dstHeight))
KELO_SDK_ENTRY(KeloImageHandle, KeloImage_clone, (KeloImageHandle image), (image))
KELO_SDK_ENTRY(KeloImageHandle, KeloImage_create, (int32_t width, int32_t height), (width, height))
KELO_SDK_ENTRY(int32_t, KeloImage_getSize, (KeloImageHandle image, int32_t *width, int32_t *height),
               (image, width, height))
KELO_SDK_ENTRY(int64_t, KeloImage_getMemorySize, (KeloImageHandle image), (image))
KELO_SDK_ENTRY(float *, KeloImage_getPixelDataPointerAndPixelCount, (KeloImageHandle image, int64_t *pixelCount),
               (image, pixelCount))
KELO_SDK_ENTRY(int32_t, KeloImage_drawImage,
               (KeloImageHandle destination, KeloImageHandle source, int32_t x, int32_t y), (destination, source, x, y))
KELO_SDK_ENTRY(int32_t, KeloImage_addColor, (KeloImageHandle image, const KeloSDKAColor *color), (image, color))
KELO_SDK_ENTRY(int32_t, KeloImage_changeExposure, (KeloImageHandle image, float exposure), (image, exposure))
KELO_SDK_ENTRY(int32_t, KeloImage_changeGamma, (KeloImageHandle image, float gamma), (image, gamma))
KELO_SDK_ENTRY(int32_t, KeloImage_changeContrast, (KeloImageHandle image, float contrast), (image, contrast))
KELO_SDK_ENTRY(int32_t, KeloImage_makeNegative, (KeloImageHandle image), (image))

/* 19. Render elements. newRenderElementPlugin returns 0 on success;
 * getRenderElementPlugin the first element of a type or -1; the list is an
 * allocated id array (null when empty); info is nonzero on success; data and
 * image are handed out. */
KELO_SDK_ENTRY(int32_t, Kelo_newRenderElementPlugin,
               (KeloRendererHandle h, int32_t type, const char *text1, const char *text2, int64_t *id),
               (h, type, text1, text2, id))
KELO_SDK_ENTRY(int64_t, Kelo_getRenderElementPlugin, (KeloRendererHandle h, int32_t type), (h, type))
KELO_SDK_ENTRY(int64_t *, Kelo_getRenderElementPluginsList, (KeloRendererHandle h, int32_t type, int32_t *count),
               (h, type, count))
KELO_SDK_ENTRY(int32_t, Kelo_getRenderElementInfo, (KeloRendererHandle h, int64_t id, KeloSDKRenderElementInfo *info),
               (h, id, info))
KELO_SDK_ENTRY(void *, Kelo_getRenderElementData, (KeloRendererHandle h, int64_t id, int64_t *size), (h, id, size))
KELO_SDK_ENTRY(KeloImageHandle, Kelo_getRenderElementAsImage, (KeloRendererHandle h, int64_t id), (h, id))

/* 20. Memory of the library: everything it hands out is freed here. */
KELO_SDK_ENTRY(void, C_memory_free, (void *pointer), (pointer))
KELO_SDK_ENTRY(void *, C_memory_alloc, (size_t size), (size))

#undef KELO_SDK_ENTRY
