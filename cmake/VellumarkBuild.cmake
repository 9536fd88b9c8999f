# What every program of the build shares about the build itself: the version (the project's, set
# once in the top CMakeLists.txt) and the machine the linux programs use by default.
#
#   vx_build_info                 target: include "vellumark_build.h" (VX_VERSION, ...)
#   vx_version_resource(<target> DESCRIPTION <text> [ICON <file>])
#                                 Windows: gives the exe its version resource (product name,
#                                 version, description, copyright) and, with ICON, its icon
#                                 (resource 107); elsewhere nothing.
option(VX_LIVE_BY_DEFAULT
       "Linux programs use this PC's USB devices unless a simulated machine is named (packages)"
       OFF)
set(VX_COPYRIGHT "Copyright (C) 2026 Vellumark")
if(VX_LIVE_BY_DEFAULT)
  set(VX_LIVE_BY_DEFAULT_NUMBER 1)
else()
  set(VX_LIVE_BY_DEFAULT_NUMBER 0)
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/vellumark_build.h.in
               ${PROJECT_BINARY_DIR}/generated/vellumark_build.h @ONLY)
add_library(vx_build_info INTERFACE)
target_include_directories(vx_build_info INTERFACE ${PROJECT_BINARY_DIR}/generated)

function(vx_version_resource target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "DESCRIPTION;ICON" "")
  if(NOT WIN32)
    return()
  endif()
  if(NOT ARG_DESCRIPTION)
    message(FATAL_ERROR "vx_version_resource(${target}): DESCRIPTION missing")
  endif()
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  set(VX_RC_NAME ${name})
  set(VX_RC_FILE ${name}.exe)
  set(VX_RC_DESCRIPTION "${ARG_DESCRIPTION}")
  set(VX_RC_ICON_LINE "")
  if(ARG_ICON)
    # 107: the icon's id in every exe of ours (the window class's icon in the window program).
    set(VX_RC_ICON_LINE "107 ICON \"${ARG_ICON}\"")
  endif()
  set(rc ${PROJECT_BINARY_DIR}/generated/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  if(ARG_ICON)
    # Source properties belong to a directory: the target's, wherever this is called from.
    set_source_files_properties(${rc} TARGET_DIRECTORY ${target} PROPERTIES OBJECT_DEPENDS
                                "${ARG_ICON}")
  endif()
endfunction()
