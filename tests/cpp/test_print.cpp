// Text output of the matrix printer, read back from the console of an embedded R
// session.  (The eigen failure message needs a LAPACK convergence failure, which no
// small finite input provokes.)
#include <gtest/gtest.h>

#define R_INTERFACE_PTRS
#include <Rembedded.h>
#include <Rinterface.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "korvat.h"

namespace {

std::string console;  // everything R writes to its console while a test runs

void capture(const char *buf, int len, int) { console.append(buf, static_cast<size_t>(len)); }

// R_HOME for the embedded session: the environment's, else what `R RHOME` prints.
void set_r_home() {
    if (std::getenv("R_HOME") != nullptr) return;
    std::string home;
    if (FILE *p = popen("R RHOME", "r")) {
        char buf[4096];
        while (std::fgets(buf, sizeof buf, p) != nullptr) home += buf;
        pclose(p);
    }
    while (!home.empty() && (home.back() == '\n' || home.back() == '\r')) home.pop_back();
    if (home.empty()) home = "/usr/lib/R";
    setenv("R_HOME", home.c_str(), 1);
}

class EmbeddedR : public ::testing::Environment {
public:
    void SetUp() override {
        set_r_home();
        char *argv[] = {const_cast<char *>("R"), const_cast<char *>("--vanilla"), const_cast<char *>("--silent"),
                        const_cast<char *>("--no-echo")};
        Rf_initEmbeddedR(4, argv);
        R_Outputfile = nullptr;
        R_Consolefile = nullptr;
        ptr_R_WriteConsole = nullptr;
        ptr_R_WriteConsoleEx = capture;
    }
    void TearDown() override { Rf_endEmbeddedR(0); }
};

const auto *const kEnv = ::testing::AddGlobalTestEnvironment(new EmbeddedR);

TEST(Printmx, FixedWidthRowsThenBlankLine) {
    console.clear();
    const std::vector<double> A{1.0, -2.5, 0.125, 12.0};  // row by row
    printmx(A.data(), 2, 2);
    EXPECT_EQ(console, "  1.00000000  -2.50000000 \n  0.12500000  12.00000000 \n\n");
}

TEST(EigenConsole, SuccessfulDecompositionPrintsNothing) {
    console.clear();
    std::vector<double> A{2, 0, 0, 1}, values(2), vectors(4);
    eigen(2, A.data(), values.data(), vectors.data());
    EXPECT_EQ(console, "");
}

}  // namespace
