# The version header (configure time) and the build's commit (build time).
set(TSD_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/tsd_version.h.in ${TSD_GENERATED_DIR}/tsd_version.h @ONLY)
include_directories(${TSD_GENERATED_DIR})

# Asked of git at every build, written only when it changed: a new commit recompiles one tiny unit
# and relinks the program, nothing else.
add_custom_target(tsd_build_commit_source
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
          -DOUTPUT=${TSD_GENERATED_DIR}/build_commit.cpp
          -P ${CMAKE_CURRENT_LIST_DIR}/build_commit.cmake
  BYPRODUCTS ${TSD_GENERATED_DIR}/build_commit.cpp
  VERBATIM)
add_library(tsd_build_commit STATIC ${TSD_GENERATED_DIR}/build_commit.cpp)
add_dependencies(tsd_build_commit tsd_build_commit_source)
