/*
 * Process entry point: hands the command line to `run` and returns its status.
 */
#include "lsp/main.h"

int main(int argc, char** argv) {
  return kovrix::lsp::run(argc, argv);
}
