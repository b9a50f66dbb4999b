/*
 * Hands the process arguments unchanged to `run_and_exit`.
 */
#include "cli/main.h"

// Were the call to return, the status would be 0.
int main(int argc, char** argv) {
  kovrix::cli::run_and_exit(argc, argv);
}
