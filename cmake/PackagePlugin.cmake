# Makes, in OUTPUT_DIR, ZipKVR.xojo_plugin: the host's plugin package, a zip
# archive holding
#   ZipKVR/Build Resources/PLATFORM/ZipKVR.so or ZipKVR.dll, one library for
#     each platform below
#   ZipKVR/IDE Resources/Help/index.html and one page per class
# with the comment "ZipKVR VERSION"; and beside it ZipKVR-VERSION-debug.zip,
# the libraries' debug information, for reading crash reports:
#   PLATFORM/ZipKVR.so.debug or ZipKVR.dll.debug
# The packaged libraries are stripped and name their debug file in a
# .gnu_debuglink section (a debugger finds it beside the library or in its
# debug folder). The help is generated from what the plugin registers, and
# both archives are written by the plugin itself, through kvr.
#
# Run with cmake -P and KVR=<kvr>, VERSION, OUTPUT_DIR and, for each platform
# of the table, its library and the objcopy of its toolchain.

# The package's platforms: the Build Resources folder (the host's name for
# it, letter case included), the variable naming the library and the one
# naming its objcopy. The first one's library is the one kvr loads here.
set(_platforms
  "Linux x86-64|LINUX_LIBRARY|LINUX_OBJCOPY"
  "Linux X86|LINUX_X86_LIBRARY|LINUX_X86_OBJCOPY"
  "Linux arm64|LINUX_ARM64_LIBRARY|LINUX_ARM64_OBJCOPY"
  "Linux ARM|LINUX_ARM_LIBRARY|LINUX_ARM_OBJCOPY"
  "Windows x86-64|WINDOWS_LIBRARY|WINDOWS_OBJCOPY"
  "Windows|WINDOWS_X86_LIBRARY|WINDOWS_X86_OBJCOPY")

set(_needed KVR VERSION OUTPUT_DIR)
foreach(_p IN LISTS _platforms)
  string(REPLACE "|" ";" _p "${_p}")
  list(GET _p 1 _lib)
  list(GET _p 2 _objcopy)
  list(APPEND _needed ${_lib} ${_objcopy})
endforeach()
foreach(_v IN LISTS _needed)
  if(NOT DEFINED ${_v} OR "${${_v}}" STREQUAL "" OR "${${_v}}" MATCHES "NOTFOUND$")
    message(FATAL_ERROR "PackagePlugin.cmake needs ${_v}")
  endif()
  if(_v MATCHES "_LIBRARY$" AND NOT EXISTS "${${_v}}")
    message(FATAL_ERROR "${${_v}} is missing: build it first (scripts/package.sh builds them all)")
  endif()
endforeach()

# Runs a command in the folder DIR and stops on its failure.
function(run_in dir)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${dir}" RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    list(JOIN ARGN " " _command)
    message(FATAL_ERROR "failed: ${_command}")
  endif()
endfunction()

set(_stage "${OUTPUT_DIR}/stage")
set(_debug "${OUTPUT_DIR}/debug-stage")
file(REMOVE_RECURSE "${_stage}" "${_debug}")
set(_root "${_stage}/ZipKVR")
file(MAKE_DIRECTORY "${_root}/IDE Resources/Help")

# Splits LIBRARY into its debug information, NAME.debug in the debug archive's
# PLATFORM folder, and a stripped copy in the package's that names it.
function(split_library objcopy library platform)
  get_filename_component(_name "${library}" NAME)
  set(_lib_dir "${_root}/Build Resources/${platform}")
  set(_dbg_dir "${_debug}/${platform}")
  file(MAKE_DIRECTORY "${_lib_dir}" "${_dbg_dir}")
  run_in("${_dbg_dir}" "${objcopy}" --only-keep-debug "${library}" "${_name}.debug")
  # Made in the debug file's folder, the link records its bare name.
  run_in("${_dbg_dir}" "${objcopy}" --strip-all "--add-gnu-debuglink=${_name}.debug" "${library}" "${_lib_dir}/${_name}")
endfunction()
set(_folders "")
foreach(_p IN LISTS _platforms)
  string(REPLACE "|" ";" _p "${_p}")
  list(GET _p 0 _folder)
  list(GET _p 1 _lib)
  list(GET _p 2 _objcopy)
  split_library("${${_objcopy}}" "${${_lib}}" "${_folder}")
  list(APPEND _folders "${_folder}")
endforeach()
set(_packaged_linux "${_root}/Build Resources/Linux x86-64/ZipKVR.so")

run_in("${OUTPUT_DIR}" "${KVR}" --plugin "${_packaged_linux}" describe --html "${_root}/IDE Resources/Help")
if(NOT EXISTS "${_root}/IDE Resources/Help/index.html")
  message(FATAL_ERROR "the help has no index.html")
endif()

set(_package "${OUTPUT_DIR}/ZipKVR.xojo_plugin")
set(_debug_zip "${OUTPUT_DIR}/ZipKVR-${VERSION}-debug.zip")
file(REMOVE "${_package}" "${_debug_zip}")
run_in("${_stage}" "${KVR}" --plugin "${_packaged_linux}" zip -q -9 -z "ZipKVR ${VERSION}" "${_package}" ZipKVR)
run_in("${_debug}" "${KVR}" --plugin "${_packaged_linux}" zip -q -9 -z "ZipKVR ${VERSION} debug information"
       "${_debug_zip}" ${_folders})
file(REMOVE_RECURSE "${_stage}" "${_debug}")
message(STATUS "Made ${_package} and ${_debug_zip}")
