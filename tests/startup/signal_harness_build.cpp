// The signalling-server harness of the server tests, built into this test program too.
#include "tests/server/signal_harness.cpp"
