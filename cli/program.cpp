#include "cli/main.h"

int main(int argc, char** argv) { return kovrix::cli::run(argc, argv); }
