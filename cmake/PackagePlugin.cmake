# Makes, in OUTPUT_DIR, ZipKVR.xojo_plugin: the host's plugin package, a zip
# archive holding
#   ZipKVR/Build Resources/Linux x86-64/ZipKVR.so
#   ZipKVR/Build Resources/Windows x86-64/ZipKVR.dll
#   ZipKVR/IDE Resources/Help/index.html and one page per class
# with the comment "ZipKVR VERSION"; and beside it ZipKVR-VERSION-debug.zip,
# the two libraries' debug information, for reading crash reports:
#   Linux x86-64/ZipKVR.so.debug
#   Windows x86-64/ZipKVR.dll.debug
# The packaged libraries are stripped and name their debug file in a
# .gnu_debuglink section (a debugger finds it beside the library or in its
# debug folder). The help is generated from what the plugin registers, and
# both archives are written by the plugin itself, through kvr.
#
# Run with cmake -P and KVR=<kvr>, LINUX_LIBRARY=<ZipKVR.so>,
# WINDOWS_LIBRARY=<ZipKVR.dll>, LINUX_OBJCOPY and WINDOWS_OBJCOPY (the objcopy
# of each toolchain), VERSION and OUTPUT_DIR.
foreach(_v KVR LINUX_LIBRARY WINDOWS_LIBRARY LINUX_OBJCOPY WINDOWS_OBJCOPY VERSION OUTPUT_DIR)
  if(NOT DEFINED ${_v} OR "${${_v}}" STREQUAL "" OR "${${_v}}" MATCHES "NOTFOUND$")
    message(FATAL_ERROR "PackagePlugin.cmake needs ${_v}")
  endif()
endforeach()
foreach(_f "${LINUX_LIBRARY}" "${WINDOWS_LIBRARY}")
  if(NOT EXISTS "${_f}")
    message(FATAL_ERROR "${_f} is missing: build it first (the Windows DLL: cmake --build --preset windows --target ZipKVR)")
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
split_library("${LINUX_OBJCOPY}" "${LINUX_LIBRARY}" "Linux x86-64")
split_library("${WINDOWS_OBJCOPY}" "${WINDOWS_LIBRARY}" "Windows x86-64")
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
       "${_debug_zip}" "Linux x86-64" "Windows x86-64")
file(REMOVE_RECURSE "${_stage}" "${_debug}")
message(STATUS "Made ${_package} and ${_debug_zip}")
