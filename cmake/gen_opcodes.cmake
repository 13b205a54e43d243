# cmake/gen_opcodes.cmake: the instruction set. tools/gen_opcodes.cpp reads the one
# definition (Kavrel/bytecodes.kvb) and writes the opcode ids, the exported tables and the
# evaluation loop's handler bodies into build/generated/.
set(KV_OPCODE_DEF ${CMAKE_SOURCE_DIR}/Kavrel/bytecodes.kvb)
set(KV_OPCODE_OUT ${CMAKE_BINARY_DIR}/generated)
set(KV_OPCODE_FILES ${KV_OPCODE_OUT}/opcode_ids.h ${KV_OPCODE_OUT}/opcode_tables.cpp
                    ${KV_OPCODE_OUT}/opcode_handlers.inc ${KV_OPCODE_OUT}/opcode_targets.inc
                    ${KV_OPCODE_OUT}/opcode_caches.h)

add_executable(gen_opcodes ${CMAKE_SOURCE_DIR}/tools/gen_opcodes.cpp)
set_target_properties(gen_opcodes PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)

add_custom_command(
  OUTPUT ${KV_OPCODE_FILES}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KV_OPCODE_OUT}
  COMMAND gen_opcodes ${KV_OPCODE_DEF} ${KV_OPCODE_OUT}
  DEPENDS gen_opcodes ${KV_OPCODE_DEF}
  COMMENT "Generating the opcode tables from Kavrel/bytecodes.kvb"
  VERBATIM)
add_custom_target(kv_generate_opcodes DEPENDS ${KV_OPCODE_FILES})

target_sources(kavrel316 PRIVATE ${KV_OPCODE_OUT}/opcode_tables.cpp)
add_dependencies(kavrel316 kv_generate_opcodes)
# Tests and tools include internal/opcode.h, which includes the generated ids.
include_directories(${KV_OPCODE_OUT})
