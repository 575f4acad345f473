# Helpers for the dependencies built from Debian's source packages.

# Fetches the source of Debian's PACKAGE (zlib or libdeflate) into
# build/_deps/PACKAGE-src unless its CHECK file is there already, and sets
# `var` to that folder. HINT names the cache variable that points the build
# at another copy instead.
function(kvr_fetch_debian_source var package check hint)
  set(_src "${CMAKE_BINARY_DIR}/_deps/${package}-src")
  if(NOT EXISTS "${_src}/${check}")
    message(STATUS "Fetching ${package}'s source into ${_src}")
    execute_process(
      COMMAND sh "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/fetch-zlib-source.sh" "${_src}" "${package}"
      RESULT_VARIABLE _fetch_result)
    if(NOT _fetch_result EQUAL 0)
      message(FATAL_ERROR "Could not fetch ${package}'s source; set ${hint} to a copy of it")
    endif()
  endif()
  set(${var} "${_src}" PARENT_SCOPE)
endfunction()

# Stops the build when one of FILES is missing from WHAT's source.
function(kvr_require_sources what dir)
  foreach(_f ${ARGN})
    if(NOT EXISTS "${_f}")
      message(FATAL_ERROR "${what}'s source in ${dir} has no ${_f}")
    endif()
  endforeach()
endfunction()
