# Generates from the program's .rc file, so every text lives in app.rc alone:
#   OUTPUT  the linux build's string, accelerator and icon tables (a .cpp);
#   SIZES   a header with Utf8TextBytes(id): the bytes the string's longest text takes in UTF-8,
#           terminator included, so that the program can size its buffers to hold every text
#           whole in any ANSI code page (both builds).
# Run as a script:
#   cmake -DRC=app.rc -DHEADER=resource.h [-DOUTPUT=out.cpp] [-DSIZES=sizes.h] -P rc_tables.cmake
# Understood: "#define NAME NUMBER" lines of HEADER; in RC the LANGUAGE statement (numbers),
# "NAME ICON ..." lines, and the entries of STRINGTABLE and ACCELERATORS blocks, one a line.
cmake_minimum_required(VERSION 3.25)

foreach(var RC HEADER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "rc_tables: ${var} not given")
  endif()
endforeach()
if(NOT DEFINED OUTPUT AND NOT DEFINED SIZES)
  message(FATAL_ERROR "rc_tables: neither OUTPUT nor SIZES given")
endif()

# write_if_changed(<file> <content>): an unchanged .rc rebuilds nothing.
function(write_if_changed file content)
  if(EXISTS "${file}")
    file(READ "${file}" old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE "${file}" "${content}")
endfunction()

file(STRINGS "${HEADER}" header_lines ENCODING UTF-8)
foreach(line IN LISTS header_lines)
  if(line MATCHES "^[ \t]*#define[ \t]+([A-Za-z_][A-Za-z0-9_]*)[ \t]+([0-9]+)[ \t]*$")
    set("sym_${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}")
  endif()
endforeach()

# resolve(<out> <token>): a number as it is, a symbol of HEADER by its value.
function(resolve out token)
  if(token MATCHES "^[0-9]+$")
    set(${out} "${token}" PARENT_SCOPE)
  elseif(token MATCHES "^0[xX][0-9a-fA-F]+$")
    math(EXPR v "${token}")
    set(${out} "${v}" PARENT_SCOPE)
  elseif(DEFINED "sym_${token}")
    set(${out} "${sym_${token}}" PARENT_SCOPE)
  else()
    message(FATAL_ERROR "rc_tables: unknown resource id '${token}' in ${RC}")
  endif()
endfunction()

file(STRINGS "${RC}" rc_lines ENCODING UTF-8)
set(lang 1033)  # English (United States) until a LANGUAGE statement says otherwise
set(block "")
set(accel_table "")
set(strings "")
set(accels "")
set(icons "")
set(nstrings 0)
set(naccels 0)
set(nicons 0)
set(string_ids "")
foreach(line IN LISTS rc_lines)
  string(STRIP "${line}" line)
  if(line MATCHES "^LANGUAGE[ \t]+([0-9xXa-fA-F]+)[ \t]*,[ \t]*([0-9xXa-fA-F]+)")
    math(EXPR lang "(${CMAKE_MATCH_2} << 10) | ${CMAKE_MATCH_1}")
  elseif(line MATCHES "^STRINGTABLE")
    set(block "strings")
  elseif(line MATCHES "^([A-Za-z0-9_]+)[ \t]+ACCELERATORS")
    resolve(accel_table "${CMAKE_MATCH_1}")
    set(block "accel")
  elseif(line MATCHES "^([A-Za-z0-9_]+)[ \t]+ICON[ \t]")
    resolve(id "${CMAKE_MATCH_1}")
    string(APPEND icons "    ${id},\n")
    math(EXPR nicons "${nicons} + 1")
  elseif(line MATCHES "^(END|})")
    set(block "")
  elseif(block STREQUAL "strings" AND line MATCHES "^([A-Za-z0-9_]+)[ \t,]+\"(.*)\"$")
    resolve(id "${CMAKE_MATCH_1}")
    # rc doubles a quote inside a string; C escapes it.
    string(REPLACE "\"\"" "\\\"" text "${CMAKE_MATCH_2}")
    string(APPEND strings "    {${lang}, ${id}, \"${text}\"},\n")
    math(EXPR nstrings "${nstrings} + 1")
    # Its size as loaded: the text's bytes (the file is UTF-8; a doubled quote is one byte) and
    # the terminator; the largest over the languages.
    string(REPLACE "\"\"" "\"" plain "${CMAKE_MATCH_2}")
    string(LENGTH "${plain}" bytes)
    math(EXPR bytes "${bytes} + 1")
    if(NOT DEFINED "bytes_${id}")
      list(APPEND string_ids ${id})
      set("bytes_${id}" 0)
    endif()
    if(bytes GREATER "${bytes_${id}}")
      set("bytes_${id}" ${bytes})
    endif()
  elseif(block STREQUAL "accel" AND line MATCHES "^\"(.)\"[ \t]*,[ \t]*([A-Za-z0-9_]+)(.*)$")
    set(key "${CMAKE_MATCH_1}")
    resolve(cmd "${CMAKE_MATCH_2}")
    set(opts "${CMAKE_MATCH_3}")
    set(flags "0")
    if(opts MATCHES "ALT")
      string(APPEND flags " | FALT")
    endif()
    if(opts MATCHES "SHIFT")
      string(APPEND flags " | FSHIFT")
    endif()
    if(opts MATCHES "CONTROL")
      string(APPEND flags " | FCONTROL")
    endif()
    if(key STREQUAL "\\" OR key STREQUAL "'")
      set(key "\\${key}")
    endif()
    string(APPEND accels "    {${accel_table}, static_cast<BYTE>(${flags}), '${key}', ${cmd}},\n")
    math(EXPR naccels "${naccels} + 1")
  endif()
endforeach()

if(nstrings EQUAL 0)
  message(FATAL_ERROR "rc_tables: no strings found in ${RC}")
endif()
if(naccels EQUAL 0)
  set(accels "    {0, 0, 0, 0},\n")
endif()
if(nicons EQUAL 0)
  set(icons "    0,\n")
endif()

set(content "// Generated from ${RC} by cmake/rc_tables.cmake. Do not edit: change the .rc file.
#include \"platform/win32.h\"

namespace {

const VxStringResource kStrings[] = {
${strings}};

const VxAcceleratorResource kAccelerators[] = {
${accels}};

const UINT kIcons[] = {
${icons}};

// Registered before main runs, as Windows maps a module's resources before its entry point.
[[maybe_unused]] const bool kRegistered =
    VxRegisterResources(kStrings, ${nstrings}, kAccelerators, ${naccels}, kIcons, ${nicons});

}  // namespace
")

if(DEFINED OUTPUT)
  write_if_changed("${OUTPUT}" "${content}")
endif()

if(DEFINED SIZES)
  set(cases "")
  foreach(id IN LISTS string_ids)
    string(APPEND cases "        case ${id}:\n            return ${bytes_${id}};\n")
  endforeach()
  set(sizes "// Generated from ${RC} by cmake/rc_tables.cmake. Do not edit: change the .rc file.
#pragma once

// The bytes string `id` takes in UTF-8 in its longest language, terminator included; 0 for an
// id the .rc file has no string for.
constexpr int Utf8TextBytes(unsigned id) {
    switch (id) {
${cases}        default:
            return 0;
    }
}
")
  write_if_changed("${SIZES}" "${sizes}")
endif()
