# The built-in mesh seed hosts ("host" or "host:port", comma-separated, at most four read):
# a build setting, empty by default; regtest and testnet never use them.
set(VEXONET_DNS_SEEDS "" CACHE STRING "Default dns mesh seed hosts, comma-separated")
target_compile_definitions(${VEXO_LIB} PRIVATE VEXONET_DNS_SEEDS="${VEXONET_DNS_SEEDS}")
