# The subsystem libraries call each other in a cycle (application -> wallet -> indexer ->
# state machine -> ...); static linking must repeat the cycle often enough for the longest
# chain. The builder's default broadcaster reaches the serve snapshot, which reaches the sync
# command and the indexer's digests: five rounds are needed, six give room.
set_property(TARGET ${VEXO_LIB} PROPERTY LINK_INTERFACE_MULTIPLICITY 6)
