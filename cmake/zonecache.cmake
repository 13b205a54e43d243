# The _zonecache extension module (_zonecache.kvd, next to the console program where the import
# system looks for extension modules): named time zones as tzinfo objects, with their caches.
file(GLOB KV_ZONECACHE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Modules/_zonecache/*.cpp)
add_library(_zonecache MODULE ${KV_ZONECACHE_SOURCES})
target_link_libraries(_zonecache PRIVATE kavrel316)
if(NOT KV_SANITIZE)
  target_link_options(_zonecache PRIVATE -Wl,--no-undefined)
endif()
set_target_properties(_zonecache PROPERTIES PREFIX "" SUFFIX ".kvd"
                      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
