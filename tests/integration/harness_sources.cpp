// The server and process harnesses of the server and start-up tests, built
// into this test program as well.
#include "tests/server/signal_harness.cpp"
#include "tests/startup/https_server.cpp"
#include "tests/startup/process.cpp"
