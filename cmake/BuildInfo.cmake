# Stamps the version, commit and build date into the program. The stamp runs at every build and
# rewrites its file only when a value changed, so a new commit does not need a new configure and
# an unchanged tree does not relink. Outside a git checkout commit and date stay empty and the
# version line says "tidak diketahui".
set(TAVI_BUILDINFO_SOURCE ${CMAKE_BINARY_DIR}/generated/buildinfo_values.cpp)
add_custom_target(tavi_buildinfo_stamp
  COMMAND ${CMAKE_COMMAND} -DSRC=${CMAKE_SOURCE_DIR} -DOUT=${TAVI_BUILDINFO_SOURCE}
          -DVERSION=v${PROJECT_VERSION} -P ${CMAKE_SOURCE_DIR}/cmake/StampBuildInfo.cmake
  BYPRODUCTS ${TAVI_BUILDINFO_SOURCE}
  COMMENT "Stamping build information")
