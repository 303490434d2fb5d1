/*
 * Starts the program and returns the result of indexer_main unchanged.
 */
#include "indexer/indexer.h"

int main(int argc, char **argv) { return indexer_main(argc, argv); }
