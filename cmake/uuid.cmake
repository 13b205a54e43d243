# The _uuid extension module (_uuid.kvd, next to the console program where the import
# system looks for extension modules): the UUID value type and its generators.
file(GLOB KV_UUID_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Modules/_uuid/*.cpp)
add_library(_uuid MODULE ${KV_UUID_SOURCES})
target_link_libraries(_uuid PRIVATE kavrel316)
target_include_directories(_uuid PRIVATE ${CMAKE_SOURCE_DIR}/windows)
if(NOT KV_SANITIZE)
  target_link_options(_uuid PRIVATE -Wl,--no-undefined)
endif()
set_target_properties(_uuid PROPERTIES PREFIX "" SUFFIX ".kvd"
                      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
