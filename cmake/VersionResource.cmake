# Windows version resources: the version kept in project() and a description,
# shown in a file's properties and read by crash reporters.
#   kvr_version_resource(TARGET FILENAME DESCRIPTION VFT_DLL|VFT_APP)
# Does nothing on other platforms.
if(WIN32)
  enable_language(RC)
endif()

function(kvr_version_resource target filename description type)
  if(NOT WIN32)
    return()
  endif()
  set(KVR_RC_FILENAME "${filename}")
  set(KVR_RC_DESCRIPTION "${description}")
  set(KVR_RC_TYPE "${type}")
  set(_rc "${CMAKE_BINARY_DIR}/generated/${target}.rc")
  configure_file("${CMAKE_SOURCE_DIR}/cmake/version.rc.in" "${_rc}" @ONLY)
  target_sources(${target} PRIVATE "${_rc}")
endfunction()
