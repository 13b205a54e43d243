# The grammar: tools/gen_grammar.cpp turns Parser/grammar/*.kvg into the parser's rule
# functions (build/generated/grammar_rules.cpp), compiled into the core library.
#
# Check grammar files by hand with:  <build>/bin/gen_grammar --check Parser/grammar/*.kvg
option(KV_GRAMMAR_STRICT "Treat rules that are referenced but never defined as errors" ON)

add_executable(gen_grammar ${CMAKE_SOURCE_DIR}/tools/gen_grammar.cpp)
target_include_directories(gen_grammar PRIVATE ${CMAKE_SOURCE_DIR}/Include)

file(GLOB KV_GRAMMAR_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Parser/grammar/*.kvg)
list(SORT KV_GRAMMAR_FILES)

set(KV_GRAMMAR_OUTPUT ${CMAKE_BINARY_DIR}/generated/grammar_rules.cpp)
set(KV_GRAMMAR_FLAGS)
if(KV_GRAMMAR_STRICT)
  list(APPEND KV_GRAMMAR_FLAGS --strict)
endif()

# The rules are compiled against the parser runtime's header; until it exists the grammar
# is only checked, so the library keeps building.
file(GLOB KV_PARSER_HEADER CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Include/internal/parser.h)

if(KV_GRAMMAR_FILES)
  add_custom_command(
    OUTPUT ${KV_GRAMMAR_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
    COMMAND gen_grammar ${KV_GRAMMAR_FLAGS} -o ${KV_GRAMMAR_OUTPUT} ${KV_GRAMMAR_FILES}
    DEPENDS gen_grammar ${KV_GRAMMAR_FILES}
    COMMENT "Generating the grammar rules from Parser/grammar/*.kvg"
    VERBATIM)
  if(KV_PARSER_HEADER)
    target_sources(kavrel316 PRIVATE ${KV_GRAMMAR_OUTPUT})
  else()
    add_custom_target(kv_grammar_check ALL DEPENDS ${KV_GRAMMAR_OUTPUT})
  endif()
endif()

# The generator's own diagnostics: each small grammar below must be refused with its message.
if(BUILD_TESTING)
  set(_kvg_dir ${CMAKE_BINARY_DIR}/gen_grammar_cases)
  file(MAKE_DIRECTORY ${_kvg_dir})
  set(_kvg_cases
      "undefined@@rule start_rule : void*\n    | missing_rule\n@@rule 'missing_rule' is not defined"
      "leftrec@@rule a : void*\n    | a '+' NAME\n    | NAME\n@@rule 'a' is left-recursive but not marked leftrec"
      "noaction@@rule a : void*\n    | NAME NUMBER\n@@must have exactly one item"
      "mismatch@@rule a : KvAstExpr*\n    | NAME\n@@alternative value of type 'KvParserToken\\*'"
      "badtoken@@rule a : void*\n    | NAMEZ\n@@'NAMEZ' is not a token kind"
      "softhard@@rule a : void*\n    | \"class\"\n@@is a hard keyword"
      "badop@@rule a : void*\n    | '=>'\n@@is not an operator token"
      "dupbind@@rule a : void*\n    | x=NAME x=NAME { x }\n@@bound twice"
      "duprule@@rule a : void*\n    | NAME\nrule a : void*\n    | NUMBER\n@@is already defined")
  foreach(_case ${_kvg_cases})
    string(REPLACE "@@" ";" _parts "${_case}")
    list(GET _parts 0 _name)
    list(GET _parts 1 _text)
    list(GET _parts 2 _expect)
    string(REPLACE "\\n" "\n" _text "${_text}")
    file(WRITE ${_kvg_dir}/${_name}.kvg "${_text}")
    add_test(NAME tools.gen_grammar.${_name} COMMAND gen_grammar --check --strict ${_kvg_dir}/${_name}.kvg)
    set_tests_properties(tools.gen_grammar.${_name} PROPERTIES PASS_REGULAR_EXPRESSION "${_expect}")
  endforeach()
  # The grammar in the tree passes the same check.
  add_test(NAME tools.gen_grammar.tree COMMAND gen_grammar --check ${KV_GRAMMAR_FILES})
  set_tests_properties(tools.gen_grammar.tree PROPERTIES PASS_REGULAR_EXPRESSION "no errors")
endif()
