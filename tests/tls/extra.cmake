# Tests that bind the gateway's fixed ports 8443, 8444 and 8445 run one at a time (as root
# each also runs in a network namespace of its own, so another test run cannot clash).
list(APPEND TEST_PROPERTIES RESOURCE_LOCK gateway_ports)
