# With one more library in the ring of subsystems that call each other, the linker needs
# to walk the ring more than twice to resolve symbols that cross it back and forth.
set_property(TARGET ${VEXO_LIB} PROPERTY LINK_INTERFACE_MULTIPLICITY 4)
