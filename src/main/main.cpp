/*
 * The process entry point: passes argc and argv unchanged to tavi::Main and returns its exit code.
 */
#include "main/entry.h"

int main(int argc, char** argv) { return tavi::Main(argc, argv); }
