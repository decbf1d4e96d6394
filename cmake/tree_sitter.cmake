# The tree-sitter C library and the pinned Rust grammar, both compiled from the C sources that
# scripts/setup-deps.sh installs from npm, and linked statically into the binary.
set(TREE_SITTER_ROOT ${PROJECT_SOURCE_DIR}/third_party/grammar/node_modules)
set(TREE_SITTER_LIB ${TREE_SITTER_ROOT}/tree-sitter/vendor/tree-sitter/lib)
set(RUST_GRAMMAR_SRC ${TREE_SITTER_ROOT}/tree-sitter-rust/src)

add_library(tree_sitter STATIC ${TREE_SITTER_LIB}/src/lib.c)
target_include_directories(tree_sitter
  PUBLIC ${TREE_SITTER_LIB}/include
  PRIVATE ${TREE_SITTER_LIB}/src)
target_compile_features(tree_sitter PRIVATE c_std_11)
target_compile_definitions(tree_sitter PRIVATE _POSIX_C_SOURCE=200112L _DEFAULT_SOURCE)

add_library(tree_sitter_rust STATIC ${RUST_GRAMMAR_SRC}/parser.c ${RUST_GRAMMAR_SRC}/scanner.c)
target_include_directories(tree_sitter_rust PRIVATE ${RUST_GRAMMAR_SRC})
target_link_libraries(tree_sitter_rust PUBLIC tree_sitter)

foreach(target tree_sitter tree_sitter_rust)
  target_compile_options(${target} PRIVATE -w)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endforeach()
