# Header-only libraries from Debian's packages, for every build: nlohmann/json (nlohmann-json3-dev)
# and CLI11 (libcli11-dev). The cross builds must not search the host's /usr/include (glibc's
# headers live there), so each library's own folder is linked into a folder of the build tree
# that holds nothing else, and that folder is what the targets below add.
#   vx_json   nlohmann/json.hpp
#   vx_cli11  CLI/CLI.hpp
set(VX_HEADER_ONLY_DIR ${CMAKE_BINARY_DIR}/header-only)
file(MAKE_DIRECTORY ${VX_HEADER_ONLY_DIR})

function(vx_header_only_library target folder header package)
  find_path(VX_${target}_ROOT ${folder}/${header} PATHS /usr/include NO_DEFAULT_PATH
            NO_CMAKE_FIND_ROOT_PATH)
  if(NOT VX_${target}_ROOT)
    message(FATAL_ERROR "${folder}/${header} not found in /usr/include (Debian package ${package}; scripts/setup installs it)")
  endif()
  file(CREATE_LINK ${VX_${target}_ROOT}/${folder} ${VX_HEADER_ONLY_DIR}/${folder} SYMBOLIC)
  add_library(${target} INTERFACE)
  target_include_directories(${target} SYSTEM INTERFACE ${VX_HEADER_ONLY_DIR})
endfunction()

vx_header_only_library(vx_json nlohmann json.hpp nlohmann-json3-dev)
vx_header_only_library(vx_cli11 CLI CLI.hpp libcli11-dev)
