/*
 * Hands the command line to RunService and exits with its result.
 */
#include "startup.h"

int main(int argc, char** argv) { return morvalen::RunService(argc, argv); }
