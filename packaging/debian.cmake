# Linux: the .deb. Its programs come from a build tree of their own, package-tree/, configured
# here once with VX_LIVE_BY_DEFAULT (the installed programs use this PC's USB devices) and
# without tests; CPack builds that tree and installs it (its rules below) into the package.
#
#   /usr/bin/vellumark          -> /usr/lib/vellumark/vellumark.bin, the window program
#   /usr/bin/vellumark-sync     -> /usr/lib/vellumark/vellumark-sync, the command-line tool
#   /usr/lib/vellumark/vellumark.ini -> /etc/vellumark/vellumark.ini
#       Both programs read vellumark.ini beside their real path (the links resolved). The
#       package ships no file in /etc: without one the programs take the settings' defaults
#       (those of the example in /usr/share/doc/vellumark/examples), and the administrator's
#       own file stays the administrator's (removing the package leaves nothing else behind).
#   /usr/lib/udev/rules.d/70-vellumark.rules, /usr/lib/systemd/system/vellumark-sync.service
#   man pages (help2man, from the programs' --help), copyright, changelog
include(GNUInstallDirs)
set(VX_LINUX_DIR ${VX_PACKAGING_DIR}/linux)
set(VX_LINUX_STAGE ${CMAKE_CURRENT_BINARY_DIR}/stage)

install(TARGETS vellumark RUNTIME DESTINATION lib/vellumark)
file(MAKE_DIRECTORY ${VX_LINUX_STAGE}/bin)
file(CREATE_LINK ../lib/vellumark/vellumark.bin ${VX_LINUX_STAGE}/bin/vellumark SYMBOLIC)
file(CREATE_LINK /etc/vellumark/vellumark.ini ${VX_LINUX_STAGE}/vellumark.ini SYMBOLIC)
install(FILES ${VX_LINUX_STAGE}/bin/vellumark DESTINATION bin)
install(FILES ${VX_LINUX_STAGE}/vellumark.ini DESTINATION lib/vellumark)
install(FILES ${PROJECT_SOURCE_DIR}/app/vellumark.ini DESTINATION share/doc/vellumark/examples)
install(FILES ${PROJECT_SOURCE_DIR}/platform/live/70-vellumark.rules DESTINATION lib/udev/rules.d)

configure_file(${VX_LINUX_DIR}/changelog.in ${VX_LINUX_STAGE}/changelog @ONLY)
add_custom_command(
  OUTPUT ${VX_LINUX_STAGE}/changelog.gz
  COMMAND gzip -9nf ${VX_LINUX_STAGE}/changelog
  DEPENDS ${VX_LINUX_DIR}/changelog.in
  COMMENT "Compressing the package's changelog")
install(FILES ${VX_LINUX_DIR}/copyright ${VX_LINUX_STAGE}/changelog.gz
        DESTINATION share/doc/vellumark)

set(VX_MAN_PAGES ${VX_LINUX_STAGE}/vellumark.1.gz)
set(VX_MAN_vellumark "keeps the clock of a USB clock gadget right")
if(VX_HAVE_TOOL)
  install(TARGETS vellumark-sync RUNTIME DESTINATION lib/vellumark)
  file(CREATE_LINK ../lib/vellumark/vellumark-sync ${VX_LINUX_STAGE}/bin/vellumark-sync SYMBOLIC)
  install(FILES ${VX_LINUX_STAGE}/bin/vellumark-sync DESTINATION bin)
  install(FILES ${VX_LINUX_DIR}/vellumark-sync.service DESTINATION lib/systemd/system)
  list(APPEND VX_MAN_PAGES ${VX_LINUX_STAGE}/vellumark-sync.1.gz)
  set(VX_MAN_vellumark-sync "sets the clocks of USB clock gadgets")
endif()

if(VX_LIVE_BY_DEFAULT)
  # The package tree: man pages from the programs' own --help and --version.
  find_program(VX_HELP2MAN help2man REQUIRED)
  foreach(page IN LISTS VX_MAN_PAGES)
    get_filename_component(program ${page} NAME)
    string(REPLACE ".1.gz" "" program ${program})
    add_custom_command(
      OUTPUT ${page}
      COMMAND ${VX_HELP2MAN} --no-info --no-discard-stderr --name=${VX_MAN_${program}}
              --output=${VX_LINUX_STAGE}/${program}.1 $<TARGET_FILE:${program}>
      COMMAND gzip -9nf ${VX_LINUX_STAGE}/${program}.1
      DEPENDS ${program}
      COMMENT "Writing the man page of ${program}")
  endforeach()
  add_custom_target(vx_package_files ALL DEPENDS ${VX_MAN_PAGES} ${VX_LINUX_STAGE}/changelog.gz)
  install(FILES ${VX_MAN_PAGES} DESTINATION share/man/man1)
else()
  set(tree ${CMAKE_BINARY_DIR}/package-tree)
  if(NOT EXISTS ${tree}/CMakeCache.txt)
    message(STATUS "Configuring the package's build tree in ${tree}")
    execute_process(
      COMMAND ${CMAKE_COMMAND} -S ${PROJECT_SOURCE_DIR} -B ${tree} -G ${CMAKE_GENERATOR}
              -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr
              -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER} -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
              -DVX_LIVE_BY_DEFAULT=ON -DVX_BUILD_TESTS=OFF -DVX_BUILD_BENCH=OFF
              -DVX_BUILD_FUZZ=OFF
      OUTPUT_QUIET RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "The package's build tree could not be configured (${tree})")
    endif()
  endif()
  # CPack runs its install commands before it installs the projects: the first builds the tree.
  set(CPACK_INSTALL_COMMANDS "\"${CMAKE_COMMAND}\" --build \"${tree}\"")
  set(CPACK_INSTALL_CMAKE_PROJECTS "${tree};Vellumark;ALL;/")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                                                GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The synopsis is CPACK_PACKAGE_DESCRIPTION_SUMMARY; CPack indents these lines and turns the
# empty one into the paragraph mark.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Vellumark finds the Vellumark USB clock gadgets plugged into this PC (USB
mass-storage devices that identify as ours) and sends them the PC's local
date and time through a vendor SCSI command, so their clocks never drift.

vellumark is the window program's Linux build, printing its status line;
vellumark-sync sets every gadget's clock once or keeps them right, and runs
as the systemd unit vellumark-sync.service (installed disabled). A udev rule
gives the user at the seat access to the gadget's SCSI generic node.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${VX_LINUX_DIR}/postinst
                                       ${VX_LINUX_DIR}/prerm ${VX_LINUX_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
