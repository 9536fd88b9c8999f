# GoogleTest: the installed package on the host; built from Debian's googletest sources for the
# cross builds, which have no prebuilt copy.
if(CMAKE_CROSSCOMPILING)
  set(VX_GTEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH "GoogleTest sources for cross builds")
  if(NOT EXISTS "${VX_GTEST_SOURCE_DIR}/CMakeLists.txt")
    message(FATAL_ERROR "GoogleTest sources not found at ${VX_GTEST_SOURCE_DIR} (Debian package googletest)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory("${VX_GTEST_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
  set(VX_GTEST_LIBS gtest gmock)
else()
  find_package(GTest REQUIRED)
  set(VX_GTEST_LIBS GTest::gtest GTest::gmock)
endif()

# vx_add_test(<name> SOURCES ... [LIBS ...])
# One program per suite, registered as one CTest test: under Wine every start costs seconds, so
# the win32 build runs each program once rather than once per case.
function(vx_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} vx_testmain ${VX_GTEST_LIBS})
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
  if(NOT CMAKE_CROSSCOMPILING)
    # Temporary files under this build tree: the suites of several checkouts on one machine may
    # run at once, and their tests' fixed folder names under /tmp would meet.
    file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/test-tmp")
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "TMPDIR=${CMAKE_BINARY_DIR}/test-tmp")
  endif()
endfunction()
