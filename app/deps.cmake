# The subsystem libraries call each other in a cycle; the facade reaches from the app
# through the indexer into the name-state machine, which needs more than two passes of the
# cycle on the link line.
set_property(TARGET ${VEXO_LIB} PROPERTY LINK_INTERFACE_MULTIPLICITY 4)
