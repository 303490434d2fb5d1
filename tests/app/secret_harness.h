#pragma once
// Wallet commands of the secret harness; argv starts after "wallet".
int harness_wallet(int argc, char **argv);
