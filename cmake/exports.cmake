# The export list (src/module/exports.txt) read once, and the files made from
# it in the build directory:
#   Morlune.def      plain names at their ordinals: what the DLL exports
#   Morlune-x86.def  the same with the __stdcall decoration (IPComm@24), which
#                    a 32-bit host's import library needs to bind _IPComm@24
#                    to the export IPComm; the x86 DLL is linked from it
#   morlune.map      the Linux version script: the names and nothing else
set(MORLUNE_EXPORT_LIST ${CMAKE_CURRENT_LIST_DIR}/../src/module/exports.txt)
cmake_path(NORMAL_PATH MORLUNE_EXPORT_LIST)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${MORLUNE_EXPORT_LIST})

file(STRINGS ${MORLUNE_EXPORT_LIST} export_rows REGEX "^[0-9]")
set(MORLUNE_EXPORT_NAMES "")
set(plain_def "LIBRARY Morlune.dll\nEXPORTS\n")
set(decorated_def "${plain_def}")
set(version_script "{\n  global:\n")
foreach(row IN LISTS export_rows)
  string(REGEX MATCH "^([0-9]+) +([A-Za-z]+) +([0-9]+) *$" valid "${row}")
  if(NOT valid)
    message(FATAL_ERROR "${MORLUNE_EXPORT_LIST}: unreadable row '${row}'")
  endif()
  set(ordinal ${CMAKE_MATCH_1})
  set(name ${CMAKE_MATCH_2})
  math(EXPR bytes "${CMAKE_MATCH_3} * 4")
  list(APPEND MORLUNE_EXPORT_NAMES ${name})
  string(APPEND plain_def "    ${name} @${ordinal}\n")
  string(APPEND decorated_def "    ${name}@${bytes} @${ordinal}\n")
  string(APPEND version_script "    ${name};\n")
endforeach()
string(APPEND version_script "  local: *;\n};\n")

set(MORLUNE_DEF ${PROJECT_BINARY_DIR}/Morlune.def)
set(MORLUNE_DECORATED_DEF ${PROJECT_BINARY_DIR}/Morlune-x86.def)
set(MORLUNE_VERSION_SCRIPT ${PROJECT_BINARY_DIR}/morlune.map)
file(CONFIGURE OUTPUT ${MORLUNE_DEF} CONTENT "${plain_def}")
file(CONFIGURE OUTPUT ${MORLUNE_DECORATED_DEF} CONTENT "${decorated_def}")
file(CONFIGURE OUTPUT ${MORLUNE_VERSION_SCRIPT} CONTENT "${version_script}")

# For the C hosts that check each export: MORLUNE_EXPORT(ordinal, name, arguments).
set(export_rows_c "")
foreach(row IN LISTS export_rows)
  string(REGEX REPLACE "^([0-9]+) +([A-Za-z]+) +([0-9]+) *$" "MORLUNE_EXPORT(\\1, \\2, \\3)\n" line "${row}")
  string(APPEND export_rows_c "${line}")
endforeach()
set(MORLUNE_EXPORT_ROWS_C ${PROJECT_BINARY_DIR}/morlune_exports.inc)
file(CONFIGURE OUTPUT ${MORLUNE_EXPORT_ROWS_C} CONTENT "${export_rows_c}")
