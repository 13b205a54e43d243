# The _remoteinspect extension module (_remoteinspect.kvd, next to the console program where
# the import system looks for extension modules): reads another process's interpreters,
# threads, frames and collector statistics through the core's process-access layer.
file(GLOB KV_REMOTE_READER_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Modules/remote_reader/*.cpp)
add_library(_remoteinspect MODULE ${KV_REMOTE_READER_SOURCES})
target_link_libraries(_remoteinspect PRIVATE kavrel316)
if(NOT KV_SANITIZE)
  target_link_options(_remoteinspect PRIVATE -Wl,--no-undefined)
endif()
set_target_properties(_remoteinspect PROPERTIES PREFIX "" SUFFIX ".kvd"
                      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
