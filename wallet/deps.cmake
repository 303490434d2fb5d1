# The subsystem libraries call each other in a cycle (application -> wallet -> indexer ->
# state machine -> ...); static linking must repeat the cycle often enough for the longest
# chain, which the wallet's position in the middle makes three deep.
set_property(TARGET ${VEXO_LIB} PROPERTY LINK_INTERFACE_MULTIPLICITY 4)
