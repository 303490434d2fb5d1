// The wallet test harness: one program, commands registered by group files
// (tests/wallet/wallet_harness_<group>.cpp), each with a static table:
//
//   static const HarnessCmd kCmds[] = {{"name", "name <arg>", run_name}, ...};
//   static const int kReg = harness_register(kCmds, sizeof kCmds / sizeof kCmds[0]);
//
// A command gets the words after its name and returns the exit status (2 for usage).
#pragma once

struct HarnessCmd {
    const char *name;
    const char *usage;
    int (*run)(int argc, char **argv);
};

int harness_register(const HarnessCmd *cmds, int n);
