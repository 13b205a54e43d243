# The _limitedprobe test module (_limitedprobe.kvd, next to the console program so that tests can
# import it): probes of the interface that stays stable between runtime versions, one source per
# test area. It is built with every build and is never installed.
file(GLOB KV_LIMITEDPROBE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Modules/_limitedprobe/*.cpp)
add_library(_limitedprobe MODULE ${KV_LIMITEDPROBE_SOURCES})
target_link_libraries(_limitedprobe PRIVATE kavrel316)
if(NOT KV_SANITIZE)
  target_link_options(_limitedprobe PRIVATE -Wl,--no-undefined)
endif()
set_target_properties(_limitedprobe PROPERTIES PREFIX "" SUFFIX ".kvd"
                      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
