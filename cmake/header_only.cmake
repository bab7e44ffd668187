# morlune_header_only(VAR HEADER): the include directory of a header-only
# package of the build machine (Boost, nlohmann-json, CLI11), for the tools
# and the tests, native or cross built. A cross build finds none of them
# under its own root, so it gets a directory that holds links to these
# headers alone (not the rest of the machine's headers).
function(morlune_header_only var header)
  find_path(${var} ${header})
  if(NOT ${var} AND CMAKE_CROSSCOMPILING)
    string(REGEX REPLACE "/.*$" "" top ${header})  # boost, nlohmann, CLI
    set(dir ${CMAKE_BINARY_DIR}/header-only/${top})
    file(MAKE_DIRECTORY ${dir})
    if(EXISTS /usr/include/${top} AND NOT EXISTS ${dir}/${top})
      file(CREATE_LINK /usr/include/${top} ${dir}/${top} SYMBOLIC)
    endif()
    if(EXISTS ${dir}/${header})
      set(${var} ${dir} CACHE PATH "include directory for ${header}" FORCE)
    endif()
  endif()
endfunction()
