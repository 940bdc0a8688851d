# Server latency probes: batches over one shared ICMP socket (fake), and the delay texts.
rideze_add_test(latency_test unit
    ${CMAKE_CURRENT_LIST_DIR}/LatencyProbeTest.cpp
)
