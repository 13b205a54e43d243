# The LZMA and bzip2 extension modules (_lzma.kvd and _bz2.kvd, next to the console program
# where the import system looks for extension modules), each over the system's library.
find_library(KV_LZMA_LIBRARY lzma REQUIRED)
find_library(KV_BZ2_LIBRARY bz2 REQUIRED)

file(GLOB KV_BZ2_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Modules/_bz2/*.cpp)
add_library(_bz2 MODULE ${KV_BZ2_SOURCES})
target_link_libraries(_bz2 PRIVATE kavrel316 ${KV_BZ2_LIBRARY})

file(GLOB KV_LZMA_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Modules/_lzma/*.cpp)
add_library(_lzma MODULE ${KV_LZMA_SOURCES})
target_link_libraries(_lzma PRIVATE kavrel316 ${KV_LZMA_LIBRARY})

set_target_properties(_bz2 _lzma PROPERTIES PREFIX "" SUFFIX ".kvd"
                      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
