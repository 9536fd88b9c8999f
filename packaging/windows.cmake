# Windows: the zip (CPack) and the MSI (wixl). Both carry the same files: the two programs,
# stripped, the starting configuration, the user's README and the licence.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(VX_WINDOWS_ARCH win32)
else()
  set(VX_WINDOWS_ARCH win64)
endif()

# Texts for Notepad: CRLF line ends.
set(VX_WINDOWS_STAGE ${CMAKE_CURRENT_BINARY_DIR}/stage)
configure_file(${VX_PACKAGING_DIR}/windows/README.txt ${VX_WINDOWS_STAGE}/README.txt
               @ONLY NEWLINE_STYLE CRLF)
configure_file(${PROJECT_SOURCE_DIR}/LICENSE ${VX_WINDOWS_STAGE}/LICENSE.txt
               NEWLINE_STYLE CRLF)
configure_file(${PROJECT_SOURCE_DIR}/app/vellumark.ini ${VX_WINDOWS_STAGE}/vellumark.ini
               NEWLINE_STYLE CRLF)
configure_file(${PROJECT_SOURCE_DIR}/app/app.ico ${VX_WINDOWS_STAGE}/vellumark.ico COPYONLY)

set(VX_WINDOWS_PROGRAMS vellumark)
if(VX_HAVE_TOOL)
  list(APPEND VX_WINDOWS_PROGRAMS vellumark-sync)
endif()
install(TARGETS ${VX_WINDOWS_PROGRAMS} RUNTIME DESTINATION .)
install(FILES ${VX_WINDOWS_STAGE}/vellumark.ini ${VX_WINDOWS_STAGE}/README.txt
              ${VX_WINDOWS_STAGE}/LICENSE.txt DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME vellumark-${PROJECT_VERSION}-${VX_WINDOWS_ARCH})

# The MSI (32-bit build only: the product). wixl builds it from vellumark.wxs with stripped
# copies of the programs, in the stage folder (wixl takes sources by paths relative to where it
# runs).
if(VX_WINDOWS_ARCH STREQUAL "win32")
  find_program(VX_WIXL wixl)
  if(NOT VX_WIXL)
    message(STATUS "wixl not found (msitools): no msi target")
    return()
  endif()
  set(VX_MSI ${CMAKE_BINARY_DIR}/vellumark-${PROJECT_VERSION}.msi)
  set(stripped)
  foreach(program IN LISTS VX_WINDOWS_PROGRAMS)
    add_custom_command(
      OUTPUT ${VX_WINDOWS_STAGE}/${program}.exe
      COMMAND ${CMAKE_STRIP} -o ${VX_WINDOWS_STAGE}/${program}.exe $<TARGET_FILE:${program}>
      DEPENDS ${program}
      COMMENT "Stripping ${program}.exe for the MSI")
    list(APPEND stripped ${VX_WINDOWS_STAGE}/${program}.exe)
  endforeach()
  set(tool 0)
  if(VX_HAVE_TOOL)
    set(tool 1)
  endif()
  add_custom_command(
    OUTPUT ${VX_MSI}
    COMMAND ${VX_WIXL} -a x86 -D Version=${PROJECT_VERSION} -D HaveTool=${tool} -o ${VX_MSI}
            ${VX_PACKAGING_DIR}/windows/vellumark.wxs
    WORKING_DIRECTORY ${VX_WINDOWS_STAGE}
    DEPENDS ${VX_PACKAGING_DIR}/windows/vellumark.wxs ${stripped}
            ${VX_WINDOWS_STAGE}/vellumark.ini ${VX_WINDOWS_STAGE}/README.txt
            ${VX_WINDOWS_STAGE}/LICENSE.txt ${VX_WINDOWS_STAGE}/vellumark.ico
    COMMENT "Building vellumark-${PROJECT_VERSION}.msi")
  add_custom_target(msi DEPENDS ${VX_MSI})
endif()
