#include "startup/command_line.h"

int main(int argc, char** argv) { return talvi::run_main(argc, argv); }
