# Writes the unit that defines tsd::kBuildCommit. Run at every build (cmake -P); the file is only
# rewritten when the commit changed, so an unchanged commit rebuilds nothing.
#   -DSOURCE_DIR=<checkout> -DOUTPUT=<file.cpp>   write the unit
#   -DSOURCE_DIR=<checkout> -DPRINT=1             print the commit only
# TSD_BUILD_COMMIT in the environment, when set, is taken as it is: scripts/test fixes the commit
# for its two builds, so that a commit made while the tests run does not relink the program under
# them.
set(commit unknown)
find_package(Git QUIET)
if(NOT "$ENV{TSD_BUILD_COMMIT}" STREQUAL "")
  set(commit "$ENV{TSD_BUILD_COMMIT}")
elseif(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --show-toplevel
                  OUTPUT_VARIABLE top RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET)
  # A source tree unpacked inside some other repository is not a checkout of its own.
  if(rc EQUAL 0)
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${SOURCE_DIR}" src)
  endif()
  if(rc EQUAL 0 AND top STREQUAL src)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --short=12 HEAD
                    OUTPUT_VARIABLE head RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE
                    ERROR_QUIET)
    if(rc EQUAL 0 AND NOT head STREQUAL "")
      set(commit ${head})
      # Without optional locks: a build must never hold the index lock of a working git.
      execute_process(COMMAND ${GIT_EXECUTABLE} --no-optional-locks -C ${SOURCE_DIR} status
                              --porcelain --untracked-files=no
                      OUTPUT_VARIABLE changes RESULT_VARIABLE rc ERROR_QUIET)
      if(rc EQUAL 0 AND NOT changes STREQUAL "")
        set(commit "${commit}-dirty")
      endif()
    endif()
  endif()
endif()

if(PRINT)
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${commit}")
  return()
endif()

string(CONCAT content
  "// Generated at build time by cmake/build_commit.cmake.\n"
  "#include \"tsd_version.h\"\n\n"
  "namespace tsd {\n"
  "const char kBuildCommit[] = \"${commit}\";\n"
  "}  // namespace tsd\n")
set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL content)
  file(WRITE ${OUTPUT} "${content}")
endif()
