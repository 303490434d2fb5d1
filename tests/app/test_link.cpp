// The shipped programs hold no undefined weak symbol of ours: a call the linker left
// unresolved would be a null function in the user's hands (the window once lost its wallet
// that way). Weak symbols the toolchain itself leaves undefined are fine.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/test_util.h"

namespace {

// Undefined weak symbols the C runtime, libstdc++ and the sanitizers leave for the loader.
bool toolchain_own(const std::string &sym) {
    for (const char *prefix : {"_ITM_", "__gmon_start__", "__cxa_finalize", "__pthread", "_Jv_", "__asan_",
                               "__lsan_", "__ubsan_", "__sanitizer_", "__tsan_"})
        if (sym.rfind(prefix, 0) == 0) return true;
    return false;
}

// The undefined weak symbols of a program (nm's "w" and "v"), as nm names them.
std::vector<std::string> undefined_weak(const std::string &path, std::string *err) {
    vt::RunResult r = vt::run_cmd({"nm", "--undefined-only", path}, 120);
    std::vector<std::string> out;
    if (r.status != 0) {
        *err = "nm failed: " + r.err;
        return out;
    }
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string kind, sym;
        if (f >> kind >> sym && (kind == "w" || kind == "v")) out.push_back(sym);
    }
    return out;
}

}  // namespace

TEST(Link, ShippedProgramsHoldNoUndefinedWeakSymbolOfOurs) {
    for (const char *prog : {"vexonet", "vexonet-indexer", "vexonet-selfcheck"}) {
        std::string err;
        std::vector<std::string> weak = undefined_weak(vt::program(prog), &err);
        ASSERT_TRUE(err.empty()) << prog << ": " << err;
        for (const std::string &sym : weak) EXPECT_TRUE(toolchain_own(sym)) << prog << ": undefined weak " << sym;
    }
}

TEST(Link, TheCheckSeesAnUndefinedWeakSymbol) {
    // A program with a weak reference that nothing defines: the check must report it.
    vt::TempDir tmp;
    const std::string src = tmp.path + "/w.cpp", bin = tmp.path + "/w";
    std::ofstream(src) << "int maybe_there() __attribute__((weak));\n"
                          "int main() { return maybe_there ? maybe_there() : 0; }\n";
    vt::RunResult cc = vt::run_cmd({"c++", "-o", bin, src}, 120);
    ASSERT_EQ(cc.status, 0) << cc.err;
    std::string err;
    std::vector<std::string> weak = undefined_weak(bin, &err);
    ASSERT_TRUE(err.empty()) << err;
    int ours = 0;
    for (const std::string &sym : weak) ours += !toolchain_own(sym);
    EXPECT_EQ(ours, 1);
}
