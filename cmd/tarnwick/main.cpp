// The tarnwick program; everything it does lives in the program library.
#include "program.h"

int main(int argc, char** argv) { return tw::tarnwick::Main(argc, argv); }
