#pragma once
// Wallet commands of the secret harness; argv starts after "wallet".
int harness_wallet(int argc, char **argv);
// fake-filemanager and reveal (secret_harness_filemanager.cpp); argv starts after the command.
int harness_filemanager(int argc, char **argv, const char *cmd);
