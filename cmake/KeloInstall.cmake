# What `cmake --install <build> --prefix <P>` lays out (README: Installing):
#
#   P/bin/                          ply2klmesh klimg2exr kdenoise lenscal kelodr_check
#   P/lib/kelo/                     the bridge library and the host plug-in, with what they read
#                                   beside themselves: libkelocefapi.so, libkelowindowsystem.so,
#                                   KeloPlugins.json, scenes/ (the preview swatches),
#                                   kelozoui-linux-x64/kelozoui (the interface application's
#                                   stand-in), KfS2015.so KfS2016.so KfS2017.so, and with
#                                   -DKELO_INSTALL_SDK_STANDIN=ON the renderer library's stand-in
#                                   kelolumkit/bin/libKeloSDKLibrary.so
#   P/include/kelocefapi/           kelocef_api.h, the bridge's C interface (C or C++)
#   P/lib/pkgconfig/kelocefapi.pc   pkg-config --cflags --libs kelocefapi
#   P/lib/cmake/KeloCefApi/         find_package(KeloCefApi): the target KeloCefApi::kelocefapi
#
# The test-only programs (lensprobe, klimg_sample, image_dump, abc2json, abcsample,
# klscene_dump, the demo host) and the host's own API stand-in are not installed.

include(GNUInstallDirs)

option(KELO_INSTALL_SDK_STANDIN "Install the renderer library's stand-in (kelolumkit/bin) with the plug-in" OFF)

set(KELO_INSTALL_PLUGIN_DIR ${CMAKE_INSTALL_LIBDIR}/kelo)

foreach(program ply2klmesh klimg2exr kdenoise lenscal kelodr_check)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

if(TARGET kelocefapi)
  # The bridge finds its window layer beside itself ($ORIGIN), as in the build's bin/.
  install(TARGETS kelocefapi kelowindowsystem LIBRARY DESTINATION ${KELO_INSTALL_PLUGIN_DIR})
  install(FILES ${CMAKE_SOURCE_DIR}/kelocef/kelocefapi/KeloPlugins.json DESTINATION ${KELO_INSTALL_PLUGIN_DIR})
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/kelocef/kelocefapi/scenes/ DESTINATION ${KELO_INSTALL_PLUGIN_DIR}/scenes)
  install(FILES ${CMAKE_SOURCE_DIR}/kelocef/kelocefapi/kelocef_api.h
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kelocefapi)

  # pkg-config and CMake find the library where it lies with its side files; a program
  # linked against it gets that folder as its run path.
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

if(TARGET kelozoui)
  install(TARGETS kelozoui RUNTIME DESTINATION ${KELO_INSTALL_PLUGIN_DIR}/kelozoui-linux-x64)
endif()

foreach(plugin KfS2017 KfS2015 KfS2016)
  if(TARGET ${plugin})
    install(TARGETS ${plugin} LIBRARY DESTINATION ${KELO_INSTALL_PLUGIN_DIR})
  endif()
endforeach()

if(KELO_INSTALL_SDK_STANDIN AND TARGET KeloSDKLibrary)
  install(TARGETS KeloSDKLibrary LIBRARY DESTINATION ${KELO_INSTALL_PLUGIN_DIR}/kelolumkit/bin)
endif()
