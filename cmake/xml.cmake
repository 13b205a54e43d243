# The XML extension modules (kvexpat.kvd and _xmltree.kvd, next to the console program where the
# import system looks for extension modules). kvexpat links the system's expat and lends it to
# _xmltree through a capsule, so _xmltree only reads expat's header and never links it.
find_library(KV_EXPAT_LIBRARY expat REQUIRED)
file(GLOB KV_KVEXPAT_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Modules/kvexpat/*.cpp)
add_library(kvexpat MODULE ${KV_KVEXPAT_SOURCES})
target_link_libraries(kvexpat PRIVATE kavrel316 ${KV_EXPAT_LIBRARY})
# The library is built with DTD and namespace support; its header declares the calls that
# need them only when told so.
target_compile_definitions(kvexpat PRIVATE XML_DTD XML_NS XML_GE=1)

file(GLOB KV_XMLTREE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Modules/_xmltree/*.cpp)
add_library(_xmltree MODULE ${KV_XMLTREE_SOURCES})
target_link_libraries(_xmltree PRIVATE kavrel316)

if(NOT KV_SANITIZE)
  target_link_options(kvexpat PRIVATE -Wl,--no-undefined)
  target_link_options(_xmltree PRIVATE -Wl,--no-undefined)
endif()
set_target_properties(kvexpat _xmltree PROPERTIES PREFIX "" SUFFIX ".kvd"
                      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
