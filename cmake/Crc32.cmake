# The plugin's CRC-32 (zstream/Crc32.cpp) as a library of its own, so that
# minizip, which links before our objects, can call it too: minizip's crc32
# calls are compiled as calls to kvr_crc32, the same routine under zlib's
# signature. Nothing in minizip's sources changes.
#
# The file is always optimised: its vector routines must keep their values in
# registers. mingw-w64's compiler cannot align the stack for 32- and 64-byte
# vectors, so a spilled one would be stored with an aligned move to an
# address that is not aligned, and fault; the Windows builds check the code
# for such stores (cmake/CheckAlignedSpills.cmake).

add_library(kvr_crc32 STATIC ${CMAKE_CURRENT_LIST_DIR}/../zstream/Crc32.cpp)
target_include_directories(kvr_crc32 PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(kvr_crc32 PUBLIC libdeflate_static)
set_target_properties(kvr_crc32 PROPERTIES POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden)
target_compile_options(kvr_crc32 PRIVATE -O2 ${KVR_WARNINGS})

target_compile_definitions(minizip PRIVATE crc32=kvr_crc32)
target_link_libraries(minizip PUBLIC kvr_crc32)

if(MINGW)
  add_custom_command(TARGET kvr_crc32 POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP} -DLIBRARY=$<TARGET_FILE:kvr_crc32>
            -P ${CMAKE_CURRENT_LIST_DIR}/CheckAlignedSpills.cmake
    VERBATIM)
endif()
