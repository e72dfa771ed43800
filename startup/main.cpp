#include "startup/entry.hpp"

int main(int argc, char** argv) { return entry::run(argc, argv); }
