# Makes ZipKVR.xojo_plugin: the host's plugin package, a zip archive holding
#   ZipKVR/Build Resources/Linux x86-64/ZipKVR.so
#   ZipKVR/Build Resources/Windows x86-64/ZipKVR.dll
#   ZipKVR/IDE Resources/Help/index.html and one page per class
# The help is generated from what the plugin registers, and the archive is
# written by the plugin itself, through kvr.
#
# Run with cmake -P and KVR=<kvr>, LINUX_LIBRARY=<ZipKVR.so>,
# WINDOWS_LIBRARY=<ZipKVR.dll>, OUTPUT=<path of the package>.
foreach(_v KVR LINUX_LIBRARY WINDOWS_LIBRARY OUTPUT)
  if(NOT DEFINED ${_v})
    message(FATAL_ERROR "PackagePlugin.cmake needs ${_v}")
  endif()
endforeach()
foreach(_f "${LINUX_LIBRARY}" "${WINDOWS_LIBRARY}")
  if(NOT EXISTS "${_f}")
    message(FATAL_ERROR "${_f} is missing: build it first (the Windows DLL: cmake --build --preset windows --target ZipKVR)")
  endif()
endforeach()

get_filename_component(_out_dir "${OUTPUT}" DIRECTORY)
set(_stage "${_out_dir}/package-stage")
file(REMOVE_RECURSE "${_stage}")
set(_root "${_stage}/ZipKVR")
file(MAKE_DIRECTORY "${_root}/Build Resources/Linux x86-64" "${_root}/Build Resources/Windows x86-64"
     "${_root}/IDE Resources/Help")
file(COPY "${LINUX_LIBRARY}" DESTINATION "${_root}/Build Resources/Linux x86-64")
file(COPY "${WINDOWS_LIBRARY}" DESTINATION "${_root}/Build Resources/Windows x86-64")

execute_process(COMMAND "${KVR}" --plugin "${LINUX_LIBRARY}" describe --html "${_root}/IDE Resources/Help"
                RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "kvr describe --html failed")
endif()
if(NOT EXISTS "${_root}/IDE Resources/Help/index.html")
  message(FATAL_ERROR "the help has no index.html")
endif()

file(REMOVE "${OUTPUT}")
execute_process(COMMAND "${KVR}" --plugin "${LINUX_LIBRARY}" zip -q -9 -A 0 "${OUTPUT}" ZipKVR
                WORKING_DIRECTORY "${_stage}" RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "kvr zip failed")
endif()
file(REMOVE_RECURSE "${_stage}")
message(STATUS "Made ${OUTPUT}")
