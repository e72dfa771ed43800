// The server and process harnesses, built into this test program as well.
#include "tests/server/signal_harness.cpp"
#include "tests/startup/process.cpp"
