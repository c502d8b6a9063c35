# What `cmake --install <build> --prefix <P>` lays out (README: Installing):
#
#   P/bin/                          ply2klmesh klimg2exr kdenoise lenscal kelodr_check
#   P/lib/kelo/                     the bridge library and the host plug-in, with what they read
#                                   beside themselves: libkelocefapi.so, libkelowindowsystem.so,
#                                   KeloPlugins.json, scenes/ (the preview swatches, the IES
#                                   light preview),
#                                   kelozoui-linux-x64/kelozoui (the interface application's
#                                   stand-in), KfS2015.so KfS2016.so KfS2017.so; the renderer
#                                   library's stand-in kelolumkit/bin/libKeloSDKLibrary.so only
#                                   when asked for: cmake --install BUILD --component sdk-standin
#   P/include/kelocefapi/           kelocef_api.h, the bridge's C interface (C or C++)
#   P/lib/pkgconfig/kelocefapi.pc   pkg-config --cflags --libs kelocefapi
#   P/lib/cmake/KeloCefApi/         find_package(KeloCefApi): the target KeloCefApi::kelocefapi
#   P/share/doc/kelo/README.md      the README, which lenscal's Help opens (the build keeps a
#                                   copy at the same place under the build folder)
#
# The test-only programs (lensprobe, klimg_sample, image_dump, abc2json, abcsample,
# klscene_dump, the demo host) and the host's own API stand-in are not installed.

include(GNUInstallDirs)

set(KELO_INSTALL_PLUGIN_DIR ${CMAKE_INSTALL_LIBDIR}/kelo)

install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kelo)

# The side files and the interface's description first: they need no build, and they are
# installed whole before the first built file that may still be missing is looked for.
if(TARGET kelocefapi)
  install(FILES ${CMAKE_SOURCE_DIR}/kelocef/kelocefapi/KeloPlugins.json DESTINATION ${KELO_INSTALL_PLUGIN_DIR})
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/kelocef/kelocefapi/scenes/ DESTINATION ${KELO_INSTALL_PLUGIN_DIR}/scenes)
  install(FILES ${CMAKE_SOURCE_DIR}/kelocef/kelocefapi/kelocef_api.h
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kelocefapi)

  # pkg-config and CMake find the library where it lies with its side files; a program
  # linked against it gets that folder as its run path. Both files find the prefix from
  # where they lie, so an install with --prefix elsewhere than the configured one works.
  file(RELATIVE_PATH KELO_PC_TO_PREFIX "/kelo-prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/kelo-prefix")
  set(KELO_PC_LIBDIR "\${prefix}/${KELO_INSTALL_PLUGIN_DIR}")
  set(KELO_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
  configure_file(${CMAKE_SOURCE_DIR}/cmake/kelocefapi.pc.in ${CMAKE_BINARY_DIR}/install/kelocefapi.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/install/kelocefapi.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

  include(CMakePackageConfigHelpers)
  configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/KeloCefApiConfig.cmake.in
                                ${CMAKE_BINARY_DIR}/install/KeloCefApiConfig.cmake
                                INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/KeloCefApi
                                PATH_VARS KELO_INSTALL_PLUGIN_DIR CMAKE_INSTALL_INCLUDEDIR)
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/install/KeloCefApiConfigVersion.cmake
                                   VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_BINARY_DIR}/install/KeloCefApiConfig.cmake
                ${CMAKE_BINARY_DIR}/install/KeloCefApiConfigVersion.cmake
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/KeloCefApi)
endif()

foreach(program ply2klmesh klimg2exr kdenoise lenscal kelodr_check)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

if(TARGET kelocefapi)
  # The bridge finds its window layer beside itself ($ORIGIN), as in the build's bin/.
  install(TARGETS kelocefapi kelowindowsystem LIBRARY DESTINATION ${KELO_INSTALL_PLUGIN_DIR})
endif()

if(TARGET kelozoui)
  install(TARGETS kelozoui RUNTIME DESTINATION ${KELO_INSTALL_PLUGIN_DIR}/kelozoui-linux-x64)
endif()

if(TARGET KfS2017)
  # The plug-in's own scenes (the IES light preview) beside the bridge's swatches.
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/plugin/scenes/ DESTINATION ${KELO_INSTALL_PLUGIN_DIR}/scenes)
endif()

foreach(plugin KfS2017 KfS2015 KfS2016)
  if(TARGET ${plugin})
    install(TARGETS ${plugin} LIBRARY DESTINATION ${KELO_INSTALL_PLUGIN_DIR})
  endif()
endforeach()

# The renderer is another product: its stand-in goes where the plug-in looks for the real one
# only on request (to try the plug-in without it).
if(TARGET KeloSDKLibrary)
  install(TARGETS KeloSDKLibrary LIBRARY DESTINATION ${KELO_INSTALL_PLUGIN_DIR}/kelolumkit/bin
          COMPONENT sdk-standin EXCLUDE_FROM_ALL)
endif()
