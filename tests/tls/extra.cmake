# Tests that bind the gateway's fixed ports 8443, 8444 and 8445 run one at a time (as root
# each runs in a network namespace of its own, see own_network.cpp; without root they share
# the machine's loopback).
list(APPEND TEST_PROPERTIES RESOURCE_LOCK gateway_ports)
