/*
 * The process entry point, which forwards to korvel::Entry::main.
 */
#include "launch/entry.h"

int main(int argc, char** argv) { return korvel::Entry::main(argc, argv); }
