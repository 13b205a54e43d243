# The _ffiprobe test library (_ffiprobe.kvd, next to the console program): an extension module
# with a small face written against the limited interface, and plain C functions and data that
# the _cforeign tests load by file name and call. Only those and the entry point are exported.
# It is built with every build and is never installed.
file(GLOB KV_FFIPROBE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Modules/_ffiprobe/*.cpp)
add_library(_ffiprobe MODULE ${KV_FFIPROBE_SOURCES})
target_include_directories(_ffiprobe PRIVATE ${CMAKE_SOURCE_DIR}/windows)
target_link_libraries(_ffiprobe PRIVATE kavrel316)
if(NOT KV_SANITIZE)
  target_link_options(_ffiprobe PRIVATE -Wl,--no-undefined)
endif()
set_target_properties(_ffiprobe PROPERTIES PREFIX "" SUFFIX ".kvd" CXX_VISIBILITY_PRESET hidden
                      VISIBILITY_INLINES_HIDDEN ON
                      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
# Foreign callers reach these functions through their own declarations of the same C types. The
# sanitizer's function-type check would take those calls for mismatches, and its type records
# would join the exported names, so it stays off for this library.
if(KV_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  target_compile_options(_ffiprobe PRIVATE -fno-sanitize=function)
endif()
