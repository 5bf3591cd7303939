/*
 * Process entry point: run's result becomes the exit code.
 */
#include "shell/program.h"

int main(int argc, char** argv) { return tovelin::shell::run(argc, argv); }
