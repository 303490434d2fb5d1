# The builder's tests fold synthetic chains with the indexer tests' chain simulator.
target_sources(${TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/indexer/chainsim.cpp)
